// The default data directory on Windows: the user's roaming application data folder.
#include "daemon/config.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <shlobj.h>

namespace ostrel::config {

std::filesystem::path default_data_dir_under(const std::optional<std::filesystem::path>& roaming) {
    if (!roaming || roaming->empty()) return "pool-data";
    return *roaming / "quorvane" / "ostrel" / "data";
}

std::filesystem::path default_data_dir() {
    PWSTR folder = nullptr;
    std::optional<std::filesystem::path> roaming;
    if (::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &folder) == S_OK && folder != nullptr) {
        roaming = std::filesystem::path(folder);
    }
    ::CoTaskMemFree(folder);
    return default_data_dir_under(roaming);
}

}  // namespace ostrel::config
