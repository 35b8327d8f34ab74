/*
 * Checks the parser for bracketed text lines holding header numbers, a value count, a nested list
 * of signed values and an optional MAC address. Whole lines go through decode_array_list, which
 * gives a record or nothing. The tests cover where each number lands, which spellings are
 * tolerated and how oversized numbers are narrowed. parse_mac is then tested alone, because a bad
 * MAC inside a line does not cause the line to be refused and so would not show there.
 */
#include "capture/array_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using tessaline::csi::decode_array_list;
using tessaline::csi::DecodedCsi;
using tessaline::csi::Mac;
using tessaline::csi::parse_mac;
using tessaline::csi::RxCsiFmt;

TEST(ArrayLine, ReadsAFullLine) {
    // Distinct numbers make a swapped pair of fields visible. The ninth number, 9, is not expected
    // in any field set below, and the tenth, 2, is the count that must match the values list.
    const auto record = decode_array_list("[1,2,3,4,5,6,7,8,9,2,[10,-20],AA:bb:0c:dd:ee:ff]");
    ASSERT_TRUE(record.has_value());
    DecodedCsi expected;
    expected.sequence_number = 1;
    expected.rssi = 2;
    expected.rate = 3;
    expected.noise_floor = 4;
    expected.channel = 5;
    expected.timestamp = 6;
    expected.sig_len = 7;
    expected.rx_state = 8;
    expected.csi_data = {10, -20};
    expected.csi_data_len = 2;
    expected.mac = {0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0xFF};
    expected.data_format = RxCsiFmt::Undefined;
    EXPECT_EQ(*record, expected);  // every optional field absent
}

// Header numbers tolerate blanks, empty pieces and one extra number, while the values list
// tolerates neither an empty piece nor a trailing comma. Values must fit -128 to 127 and their
// number must equal the stated count. An unreadable MAC leaves the all-zero address and the line
// is still accepted.
TEST(ArrayLine, AcceptsOrRefusesEachForm) {
    const Mac zero{};
    const Mac aa{0xAA, 0xBB, 0x0C, 0xDD, 0xEE, 0xFF};
    const struct {
        std::string line;
        bool accepted;
        // These defaults let refused cases give only the line and the flag, since nothing else is
        // compared for them.
        Mac mac = {};
        std::size_t values = 0;
    } cases[] = {
        {"[1,2,3,4,5,6,7,8,9,2,[10,-20]]", true, zero, 2},
        {"[1,2,3,4,5,6,7,8,9,2,[10,-20],not a mac]", true, zero, 2},
        {"[1,2,3,4,5,6,7,8,9,2,[10,-20],,, AA:bb:0c:dd:ee:ff ]", true, aa, 2},
        {" \t[ 1, 2,3 ,4,5,6,7,8,9, 2 , [ 10 , -20 ], AA:bb:0c:dd:ee:ff ]\r\n", true, aa, 2},
        // Only commas right after the values list are skipped: a blank before one hides the MAC.
        {"[1,2,3,4,5,6,7,8,9,2,[10,-20] , AA:bb:0c:dd:ee:ff]", true, zero, 2},
        {"\xE2\x80\x83[1,,2,3,4,5,6,7,8,9,2,,[10,-20]]\xC2\xA0", true, zero, 2},  // Unicode spaces
        {"[1,2,3,4,5,6,7,8,9,10,2,[10,-20]]", true, zero, 2},  // eleven numbers
        {"[1,2,3,4,5,6,7,8,9,0,[]]", true, zero, 0},
        {"[1,2,3,4,5,6,7,8,9,0,[  ]]", true, zero, 0},
        {"[1,2,3,4,5,6,7,8,9,3,[127,-128,+5]]", true, zero, 3},
        {"[1,2,3,4,5,6,7,8,2,[10,-20]]", false},    // nine numbers
        {"[1,2,3,4,5,6,7,8,9,3,[10,-20]]", false},  // count differs
        {"[1,2,3,4,5,6,7,8,9,-1,[]]", false},       // negative count
        {"[1,2,3,4,5,6,7,8,9,1,[128]]", false},
        {"[1,2,3,4,5,6,7,8,9,1,[-129]]", false},
        {"[1,2,3,4,5,6,7,8,9,2,[10,-20,]]", false},  // trailing comma in values
        {"[1,2,3,4,5,6,7,8,9,2,[10,,-20]]", false},  // empty value
        {"[1.5,2,3,4,5,6,7,8,9,2,[10,-20]]", false},
        {"[0x10,2,3,4,5,6,7,8,9,2,[10,-20]]", false},
        {"[1,2,3,4,5,6,7,8,+,2,[10,-20]]", false},
        {"[1,2,3,4,5,6,7,8,9,99999999999999999999,[]]", false},  // overflows 64 bits
        {"[1,2,3,4,5,6,7,8,9,2,[10,-20]", false},  // no closing bracket
        {"1,2,3,4,5,6,7,8,9,2,[10,-20]]", false},
        {"[1,2,3,4,5,6,7,8,9,2,10,-20]", false},  // no values list
        {"[1,2,3,4,5,6,7,8,9,2,[10,-20", false},
        {"[]", false},
        {"[", false},
        {"", false},
    };
    for (const auto& c : cases) {
        const auto record = decode_array_list(c.line);
        ASSERT_EQ(record.has_value(), c.accepted) << c.line;
        // A refused line has no record, so the checks below would dereference an empty optional.
        if (!record) continue;
        EXPECT_EQ(record->mac, c.mac) << c.line;
        EXPECT_EQ(record->csi_data.size(), c.values) << c.line;
        EXPECT_EQ(record->csi_data_len, c.values) << c.line;
    }
}

// Header numbers are read as 64-bit and cut to the width of their field, not refused. 70000 -
// 65536 gives 4464 in the 16-bit sequence number, and 4294967301 - 2^32 gives channel 5. The
// lowest 64-bit number has 32 zero low bits, so the noise floor becomes 0.
TEST(ArrayLine, NarrowsHeaderNumbersToTheirFields) {
    const auto record = decode_array_list(
        "[70000,4294967295,-1,-9223372036854775808,4294967301,9223372036854775807,7,8,9,0,[]]");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->sequence_number, 4464);
    EXPECT_EQ(record->rssi, -1);
    EXPECT_EQ(record->rate, 4294967295u);
    EXPECT_EQ(record->noise_floor, 0);
    EXPECT_EQ(record->channel, 5u);
    EXPECT_EQ(record->timestamp, 4294967295u);

    const auto negative = decode_array_list("[-1,2,3,4,5,6,7,8,9,0,[]]");
    ASSERT_TRUE(negative.has_value());
    // -1 has all bits set, so its low 16 bits read as 65535.
    EXPECT_EQ(negative->sequence_number, 65535);
}

// Each of the six pieces is a hexadecimal number up to 0xFF, not a fixed pair of digits: "00ff"
// and "+1" pass, "100" is 256 and fails. Blanks around a piece are allowed. An ending colon adds a
// seventh, empty piece and is refused.
TEST(ParseMac, AcceptsOnlySixHexBytes) {
    const struct {
        std::string text;
        std::optional<Mac> expected;
    } cases[] = {
        {"0a:0B:00ff:+1:f:10", Mac{0x0A, 0x0B, 0xFF, 0x01, 0x0F, 0x10}},
        {" aa : BB:cc:dd:ee: ff ", Mac{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
        {"00:00:00:00:00:00", Mac{}},
        {"100:0:0:0:0:0", std::nullopt},
        {"0:0:0:0:0:0:", std::nullopt},
        {"0:0:0:0:0:0:0", std::nullopt},
        {"0:0:0:0:0", std::nullopt},
        {"-1:0:0:0:0:0", std::nullopt},
        {"+:0:0:0:0:0", std::nullopt},
        {"::0:0:0:0", std::nullopt},
        {"0g:0:0:0:0:0", std::nullopt},
        {"0x1:0:0:0:0:0", std::nullopt},
        {"aa-bb-cc-dd-ee-ff", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mac(c.text), c.expected) << c.text;
}

}  // namespace
