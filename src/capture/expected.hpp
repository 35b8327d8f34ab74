#pragma once
// A value or a library error value, for the decoders' hot path where an error is an enum-like
// value rather than a util::Error sentence.

#include "util/error.hpp"

namespace tessaline {

template <class T, class E>
using Expected = util::Result<T, E>;

}  // namespace tessaline
