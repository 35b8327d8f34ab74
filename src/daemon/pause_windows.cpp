// The error-exit pause on Windows: a console window opened for the program (a double-click)
// closes with it, so the error stays readable until Enter is pressed.
#include <cstdio>

#include "daemon/startup.hpp"
#include "util/platform.hpp"

namespace ostrel {

void pause_if_interactive_windows() { pause_if_interactive(util::platform::stdin_is_console(), stdin, stderr); }

}  // namespace ostrel
