/*
 * Joins an error's messages, outermost first, and adds outer context at the front; the const
 * overload copies the error and leaves the original unchanged.
 */
#include "util/error.hpp"

namespace util {

std::string Error::chain() const {
    std::string out;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
        if (i > 0) out += ": ";
        out += messages_[i];
    }
    return out;
}

Error Error::context(std::string outer) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
    messages_.insert(messages_.begin(), std::move(outer));
    return std::move(*this);
}

}  // namespace util
