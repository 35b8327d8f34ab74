// The error-exit pause on POSIX systems: none. The terminal a program runs in stays open after
// it ends, and a script that started it from one must not wait for a key.
#include "daemon/startup.hpp"

namespace ostrel {

void pause_if_interactive_windows() {}

}  // namespace ostrel
