// A stand-in for icacls.exe (Wine's does nothing). Appends its arguments as UTF-8, one per line,
// then an empty line, to the file named by OSTREL_FAKE_ICACLS_LOG; writes
// OSTREL_FAKE_ICACLS_STDERR to standard error and exits with OSTREL_FAKE_ICACLS_STATUS (0 when
// unset).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
    if (const wchar_t* log = _wgetenv(L"OSTREL_FAKE_ICACLS_LOG")) {
        if (std::FILE* f = _wfopen(log, L"ab")) {
            for (int i = 1; i < argc; ++i) {
                const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
                std::string utf8(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
                if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, utf8.data(), n, nullptr, nullptr);
                std::fwrite(utf8.data(), 1, utf8.size(), f);
                std::fputc('\n', f);
            }
            std::fputc('\n', f);
            std::fclose(f);
        }
    }
    if (const char* err = std::getenv("OSTREL_FAKE_ICACLS_STDERR")) std::fputs(err, stderr);
    const char* status = std::getenv("OSTREL_FAKE_ICACLS_STATUS");
    return status ? std::atoi(status) : 0;
}
