// The Windows platform layer, run under Wine: what the Windows build does differently from the
// Linux one. The shared logic above it is tested on Linux.
#include <windows.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "capture/port_list.hpp"
#include "capture/serial_port.hpp"
#include "daemon/config.hpp"
#include "daemon/identity.hpp"
#include "daemon/startup.hpp"
#include "support/temp_dir.hpp"
#include "util/platform.hpp"
#include "util/random.hpp"
#include "util/tls_roots.hpp"

namespace {

namespace fs = std::filesystem;
using tessaline::serial::parse_usb_instance_id;
using tessaline::serial::UsbInstanceId;

// Sets an environment variable for one scope, through the platform layer's own view of it.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t buf[4096];
        const DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
        if (n > 0 && n < 4096) old_ = std::wstring(buf, n);
        set(value);
    }
    ~ScopedEnv() { set(old_ ? old_->c_str() : nullptr); }

private:
    void set(const wchar_t* value) {
        // The C runtime cannot hold an empty value: setting one removes its copy.
        ::_wputenv_s(name_.c_str(), value ? value : L"");
        ::SetEnvironmentVariableW(name_.c_str(), value);
    }
    std::wstring name_;
    std::optional<std::wstring> old_;
};

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ---- Port listing: USB identity from device instance ids -------------------------------------

TEST(WindowsPortList, UsbIdentityFromRecordedInstanceIds) {
    struct Case {
        const char* id;
        std::optional<UsbInstanceId> want;
    };
    const std::vector<Case> cases = {
        // ESP32-S3 native USB-JTAG: the MAC-shaped serial number is the instance part.
        {R"(USB\VID_303A&PID_1001\F4:12:FA:00:11:22)", UsbInstanceId{0x303A, 0x1001, "F4:12:FA:00:11:22", false}},
        // CP210x bridge with a serial number; lower-case hex digits parse as well.
        {R"(USB\VID_10c4&PID_ea60\0001)", UsbInstanceId{0x10C4, 0xEA60, "0001", false}},
        // CH340 without a serial number: Windows generates an instance part holding '&'.
        {R"(USB\VID_1A86&PID_7523\5&2B1A3C4D&0&2)", UsbInstanceId{0x1A86, 0x7523, std::nullopt, false}},
        // One interface of a composite device: the serial number belongs to the parent.
        {R"(USB\VID_303A&PID_1001&MI_00\7&1D2E3F4A&0&0000)", UsbInstanceId{0x303A, 0x1001, std::nullopt, true}},
        // FTDI's own bus: the serial number is in the device part.
        {R"(FTDIBUS\VID_0403+PID_6001+A50285BIA\0000)", UsbInstanceId{0x0403, 0x6001, "A50285BIA", false}},
        // Not USB, or no vendor and product.
        {R"(ACPI\PNP0501\1)", std::nullopt},
        {R"(USB\ROOT_HUB30\4&1234&0&0)", std::nullopt},
        {R"(USB\VID_303A\0001)", std::nullopt},
        {R"(USB\VID_30G1&PID_1001\0001)", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_usb_instance_id(c.id), c.want) << c.id;
    }
}

// ---- Serial ports ----------------------------------------------------------------------------

TEST(WindowsSerial, OpenOfAMissingPortGivesTheSystemText) {
    boost::asio::io_context io;
    for (const char* name : {"COM97", "com98", R"(\\.\COM99)"}) {
        auto port = tessaline::serial::open_system_port(io.get_executor(), name, 115200);
        ASSERT_FALSE(port.ok()) << name;
        EXPECT_NE(port.error().message(), "");
        EXPECT_NE(port.error().message(), tessaline::serial::kPortBusyText) << name;
    }
    EXPECT_FALSE(tessaline::serial::open_system_port(io.get_executor(), "COM97", 0).ok());
}

// ---- Data directory --------------------------------------------------------------------------

TEST(WindowsDataDir, RoamingFolderJoinedWithThreeNames) {
    using ostrel::config::default_data_dir_under;
    EXPECT_EQ(default_data_dir_under(fs::path(LR"(C:\Users\Jürgen Ünal\AppData\Roaming)")),
              fs::path(LR"(C:\Users\Jürgen Ünal\AppData\Roaming\quorvane\ostrel\data)"));
    EXPECT_EQ(default_data_dir_under(std::nullopt), fs::path("pool-data"));
    EXPECT_EQ(default_data_dir_under(fs::path()), fs::path("pool-data"));
    // The real folder: under Wine, the prefix's user profile.
    const auto real = ostrel::config::default_data_dir();
    EXPECT_TRUE(real.is_absolute()) << real.string();
    EXPECT_EQ(real.filename(), fs::path("data"));
    EXPECT_EQ(real.parent_path().parent_path().filename(), fs::path("quorvane"));
}

// A user name and folder outside ASCII: paths stay wide end to end (created, written, renamed,
// read back) and the texts that name them are UTF-8.
TEST(WindowsDataDir, IdentityLivesInAFolderWithANonAsciiName) {
    testsupport::TempDir temp(L"ostrel-Jürgen-Ωμέγα-");
    const auto data_dir = temp.path() / L"Zoë" / "quorvane" / "ostrel" / "data";
    const auto log = temp.path() / "icacls.log";
    ScopedEnv username(L"USERNAME", L"Jürgen");
    ScopedEnv record(L"OSTREL_FAKE_ICACLS_LOG", log.wstring().c_str());

    const auto cache = ostrel::create_data_dirs(data_dir);
    EXPECT_TRUE(fs::is_directory(cache));
    auto created = ostrel::resolve_pool_id(data_dir);
    ASSERT_TRUE(created.ok()) << created.error().chain();
    EXPECT_TRUE(created->fresh);
    auto reused = ostrel::resolve_pool_id(data_dir);
    ASSERT_TRUE(reused.ok()) << reused.error().chain();
    EXPECT_FALSE(reused->fresh);
    EXPECT_EQ(reused->pool_id, created->pool_id);
    EXPECT_EQ(read_text(data_dir / "pool-id"), created->pool_id);
    // One icacls call, for the new file only; the path reaches it intact.
    EXPECT_EQ(read_text(log), (data_dir / "pool-id").string() + "\n/inheritance:r\n/grant:r\nJürgen:F\n\n");
    // No temporary file is left beside it.
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(data_dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{"firmware", "pool-id"}));
}

// ---- Identity files: icacls ------------------------------------------------------------------

TEST(WindowsIdentity, IcaclsGetsTheFourArgumentsAndItsFailureIsReported) {
    testsupport::TempDir temp;
    const auto file = temp.path() / "with space" / "access-token";
    fs::create_directories(file.parent_path());
    const auto log = temp.path() / "icacls.log";
    ScopedEnv username(L"USERNAME", L"pool user");
    ScopedEnv record(L"OSTREL_FAKE_ICACLS_LOG", log.wstring().c_str());

    ASSERT_TRUE(ostrel::restrict_to_owner(file).ok());
    EXPECT_EQ(read_text(log), file.string() + "\n/inheritance:r\n/grant:r\npool user:F\n\n");

    ScopedEnv status(L"OSTREL_FAKE_ICACLS_STATUS", L"5");
    ScopedEnv err(L"OSTREL_FAKE_ICACLS_STDERR", L"  Access is denied.\r\n");
    const auto failed = ostrel::restrict_to_owner(file);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(), "could not restrict " + file.string() + " to pool user: Access is denied.");
}

TEST(WindowsIdentity, WithoutUsernameANewFileCannotBeRestricted) {
    testsupport::TempDir temp;
    ScopedEnv username(L"USERNAME", nullptr);
    ScopedEnv user(L"USER", L"fallback");
    const auto failed = ostrel::resolve_token(std::nullopt, temp.path(), false);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "USERNAME is unset, so the file's owner cannot be named to icacls");
    // The file stays, with the rights it inherited, and is reused without icacls next time.
    auto reused = ostrel::resolve_token(std::nullopt, temp.path(), false);
    ASSERT_TRUE(reused.ok()) << reused.error().chain();
    EXPECT_EQ(ostrel::identity_user(), "fallback");
}

// ---- Console, environment, executable, time, randomness, processors --------------------------

TEST(WindowsConsole, PipesFilesAndNulAreNotConsoles) {
    const HANDLE original = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE read_end = nullptr, write_end = nullptr;
    ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
    const HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr);
    ASSERT_NE(nul, INVALID_HANDLE_VALUE);
    for (const HANDLE h : {read_end, nul}) {
        ::SetStdHandle(STD_INPUT_HANDLE, h);
        EXPECT_FALSE(util::platform::stdin_is_console());
    }
    ::SetStdHandle(STD_INPUT_HANDLE, original);
    ::CloseHandle(read_end);
    ::CloseHandle(write_end);
    ::CloseHandle(nul);

    // Not interactive: the prompt writes nothing and reads nothing.
    std::FILE* err = std::tmpfile();
    std::FILE* in = std::tmpfile();
    ASSERT_NE(err, nullptr);
    ASSERT_NE(in, nullptr);
    std::fputs("typed\n", in);
    std::rewind(in);
    ostrel::pause_if_interactive(util::platform::stdin_is_console(), in, err);
    EXPECT_EQ(std::ftell(err), 0);
    EXPECT_EQ(std::fgetc(in), 't');
    std::fclose(err);
    std::fclose(in);
}

TEST(WindowsProcess, EnvironmentWritesAreUtf8AndNeverOverwrite) {
    ScopedEnv clear(L"OSTREL_TEST_VALUE", nullptr);
    EXPECT_FALSE(util::platform::env_get("OSTREL_TEST_VALUE"));
    ASSERT_TRUE(util::platform::env_set_if_absent("OSTREL_TEST_VALUE", "Zoë ✓"));
    EXPECT_EQ(util::platform::env_get("OSTREL_TEST_VALUE"), "Zoë ✓");
    wchar_t buf[64] = {};
    ASSERT_GT(::GetEnvironmentVariableW(L"OSTREL_TEST_VALUE", buf, 64), 0u);
    EXPECT_EQ(std::wstring(buf), L"Zoë ✓");
    ASSERT_TRUE(util::platform::env_set_if_absent("OSTREL_TEST_VALUE", "other"));
    EXPECT_EQ(util::platform::env_get("OSTREL_TEST_VALUE"), "Zoë ✓");
    ScopedEnv empty(L"OSTREL_TEST_EMPTY", L"");
    EXPECT_EQ(util::platform::env_get("OSTREL_TEST_EMPTY"), "");
}

TEST(WindowsProcess, ExecutablePathTimeRandomnessAndProcessors) {
    const auto exe = util::platform::executable_path();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), fs::path("test_windows_platform.exe"));
    EXPECT_TRUE(fs::exists(*exe));

    const auto tm = util::platform::utc_calendar(static_cast<std::time_t>(1700000000));
    ASSERT_TRUE(tm);
    EXPECT_EQ(std::vector<int>({tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec}),
              std::vector<int>({2023, 11, 14, 22, 13, 20}));

    std::array<std::uint8_t, 64> a{}, b{};
    util::os_random_bytes(a);
    util::os_random_bytes(b);
    EXPECT_NE(a, b);

    DWORD_PTR process_mask = 0, system_mask = 0;
    ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask));
    EXPECT_EQ(util::platform::available_processors(), static_cast<unsigned>(__builtin_popcountll(process_mask)));
    ASSERT_TRUE(::SetProcessAffinityMask(::GetCurrentProcess(), process_mask & (~process_mask + 1)));
    EXPECT_EQ(util::platform::available_processors(), 1u);
    ::SetProcessAffinityMask(::GetCurrentProcess(), process_mask);
}

// ---- TLS roots --------------------------------------------------------------------------------

// OpenSSL on Windows reads no system store: the program carries Debian's set of public roots.
TEST(WindowsTls, TheBuiltInRootsAreWholeCertificates) {
    const auto roots = util::builtin_tls_roots();
    BIO* bio = BIO_new_mem_buf(roots.data(), static_cast<int>(roots.size()));
    ASSERT_NE(bio, nullptr);
    int count = 0;
    bool has_isrg = false;  // one widely used public root, as a spot check
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        ++count;
        char name[256] = {};
        X509_NAME_oneline(X509_get_subject_name(cert), name, sizeof name);
        if (std::string(name).find("ISRG Root X1") != std::string::npos) has_isrg = true;
        X509_free(cert);
    }
    BIO_free(bio);
    EXPECT_GT(count, 100);
    EXPECT_TRUE(has_isrg);
    // Certificates only, no key material.
    EXPECT_EQ(roots.find("PRIVATE KEY"), std::string_view::npos);
}

}  // namespace
