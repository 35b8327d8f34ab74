#include "firmware/error.hpp"

#include <gtest/gtest.h>

namespace {

using fernwick::FirmwareError;

TEST(FirmwareErrorTest, EveryVariantShowsItsFixedText) {
    struct Case {
        FirmwareError error;
        const char* text;
    };
    const Case cases[] = {
        {FirmwareError::unsupported_chip("Esp32h2"), "unsupported chip for CSI firmware: Esp32h2"},
        {FirmwareError::manifest_missing_entry("esp32c6", "server"),
         "manifest missing entry for chip 'esp32c6' in release server"},
        {FirmwareError::manifest_fetch("no server"), "failed to fetch GitHub release manifest: no server"},
        {FirmwareError::download("HTTP status client error (404 Not Found) for url (http://h/x.bin)"),
         "failed to download firmware: HTTP status client error (404 Not Found) for url (http://h/x.bin)"},
        {FirmwareError::checksum_mismatch("esp32", "aa", "bb"), "firmware checksum mismatch for esp32: expected aa, got bb"},
        {FirmwareError::port_not_found("/dev/ttyUSB9"), "serial port not found: /dev/ttyUSB9"},
        {FirmwareError::flasher("No such file or directory"), "romflash error: No such file or directory"},
        {FirmwareError::invalid_release_version(".."), "invalid release version: .."},
        {FirmwareError::task_failed("background task failed"), "background task failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(c.error.to_error().chain(), c.text) << "no chain of causes is added";
    }
}

TEST(FirmwareErrorTest, PayloadsStayReadable) {
    auto e = FirmwareError::checksum_mismatch("esp32c3", "ab12", "cd34");
    EXPECT_EQ(e.kind(), FirmwareError::Kind::ChecksumMismatch);
    EXPECT_EQ(e.chip(), "esp32c3");
    EXPECT_EQ(e.expected(), "ab12");
    EXPECT_EQ(e.actual(), "cd34");
    auto m = FirmwareError::manifest_missing_entry("esp32s3", "v1.2");
    EXPECT_EQ(m.release_version(), "v1.2");
    EXPECT_NE(m, FirmwareError::manifest_missing_entry("esp32s3", "v1.3"));
}

}  // namespace
