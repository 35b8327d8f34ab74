/*
 * Turns the command line and the environment into an Args, or into a ParseExit holding the text
 * and status to finish with. One table, kOptions, drives the lookup, the help and the error
 * messages, and Opt gives each entry's position in it. Parser::run walks the arguments from left
 * to right and stops at the first error, help or version request. Then it fills options not given
 * from their environment variables, and both sources pass through accept, so the same checks
 * apply. Nothing is printed until Args::parse, which ends the process if no Args came back.
 */
#include "daemon/args.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "util/platform.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace ostrel {
namespace {

// Flag, List and Path change how an option is handled: a flag takes no value, a list may be
// repeated, and a path may not be empty. The number parsers are not chosen from this kind but by
// the option's position, in the switch of accept.
enum class Kind { Flag, Text, Path, Baud, U64, F32, List };

// One row of the option table. The views refer to string literals, so they stay valid for the
// whole run.
struct OptionDef {
    std::string_view name;        // without the leading dashes
    std::string_view value_name;  // empty for flags
    Kind kind;
    // Read only after the whole command line has parsed, and only if the option was not given
    // there. The flags in the table have none; accept has no case for them, so a variable named
    // here for a flag would be ignored.
    std::string_view env;            // empty: no environment fallback
    // Printed by the help and used nowhere else. Changing it does not change the value that
    // applies when the option is absent, which is whatever a fresh Args holds.
    std::string_view default_text;   // empty: no default
    std::string_view help;           // shown by -h
    std::string_view long_help;      // shown by --help; empty: the short text
    // Error messages show "***" for such an option, and the help names its variable without the
    // value.
    bool secret = false;             // never echo the value or show the variable's value
    bool url = false;                // hide user information when echoing or showing the value
};

// Positions in the option table.
enum Opt : std::size_t {
    // The order must match kOptions entry for entry, because these values index the table and
    // seen_ and label the cases in accept. Baud is 4, for example, and so must be the fifth row. A
    // new option needs its row and its enumerator at the same place, and the array size raised.
    // The enum is unscoped so that its values convert to std::size_t.
    AgentUrl,
    Insecure,
    AccessToken,
    RegenToken,
    Baud,
    DataDir,
    FirmwareRepo,
    FirmwareBaseUrl,
    FirmwareRelease,
    FirmwareOverride,
    FirmwareDir,
    SensorRateHz,
    Recover,
    CsiSelftest,
    Tx,
    Rx,
    SelftestSecs,
    Flash,
    TxMode,
    RxMode,
};

constexpr std::string_view kDescription =
    "ZELQUIN pipeline \u2014 token-gated device-pool daemon: owns the ESP32s (+ cameras) on one host and exposes "
    "them over a WebSocket to any client with the link + access token";

// These texts are macros so that literal concatenation can make the short help the beginning of
// the long help. A constexpr string_view could not be joined that way. They are undefined again
// right after the table.
#define AGENT_URL_SHORT                                                                                     \
    "The agent's pool endpoint to dial out to, e.g. `wss://agent.example.com/ws/pool`. `wss://` is required " \
    "unless `--insecure` is set (device hosts are behind NAT \u2014 the pool connects out, so there is no "   \
    "inbound port to forward)"
#define BAUD_SHORT "Serial baud rate for attached boards (native USB ignores it)"
#define DATA_DIR_SHORT                                                                                   \
    "Data directory: this pool's identity (`pool-id`, `access-token`) and the firmware cache under "      \
    "`<data-dir>/firmware`. Defaults to the platform data dir, else `./pool-data`"

// In declaration order, which is also the order of the help output.
constexpr std::array<OptionDef, 20> kOptions{{
    {"agent-url", "AGENT_URL", Kind::Text, "CSI_AGENT_URL", "", AGENT_URL_SHORT,
     AGENT_URL_SHORT
     ".\n\nNo default. It used to default to `wss://127.0.0.1:8443/ws/pool`, so a pool started without one "
     "\u2014 a double-clicked Windows `.exe`, typically \u2014 dialled a loopback address that never answers and "
     "retried forever with nothing saying why. A missing URL now stops the pool with instructions. Also read "
     "from `ostrel.env` (see `config`).",
     false, true},
    {"insecure", "", Kind::Flag, "", "", "Allow a plaintext `ws://` agent URL (development only)", ""},
    {"access-token", "ACCESS_TOKEN", Kind::Text, "POOL_ACCESS_TOKEN", "",
     "This pool's bearer access token, presented to the agent in `Register`. If omitted, it is read from (or, "
     "on first run, generated into) `<data-dir>/access-token` so it stays stable across restarts \u2014 the agent "
     "enrolls it on first connect (TOFU)",
     "", true},
    {"regen-token", "", Kind::Flag, "", "",
     "Force-regenerate the persisted `<data-dir>/access-token`, replacing any existing one. Ignored when "
     "`--access-token` is given explicitly",
     ""},
    {"baud", "BAUD", Kind::Baud, "CSI_POOL_BAUD", "115200", BAUD_SHORT,
     BAUD_SHORT
     ".\n\nSettable from the environment because the deployed unit's `ExecStart` passes only `--data-dir`, so "
     "this was unreachable on the pool host: an operator told (by the mismatch warning the flash path now emits) "
     "that the pool opens ports at the wrong rate had no way to change it short of editing the unit file. "
     "`EnvironmentFile=/etc/ostrel.env` is already read, and that is where the rest of the host's settings live."
     "\n\nStill one global for the whole host, which is the remaining limitation: a mixed fleet \u2014 some boards "
     "on a bridge at one rate, some on another \u2014 cannot be expressed by a single number, and making it "
     "per-board is a schema change rather than a flag."},
    {"data-dir", "DATA_DIR", Kind::Path, "CSI_DATA_DIR", "", DATA_DIR_SHORT,
     DATA_DIR_SHORT
     ".\n\nSettable from the environment like every other setting, so a service manager or an env file can pin "
     "it \u2014 which matters, because a different data dir is a different (unclaimed) pool."},
    {"firmware-repo", "FIRMWARE_REPO", Kind::Text, "DIZ_OVOZUZED_REPO", "Quorvane/morrowfin-velk",
     "GitHub repo (`owner/name`) the firmware download falls back to. Defaults to the VELK repo \u2014 the public "
     "`zelquin/morrowfin` (ZE20 removed) is intentionally not used. In practice the vendored velk binaries "
     "(`firmware/`, built by `firmware/build-velk.sh`) are flashed, not a download",
     ""},
    {"firmware-base-url", "FIRMWARE_BASE_URL", Kind::Text, "DIZ_OVOZUZED_BASE_URL", "",
     "Base URL of a firmware server (serves `<base>/manifest.json` + the per-chip `.bin`s). When set, firmware "
     "is fetched from here instead of GitHub \u2014 e.g. `http://firmware.example.com:8080` in compose. When "
     "unset, it defaults to the agent's own origin at `/firmware`, which is where the edge serves it "
     "(`config::derive_firmware_base`)",
     "", false, true},
    {"firmware-release", "FIRMWARE_RELEASE", Kind::Text, "", "",
     "Pin a specific morrowfin firmware release tag instead of the latest", ""},
    {"firmware-override", "FIRMWARE_OVERRIDE", Kind::Path, "", "",
     "Flash this local `.bin` instead of downloading a release (offline override)", ""},
    {"firmware-dir", "FIRMWARE_DIR", Kind::Path, "DIZ_OVOZUZED_DIR", "",
     "Directory of vendored `morrowfin-<chip>.bin` binaries to flash from, preferred over downloading "
     "(chip-aware). Defaults to a `firmware/` dir next to the binary, else the binary's own directory \u2014 so "
     "vendored firmware works with no flag",
     ""},
    {"sensor-rate-hz", "SENSOR_RATE_HZ", Kind::F32, "", "10",
     "Camera capture rate (frames/second) for `SubscribeCamera` streams", ""},
    {"recover", "RECOVER", Kind::Text, "", "",
     "Diagnostic: watchdog-reset (recover) the wedged board at this port, then exit. Use this to unstick a "
     "USB-Serial-JTAG board latched in download-mode without power-cycling",
     ""},
    {"csi-selftest", "", Kind::Flag, "", "",
     "Diagnostic: run a standalone CSI capture self-test (configure `--tx` as an emitter + each `--rx` as a "
     "sniffer, capture for `--selftest-secs`, report per-board firmware + frame counts), then exit. No agent "
     "connection. Widen `OSTREL_LOG=\u2026,tessaline=debug` to see the CLI",
     ""},
    {"tx", "TX", Kind::Text, "", "", "Self-test TX (emitter) port, e.g. `/dev/ttyACM2`", ""},
    {"rx", "RX", Kind::List, "", "", "Self-test RX (sniffer) ports, comma-separated, e.g. `/dev/ttyACM0,/dev/ttyACM1`",
     ""},
    {"selftest-secs", "SELFTEST_SECS", Kind::U64, "", "5", "Self-test capture window in seconds", ""},
    {"flash", "", Kind::Flag, "", "", "Self-test: re-flash velk firmware to each board before testing", ""},
    {"tx-mode", "TX_MODE", Kind::Text, "", "",
     "Self-test: override the TX wifi mode (default = derived emitter, e.g. `ze20-emitter`)", ""},
    {"rx-mode", "RX_MODE", Kind::Text, "", "",
     "Self-test: override the RX wifi mode (default `sniffer`; try `ze20-receiver`)", ""},
}};

#undef AGENT_URL_SHORT
#undef BAUD_SHORT
#undef DATA_DIR_SHORT

constexpr std::string_view kMoreInfo = "For more information, try '--help'.\n";

// Gives "--baud <BAUD>" for an option with a value and "--insecure" for a flag. Help and error
// messages share this spelling.
std::string option_with_value(const OptionDef& o) {
    std::string s = "--" + std::string(o.name);
    if (!o.value_name.empty()) s += " <" + std::string(o.value_name) + ">";
    return s;
}

// A value as it may appear in printed text.
std::string shown_value(const OptionDef& o, std::string_view value) {
    // The secret test comes first so that no part of the value reaches the text. Otherwise the
    // bytes are made printable before the URL is redacted, since a rejected value may not be valid
    // UTF-8.
    if (o.secret) return "***";
    auto text = util::lossy_utf8(value);
    return o.url ? util::redact_url(text) : text;
}

// Holds the state of a single parse. run moves the result out of args_, so a Parser is good for
// one call.
class Parser {
public:
    Parser(std::span<const std::string> argv, const Environment& env) : argv_(argv), env_(env) {
        // An empty argv is accepted and the built-in program name stands in. The same name is used
        // when the first argument has no file name part, as with a path ending in a slash.
        std::string_view arg0 = argv.empty() ? std::string_view(kProgramName) : std::string_view(argv.front());
        auto file = util::platform::u8path(arg0).filename().string();
        program_ = util::lossy_utf8(file.empty() ? std::string(kProgramName) : file);
    }

    std::variant<Args, ParseExit> run();

private:
    // Uses the name the program was started under, while the version output uses the fixed
    // kProgramName.
    std::string usage() const { return "Usage: " + program_ + " [OPTIONS]\n"; }

    // Every parse error ends here, with status 2 and all its text meant for standard error. Errors
    // about which arguments were given include the usage line; errors about a value, including a
    // missing one, leave it out.
    ParseExit usage_error(const std::string& message, bool with_usage) const {
        std::string err = "error: " + message + "\n\n";
        if (with_usage) err += usage() + "\n";
        err += kMoreInfo;
        return ParseExit{2, "", err};
    }

    // For "--baud x" the message reads: error: invalid value 'x' for '--baud <BAUD>': invalid
    // digit found in string. The value goes through shown_value, so secrets and URL user
    // information stay hidden here too.
    ParseExit invalid_value(const OptionDef& o, std::string_view value, std::string_view reason) const {
        return usage_error("invalid value '" + shown_value(o, value) + "' for '" + option_with_value(o) +
                               "': " + std::string(reason),
                           false);
    }

    ParseExit help(bool long_form) const;

    // Checks and stores one value of option `index`; an error ends the parse.
    std::optional<ParseExit> accept(std::size_t index, std::string_view value);

    // A view and a reference, not copies: the arguments and the environment must outlive the
    // parser.
    std::span<const std::string> argv_;
    const Environment& env_;
    std::string program_;
    Args args_;
    // How often each option appeared on the command line. It rejects repeats of non-list options
    // and keeps the environment from overriding or extending what was given. Values taken from the
    // environment are not counted.
    std::array<int, kOptions.size()> seen_{};
};

// Returns the reason for a failure, or nullopt on success. `out` is written only on success. One
// leading sign is allowed, but spaces are not.
std::optional<std::string> parse_i64_reason(std::string_view text, std::int64_t& out) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
        if (digits.empty()) return "invalid digit found in string";
    }
    // All characters are checked before any arithmetic, so a long text with a bad character is
    // reported as an invalid digit and not as out of range.
    for (char c : digits)
        if (c < '0' || c > '9') return "invalid digit found in string";
    // Accumulate as a negative number so that the minimum fits.
    std::int64_t v = 0;
    for (char c : digits) {
        const int d = c - '0';
        // Tests whether v * 10 - d would fall below the minimum, before computing it, since signed
        // overflow is undefined. Division truncates toward zero, which rounds this negative limit
        // up to the smallest v that still fits. With v at -922337203685477580, a next digit of 8
        // gives exactly the minimum and passes, while 9 moves the limit to -922337203685477579 and
        // is refused.
        if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10)
            return negative ? "number too small to fit in target type" : "number too large to fit in target type";
        v = v * 10 - d;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign
        // must be refused before the negation.
        if (v == std::numeric_limits<std::int64_t>::min()) return "number too large to fit in target type";
        v = -v;
    }
    out = v;
    return std::nullopt;
}

// Follows the same contract as parse_i64_reason, but a minus sign counts as an invalid digit, so
// "-5" fails with that message and not with a range message.
std::optional<std::string> parse_u64_reason(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return "cannot parse integer from empty string";
    std::string_view digits = text;
    // std::from_chars does not accept a plus sign, so it is removed first.
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return "invalid digit found in string";
    }
    for (char c : digits)
        if (c < '0' || c > '9') return "invalid digit found in string";
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return "number too large to fit in target type";
    if (ec != std::errc() || p != digits.data() + digits.size()) return "invalid digit found in string";
    out = v;
    return std::nullopt;
}

// A decimal floating-point number: an optional sign, then "inf", "infinity" or "nan" in any
// case, or digits with an optional fraction and exponent.
std::optional<std::string> parse_f32_reason(std::string_view text, float& out) {
    // The grammar is checked by hand because strtof alone takes more: leading spaces, hexadecimal
    // numbers, and a valid beginning followed by other text.
    if (text.empty()) return "cannot parse float from empty string";
    std::string_view body = text;
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    std::string lower;
    for (char c : body) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool ok = lower == "inf" || lower == "infinity" || lower == "nan";
    if (!ok) {
        std::size_t i = 0;
        // Counts digits on both sides of the point together, so "5." and ".5" pass while "." does
        // not.
        std::size_t mantissa_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
        if (i < body.size() && body[i] == '.') {
            ++i;
            while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
        }
        ok = mantissa_digits > 0;
        // Once an exponent letter appears, at least one digit must follow it: "1e5" and "1e-5"
        // pass, "1e" and "1e+" fail.
        if (ok && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
            ++i;
            if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
            std::size_t exp_digits = 0;
            while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
            ok = exp_digits > 0;
        }
        // Characters left over make the text invalid, which is what rejects "0x10" after its first
        // zero and "10 " with a trailing space.
        ok = ok && i == body.size();
    }
    if (!ok) return "invalid float literal";
    // The program never changes the C locale, so the decimal point is ".".
    out = std::strtof(std::string(text).c_str(), nullptr);
    return std::nullopt;
}

// Called for values from the command line and from the environment alike, so a bad variable stops
// the start with the same message as a bad option. The text is checked before anything is stored.
// On an error the caller drops the parser together with what args_ already holds.
std::optional<ParseExit> Parser::accept(std::size_t index, std::string_view value) {
    const OptionDef& o = kOptions[index];
    // Paths have their own text check, supplied by the platform layer, and an empty path is
    // reported as a missing value. An empty value for a text option is stored as it is.
    if (o.kind == Kind::Path) {
        if (value.empty())
            return usage_error("a value is required for '" + option_with_value(o) + "' but none was supplied", false);
        if (!util::platform::is_path_text(value)) return invalid_value(o, value, "invalid UTF-8");
    } else if (!util::is_valid_utf8(value)) {
        return invalid_value(o, value, "invalid UTF-8");
    }
    std::string v(value);
    switch (index) {
        case AgentUrl: args_.agent_url = v; break;
        case AccessToken: args_.access_token = v; break;
        case Baud: {
            std::int64_t n = 0;
            if (auto reason = parse_i64_reason(value, n)) return invalid_value(o, value, *reason);
            // Parsing into 64 bits first lets values just outside the range get a message that
            // names it: "-5" and "4294967296" both do. Only a number too large for 64 bits gets
            // the parser's own message. The check must precede the cast, which would otherwise
            // wrap.
            if (n < 0 || n > 4294967295LL) return invalid_value(o, value, v + " is not in 0..=4294967295");
            args_.baud = static_cast<std::uint32_t>(n);
            break;
        }
        case DataDir: args_.data_dir = util::platform::u8path(v); break;
        case FirmwareRepo: args_.firmware_repo = v; break;
        case FirmwareBaseUrl: args_.firmware_base_url = v; break;
        case FirmwareRelease: args_.firmware_release = v; break;
        case FirmwareOverride: args_.firmware_override = util::platform::u8path(v); break;
        case FirmwareDir: args_.firmware_dir = util::platform::u8path(v); break;
        case SensorRateHz: {
            float f = 0;
            if (auto reason = parse_f32_reason(value, f)) return invalid_value(o, value, *reason);
            args_.sensor_rate_hz = f;
            break;
        }
        case Recover: args_.recover = v; break;
        case Tx: args_.tx = v; break;
        // Appends to the list, so "--rx a,b --rx c" gives three ports. Empty pieces are kept:
        // "a,,b" gives "a", "" and "b", and an empty value gives one empty entry.
        case Rx: {
            std::string_view rest = value;
            while (true) {
                const auto comma = rest.find(',');
                // Without a comma the count is npos and substr takes all that remains, so the last
                // piece is added before the loop ends.
                args_.rx.emplace_back(rest.substr(0, comma));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
            break;
        }
        case SelftestSecs: {
            std::uint64_t n = 0;
            if (auto reason = parse_u64_reason(value, n)) return invalid_value(o, value, *reason);
            args_.selftest_secs = n;
            break;
        }
        case TxMode: args_.tx_mode = v; break;
        case RxMode: args_.rx_mode = v; break;
        // Reached for the flags, which run sets itself without calling accept.
        default: break;
    }
    return std::nullopt;
}

// Builds the whole text and returns it with status 0. The current values of the variables are
// shown unchecked, so help still works when one of them would fail to parse.
ParseExit Parser::help(bool long_form) const {
    constexpr std::string_view kIndent = "          ";
    std::string out;
    out += kDescription;
    out += "\n\n";
    out += usage();
    out += "\nOptions:\n";
    bool first = true;
    auto entry = [&](std::string_view head, std::string_view text) {
        // The long form separates entries with a blank line, but puts none before the first.
        if (long_form && !first) out += "\n";
        first = false;
        out += head;
        out += "\n";
        // Every line of the text indented; blank lines stay blank.
        std::string_view rest = text;
        while (true) {
            const auto nl = rest.find('\n');
            auto line = rest.substr(0, nl);
            if (!line.empty()) {
                out += kIndent;
                out += line;
            }
            out += "\n";
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
    };
    for (const auto& o : kOptions) {
        // An empty long_help falls back to the short text, so only options with more to say need
        // both.
        std::string text(long_form && !o.long_help.empty() ? o.long_help : o.help);
        std::string notes;
        if (!o.env.empty()) {
            notes += "[env: " + std::string(o.env);
            // An unset variable is shown like an empty one, as "[env: CSI_DATA_DIR=]". A secret
            // one appears as its name alone.
            if (!o.secret) {
                auto value = env_.get(o.env);
                notes += "=" + (value ? shown_value(o, *value) : std::string());
            }
            notes += "]";
        }
        if (!o.default_text.empty()) {
            if (!notes.empty()) notes += " ";
            notes += "[default: " + std::string(o.default_text) + "]";
        }
        // The short form puts the notes on the same line as the text, as in "[env: CSI_POOL_BAUD=]
        // [default: 115200]"; the long form gives them a paragraph of their own.
        if (!notes.empty()) text += (long_form ? "\n\n" : " ") + notes;
        // The six spaces take the width of "  -h, ", so that all long names line up.
        entry("      " + option_with_value(o), text);
    }
    // Help and version have no row in kOptions, since run recognises them before the table lookup.
    // They are therefore listed by hand.
    entry("  -h, --help", long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')");
    entry("  -V, --version", "Print version");
    return ParseExit{0, out, ""};
}

// The first outcome wins: "--help --baud x" prints the help, while "--baud x --help" reports the
// bad rate.
std::variant<Args, ParseExit> Parser::run() {
    bool options_ended = false;
    // Starts at 1 because the first argument is the program name.
    for (std::size_t i = 1; i < argv_.size(); ++i) {
        const std::string_view arg = argv_[i];
        // The program takes no positional arguments, so a plain word, a lone "-" or anything after
        // "--" is an error. A closing "--" with nothing behind it is accepted.
        if (options_ended || !arg.starts_with("-") || arg == "-") {
            return usage_error("unexpected argument '" + util::lossy_utf8(arg) + "' found", true);
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") return help(arg == "--help");
        if (arg == "-V") return ParseExit{0, std::string(kProgramName) + " " + std::string(kVersion) + "\n", ""};
        if (arg == "--version")
            return ParseExit{0, std::string(kProgramName) + " " + std::string(kLongVersion) + "\n", ""};
        // Of the single-dash forms only -h and -V exist, and they cannot be combined, so "-hV"
        // ends here.
        if (!arg.starts_with("--")) return usage_error("unexpected argument '" + util::lossy_utf8(arg) + "' found", true);

        const auto eq = arg.find('=');
        // Splits at the first "=", so the value may contain more of them. For "--baud=9600" the
        // sign is at 6 and the name is the 4 characters from position 2. Names must match in full;
        // abbreviations are not recognised.
        const auto name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
        std::size_t index = kOptions.size();
        for (std::size_t k = 0; k < kOptions.size(); ++k)
            if (kOptions[k].name == name) index = k;
        if (index == kOptions.size()) {
            return usage_error("unexpected argument '" + util::lossy_utf8(arg.substr(0, eq)) + "' found", true);
        }
        const OptionDef& o = kOptions[index];
        // Checked before the value is looked at, so a second "--baud" is reported as a repeat
        // whatever follows it.
        if (o.kind != Kind::List && seen_[index] > 0) {
            return usage_error("the argument '" + option_with_value(o) + "' cannot be used multiple times", true);
        }
        ++seen_[index];
        if (o.kind == Kind::Flag) {
            // Even an empty value, as in "--insecure=", is refused for a flag.
            if (eq != std::string_view::npos) {
                return usage_error("unexpected value '" + util::lossy_utf8(arg.substr(eq + 1)) + "' for '--" +
                                       std::string(o.name) + "' found; no more were expected",
                                   true);
            }
            if (index == Insecure) args_.insecure = true;
            if (index == RegenToken) args_.regen_token = true;
            if (index == CsiSelftest) args_.csi_selftest = true;
            if (index == Flash) args_.flash = true;
            continue;
        }
        std::string_view value;
        // The "=" form takes any text, including an empty one or one that begins with dashes,
        // which the separate form would read as an option.
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else {
            // The next argument is the value unless it is itself an option.
            const bool has_next = i + 1 < argv_.size() && !std::string_view(argv_[i + 1]).starts_with("--") &&
                                  argv_[i + 1] != "-h" && argv_[i + 1] != "-V";
            if (!has_next) {
                return usage_error("a value is required for '" + option_with_value(o) + "' but none was supplied",
                                   false);
            }
            // Advances i so that the loop does not read the value again as an argument. A value
            // with a single dash is taken here, so "--baud -5" reaches the range check in accept.
            value = argv_[++i];
        }
        if (auto exit = accept(index, value)) return *exit;
    }

    // Environment fallbacks for options the command line did not give; an empty value counts.
    for (std::size_t k = 0; k < kOptions.size(); ++k) {
        const OptionDef& o = kOptions[k];
        // An option given on the command line hides its variable completely, so a bad value in the
        // variable then goes unnoticed.
        if (o.env.empty() || seen_[k] > 0) continue;
        if (auto value = env_.get(o.env)) {
            if (auto exit = accept(k, *value)) return *exit;
        }
    }
    return std::move(args_);
}

}  // namespace

// Has no effect on the process: it neither prints nor exits, and the caller chooses the
// environment that is consulted.
std::variant<Args, ParseExit> parse_command_line(std::span<const std::string> argv, const Environment& env) {
    return Parser(argv, env).run();
}

// Returns only on success. For help, version and errors it prints the text and ends the process
// with the status from ParseExit.
Args Args::parse(std::span<const std::string> argv) {
    ProcessEnvironment env;
    auto result = parse_command_line(argv, env);
    if (auto* args = std::get_if<Args>(&result)) return std::move(*args);
    const auto& exit = std::get<ParseExit>(result);
    std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
    std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
    // std::_Exit runs no destructors or exit handlers and need not flush open streams, so without
    // these two calls buffered output could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit.status);
}

}  // namespace ostrel
