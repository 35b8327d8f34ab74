// The identity files on Windows: no mode bits; icacls leaves the account the process runs as
// alone with access.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <sddl.h>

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

using util::platform::narrow_lossy;

// The account the process runs as, from its token.
class ProcessAccount {
public:
    static util::Result<ProcessAccount> current() {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return util::platform::os_error(util::platform::last_os_error());
        }
        DWORD size = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        ProcessAccount account;
        account.token_user_.resize(size);
        const BOOL got = size > 0 && ::GetTokenInformation(token, TokenUser, account.token_user_.data(), size, &size);
        const int err = got ? 0 : util::platform::last_os_error();
        ::CloseHandle(token);
        if (!got) return util::platform::os_error(err);
        wchar_t* text = nullptr;
        if (!::ConvertSidToStringSidW(account.sid(), &text)) {
            return util::platform::os_error(util::platform::last_os_error());
        }
        account.sid_text_ = text;
        ::LocalFree(text);
        return account;
    }

    PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(token_user_.data())->User.Sid; }
    // "S-1-5-21-...".
    const std::wstring& sid_text() const { return sid_text_; }

private:
    std::vector<BYTE> token_user_;
    std::wstring sid_text_;
};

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

// Runs the system's icacls with `args`, its standard output and error captured, and waits for
// it. The error is the system's when it cannot be started.
util::Result<Finished> run_icacls(const std::vector<std::wstring>& args) {
    auto program = util::platform::system_program(L"icacls.exe");
    if (!program.ok()) return std::move(program).error();
    std::wstring line;
    append_quoted(line, program->wstring());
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
    const BOOL started = ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                          nullptr, nullptr, &si, &pi);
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

// A file's access list, and what it allows as an SDDL text ("D:P(A;;FA;;;S-1-5-...)").
struct FileAccess {
    bool owner_only = false;
    std::string sddl;
};

// Whether only `owner` may use the file: every entry of its list that allows anything names
// `owner` or the system itself (which, like root, can read any file). Nothing when the list
// cannot be read.
std::optional<FileAccess> file_access(const std::filesystem::path& path, PSID owner) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &sd) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    FileAccess out;
    out.owner_only = dacl != nullptr;  // no list at all lets everyone in
    for (DWORD i = 0; out.owner_only && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            out.owner_only = false;
            break;
        }
        const BYTE type = static_cast<const ACE_HEADER*>(ace)->AceType;
        if (type == ACCESS_DENIED_ACE_TYPE) continue;
        PSID sid = type == ACCESS_ALLOWED_ACE_TYPE ? &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart : nullptr;
        out.owner_only = sid != nullptr && (::EqualSid(sid, owner) || ::IsWellKnownSid(sid, WinLocalSystemSid));
    }
    wchar_t* text = nullptr;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                                nullptr)) {
        out.sddl = narrow_lossy(text);
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return out;
}

util::Result<void> restrict_to(const std::filesystem::path& path, const ProcessAccount& account) {
    const std::wstring grant = L"*" + account.sid_text() + L":F";
    auto ran = run_icacls({path.wstring(), L"/inheritance:r", L"/grant:r", grant});
    if (!ran.ok()) return std::move(ran).error().context("running icacls on " + util::platform::path_text(path));
    if (ran.value().status == 0) return util::ok();
    return util::Error("could not restrict " + util::platform::path_text(path) + " to " +
                       narrow_lossy(account.sid_text()) + ": " +
                       std::string(util::trim(util::lossy_utf8(ran.value().err))));
}

util::Result<ProcessAccount> process_account() {
    auto account = ProcessAccount::current();
    if (!account.ok()) {
        return std::move(account).error().context(
            "the account this process runs as cannot be read from its token, so the file's owner cannot be named to "
            "icacls");
    }
    return account;
}

// A reused identity file that others can use is narrowed to the process's account, with one
// warning naming the file and the access it had. Where its access cannot be read, it is left
// as it is.
void narrow_to_owner(const std::filesystem::path& path) {
    auto account = ProcessAccount::current();
    if (!account.ok()) return;
    const auto before = file_access(path, account->sid());
    if (!before || before->owner_only) return;
    if (auto narrowed = restrict_to(path, *account); !narrowed.ok()) {
        warn_not_narrowed(path, "acl", before->sddl, narrowed.error().chain());
        return;
    }
    // icacls replaces the inherited entries and the account's own; another account's explicit
    // entry stays.
    const auto after = file_access(path, account->sid());
    if (after && !after->owner_only) {
        warn_not_narrowed(path, "acl", before->sddl, "other accounts keep entries of their own: " + after->sddl);
        return;
    }
    warn_narrowed(path, "acl", before->sddl);
}

}  // namespace

util::Result<std::optional<std::string>> read_identity_file(const std::filesystem::path& path) {
    std::string content;
    if (const int err = util::platform::read_file(path, content); err != 0) {
        if (util::platform::is_not_found(err)) return std::optional<std::string>();
        return unreadable_identity(path, util::platform::os_error(err));
    }
    auto identity = identity_from_content(path, content);
    if (identity.ok() && identity.value()) narrow_to_owner(path);
    return identity;
}

util::Result<void> restrict_to_owner(const std::filesystem::path& path) {
    auto account = process_account();
    if (!account.ok()) return std::move(account).error();
    return restrict_to(path, *account);
}

}  // namespace ostrel
