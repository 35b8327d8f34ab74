// A stand-in for icacls.exe (Wine's does nothing). Appends the command line it was started with
// and then its arguments, as UTF-8, one per line, then an empty line, to the file named by
// OSTREL_FAKE_ICACLS_LOG; writes OSTREL_FAKE_ICACLS_STDERR to standard error and exits with
// OSTREL_FAKE_ICACLS_STATUS (0 when unset). Exiting with 0, it does what
// `icacls <file> /inheritance:r /grant:r *<SID>:F` asks, as far as Wine keeps access lists
// (the file's list then names that account alone), unless OSTREL_FAKE_ICACLS_NOOP is set.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void put_line(std::FILE* f, const wchar_t* text) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), n, nullptr, nullptr);
    std::fwrite(utf8.data(), 1, utf8.size(), f);
    std::fputc('\n', f);
}

void grant_alone(int argc, wchar_t** argv) {
    if (argc != 5 || std::wstring(argv[2]) != L"/inheritance:r" || std::wstring(argv[3]) != L"/grant:r") return;
    std::wstring grant = argv[4];
    if (!grant.starts_with(L"*") || !grant.ends_with(L":F")) return;
    const std::wstring sddl = L"D:P(A;;FA;;;" + grant.substr(1, grant.size() - 3) + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return;
    ::SetFileSecurityW(argv[1], DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (const wchar_t* log = _wgetenv(L"OSTREL_FAKE_ICACLS_LOG")) {
        if (std::FILE* f = _wfopen(log, L"ab")) {
            put_line(f, ::GetCommandLineW());
            for (int i = 1; i < argc; ++i) put_line(f, argv[i]);
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    if (const char* err = std::getenv("OSTREL_FAKE_ICACLS_STDERR")) std::fputs(err, stderr);
    const char* status = std::getenv("OSTREL_FAKE_ICACLS_STATUS");
    const int code = status ? std::atoi(status) : 0;
    if (code == 0 && _wgetenv(L"OSTREL_FAKE_ICACLS_NOOP") == nullptr) grant_alone(argc, argv);
    return code;
}
