#pragma once
// Fixture for the layering check: the pool reaching into the agent link must be refused.
#include "agent/session.hpp"
#include "capture/wire.hpp"
