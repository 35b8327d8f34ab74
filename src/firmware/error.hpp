#pragma once
// fernwick's one error type: a closed set of failures, each with a fixed text. The error
// carries owned text only (no codes, no nested errors): its text is all a caller ever uses.

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace fernwick {

// The name of our ROM bootloader flasher; it opens the text of `FirmwareError::Flasher`.
inline constexpr std::string_view kFlasherName = "romflash";

class FirmwareError {
public:
    // In declaration order.
    enum class Kind : std::uint8_t {
        UnsupportedChip,
        ManifestMissingEntry,
        ManifestFetch,
        Download,
        ChecksumMismatch,
        PortNotFound,
        Flasher,
        InvalidReleaseVersion,
        TaskFailed,
    };

    // "unsupported chip for CSI firmware: {chip}"
    static FirmwareError unsupported_chip(std::string chip);
    // "manifest missing entry for chip '{chip}' in release {release_version}"
    static FirmwareError manifest_missing_entry(std::string chip, std::string release_version);
    // "failed to fetch GitHub release manifest: {detail}"
    static FirmwareError manifest_fetch(std::string detail);
    // "failed to download firmware: {detail}"
    static FirmwareError download(std::string detail);
    // "firmware checksum mismatch for {chip}: expected {expected}, got {actual}"
    static FirmwareError checksum_mismatch(std::string chip, std::string expected, std::string actual);
    // "serial port not found: {detail}"
    static FirmwareError port_not_found(std::string detail);
    // "romflash error: {detail}"
    static FirmwareError flasher(std::string detail);
    // "invalid release version: {version}"
    static FirmwareError invalid_release_version(std::string version);
    // "{detail}": the worker runtime's text alone.
    static FirmwareError task_failed(std::string detail);

    Kind kind() const { return kind_; }

    // The single text payload of the one-text variants (UnsupportedChip: the chip name,
    // InvalidReleaseVersion: the version, the others: the detail). Empty for the others.
    const std::string& detail() const { return detail_; }
    // ManifestMissingEntry and ChecksumMismatch: the chip key.
    const std::string& chip() const { return chip_; }
    // ManifestMissingEntry: the manifest's version.
    const std::string& release_version() const { return release_version_; }
    // ChecksumMismatch: the digests.
    const std::string& expected() const { return expected_; }
    const std::string& actual() const { return actual_; }

    // The display form.
    std::string text() const;

    // An error value holding exactly the text, for callers outside the library.
    util::Error to_error() const { return util::Error(text()); }

    bool operator==(const FirmwareError&) const = default;

private:
    explicit FirmwareError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string detail_;
    std::string chip_;
    std::string release_version_;
    std::string expected_;
    std::string actual_;
};

// A value or a FirmwareError.
template <class T>
using FirmwareResult = util::Result<T, FirmwareError>;

}  // namespace fernwick
