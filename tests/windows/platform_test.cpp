// The Windows platform layer, run under Wine: what the Windows build does differently from the
// Linux one. The shared logic above it is tested on Linux.
#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "capture/port_list.hpp"
#include "capture/serial_lines_windows.hpp"
#include "capture/serial_port.hpp"
#include "capture/serial_transfer_windows.hpp"
#include "daemon/config.hpp"
#include "daemon/identity.hpp"
#include "daemon/startup.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "util/platform.hpp"
#include "util/platform_windows.hpp"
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

// The SID of the account this process runs as, read here on its own.
std::string process_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    const bool got = ::GetTokenInformation(token, TokenUser, user.data(), size, &size);
    ::CloseHandle(token);
    wchar_t* text = nullptr;
    if (!got || !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) return {};
    const std::string out = util::platform::narrow_lossy(text);
    ::LocalFree(text);
    return out;
}

// Lets everyone read `file`, besides this process's account.
bool open_to_everyone(const fs::path& file) {
    const std::wstring sddl = L"D:(A;;FA;;;" + util::platform::widen(process_sid()).value() + L")(A;;FR;;;WD)";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
    const bool set = ::SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    return set;
}

// A system folder with a space in its name holding the recording icacls (fake_icacls.cpp),
// named to the product as the system folder, for one scope.
class FakeSystemFolder {
public:
    FakeSystemFolder()
        : dir_(temp_.path() / "System 32"),
          log_(temp_.path() / "icacls.log"),
          folder_(L"OSTREL_TEST_SYSTEM_DIR", dir_.wstring().c_str()),
          record_(L"OSTREL_FAKE_ICACLS_LOG", log_.wstring().c_str()) {
        fs::create_directories(dir_);
        fs::copy_file(util::platform::executable_path()->parent_path() / "icacls.exe", program());
    }
    fs::path program() const { return dir_ / "icacls.exe"; }
    // What the stand-in recorded: per call its command line, its arguments and an empty line.
    std::string calls() const { return fs::exists(log_) ? read_text(log_) : std::string(); }
    // What one call with the four arguments for `file` records.
    std::string call_for(const fs::path& file) const {
        const std::string grant = "*" + process_sid() + ":F";
        const std::string quoted = file.string().find(' ') == std::string::npos ? file.string() : '"' + file.string() + '"';
        return '"' + program().string() + "\" " + quoted + " /inheritance:r /grant:r " + grant + "\n" + file.string() +
               "\n/inheritance:r\n/grant:r\n" + grant + "\n\n";
    }

private:
    testsupport::TempDir temp_;
    fs::path dir_;
    fs::path log_;
    ScopedEnv folder_;
    ScopedEnv record_;
};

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

// The two system calls behind a port's control lines, recorded: "DTR0", "RTS1", "STATE" for
// each call, a "!" after one that is refused.
class RecordedLineCalls final : public tessaline::serial::CommLineCalls {
public:
    DWORD escape(DWORD function) override {
        static const std::map<DWORD, std::string> names = {
            {SETDTR, "DTR1"}, {CLRDTR, "DTR0"}, {SETRTS, "RTS1"}, {CLRRTS, "RTS0"}};
        record(names.at(function));
        return refuse;
    }
    DWORD set_state(const DCB& dcb) override {
        states.push_back(dcb);
        record("STATE");
        return refuse;
    }
    std::string take() { return std::exchange(calls, {}); }

    std::vector<DCB> states;
    DWORD refuse = 0;  // the error every call gets while set

private:
    void record(const std::string& call) { calls += (calls.empty() ? "" : " ") + call + (refuse ? "!" : ""); }
    std::string calls;
};

// The chips' native USB ports are served by the CDC class driver, which sends the line state
// only when DTR is written; and SetCommState applies the DCB's line modes with its rate.
TEST(WindowsSerial, DtrIsWrittenAgainAfterEveryRtsChangeAndARateChangeKeepsTheLevels) {
    DCB opened{};
    opened.DCBlength = sizeof opened;
    opened.BaudRate = 115200;
    opened.ByteSize = 8;
    opened.fBinary = TRUE;
    opened.fDtrControl = DTR_CONTROL_ENABLE;
    opened.fRtsControl = RTS_CONTROL_ENABLE;
    RecordedLineCalls calls;
    tessaline::serial::ControlLines lines(calls, opened);

    // The reset into the loader, as the flasher drives it.
    for (const DWORD err : {lines.set_dtr(false), lines.set_rts(true), lines.set_dtr(true), lines.set_rts(false),
                            lines.set_dtr(false)}) {
        EXPECT_EQ(err, 0u);
    }
    EXPECT_EQ(calls.take(), "DTR0 RTS1 DTR0 DTR1 RTS0 DTR1 DTR0");

    // The rate changes with the levels the lines have now, the rest of the DCB as it was.
    auto levels = [](const DCB& dcb) {
        return std::vector<DWORD>{dcb.BaudRate, dcb.fDtrControl, dcb.fRtsControl, dcb.ByteSize, dcb.fBinary};
    };
    ASSERT_EQ(lines.set_rate(921600), 0u);
    ASSERT_EQ(lines.set_rts(true), 0u);
    ASSERT_EQ(lines.set_rate(115200), 0u);
    EXPECT_EQ(calls.take(), "STATE RTS1 DTR0 STATE");
    ASSERT_EQ(calls.states.size(), 2u);
    EXPECT_EQ(levels(calls.states[0]), (std::vector<DWORD>{921600, DTR_CONTROL_DISABLE, RTS_CONTROL_DISABLE, 8, TRUE}));
    EXPECT_EQ(levels(calls.states[1]), (std::vector<DWORD>{115200, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, 8, TRUE}));

    // A refused change (a pseudo-terminal under Wine has no lines) is reported, nothing follows
    // it, and the level stays the one the line has.
    calls.refuse = ERROR_NOT_SUPPORTED;
    EXPECT_EQ(lines.set_rts(false), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    EXPECT_EQ(lines.set_rate(460800), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
    calls.refuse = 0;
    ASSERT_EQ(lines.set_rate(460800), 0u);
    EXPECT_EQ(calls.take(), "RTS0! STATE! STATE");
    EXPECT_EQ(levels(calls.states.back()), (std::vector<DWORD>{460800, DTR_CONTROL_DISABLE, RTS_CONTROL_ENABLE, 8, TRUE}));
}

// A driver as a test scripts it: it moves the bytes given, and a cancel ends its transfer or
// never does; its waits and cancels are recorded. It never blocks: a wait on a transfer that
// has not ended reports the time as up (or, when told, the wait as failed).
class ScriptedTransferCalls final : public tessaline::serial::TransferCalls {
public:
    DWORD start(bool write, void* data, DWORD size, OVERLAPPED&) override {
        handed = data;
        if (write) {
            written.assign(static_cast<const char*>(data), size);
        } else {
            moved = moved.substr(0, size);
            std::memcpy(data, moved.data(), moved.size());
        }
        return ended ? ERROR_SUCCESS : ERROR_IO_PENDING;
    }
    DWORD wait(HANDLE, DWORD millis) override {
        waits.push_back(millis);
        if (wait_fails && waits.size() == 1) {
            ::SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        return ended ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    void cancel(OVERLAPPED&) override {
        ++cancels;
        if (cancel_ends_it) ended = aborted = true;
    }
    DWORD result(OVERLAPPED&, DWORD& count) override {
        count = static_cast<DWORD>(moved.size());
        return aborted ? ERROR_OPERATION_ABORTED : ERROR_SUCCESS;
    }

    bool ended = false;           // the transfer is over before the first wait
    bool cancel_ends_it = true;   // false: a driver that never ends a cancelled transfer
    bool wait_fails = false;      // the first wait fails
    std::string moved;            // what a read receives
    std::string written;          // what a write handed over
    const void* handed = nullptr;  // the buffer the driver was given
    std::vector<DWORD> waits;
    int cancels = 0;

private:
    bool aborted = false;
};

// A transfer past its deadline is cancelled and waited for, and that wait is bounded: a driver
// that never ends the cancelled transfer (or a wait that fails) gives an error instead of a
// hang. The driver never holds the caller's buffer, which it might still write into later.
TEST(WindowsSerial, ACancelledTransferIsWaitedForBoundedAndAStuckOneIsAnError) {
    using tessaline::serial::kCancelLimit;
    const DWORD limit = static_cast<DWORD>(kCancelLimit.count());
    const std::string stuck = "the serial driver did not end a cancelled transfer within 5 s";
    const std::string invalid_handle = util::platform::os_error_text(ERROR_INVALID_HANDLE);
    struct Case {
        const char* name;
        bool ended, cancel_ends_it, wait_fails;
        std::string moved;
        // What the transfer reports.
        DWORD count;
        std::string failure;
        bool timed_out;
        std::vector<DWORD> waits;  // the second one, when there is one, after the cancel
    };
    const Case cases[] = {
        {"done before the deadline", true, true, false, "abc", 3, "", false, {0}},
        {"cancelled at the deadline", false, true, false, "ab", 2, "", true, {0, limit}},
        {"never ends after the cancel", false, false, false, "", 0, stuck, false, {0, limit}},
        {"the wait fails", false, true, true, "", 0, invalid_handle, false, {0, limit}},
        {"the wait fails and it never ends", false, false, true, "", 0,
         "waiting for the transfer failed (" + invalid_handle + "), and " + stuck, false, {0, limit}},
    };
    for (const auto& c : cases) {
        ScriptedTransferCalls calls;
        calls.ended = c.ended;
        calls.cancel_ends_it = c.cancel_ends_it;
        calls.wait_fails = c.wait_fails;
        calls.moved = c.moved;
        std::string buffer(8, '.');
        const auto t = tessaline::serial::transfer(calls, false, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   std::chrono::steady_clock::now());
        EXPECT_EQ(t.count, c.count) << c.name;
        EXPECT_EQ(t.failure, c.failure) << c.name;
        EXPECT_EQ(t.timed_out, c.timed_out) << c.name;
        EXPECT_EQ(calls.waits, c.waits) << c.name;
        EXPECT_EQ(calls.cancels, c.waits.size() > 1 ? 1 : 0) << c.name;
        EXPECT_EQ(buffer, c.moved + std::string(8 - c.moved.size(), '.')) << c.name;
        EXPECT_NE(calls.handed, buffer.data()) << c.name;
    }

    // A write hands the driver the caller's bytes, in a buffer of the transfer's own.
    ScriptedTransferCalls calls;
    calls.ended = true;
    std::string bytes = "sync";
    const auto t = tessaline::serial::transfer(calls, true, bytes.data(), static_cast<DWORD>(bytes.size()),
                                               std::chrono::steady_clock::now());
    EXPECT_EQ(t.failure, "");
    EXPECT_EQ(calls.written, "sync");
    EXPECT_NE(calls.handed, bytes.data());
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
    FakeSystemFolder system;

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
    // One icacls call, for the new file only (the reused one is owner-only already); the path
    // reaches it intact.
    EXPECT_EQ(system.calls(), system.call_for(data_dir / "pool-id"));
    // No temporary file is left beside it.
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(data_dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<fs::path>{"firmware", "pool-id"}));
}

// ---- Identity files: icacls ------------------------------------------------------------------

// icacls is the system folder's, started by its full path: never one found through the search
// order, which looks in the executable's folder and the current directory first.
TEST(WindowsIdentity, IcaclsIsTheSystemFoldersOwn) {
    ScopedEnv unset(L"OSTREL_TEST_SYSTEM_DIR", nullptr);
    wchar_t system[MAX_PATH] = {};
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    auto program = util::platform::system_program(L"icacls.exe");
    ASSERT_TRUE(program.ok()) << program.error().chain();
    EXPECT_TRUE(program->is_absolute()) << program->string();
    EXPECT_EQ(*program, fs::path(system) / "icacls.exe");
}

// The grant names the account the process runs as by its SID, whatever USERNAME says (a
// service running as LocalSystem has "<HOST>$" there, a domain user may have a local namesake).
TEST(WindowsIdentity, IcaclsGetsTheFullPathAndTheAccountsSidAndItsFailureIsReported) {
    FakeSystemFolder system;
    testsupport::TempDir temp;
    const auto file = temp.path() / "with space" / "access-token";
    fs::create_directories(file.parent_path());
    ScopedEnv username(L"USERNAME", L"HOST$");
    ASSERT_FALSE(process_sid().empty());

    ASSERT_TRUE(ostrel::restrict_to_owner(file).ok());
    EXPECT_EQ(system.calls(), system.call_for(file));

    ScopedEnv status(L"OSTREL_FAKE_ICACLS_STATUS", L"5");
    ScopedEnv err(L"OSTREL_FAKE_ICACLS_STDERR", L"  Access is denied.\r\n");
    const auto failed = ostrel::restrict_to_owner(file);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(),
              "could not restrict " + file.string() + " to " + process_sid() + ": Access is denied.");
}

// A reused identity file that others can use is narrowed with one warning, as on Linux. (Wine
// keeps access lists as Unix modes: one the stand-in narrowed names the account and the system.)
TEST(WindowsIdentity, AReusedFileOpenToOthersIsNarrowedWithOneWarning) {
    struct Case {
        const char* name;
        const wchar_t* status;    // of the stand-in
        const wchar_t* stderr_text;
        const wchar_t* noop;      // exits 0 and changes nothing, like Wine's own
        std::string warning;
        std::string error;
    };
    const std::string narrowed = "identity file was open to other users; narrowed it to owner-only access";
    const std::string not_narrowed = "identity file is open to other users and could not be narrowed to owner-only access";
    const Case cases[] = {
        {"narrowed", nullptr, nullptr, nullptr, narrowed, ""},
        {"icacls fails", L"5", L"Access is denied.", nullptr, not_narrowed, "Access is denied."},
        {"icacls changes nothing", nullptr, nullptr, L"1", not_narrowed, "other accounts keep entries of their own: D:"},
    };
    for (const auto& c : cases) {
        FakeSystemFolder system;
        testsupport::TempDir temp;
        const auto file = temp.path() / "access-token";
        ASSERT_TRUE(ostrel::write_owner_only(file, "token-1").ok()) << c.name;
        ASSERT_TRUE(open_to_everyone(file)) << c.name;
        ScopedEnv status(L"OSTREL_FAKE_ICACLS_STATUS", c.status);
        ScopedEnv err(L"OSTREL_FAKE_ICACLS_STDERR", c.stderr_text);
        ScopedEnv noop(L"OSTREL_FAKE_ICACLS_NOOP", c.noop);
        for (int read = 0; read < 2; ++read) {
            testsupport::LogCapture log;
            auto token = ostrel::read_identity_file(file);
            ASSERT_TRUE(token.ok()) << c.name << ": " << token.error().chain();
            EXPECT_EQ(token.value(), "token-1") << c.name;
            const auto warnings = log.matching(R"("level":"WARN")");
            if (read == 1 && c.warning == narrowed) {
                // Owner-only now: left alone.
                EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings[0];
                continue;
            }
            ASSERT_EQ(warnings.size(), 1u) << c.name << " (read " << read << ")";
            EXPECT_NE(warnings[0].find(R"("message":")" + c.warning + "\""), std::string::npos) << warnings[0];
            EXPECT_NE(warnings[0].find(R"("acl":"D:)"), std::string::npos) << warnings[0];  // what it allowed
            EXPECT_NE(warnings[0].find(";WD)"), std::string::npos) << warnings[0];           // everyone, here
            EXPECT_NE(warnings[0].find(c.error), std::string::npos) << warnings[0];
        }
        const std::string one = system.call_for(file);
        EXPECT_EQ(system.calls(), c.warning == narrowed ? one : one + one) << c.name;
    }
}

// ---- Text that is not Unicode ----------------------------------------------------------------

// An unpaired surrogate (names, arguments and the environment may hold one) and invalid UTF-8
// are refused by the conversions, never rewritten; text only shown keeps U+FFFD in their place.
TEST(WindowsText, TheConversionsRefuseWhatIsNotUnicode) {
    const std::wstring lone = L"J\xD800rg";
    EXPECT_EQ(util::platform::narrow(lone), std::nullopt);
    EXPECT_EQ(util::platform::narrow(L"J\xD83D\xDE00rg"), "J\xF0\x9F\x98\x80rg");  // a pair is one character
    EXPECT_EQ(util::platform::widen("J\xED\xA0\x80rg"), std::nullopt);            // a surrogate in UTF-8 form
    EXPECT_EQ(util::platform::widen("J\xFFrg"), std::nullopt);
    EXPECT_EQ(util::platform::widen("Jörg"), L"Jörg");
    EXPECT_EQ(util::platform::narrow_lossy(lone), "J\xEF\xBF\xBDrg");
    EXPECT_EQ(util::platform::path_text(fs::path(L"C:\\pools\\" + lone)), "C:\\pools\\J\xEF\xBF\xBDrg");
    EXPECT_FALSE(util::platform::is_path_text("J\xED\xA0\x80rg"));
    EXPECT_TRUE(util::platform::is_path_text("Jörg"));

    // The environment hands such a value over as it is: not valid UTF-8, so no check takes it
    // for another text.
    ScopedEnv value(L"OSTREL_TEST_VALUE", lone.c_str());
    const auto got = util::platform::env_get("OSTREL_TEST_VALUE");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "J\xED\xA0\x80rg");
}

// A child process: ostrel.exe, beside this program, run in `cwd` with `args` until it ends,
// its standard input NUL; it inherits this process's environment.
struct Ran {
    DWORD status = 0;
    std::string out;
    std::string err;
};

Ran run_ostrel(const fs::path& exe, const std::wstring& args, const fs::path& cwd) {
    testsupport::TempDir files;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    auto open = [&](const fs::path& p, DWORD access, DWORD disposition) {
        return ::CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE in = open(L"NUL", GENERIC_READ, OPEN_EXISTING);
    const HANDLE out = open(files.path() / "out", GENERIC_WRITE, CREATE_ALWAYS);
    const HANDLE err = open(files.path() / "err", GENERIC_WRITE, CREATE_ALWAYS);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::wstring line = L"\"" + exe.wstring() + L"\" " + args;
    Ran ran;
    if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &pi)) {
        // A hang guard only: the program ends at once.
        if (::WaitForSingleObject(pi.hProcess, 120'000) != WAIT_OBJECT_0) {
            ::TerminateProcess(pi.hProcess, 99);
            ADD_FAILURE() << "ostrel.exe did not end";
        }
        ::GetExitCodeProcess(pi.hProcess, &ran.status);
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    } else {
        ADD_FAILURE() << "could not start " << exe.string() << ": " << util::platform::os_error_text(::GetLastError());
    }
    for (const HANDLE h : {in, out, err}) ::CloseHandle(h);
    ran.out = read_text(files.path() / "out");
    ran.err = read_text(files.path() / "err");
    return ran;
}

fs::path ostrel_exe() { return util::platform::executable_path()->parent_path() / "ostrel.exe"; }

// A path setting holding an unpaired surrogate, from the command line or the environment, is
// refused as any text that is not Unicode is, naming the setting: not rewritten into another
// folder's name, and no folder is made.
TEST(WindowsText, APathSettingThatIsNotUnicodeIsRefusedAndNoFolderIsMade) {
    testsupport::TempDir tmp;
    testsupport::TempDir cwd;
    const std::wstring lone = (tmp.path() / L"pools").wstring() + L"\\J\xD800rg";
    const std::wstring fine = (tmp.path() / L"data").wstring();
    struct Case {
        const char* name;
        std::wstring args;
        const wchar_t* data_dir;      // CSI_DATA_DIR
        const wchar_t* firmware_dir;  // DIZ_OVOZUZED_DIR
        std::string option;
    };
    const Case cases[] = {
        {"--data-dir", L"--data-dir \"" + lone + L"\"", nullptr, nullptr, "--data-dir <DATA_DIR>"},
        {"CSI_DATA_DIR", L"", lone.c_str(), nullptr, "--data-dir <DATA_DIR>"},
        {"--firmware-dir", L"--firmware-dir \"" + lone + L"\"", fine.c_str(), nullptr, "--firmware-dir <FIRMWARE_DIR>"},
        {"DIZ_OVOZUZED_DIR", L"", fine.c_str(), lone.c_str(), "--firmware-dir <FIRMWARE_DIR>"},
    };
    for (const auto& c : cases) {
        ScopedEnv data_dir(L"CSI_DATA_DIR", c.data_dir);
        ScopedEnv firmware_dir(L"DIZ_OVOZUZED_DIR", c.firmware_dir);
        ScopedEnv agent(L"CSI_AGENT_URL", nullptr);
        const Ran ran = run_ostrel(ostrel_exe(), c.args, cwd.path());
        EXPECT_EQ(ran.status, 2u) << c.name;
        EXPECT_TRUE(ran.err.starts_with("error: invalid value '")) << c.name << ": " << ran.err;
        EXPECT_NE(ran.err.find("' for '" + c.option + "': invalid UTF-8"), std::string::npos)
            << c.name << ": " << ran.err;
        EXPECT_EQ(ran.out, "") << c.name;
        EXPECT_TRUE(fs::is_empty(tmp.path())) << c.name << ": something was made in " << tmp.path().string();
        EXPECT_TRUE(fs::is_empty(cwd.path())) << c.name;
    }
}

// Folders the system names (the executable's, the current one, the roaming data folder) may
// hold an unpaired surrogate: the lines that show them show U+FFFD in its place instead of
// ending start-up (path::string() throws on such a path). Wine makes no such folder, so the
// paths are given here.
TEST(WindowsText, SystemFoldersThatAreNotUnicodeAreShownWithoutEndingStartUp) {
    const fs::path folder = std::wstring(L"C:\\users\\J\xD800rg");
    const std::string shown = "C:\\users\\J\xEF\xBF\xBDrg";
    testsupport::LogCapture log;
    ostrel::log_identity("pool-1", folder / "data", false, true);
    const auto lines = log.matching(R"("message":"pool identity")");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("data_dir":"C:\\users\\J)" "\xEF\xBF\xBD" R"(rg\\data")"), std::string::npos)
        << lines[0];
    const std::string banner = ostrel::new_identity_banner(folder, "Jörg");
    EXPECT_TRUE(banner.starts_with("\n=== NEW POOL IDENTITY generated at " + shown + " (nothing")) << banner;
    const std::string instructions = ostrel::config::missing_agent_url_message({folder / "ostrel.env"});
    EXPECT_NE(instructions.find("    " + shown + "\\ostrel.env\n"), std::string::npos) << instructions;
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
