#pragma once
// Fixture for the layering check: the agent link may include the pool.
#include "pool/pool.hpp"
