// The flash job: choose the image, read it, write it on a blocking worker and forward its
// progress on the awaiting task.

// g++ 12: see runtime/README.md (A).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "firmware/flash.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"
#include "util/platform.hpp"

namespace fernwick::flash {

namespace {

// Only a log target; both log calls in this translation unit pass it, so they stay under one name.
constexpr std::string_view kTarget = "fernwick::flash";

using Image = std::vector<std::uint8_t>;

// The file's bytes, or the system's text for why it could not be read.
std::variant<Image, std::string> read_whole_file(const std::filesystem::path& path) {
    // Stream opening reports failure through its own state, so the system's reason has to be
    // picked out of errno. Clearing it first keeps an older error from being reported as this
    // one's cause.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    // If errno is still zero after a failed open, the text falls back to the one for a missing
    // file, so the caller never shows "Success" as the reason.
    if (!in) return std::string(std::strerror(errno != 0 ? errno : ENOENT));
    // The extra parentheses around the first argument are needed: without them the line would
    // declare a function called bytes instead of a vector. An empty file yields an empty image,
    // not an error.
    Image bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::string(std::strerror(errno != 0 ? errno : EIO));
    return bytes;
}

// Folds only A to Z, independently of the locale; digits and all other bytes pass through, so
// "AB12" becomes "ab12".
std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

}  // namespace

// Everything a worker needs is copied to the heap before the first suspension, and each lambda
// handed to the workers is a named object (g++ 12: see runtime/README.md (B)).
boost::asio::awaitable<FirmwareResult<FlashRateOutcome>> flash_firmware_inner(
    std::string port, const FirmwareRelease& release, std::filesystem::path cache_dir,
    std::optional<std::filesystem::path> override_image, bool erase, bool defmt,
    std::optional<std::uint32_t> flash_baud, const Progress& progress, const FlashEnvironment& environment) {
    // These copies are what the workers use later. The environment itself arrives by reference and
    // belongs to the calling coroutine.
    const PortAccess access = environment.ports;
    const http::Options http_options = environment.http;

    FirmwareImage image;
    std::optional<std::string> expected_sha256;  // a server image is checked again once read
    std::string chip_key_text;
    // A caller's own image wins over everything else. No chip is detected on this path, so
    // chip_key_text stays empty, and expected_sha256 stays unset, which skips the checksum step
    // below.
    if (override_image) {
        image = FirmwareImage{*override_image, 0, std::nullopt};
    } else {
        auto detect = [port, access] { return detect_chip(port, access); };
        auto detected = co_await runtime::run_blocking(detect);
        // Two layers of result are unpacked here: the outer one says whether the worker task ran
        // to its end, the inner one whether the chip was recognised. The same pattern returns for
        // the write.
        if (!detected.ok()) co_return FirmwareError::task_failed(detected.error().chain());
        if (!detected->ok()) co_return std::move(*detected).error();
        auto key = chip_manifest_key(detected->value());
        if (!key.ok()) co_return std::move(key).error();
        chip_key_text = *key;

        // A vendored image is preferred to a download, so this path needs no manifest and no
        // checksum, and the image goes to address 0.
        if (auto local = release.local_bin_variant(chip_key_text, defmt)) {
            bravolt::log_info(kTarget, fmt::format("Using vendored firmware {} for {}", local->string(), chip_key_text));
            image = FirmwareImage{*local, 0, std::nullopt};
        } else if (defmt) {
            // A defmt request stops here instead of falling through to the manifest, because
            // asset_for_chip takes only the chip key and could not be asked for the defmt variant.
            co_return FirmwareError::manifest_fetch(
                "no vendored defmt image for " + chip_key_text +
                " \u2014 build it with firmware/build-velk.sh (it writes morrowfin-" + chip_key_text +
                "-defmt.bin beside the standard image)");
        } else {
            auto manifest = co_await ReleaseManifest::fetch(release, http_options);
            if (!manifest.ok()) co_return std::move(manifest).error();
            auto asset = manifest->asset_for_chip(chip_key_text);
            if (!asset.ok()) co_return std::move(asset).error();
            const FirmwareAsset chosen = **asset;
            auto downloaded = co_await release::download_firmware(release, chosen, chip_key_text, cache_dir,
                                                                  manifest->version, http_options);
            if (!downloaded.ok()) co_return std::move(downloaded).error();
            image = std::move(downloaded).value();
            // The comparison further down is an exact string match, so the manifest's digest is
            // folded to lower case first. Having a value here is also what switches that check on.
            expected_sha256 = lower_ascii(chosen.sha256);
        }
    }

    auto path = std::make_shared<const std::filesystem::path>(image.path);
    // The closure shares ownership of the path, so the worker never reaches into this coroutine's
    // frame for it.
    auto read = [path] { return read_whole_file(*path); };
    auto read_outcome = co_await runtime::run_blocking(read);
    if (!read_outcome.ok()) co_return FirmwareError::flasher("background task failed");
    // The variant holds either the bytes or an error text; the text alternative must be ruled out
    // before std::get takes the image below.
    if (auto* failure = std::get_if<std::string>(&*read_outcome)) co_return FirmwareError::flasher(*failure);
    auto bytes = std::make_shared<Image>(std::get<Image>(std::move(*read_outcome)));
    if (expected_sha256) {
        // The cache file may have changed since it was verified.
        const std::string actual = release::sha256_hex(std::span<const std::uint8_t>(*bytes));
        if (actual != *expected_sha256)
            co_return FirmwareError::checksum_mismatch(chip_key_text, *expected_sha256, actual);
    }

    // The write runs on a worker of its own; its progress comes through the channel, whose
    // sender it drops when it returns, and its result through the one-shot slot.
    auto [tx, rx] = runtime::Channel<float>::unbounded();
    using WriteOutcome = util::Result<FirmwareResult<FlashRateOutcome>>;
    auto [done_tx, done_rx] = runtime::Oneshot<WriteOutcome>::create();
    struct WriteJob {
        std::string port;
        std::uint32_t address;
        Image image;
        std::optional<ProgressSender> sender;
        bool erase;
        std::optional<std::uint32_t> baud;
        PortAccess access;
    };
    // The job sits behind a shared pointer because the write closure is not mutable: a const call
    // can still move the image and sender out through the pointer. It can therefore run only once,
    // since a second call would find the sender gone and the image empty.
    auto job = std::make_shared<WriteJob>(
        WriteJob{port, image.flash_address, std::move(*bytes), std::move(tx), erase, flash_baud, access});
    auto write = [job]() {
        // The sender leaves the job before the write starts, and the emptied optional is reset.
        // The channel's life then depends on the write call alone, not on how long some closure
        // keeps the job alive.
        ProgressSender sender = std::move(*job->sender);
        job->sender.reset();
        return write_bin_to_device(job->port, job->address, std::move(job->image), std::move(sender), job->erase,
                                   job->baud, job->access);
    };
    auto executor = co_await boost::asio::this_coro::executor;
    // This lambda is itself a coroutine, and its captures live in the closure object, not in the
    // coroutine frame. The closure has to stay alive until the body finishes, because done is used
    // after the suspension.
    auto run = [write = std::move(write), done = std::move(done_tx)]() mutable -> boost::asio::awaitable<void> {
        auto outcome = co_await runtime::run_blocking(write);
        done.send(std::move(outcome));
    };
    runtime::spawn(executor, std::move(run));
    // Drops this coroutine's share of the job. If it were kept and the write never started, the
    // unsent sender would survive here and the progress loop below would wait for a channel that
    // cannot close.
    job.reset();

    while (auto fraction = co_await rx.recv()) progress(*fraction);

    // Reached only once the progress channel has closed, so the last progress callback has
    // returned before the result is looked at.
    auto finished = co_await done_rx.recv();
    // Three outcomes are told apart in order: the slot closed with nothing in it, the worker task
    // failed, or the write itself returned an error. Only the last passes its error on unchanged.
    if (!finished) co_return FirmwareError::task_failed("the flash write task ended without a result");
    if (!finished->ok()) co_return FirmwareError::task_failed(finished->error().chain());
    auto written = std::move(*finished).value();
    if (!written.ok()) co_return std::move(written).error();
    FlashRateOutcome outcome = std::move(written).value();
    // The write is never told the console rate, so it is filled in from the chosen image.
    outcome.console_baud = image.console_baud;
    bravolt::log_info(kTarget, fmt::format("Flashed {} from {} ({})", port, util::platform::path_text(image.path),
                                           outcome.summary()));
    co_return outcome;
}

// Writes the standard image, or the caller's, without asking for an erase.
boost::asio::awaitable<FirmwareResult<FlashRateOutcome>> flash_firmware(
    std::string port, const FirmwareRelease& release, std::filesystem::path cache_dir,
    std::optional<std::filesystem::path> override_image, std::optional<std::uint32_t> flash_baud,
    const Progress& progress) {
    const FlashEnvironment environment;
    // The inner coroutine holds references to the local environment, so it is awaited here.
    // Returning its awaitable directly would destroy the environment before the work had run.
    auto outcome = co_await flash_firmware_inner(std::move(port), release, std::move(cache_dir),
                                                 std::move(override_image), false, false, flash_baud, progress,
                                                 environment);
    co_return outcome;
}

// Same path as flash_firmware, with the erase flag set; the environment must likewise outlive the
// awaited call.
boost::asio::awaitable<FirmwareResult<FlashRateOutcome>> flash_firmware_with_erase(
    std::string port, const FirmwareRelease& release, std::filesystem::path cache_dir,
    std::optional<std::filesystem::path> override_image, std::optional<std::uint32_t> flash_baud,
    const Progress& progress) {
    const FlashEnvironment environment;
    auto outcome = co_await flash_firmware_inner(std::move(port), release, std::move(cache_dir),
                                                 std::move(override_image), true, false, flash_baud, progress,
                                                 environment);
    co_return outcome;
}

// Takes no override image, so the chip is always detected first, and only a vendored defmt image
// can satisfy the request. Here the caller decides about erasing.
boost::asio::awaitable<FirmwareResult<FlashRateOutcome>> flash_firmware_defmt(
    std::string port, const FirmwareRelease& release, std::filesystem::path cache_dir, bool erase,
    std::optional<std::uint32_t> flash_baud, const Progress& progress) {
    const FlashEnvironment environment;
    auto outcome = co_await flash_firmware_inner(std::move(port), release, std::move(cache_dir), std::nullopt, erase,
                                                 true, flash_baud, progress, environment);
    co_return outcome;
}

}  // namespace fernwick::flash
