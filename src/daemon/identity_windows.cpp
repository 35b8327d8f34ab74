// The identity files on Windows: no mode bits; icacls leaves the current user alone with access.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "daemon/identity.hpp"
#include "daemon/identity_platform.hpp"
#include "util/platform.hpp"
#include "util/platform_windows.hpp"
#include "util/text.hpp"

namespace ostrel {
namespace {

// One argument quoted the way the C runtime splits a command line: backslashes are literal
// except before a quote, where they are doubled, and the quote itself is escaped.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') backslashes = backslashes * 2 + 1;
        line.append(backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

using util::platform::widen;

std::string drain(HANDLE pipe) {
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) != 0 && n > 0) out.append(buf, n);
    return out;
}

struct Finished {
    DWORD status = 0;
    std::string err;
};

// Runs `icacls` with `args`, its standard output and error captured, and waits for it. The
// error is the system's when it cannot be started.
util::Result<Finished> run_icacls(const std::vector<std::wstring>& args) {
    std::wstring line = L"icacls";
    for (const auto& a : args) {
        line += L' ';
        append_quoted(line, a);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_read = nullptr, out_write = nullptr, err_read = nullptr, err_write = nullptr;
    if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) return util::platform::os_error(util::platform::last_os_error());
    if (!::CreatePipe(&err_read, &err_write, &inherit, 0)) {
        const int err = util::platform::last_os_error();
        ::CloseHandle(out_read);
        ::CloseHandle(out_write);
        return util::platform::os_error(err);
    }
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_write;
    si.hStdError = err_write;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                          nullptr, &si, &pi);
    const int start_error = started ? 0 : util::platform::last_os_error();
    ::CloseHandle(out_write);
    ::CloseHandle(err_write);
    if (!started) {
        ::CloseHandle(out_read);
        ::CloseHandle(err_read);
        return util::platform::os_error(start_error);
    }
    std::thread out_reader([out_read] { drain(out_read); });
    Finished done;
    done.err = drain(err_read);
    out_reader.join();
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::GetExitCodeProcess(pi.hProcess, &done.status);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(out_read);
    ::CloseHandle(err_read);
    return done;
}

}  // namespace

util::Result<std::optional<std::string>> read_identity_file(const std::filesystem::path& path) {
    std::string content;
    if (const int err = util::platform::read_file(path, content); err != 0) {
        if (util::platform::is_not_found(err)) return std::optional<std::string>();
        return unreadable_identity(path, util::platform::os_error(err));
    }
    return identity_from_content(path, content);
}

util::Result<void> restrict_to_owner(const std::filesystem::path& path) {
    const auto user = env_text("USERNAME");
    if (!user) {
        return util::Error("environment variable not found")
            .context("USERNAME is unset, so the file's owner cannot be named to icacls");
    }
    auto ran = run_icacls({path.wstring(), L"/inheritance:r", L"/grant:r", widen(*user + ":F")});
    if (!ran.ok()) return std::move(ran).error().context("running icacls on " + path.string());
    if (ran.value().status == 0) return util::ok();
    return util::Error("could not restrict " + path.string() + " to " + *user + ": " +
                       std::string(util::trim(util::lossy_utf8(ran.value().err))));
}

}  // namespace ostrel
