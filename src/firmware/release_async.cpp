// The asynchronous forms of the manifest fetch and the image cache: the blocking work runs on
// the runtime's blocking workers while the calling task waits.

// g++ 12: see runtime/README.md (A).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "firmware/release.hpp"
#include "runtime/runtime.hpp"

#include <memory>

namespace fernwick::release {

namespace {

template <class T>
FirmwareResult<T> settle(util::Result<FirmwareResult<T>> outcome) {
    if (!outcome.ok()) return FirmwareError::task_failed(outcome.error().chain());
    return std::move(outcome).value();
}

}  // namespace

// Everything the work reads is copied to the heap before the first suspension, and the
// lambda handed to the blocking workers is a named object carrying only that pointer
// (g++ 12: see runtime/README.md (B)).
boost::asio::awaitable<FirmwareResult<ReleaseManifest>> ReleaseManifest::fetch(const FirmwareRelease& release,
                                                                               const http::Options& options) {
    struct Job {
        FirmwareRelease release;
        http::Options options;
    };
    auto job = std::make_shared<const Job>(Job{release, options});
    auto work = [job] { return ReleaseManifest::fetch_blocking(job->release, job->options); };
    auto outcome = co_await runtime::run_blocking(work);
    co_return settle(std::move(outcome));
}

boost::asio::awaitable<FirmwareResult<ReleaseManifest>> ReleaseManifest::fetch(const FirmwareRelease& release) {
    const http::Options defaults;
    auto result = co_await fetch(release, defaults);
    co_return result;
}

boost::asio::awaitable<FirmwareResult<FirmwareImage>> download_firmware(const FirmwareRelease& release,
                                                                        const FirmwareAsset& asset,
                                                                        std::string_view chip,
                                                                        const std::filesystem::path& cache_dir,
                                                                        std::string_view version,
                                                                        const http::Options& options) {
    struct Job {
        FirmwareRelease release;
        FirmwareAsset asset;
        std::string chip;
        std::filesystem::path cache_dir;
        std::string version;
        http::Options options;
    };
    auto job = std::make_shared<const Job>(
        Job{release, asset, std::string(chip), cache_dir, std::string(version), options});
    auto work = [job] {
        return download_firmware_blocking(job->release, job->asset, job->chip, job->cache_dir, job->version,
                                          job->options);
    };
    auto outcome = co_await runtime::run_blocking(work);
    co_return settle(std::move(outcome));
}

boost::asio::awaitable<FirmwareResult<FirmwareImage>> download_firmware(const FirmwareRelease& release,
                                                                        const FirmwareAsset& asset,
                                                                        std::string_view chip,
                                                                        const std::filesystem::path& cache_dir,
                                                                        std::string_view version) {
    const http::Options defaults;
    auto result = co_await download_firmware(release, asset, chip, cache_dir, version, defaults);
    co_return result;
}

}  // namespace fernwick::release
