/*
 * Checks how receive and log-drop counters are read out of a ze20-stats line and what is done with
 * them per board. Scraping needs rx, takes a missing logdrop as 0 and yields nothing on a
 * malformed line. Noting a pair stores rx under the board's name and may log a warning that
 * depends on the pair noted before.
 */
#include "pool/firmware_counters.hpp"

#include <gtest/gtest.h>

#include "support/fresh_name.hpp"
#include "support/log_capture.hpp"

namespace {

using ostrel::FirmwareCounters;

std::optional<FirmwareCounters> scrape(std::string_view text) {
    return ostrel::scrape_ze20_stats(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(Ze20Stats, ScrapesThePrintablePrefix) {
    EXPECT_EQ(scrape("ze20-stats rx=1000 logdrop=200"), (FirmwareCounters{1000, 200}));
    EXPECT_EQ(scrape("ze20-stats rx=1000"), (FirmwareCounters{1000, 0}));
    EXPECT_EQ(scrape("ze20-stats logdrop=200"), std::nullopt);
    EXPECT_EQ(scrape("ze20-statZ rx=1"), std::nullopt);
    EXPECT_EQ(scrape("ze20-stat"), std::nullopt);
    EXPECT_EQ(scrape("ze20-stats rx=99999999999999999999"), std::nullopt);  // beyond 64 bits
    EXPECT_EQ(scrape(std::string_view("ze20-stats \x01 rx=5", 18)), std::nullopt);  // prefix ends first
    // The scan ends at the 0x02 byte, so the later rx=9 cannot replace the 7.
    std::string binary_tail = "ze20-stats rx=7 logdrop=1";
    binary_tail += '\x02';
    binary_tail += "rx=9";
    EXPECT_EQ(scrape(binary_tail), (FirmwareCounters{7, 1}));
}

TEST(Ze20Stats, WarnsWhenTheLoggerDropsMoreThanATenthAndGrew) {
    testsupport::LogCapture log;
    const std::string dev = testsupport::fresh_name("counters-test-board");  // kept for the process
    EXPECT_EQ(ostrel::last_firmware_rx(dev), std::nullopt);
    struct Step {
        FirmwareCounters c;
        bool warns;
    };
    // Order matters, as all steps use one board and growth is measured against the step before:
    // {10, 60} warns because 600 > 10 and 60 > 50.
    const Step steps[] = {
        {{100, 20}, true},    // 200 > 100
        {{100, 20}, false},   // did not grow
        {{1000, 30}, false},  // 300 is not above 1000
        {{0, 50}, false},     // rx 0 never warns
        {{10, 60}, true},
        {{UINT64_MAX, UINT64_MAX}, true},  // no overflow in the comparison
    };
    std::size_t warnings = 0;
    for (const auto& s : steps) {
        ostrel::note_firmware_rx(dev, s.c);
        const auto now = log.matching("discarding CSI inside its own logger").size();
        EXPECT_EQ(now > warnings, s.warns) << s.c.rx << "/" << s.c.logdrop;
        warnings = now;
        EXPECT_EQ(ostrel::last_firmware_rx(dev), s.c.rx);
    }
}

}  // namespace
