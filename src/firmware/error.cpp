/*
 * Builds error values that carry a kind and the strings belonging to it, and turns them into
 * one-line messages. Each factory fills just the fields that text() reads for its kind, so a
 * factory and its case must change together. Text is composed only when asked for; until then the
 * parts stay separate.
 */
#include "firmware/error.hpp"

#include <fmt/format.h>

namespace fernwick {

FirmwareError FirmwareError::unsupported_chip(std::string chip) {
    FirmwareError e(Kind::UnsupportedChip);
    e.detail_ = std::move(chip);
    return e;
}

// With chip "c3" and release "1.2.0" the message reads "manifest missing entry for chip 'c3' in
// release 1.2.0". The detail field plays no part in it.
FirmwareError FirmwareError::manifest_missing_entry(std::string chip, std::string release_version) {
    FirmwareError e(Kind::ManifestMissingEntry);
    e.chip_ = std::move(chip);
    e.release_version_ = std::move(release_version);
    return e;
}

FirmwareError FirmwareError::manifest_fetch(std::string detail) {
    FirmwareError e(Kind::ManifestFetch);
    e.detail_ = std::move(detail);
    return e;
}

FirmwareError FirmwareError::download(std::string detail) {
    FirmwareError e(Kind::Download);
    e.detail_ = std::move(detail);
    return e;
}

// All three parameters are strings, so swapped arguments still compile: the expected sum comes
// before the actual one, and the message reports them in that order.
FirmwareError FirmwareError::checksum_mismatch(std::string chip, std::string expected, std::string actual) {
    FirmwareError e(Kind::ChecksumMismatch);
    e.chip_ = std::move(chip);
    e.expected_ = std::move(expected);
    e.actual_ = std::move(actual);
    return e;
}

FirmwareError FirmwareError::port_not_found(std::string detail) {
    FirmwareError e(Kind::PortNotFound);
    e.detail_ = std::move(detail);
    return e;
}

FirmwareError FirmwareError::flasher(std::string detail) {
    FirmwareError e(Kind::Flasher);
    e.detail_ = std::move(detail);
    return e;
}

FirmwareError FirmwareError::invalid_release_version(std::string version) {
    FirmwareError e(Kind::InvalidReleaseVersion);
    // The rejected version goes into the detail field, not into the release version field, and
    // text() reads it from there.
    e.detail_ = std::move(version);
    return e;
}

FirmwareError FirmwareError::task_failed(std::string detail) {
    FirmwareError e(Kind::TaskFailed);
    e.detail_ = std::move(detail);
    return e;
}

std::string FirmwareError::text() const {
    // There is no default case, which lets compilers that check enum switches point out a kind
    // added without a message.
    switch (kind_) {
        case Kind::UnsupportedChip:
            return "unsupported chip for CSI firmware: " + detail_;
        case Kind::ManifestMissingEntry:
            return fmt::format("manifest missing entry for chip '{}' in release {}", chip_, release_version_);
        case Kind::ManifestFetch:
            return "failed to fetch GitHub release manifest: " + detail_;
        case Kind::Download:
            return "failed to download firmware: " + detail_;
        case Kind::ChecksumMismatch:
            return fmt::format("firmware checksum mismatch for {}: expected {}, got {}", chip_, expected_, actual_);
        case Kind::PortNotFound:
            return "serial port not found: " + detail_;
        case Kind::Flasher:
            return fmt::format("{} error: {}", kFlasherName, detail_);
        case Kind::InvalidReleaseVersion:
            return "invalid release version: " + detail_;
        case Kind::TaskFailed:
            // No prefix is added, so the caller's detail has to be a complete message by itself.
            return detail_;
    }
    // Reached only when the kind matches none of the cases; it keeps every path returning a
    // string.
    return detail_;
}

}  // namespace fernwick
