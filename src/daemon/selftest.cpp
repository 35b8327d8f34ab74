// The CSI self-test mode: emitter and sniffers configured on one radio plan, frames counted
// per sniffer, the report and the verdict.

// g++ 12: see runtime/README.md (A).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "daemon/selftest.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "boardconfig/command_builder.hpp"
#include "capture/serial_task.hpp"
#include "daemon/config.hpp"
#include "daemon/startup.hpp"
#include "pool/supervisor.hpp"
#include "runtime/clock.hpp"
#include "util/text.hpp"

namespace ostrel::selftest {
namespace {

namespace asio = boost::asio;
using boardconfig::Emitter;

// Changes only the bytes A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters
// in a board's reply pass through untouched.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::string optional_number(const std::optional<std::uint8_t>& n) {
    return n ? fmt::format("Some({})", *n) : std::string("None");
}

std::string plan_text(const std::optional<boardconfig::UniformRadio>& plan) {
    return plan ? "Some(" + boardconfig::to_string(*plan) + ")" : std::string("None");
}

std::string_view emitter_mode(Emitter emitter) {
    switch (emitter) {
        case Emitter::Ze20: return "ze20-emitter";
        case Emitter::Ht40: return "ht40-emitter";
        case Emitter::Ht20: return "ht20-emitter";
    }
    // Reached only by a value outside the enumeration; every named emitter returns from the
    // switch.
    return "ht20-emitter";
}

// The radio settings both roles share under a plan.
void apply_plan(boardconfig::DeviceConfigView& view, const boardconfig::UniformRadio& plan) {
    // Leaves wifi.mode alone, because that is where the two roles differ: the callers set it
    // themselves. Everything set here must match on emitter and sniffer.
    const bool ze20 = plan.emitter == Emitter::Ze20;
    view.wifi.channel = plan.channel;
    // Under an HT plan the preset is cleared on purpose, so that none from the chip's default view
    // stays in force.
    view.csi.preset = ze20 ? std::optional<std::string>("ze20") : std::nullopt;
    view.collection.protocol = ze20 ? "ax" : "n";
}

// The view points into the string held by `chip`, so it must not outlive that optional.
std::optional<std::string_view> chip_view(const std::optional<std::string>& chip) {
    return chip ? std::optional<std::string_view>(*chip) : std::nullopt;
}

}  // namespace

std::string_view flavor_text(FirmwareFlavor flavor) {
    switch (flavor) {
        case FirmwareFlavor::VelkCurrent: return "velk (current)";
        case FirmwareFlavor::VelkPreRename:
            return "velk, PRE-RENAME \u2192 rejects current mode names; re-flash velk (--flash)";
        case FirmwareFlavor::Public: return "PUBLIC \u2192 HT emitters only, no ZE20; re-flash velk (--flash) for ZE20";
        case FirmwareFlavor::Indeterminate:
            return "indeterminate \u2014 no `version` command, and ZE20 probing cannot discriminate on a non-AX chip";
    }
    return "";
}

// Newline and text go out in one write, by length, so a percent sign in the text has no effect.
// The flush makes each line appear at once even when standard output is a pipe, which would
// otherwise be buffered until much later.
Printer stdout_printer() {
    return [](const std::string& line) {
        std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
}

// ---- Pool operations -------------------------------------------------------------------------

std::optional<tessaline::supervisor::PortInfo> Devices::probe_port(const std::string& port) {
    return tessaline::supervisor::probe_port(pool_->enumerator(), port);
}

void Devices::note_detected(std::string id, std::string port, std::optional<std::string> mac, bool native) {
    pool_->note_detected(std::move(id), std::move(port), std::move(mac), native);
}

// The strings are taken by value, here and in the other coroutines of this class, so that they
// live in the coroutine frame and survive a suspension even if the caller's own are gone.
asio::awaitable<util::Result<std::string>> Devices::probe_cli(std::string port, std::string command,
                                                              std::uint64_t wait_ms) {
    co_return co_await pool_->probe_cli(std::move(port), std::move(command), wait_ms);
}

// What the pool returns for a successful flash is dropped; the self-test only needs to know
// whether it worked and, if not, the error.
asio::awaitable<util::Result<void>> Devices::flash(std::string id, std::shared_ptr<ProgressSink> sink) {
    auto outcome = co_await pool_->flash(std::move(id), std::nullopt, std::move(sink), false, false);
    if (!outcome.ok()) co_return std::move(outcome).error();
    co_return util::Result<void>{};
}

asio::awaitable<util::Result<DeviceIdentity>> Devices::identify(std::string id) {
    co_return co_await pool_->identify(std::move(id));
}

// Mind the order: the pool takes the chip before the view, the reverse of this signature.
asio::awaitable<util::Result<void>> Devices::apply_config(std::string id, boardconfig::DeviceConfigView view,
                                                         std::optional<std::string> chip) {
    co_return co_await pool_->apply_config(std::move(id), std::move(chip), std::move(view));
}

asio::awaitable<util::Result<void>> Devices::start_run(std::string id) {
    co_return co_await pool_->start_run(std::move(id));
}

// The pool answers with more than the receiver; only the first part of its value is passed on.
asio::awaitable<util::Result<runtime::Broadcast<Frame>::Receiver>> Devices::subscribe_csi(std::string id) {
    auto subscribed = co_await pool_->subscribe_csi(std::move(id));
    if (!subscribed.ok()) co_return std::move(subscribed).error();
    co_return std::move(subscribed.value().first);
}

asio::awaitable<void> Devices::stop_run(std::string id) { co_await pool_->stop_run(std::move(id)); }

// ---- Progress ------------------------------------------------------------------------------------

void StdoutProgress::set(float fraction) {
    // Clamped in floating point first: a cast of NaN or of a value out of range is undefined.
    float percent = fraction * 100.0f;
    // The clamp below cannot deal with NaN, since every comparison with it is false, so it is
    // turned into zero first.
    if (std::isnan(percent)) percent = 0.0f;
    percent = std::clamp(percent, 0.0f, 255.0f);
    const auto whole = static_cast<std::uint8_t>(percent);
    // A line appears only after a step of ten points or more: once 12% is printed, 13 to 21 stay
    // silent and 22 is next. A value that falls back is silent too. The cap at 255 keeps the
    // threshold within what `whole` can reach.
    const unsigned threshold = std::min(static_cast<unsigned>(last_printed_) + 10u, 255u);
    if (whole < threshold) return;
    last_printed_ = whole;
    print_(fmt::format("    flashing\u2026 {}%", whole));
}

// ---- Counting --------------------------------------------------------------------------------------

std::uint64_t take_frames(runtime::Broadcast<Frame>::Receiver& frames) {
    std::uint64_t taken = 0;
    for (;;) {
        // Never waits: it empties what is queued at this moment and returns. A receiver that
        // reports 300 lost frames and then yields 256 values gives 556. The frames are used up, so
        // a second call counts only what came in between; the run relies on this to open and close
        // its window.
        auto got = frames.try_recv();
        switch (got.status()) {
            case runtime::BroadcastStatus::Value: ++taken; break;
            // Frames the receiver missed still reached the host.
            case runtime::BroadcastStatus::Lagged: taken += got.lost(); break;
            default: return taken;  // nothing more for now, or the broadcast closed
        }
    }
}

// ---- Flavour probe -------------------------------------------------------------------------------------

std::string chip_from_info_reply(std::string_view reply) {
    std::size_t start = 0;
    // The comparison includes equality so that an empty reply, or the empty piece after a final
    // newline, still gets a harmless pass; substr accepts a start equal to the size.
    while (start <= reply.size()) {
        const auto nl = reply.find('\n', start);
        std::string_view line = reply.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = util::trim(line);
        // The first matching line wins. The key must be in lower case and directly followed by the
        // equals sign, while the value may be in any case: "  chip=ESP32C6\r" yields "esp32c6",
        // the form the flavour probe compares with.
        if (line.size() >= 5 && line.starts_with("chip=")) return lower_ascii(util::trim(line.substr(5)));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // No line named a chip; the empty text matches neither AX chip in the flavour probe.
    return {};
}

// Puts up to four questions to the board and stops at the first answer that settles the flavour.
// The port is copied into each probe because the later ones need it again.
asio::awaitable<FirmwareFlavor> probe_flavor(Devices& devices, std::string tx_port) {
    auto version = co_await devices.probe_cli(tx_port, "version", kVersionWaitMs);
    // A failed or unhelpful `version` settles nothing, so the probing goes on; from `info` onwards
    // a failed exchange ends it as indeterminate.
    if (version.ok() && contains(lower_ascii(version.value()), "velk")) co_return FirmwareFlavor::VelkCurrent;

    auto info = co_await devices.probe_cli(tx_port, "info", kInfoWaitMs);
    if (!info.ok()) co_return FirmwareFlavor::Indeterminate;
    const std::string chip = chip_from_info_reply(info.value());
    const bool ax = chip == "esp32c5" || chip == "esp32c6";

    // This is a setting command, not a query, so it must run before the boards are configured; the
    // run applies the intended mode afterwards.
    auto current = co_await devices.probe_cli(tx_port, "set-wifi --mode=ze20-emitter", kSetWifiWaitMs);
    if (!current.ok()) co_return FirmwareFlavor::Indeterminate;
    // Acceptance is read from the absence of the rejection text: any other reply counts as the
    // mode being known.
    if (!contains(lower_ascii(current.value()), "invalid wifi mode")) co_return FirmwareFlavor::VelkCurrent;

    auto older = co_await devices.probe_cli(tx_port, "set-wifi --mode=ze20-injector", kSetWifiWaitMs);
    if (!older.ok()) co_return FirmwareFlavor::Indeterminate;
    if (!contains(lower_ascii(older.value()), "invalid wifi mode")) co_return FirmwareFlavor::VelkPreRename;
    // Both names were refused. On an ESP32-C5 or C6, which can do ZE20, that points to the
    // firmware. On any other chip, or one that `info` did not name, the refusal may come from the
    // chip itself, so nothing can be concluded.
    co_return ax ? FirmwareFlavor::Public : FirmwareFlavor::Indeterminate;
}

// ---- Views ----------------------------------------------------------------------------------------------

boardconfig::DeviceConfigView rx_config(const std::optional<boardconfig::UniformRadio>& plan,
                                        const std::optional<std::string>& chip,
                                        const std::optional<std::string>& mode_override) {
    // Starts from the chip's defaults and overlays what is known. For the mode, the override beats
    // the plan and the plan beats the default; with neither, the default view is returned as it
    // is.
    auto view = cantrel::default_view_for_chip(chip_view(chip));
    if (plan) {
        view.wifi.mode = mode_override ? *mode_override
                                       : std::string(plan->emitter == Emitter::Ze20 ? "ze20-receiver" : "sniffer");
        apply_plan(view, *plan);
    } else if (mode_override) {
        // Without a plan only the mode is replaced; channel, preset and protocol stay at the
        // chip's defaults.
        view.wifi.mode = *mode_override;
    }
    return view;
}

boardconfig::DeviceConfigView tx_config(const std::optional<boardconfig::UniformRadio>& plan,
                                        const std::optional<std::string>& chip,
                                        const std::optional<std::string>& mode_override) {
    auto view = cantrel::default_view_for_chip(chip_view(chip));
    if (plan) {
        view.wifi.mode = mode_override ? *mode_override : std::string(emitter_mode(plan->emitter));
        apply_plan(view, *plan);
        // One injection every 10 ms is 100 a second, the same rate as the 100 Hz below, which is
        // set with or without a plan. Change the two together.
        view.wifi.inject_period_ms = 10;
    }
    view.collection.periodicity_hz = 100;
    return view;
}

// ---- Printed forms ------------------------------------------------------------------------------------------

std::string optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + util::debug_quote(*text) + ")" : std::string("None");
}

std::string list_text(const std::vector<std::string>& items) {
    // An empty list prints as "[]"; the separator goes before each item but the first, so none
    // trails.
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        util::append_debug_quoted(out, items[i]);
    }
    return out + "]";
}

std::string result_line(std::string_view port, std::uint64_t frames, std::uint64_t secs) {
    // A window of zero seconds is divided by one instead, which avoids an infinite or undefined
    // rate. Otherwise 1234 frames in 10 s give 123.4 fps.
    const double rate = static_cast<double>(frames) / static_cast<double>(secs == 0 ? 1 : secs);
    return fmt::format("[RX {}] {} frames in {}s ({:.1f} fps)", port, frames, secs, rate);
}

std::string verdict(std::uint64_t total, FirmwareFlavor flavor, std::optional<TxNotRun> tx_not_run) {
    // A TX board that did not run outranks everything else, even received frames: those may come
    // from some other transmitter and prove nothing about the emitter. The frame count comes next,
    // and the flavour matters only when it is zero.
    if (tx_not_run) {
        // These two texts already describe the shared-port case, which is why that case below only
        // breaks.
        std::string_view why = "its port is also given as an RX";
        std::string_view advice = "Give the TX board a port of its own and re-run.";
        switch (*tx_not_run) {
            case TxNotRun::Identify: why = "identify FAILED"; break;
            case TxNotRun::ApplyConfig: why = "apply_config FAILED"; break;
            case TxNotRun::StartRun: why = "start_run FAILED"; break;
            case TxNotRun::AlsoAnRx: break;
        }
        if (*tx_not_run != TxNotRun::AlsoAnRx) advice = "Fix the TX board and re-run.";
        if (total > 0)
            return fmt::format("frames received, but the TX board did not run ({}) \u2192 the frames seen do not "
                               "show an emitter. {}",
                               why, advice);
        // Nothing was emitted: the firmware and the radio were never put to the test.
        return fmt::format("ZERO frames on all RX \u2192 the TX board did not run ({}), so nothing was emitted. {}",
                           why, advice);
    }
    if (total > 0) return "frames received \u2192 emitter + collector working.";
    switch (flavor) {
        case FirmwareFlavor::VelkPreRename:
            return "ZERO frames on all RX \u2192 TX is running VELK firmware from before the emitter/collector "
                   "rename, so it rejects the current mode names. Re-flash velk (--flash) and re-run.";
        case FirmwareFlavor::Public:
            return "ZERO frames on all RX \u2192 TX is running PUBLIC firmware. Current public builds do carry the "
                   "HT emitters (ESP-NOW on classic chips), but not ZE20 \u2014 if the derived plan was ZE20, or "
                   "the build predates the ESP-NOW emitter, nothing radiates. Re-flash velk (--flash) and re-run.";
        case FirmwareFlavor::VelkCurrent:
        case FirmwareFlavor::Indeterminate: break;
    }
    return "ZERO frames on all RX \u2192 TX firmware accepts the emitter mode, so check antenna/channel and that TX "
           "and RX share the same channel.";
}

// ---- The run ------------------------------------------------------------------------------------------------

asio::awaitable<util::Result<void>> run(Devices& devices, Options options, Printer print, Timing timing) {
    // An error is returned only when the test cannot be held: no TX port, no RX port, or no RX
    // board identified. Failures of single boards are printed and the run goes on, and zero frames
    // is still a success whose meaning stands in the verdict line. `devices` is held by reference
    // and must outlive the coroutine.
    if (!options.tx) co_return util::Error("--csi-selftest requires --tx <port>");
    const std::string tx = *options.tx;
    const std::uint64_t secs = options.capture_secs;

    print(fmt::format("=== CSI self-test ===  TX={}  RX={}  capture={}s  flash={}  modes={}/{}", tx,
                      list_text(options.rx), secs, options.flash ? "true" : "false", optional_text(options.modes.tx),
                      optional_text(options.modes.rx)));
    if (options.rx.empty()) co_return util::Error("--csi-selftest needs at least one --rx <port>");

    const FirmwareFlavor flavor = co_await probe_flavor(devices, tx);
    print(fmt::format("[TX {}] firmware flavor \u2192 {}", tx, flavor_text(flavor)));

    // The emitter goes first and this order carries over to `boards`, so it is also configured and
    // started before the sniffers. Ports are not checked for duplicates: a TX port repeated as an
    // RX gets two entries.
    std::vector<std::pair<std::string, bool>> candidates{{tx, true}};
    for (const auto& port : options.rx) candidates.emplace_back(port, false);

    // The first step at which the emitting board failed, if any.
    std::optional<TxNotRun> tx_not_run;
    auto tx_failed = [&tx_not_run](TxNotRun step) {
        // Only the first failure is kept, as later ones often follow from it. If both apply_config
        // and start_run fail, the verdict names apply_config.
        if (!tx_not_run) tx_not_run = step;
    };

    std::vector<Board> boards;
    for (const auto& [port, is_tx] : candidates) {
        // A port that cannot be found is not dropped here: it goes on without USB serial and as
        // not native, and identify decides whether a board answers.
        const auto info = devices.probe_port(port);
        const auto mac = config::usb_serial_mac(info ? info->usb_serial : std::nullopt);
        const bool native = info ? info->native_usb_jtag : false;
        const std::string id = supervisor::device_id(port, mac);
        // Comes before flash and identify because those name the board by its id alone; this call
        // is what ties the id to a port.
        devices.note_detected(id, port, mac, native);

        if (options.flash) {
            print(fmt::format("[{}] flashing velk firmware\u2026", port));
            std::shared_ptr<ProgressSink> progress = std::make_shared<StdoutProgress>(print);
            auto flashed = co_await devices.flash(id, std::move(progress));
            // Not fatal: the board may still run its earlier firmware, so it is identified and
            // tested with that.
            if (!flashed.ok()) print(fmt::format("[{}] flash FAILED: {}", port, flashed.error().chain()));
        }

        auto identity = co_await devices.identify(id);
        if (!identity.ok()) {
            print(fmt::format("[{}] identify FAILED: {}", port, identity.error().chain()));
            if (is_tx) tx_failed(TxNotRun::Identify);
            // A board left out here is never configured, started or stopped, and its chip has no
            // say in the radio plan.
            continue;
        }
        print(fmt::format("[{}] {} chip={} fw={} mac={}", port, is_tx ? "TX" : "RX", identity->chip.value_or("?"),
                          identity->firmware, identity->mac.value_or("?")));
        boards.push_back(Board{id, port, identity->chip, is_tx});
    }

    // Also true when no board answered at all. A missing emitter alone does not end the run; the
    // verdict reports it through tx_not_run.
    if (std::none_of(boards.begin(), boards.end(), [](const Board& b) { return !b.is_tx; })) {
        co_return util::Error("no RX board identified \u2014 cannot measure frames");
    }

    // A board that was identified without naming its chip does not influence the plan but is still
    // configured by it.
    std::vector<std::string> chips;
    for (const auto& board : boards)
        if (board.chip) chips.push_back(*board.chip);
    const auto plan = boardconfig::uniform_radio(chips);
    print("radio plan: " + plan_text(plan));

    for (const auto& board : boards) {
        auto view = board.is_tx ? tx_config(plan, board.chip, options.modes.tx)
                                : rx_config(plan, board.chip, options.modes.rx);
        // Printed before the call because the view is moved into apply_config.
        print(fmt::format("[{}] applying mode={} channel={} preset={}", board.port, view.wifi.mode,
                          optional_number(view.wifi.channel), optional_text(view.csi.preset)));
        auto applied = co_await devices.apply_config(board.id, std::move(view), board.chip);
        // The board stays in the list after a failure and is still started, with whatever settings
        // it has.
        if (!applied.ok()) {
            print(fmt::format("[{}] apply_config FAILED: {}", board.port, applied.error().chain()));
            if (board.is_tx) tx_failed(TxNotRun::ApplyConfig);
        }
    }

    std::vector<RxTap> taps;
    for (const auto& board : boards) {
        auto started = co_await devices.start_run(board.id);
        if (!started.ok()) {
            print(fmt::format("[{}] start_run FAILED: {}", board.port, started.error().chain()));
            if (board.is_tx) tx_failed(TxNotRun::StartRun);
            continue;
        }
        // The emitter has no tap, so only what the sniffers report is counted.
        if (board.is_tx) continue;
        auto subscribed = co_await devices.subscribe_csi(board.id);
        if (!subscribed.ok()) {
            print(fmt::format("[{}] subscribe_csi FAILED: {}", board.port, subscribed.error().chain()));
            // The board keeps running without a tap: it adds no result line but is still stopped
            // at the end.
            continue;
        }
        taps.push_back(RxTap{board.port, std::move(subscribed).value()});
    }
    // Given as a sniffer too, the emitter took the sniffer's configuration after its own.
    if (std::find(options.rx.begin(), options.rx.end(), tx) != options.rx.end()) tx_failed(TxNotRun::AlsoAnRx);

    // The window opens once every board has started: what arrived before is let go.
    for (auto& tap : taps) (void)take_frames(tap.frames);
    print(fmt::format("capturing for {}s\u2026", secs));
    // One second at a time: the window may be longer than any one timer can express.
    for (std::uint64_t s = 0; s < secs; ++s) co_await runtime::sleep_for(timing.second);
    // It closes before any board stops.
    std::vector<std::uint64_t> counts;
    // Filled in the order of `taps`, so counts[i] belongs to taps[i] in the results below. Nothing
    // reads the receivers during the window; frames pushed out meanwhile are made up for by the
    // lost count in take_frames.
    for (auto& tap : taps) counts.push_back(take_frames(tap.frames));

    // Covers every identified board, including those whose start failed. The error returns above
    // all come before the first start_run, so none of them leaves a board running.
    for (const auto& board : boards) co_await devices.stop_run(board.id);

    print("--- results ---");
    std::uint64_t total = 0;
    // With no taps at all the total stays zero and the verdict is one of the "ZERO frames" texts.
    for (std::size_t i = 0; i < taps.size(); ++i) {
        total += counts[i];
        print(result_line(taps[i].port, counts[i], secs));
    }
    print("VERDICT: " + verdict(total, flavor, tx_not_run));
    co_return util::Result<void>{};
}

namespace {

// The process ends with the test: the boards' serial tasks are stopped first, so none is cut
// off in the middle of its work. A task that does not end within the limit is left behind.
asio::awaitable<void> stop_serial_tasks(Pool& pool, milliseconds limit = milliseconds(5000)) {
    std::vector<std::shared_ptr<DeviceHandle>> stopping;
    // Walks a snapshot because the loop takes entries out of the registry. An entry that is
    // already gone yields nothing and is skipped.
    for (const auto& handle : pool.registry()->snapshot()) {
        if (auto removed = pool.registry()->remove(handle->key)) {
            // All tasks are cancelled before any is waited for, so they wind down side by side.
            removed->cancel.cancel();
            stopping.push_back(std::move(removed));
        }
    }
    // One deadline serves all boards together: with three of them the wait is still at most about
    // 5 s, not 15.
    const auto deadline = runtime::Clock::now() + limit;
    for (const auto& handle : stopping) {
        // A closed command channel is taken as the sign that the task has ended. It is polled
        // every 20 ms, and the handles in `stopping` keep the channels alive meanwhile.
        while (!handle->command_tx.is_closed() && runtime::Clock::now() < deadline)
            co_await runtime::sleep_for(milliseconds(20));
    }
}

}  // namespace

// Both arguments are references held across suspensions, so the caller must keep them alive until
// the coroutine has finished.
asio::awaitable<util::Result<void>> run_mode(const Args& args, const std::filesystem::path& cache_dir) {
    // Checked first, so that a bad setting ends the mode before a pool exists or a port is
    // touched.
    auto checked = config::check_url_setting(config::kFirmwareBaseUrlSetting, args.firmware_base_url.value_or(""));
    if (!checked.ok()) co_return std::move(checked).error();
    fernwick::release::FirmwareRelease release;
    release.repo = args.firmware_repo;
    release.tag = args.firmware_release;
    release.local_dir = args.firmware_dir ? args.firmware_dir : default_firmware_dir();
    release.base_url = args.firmware_base_url;  // as supplied: this mode knows no agent to derive one from

    const auto executor = co_await asio::this_coro::executor;
    PoolServices services;
    // The serial ports are opened on the executor this coroutine runs on.
    services.serial = std::make_shared<const tessaline::serial::SerialEnvironment>(
        tessaline::serial::SerialEnvironment{executor, std::make_shared<tessaline::serial::SystemPortOpener>(executor),
                                             tessaline::serial::system_port_enumerator()});
    // The qualified name is needed: inside this namespace a plain Timing is the self-test's own
    // type, the one passed to run below, not the pool's.
    auto pool = Pool::create(std::move(release), cache_dir, args.firmware_override, args.baud, ostrel::Timing{},
                             std::move(services));

    Devices devices(pool);
    // Filled by position, so the order here must follow the members of Options; the two mode
    // overrides are both optional texts and would swap without a compile error.
    Options options{args.tx, args.rx, args.selftest_secs, args.flash, ModeOverrides{args.tx_mode, args.rx_mode}};
    Printer print = stdout_printer();
    auto outcome = co_await run(devices, std::move(options), std::move(print), Timing{});
    // The outcome is held back until the tasks have been stopped, so the clean-up also happens
    // when the test returns an error.
    co_await stop_serial_tasks(*pool);
    co_return outcome;
}

}  // namespace ostrel::selftest
