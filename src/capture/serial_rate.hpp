#pragma once
// Line rates through termios2, which takes any rate the driver accepts (1500000, 74880, ...),
// not only the fixed B* table. Kept apart because the kernel's termios2 header clashes with
// <termios.h>: the implementation includes only the kernel headers.

#include <cstdint>
#include <optional>

namespace tessaline::serial {

// Sets input and output rate of the open terminal `fd`. Returns 0 or an errno value.
int set_line_rate(int fd, std::uint32_t rate);

// The output rate of the terminal `fd`. On a pseudo-terminal master this is the rate its
// slave side was set to. nullopt when the call fails.
std::optional<std::uint32_t> read_line_rate(int fd);

}  // namespace tessaline::serial
