// The platform layer on Windows.
#include "util/platform.hpp"
#include "util/platform_windows.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <bcrypt.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "util/random.hpp"
#include "util/text.hpp"

namespace util {

void os_random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // The call takes a 32-bit length, so a larger buffer is filled in pieces of at most 1 GiB:
        // 2.5 GiB takes three rounds.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        const NTSTATUS status =
            ::BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status != 0) {
            std::fprintf(stderr, "BCryptGenRandom failed: 0x%08lx\n", static_cast<unsigned long>(status));
            std::abort();
        }
        done += chunk;
    }
}

}  // namespace util

namespace util::platform {

namespace {

// The conversions with the flags given: MB_ERR_INVALID_CHARS and WC_ERR_INVALID_CHARS refuse
// what is not Unicode; without them it becomes U+FFFD.
std::optional<std::wstring> to_utf16(std::string_view utf8, DWORD flags) {
    // The system call rejects a length of zero and returns 0, which would look like a failed
    // conversion, so empty text is answered here. to_utf8 does the same.
    if (utf8.empty()) return std::wstring();
    const int size = static_cast<int>(utf8.size());
    // The first call, without a buffer, only measures; the second must then write exactly `n`
    // units. As the length is passed explicitly, no terminating NUL is counted in the result.
    const int n = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    if (::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, out.data(), n) != n) return std::nullopt;
    return out;
}

std::optional<std::string> to_utf8(std::wstring_view wide, DWORD flags) {
    if (wide.empty()) return std::string();
    const int size = static_cast<int>(wide.size());
    // The two trailing null pointers are obligatory: for CP_UTF8 the call refuses a default
    // character.
    const int n = ::WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    if (::WideCharToMultiByte(CP_UTF8, flags, wide.data(), size, out.data(), n, nullptr, nullptr) != n) {
        return std::nullopt;
    }
    return out;
}

// Text the system hands over, as bytes that say whether it is Unicode: its UTF-8 when it is;
// otherwise each unpaired surrogate in its own three-byte form, which is not valid UTF-8, so
// the value is refused wherever text is checked instead of being taken for another text.
std::string from_system(std::wstring_view wide) {
    // Ordinary text ends here. The loop below runs only when the strict conversion refused the
    // text, so its cost and its odd output are limited to that case.
    if (auto text = narrow(wide)) return std::move(*text);
    std::string out;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        char32_t cp = static_cast<char16_t>(wide[i]);
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()) {
            const char32_t low = static_cast<char16_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Joins a surrogate pair into one code point and skips its second half: D83D DE00
                // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (cp < 0xD800 || cp > 0xDFFF) {
            append_utf8(out, cp);
        } else {
            // An unpaired surrogate: 0xD800 becomes ED A0 80, which decode_utf8 refuses because
            // the value lies in the surrogate range.
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace

std::optional<std::wstring> widen(std::string_view utf8) { return to_utf16(utf8, MB_ERR_INVALID_CHARS); }

std::optional<std::string> narrow(std::wstring_view wide) { return to_utf8(wide, WC_ERR_INVALID_CHARS); }

std::string narrow_lossy(std::wstring_view wide) { return to_utf8(wide, 0).value_or(std::string()); }

util::Result<std::filesystem::path> system_program(std::wstring_view name) {
#ifdef OSTREL_TESTING
    // An empty value counts as not set, so the real system folder is used.
    if (auto dir = env_get("OSTREL_TEST_SYSTEM_DIR"); dir && !dir->empty()) return u8path(*dir) / name;
#endif
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const UINT n = ::GetSystemDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
        if (n == 0) return os_error(last_os_error());
        // When the path fits, `n` is its length without the NUL and so smaller than the buffer.
        // When it does not, `n` is the size needed including the NUL, and the next round uses
        // exactly that.
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)) / name;
        buf.resize(n);
    }
}

std::filesystem::path u8path(std::string_view utf8) {
    // widen refuses what is not Unicode instead of altering it, so a path made on this line names
    // just what the text says.
    if (auto wide = widen(utf8)) return std::filesystem::path(std::move(*wide));
    // Not path text: what is not Unicode shows as U+FFFD, as the system would show it.
    return std::filesystem::path(to_utf16(utf8, 0).value_or(std::wstring()));
}

bool is_path_text(std::string_view text) { return is_valid_utf8(text); }

std::string path_text(const std::filesystem::path& path) { return narrow_lossy(path.native()); }

std::vector<std::string> command_line(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    // If the system cannot split the command line, the ANSI arguments are used as they are.
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    // The array and its strings are one block, so each argument is copied out before the single
    // LocalFree.
    for (int i = 0; i < count; ++i) out.push_back(from_system(wide[i]));
    ::LocalFree(wide);
    return out;
}

std::optional<std::string> env_get(std::string_view key) {
    const auto wide_key = widen(key);
    // A key that is not valid UTF-8 cannot be passed on and is reported as not set.
    if (!wide_key) return std::nullopt;
    const std::wstring& k = *wide_key;
    std::vector<wchar_t> buf(256);
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(k.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            // A length of 0 means either a missing variable or an empty value. The last error
            // tells them apart, which is why it is cleared before every call: a stale "not found"
            // would hide an empty value.
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < buf.size()) return from_system(std::wstring_view(buf.data(), n));
        // Too small a buffer makes `n` the size needed, NUL included. The call is repeated in a
        // loop because the value may have grown in between.
        buf.resize(n);
    }
}

bool env_set_if_absent(std::string_view key, std::string_view value) {
    // The optional is tested, not the string, so a variable that exists with an empty value is
    // left alone as well.
    if (env_get(key)) return true;
    const auto wide_key = widen(key);
    const auto wide_value = widen(value);
    // Both conversions are checked before anything is set, so text that is not Unicode changes
    // nothing.
    if (!wide_key || !wide_value) return false;
    const std::wstring& k = *wide_key;
    const std::wstring& v = *wide_value;
    if (::SetEnvironmentVariableW(k.c_str(), v.c_str()) == 0) return false;
    // The C runtime's copy (getenv) sees it too; it cannot hold an empty value (setting one
    // removes the variable), so an empty one lives in the system's block alone.
    return v.empty() || ::_wputenv_s(k.c_str(), v.c_str()) == 0;
}

std::optional<std::filesystem::path> executable_path() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        // Unlike the calls above, this one cuts the path short and returns the buffer size,
        // without saying how much is needed. A full buffer therefore means "try again with
        // double": 260, 520 and so on up to 33280, after which the search gives up.
        if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n));
        if (buf.size() >= 32768) return std::nullopt;
        buf.resize(buf.size() * 2);
    }
}

namespace {

bool is_console(DWORD which) {
    const HANDLE h = ::GetStdHandle(which);
    // Null means the process has no such standard handle, INVALID_HANDLE_VALUE that asking failed.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    DWORD mode = 0;
    // Fails for pipes, files and NUL; only a console has a mode.
    return ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool stdin_is_console() { return is_console(STD_INPUT_HANDLE); }

bool stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }

std::optional<std::tm> utc_calendar(std::time_t t) {
    std::tm tm{};
    // The Microsoft form takes the result first and returns an error number, the reverse of
    // gmtime_r's argument order.
    if (::gmtime_s(&tm, &t) != 0) return std::nullopt;
    return tm;
}

void run_current_thread_as_batch() {}  // Windows has no batch class; threads keep their priority

unsigned available_processors() {
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    // The mask can be zero although the call succeeds, when the process has threads in several
    // processor groups; the count then comes from hardware_concurrency.
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0) {
        unsigned n = 0;
        // `m &= m - 1` clears the lowest set bit, so the loop runs once per processor: 1011, 1010,
        // 1000, 0 counts three.
        for (DWORD_PTR m = process_mask; m != 0; m &= m - 1) ++n;
        return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

int read_file(const std::filesystem::path& path, std::string& out) {
    out.clear();
    // The sharing flags let others write, rename or delete the file while it is being read. A
    // directory already fails here, since opening one needs a flag that is not given.
    const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
    char buf[8192];
    for (;;) {
        DWORD n = 0;
        if (::ReadFile(h, buf, sizeof buf, &n, nullptr) == 0) {
            // Kept before CloseHandle, which may change the last error.
            const DWORD err = ::GetLastError();
            ::CloseHandle(h);
            return static_cast<int>(err);
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    ::CloseHandle(h);
    return 0;
}

// The first code means the last part of the path is missing, the second a directory on the way to
// it.
bool is_not_found(int err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

int replace_file(const std::filesystem::path& path, const std::filesystem::path& temp, std::string_view content,
                 bool owner_only) {
    (void)owner_only;  // no mode bits: the identity files go through icacls afterwards
    // CREATE_NEW fails when `temp` exists, and the return below then leaves that file alone. Share
    // mode 0 keeps others from opening the file until it is closed.
    const HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return static_cast<int>(::GetLastError());
    // The handle is closed first because a file opened without sharing cannot be deleted while it
    // is open. The error is passed by value, so neither call can overwrite it.
    auto fail = [&](DWORD err) {
        ::CloseHandle(h);
        ::DeleteFileW(temp.c_str());
        return static_cast<int>(err);
    };
    while (!content.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        if (::WriteFile(h, content.data(), chunk, &written, nullptr) == 0) return fail(::GetLastError());
        // Advances by what was really written, not by the size of the piece.
        content.remove_prefix(written);
    }
    // The content goes to disk before the move makes it visible under `path`.
    if (::FlushFileBuffers(h) == 0) return fail(::GetLastError());
    ::CloseHandle(h);
    // This needs the handle closed, as `temp` was opened without sharing. Without the replace flag
    // an existing `path` would make the move fail; write-through makes the call return only once
    // the move is on disk.
    if (::MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD err = ::GetLastError();
        ::DeleteFileW(temp.c_str());
        return static_cast<int>(err);
    }
    return 0;
}

std::string os_error_text(int err) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 as they are, since
    // no arguments are given. On failure `text` stays null, which LocalFree accepts.
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(err), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string out = n > 0 ? narrow_lossy(std::wstring_view(text, n)) : "unknown error " + std::to_string(err);
    ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return out;
}

util::Error os_error(int err) { return util::Error(os_error_text(err) + " (os error " + std::to_string(err) + ")"); }

// Read it directly after the failed call; a later one may replace the value.
int last_os_error() { return static_cast<int>(::GetLastError()); }

// An existing directory gives false too. Null attributes mean default security, inherited from the
// parent directory.
bool make_private_dir(const std::filesystem::path& dir) { return ::CreateDirectoryW(dir.c_str(), nullptr) != 0; }

// Log lines are UTF-8; a console shows them as such.
void prepare_process() { ::SetConsoleOutputCP(CP_UTF8); }

}  // namespace util::platform
