/*
 * Maps each reader failure to a fixed message that callers append to their own prefix.
 */
#include "capture/compact.hpp"

namespace tessaline::wire {

std::string_view read_error_text(ReadError error) {
    switch (error) {
        case ReadError::EndOfInput: return "Hit the end of buffer, expected more data";
        case ReadError::BadVarint:
            return "Found a varint that didn't terminate. Is the usize too big for this platform?";
        case ReadError::BadBool: return "Found a bool that wasn't 0 or 1";
        case ReadError::BadOptionTag: return "Found an Option discriminant that wasn't 0 or 1";
        case ReadError::BadEncoding: return "The original data was not well encoded";
        case ReadError::Structural: return "Deserialization failed";
    }
    // Reached only for a value outside the listed enumerators. With no default case in the switch,
    // compilers can warn when a new enumerator lacks a text.
    return "Deserialization failed";
}

}  // namespace tessaline::wire
