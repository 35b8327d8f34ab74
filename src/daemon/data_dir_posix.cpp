// The default data directory on Linux: the XDG data home.
#include "daemon/config.hpp"

namespace ostrel::config {

std::filesystem::path default_data_dir() {
    ProcessEnvironment env;
    return default_data_dir_for(env.get("XDG_DATA_HOME"), env.get("HOME"));
}

}  // namespace ostrel::config
