// The board log stream (rzCOBS frames ended by 0x00), the stream decoder's feeds, the cache of
// parsed tables and the lookup of a board's log table image.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "boardlog/elf.hpp"
#include "boardlog/ingest.hpp"
#include "boardlog/stream.hpp"
#include "support/defmt_image/defmt_image.hpp"
#include "support/heap_ceiling.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace ostrel::defmt_ingest;

// Turns two digits into one byte. An odd digit at the end is dropped, because the loop needs a
// full pair, and an empty string gives no bytes.
std::vector<std::uint8_t> hex(std::string_view h) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Copies the simulator's entries into the decoder's own entry type, so both sides of these tests
// work from the same indices and formats. The table is shared and const, so a decoder made from it
// cannot alter it.
std::shared_ptr<const Table> csi_table() {
    std::vector<RawEntry> entries;
    for (const auto& e : defmtsim::csi_line_entries()) entries.push_back({e.index, e.tag, e.format});
    auto t = Table::from_entries("4", std::move(entries));
    EXPECT_TRUE(t.ok());
    return std::make_shared<const Table>(std::move(*t));
}

// The fixture line: raw frame, its wire form and its text, pinned byte for byte.
const char* kRawFrame =
    "02000100c40ba10640e201006400000002000200000001000aec1100000061613a62623a63633a64643a65653a6666";
// A control byte follows the bytes it describes, and its set bits mark zeros that were left out.
// The first seven raw bytes, 02 00 01 00 c4 0b a1, have zeros at positions 1 and 3, so they travel
// as 02 01 c4 0b a1 and the control byte 0a. Near the end, 85 stands for a run of 5 + 7 = 12
// non-zero bytes, and the last 00 ends the frame.
const char* kWireFrame = "0201c40ba10a0640e201645002026b010aec114561613a6262033a63633a64643a65653a66668500";
const char* kText = "[1,-60,11,-95,6,123456,100,0,0,2,[10, -20],aa:bb:cc:dd:ee:ff]";

TEST(DefmtStream, RzcobsVectorsBothWays) {
    struct Vector {
        const char* plain;
        const char* encoded;
    };
    // Seven is the size of a bitmap group, so these lengths sit on its edges: eight zeros need a
    // second 7f, and seven non-zero bytes switch from a bitmap to the run form, 80. A short group
    // is filled up with zeros, so 017d, made from 00 01, may decode to 00 01 and five more zeros.
    const Vector vectors[] = {
        {"", ""},
        {"00", "7f"},
        {"0000000000000000", "7f7f"},
        {"01", "017e"},
        {"0001", "017d"},
        {"0102", "01027c"},
        {"11223344556600", "11223344556640"},
        {"11223344556677", "1122334455667780"},
        {"1122334455667788", "112233445566778881"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.plain);
        // The encoder must match exactly, whereas the decoder is held only to the original bytes
        // plus zeros.
        EXPECT_EQ(defmtsim::rzcobs_encode(hex(v.plain)), hex(v.encoded));
        std::vector<std::uint8_t> decoded;
        ASSERT_TRUE(rzcobs_decode(hex(v.encoded), decoded));
        // Decoding may add trailing zeros, never anything else.
        const auto plain = hex(v.plain);
        ASSERT_GE(decoded.size(), plain.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), decoded.begin()));
        EXPECT_TRUE(std::all_of(decoded.begin() + static_cast<std::ptrdiff_t>(plain.size()), decoded.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
    // Round trips of many lengths, with zeros often and with runs past 134 non-zero bytes.
    for (const std::size_t spacing : {3U, 50U, 300U}) {
        for (std::size_t n = 0; n < 700; n += 13) {
            std::vector<std::uint8_t> data(n);
            // 1 + i % 255 stays within 1 to 255, so zeros appear only at multiples of spacing. A
            // spacing of 300 leaves runs of 299 non-zero bytes, longer than one control byte can
            // describe.
            for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i % spacing == 0 ? 0 : 1 + i % 255);
            std::vector<std::uint8_t> decoded;
            ASSERT_TRUE(rzcobs_decode(defmtsim::rzcobs_encode(data), decoded));
            ASSERT_GE(decoded.size(), n);
            EXPECT_TRUE(std::equal(data.begin(), data.end(), decoded.begin())) << spacing << " " << n;
            // Bounds the padding to one group, so that a decoder cannot pass by adding zeros
            // without end.
            EXPECT_LE(decoded.size(), n + 7);
        }
    }
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(rzcobs_decode(hex("01"), out));     // bit 0 clear asks for a byte that is not there
    EXPECT_FALSE(rzcobs_decode(hex("0181"), out));   // a run of 8 bytes with one present
    // 0xff announces the longest run, 127 + 7 = 134 bytes, and none of them is present.
    EXPECT_FALSE(rzcobs_decode(hex("ff"), out));
}

// Ties the simulator's encoder to fixed bytes. The other tests use that encoder or these
// constants, and a mistake made alike in encoder and decoder would otherwise cancel out.
TEST(DefmtStream, FixtureFrameMatchesItsPinnedBytes) {
    defmtsim::CsiLine line{1, -60, 11, -95, 6, 123456, 100, 0, 0, {10, -20}, "aa:bb:cc:dd:ee:ff"};
    EXPECT_EQ(defmtsim::csi_line_frame(line), hex(kRawFrame));
    EXPECT_EQ(defmtsim::to_wire(hex(kRawFrame)), hex(kWireFrame));
    EXPECT_EQ(defmtsim::csi_line_text(line), kText);
}

TEST(DefmtStream, SameMessagesWhateverTheChunking) {
    auto one = hex(kWireFrame);
    std::vector<std::uint8_t> stream = {0, 0};  // zeros before a frame are skipped
    for (int i = 0; i < 3; ++i) stream.insert(stream.end(), one.begin(), one.end());
    stream.push_back(0);
    // The stream is 2 + 3 * 40 + 1 = 123 bytes, so the chunks run from single bytes to everything
    // at once, and a frame gets split at each possible place.
    for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        // A new decoder for each chunk size, because bytes left over from one pass would change
        // the next.
        DefmtIngest ingest(csi_table());
        std::vector<std::string> got;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            const auto n = std::min(chunk, stream.size() - at);
            auto r = ingest.feed(std::span(stream).subspan(at, n));
            EXPECT_EQ(r.stop, FeedStop::NeedMoreBytes);
            got.insert(got.end(), r.messages.begin(), r.messages.end());
        }
        ASSERT_EQ(got.size(), 3U) << "chunk " << chunk;
        for (const auto& m : got) EXPECT_EQ(m, kText);
    }
}

// Only the 0x00 ends a frame: the first 39 bytes are held inside the decoder, and the message
// comes out of the later call that brings the terminator.
TEST(DefmtStream, FrameWithoutItsTerminatorWaitsForIt) {
    DefmtIngest ingest(csi_table());
    auto wire = hex(kWireFrame);
    wire.pop_back();
    auto first = ingest.feed(wire);
    EXPECT_TRUE(first.messages.empty());
    EXPECT_EQ(first.stop, FeedStop::NeedMoreBytes);
    const std::uint8_t zero[] = {0};
    auto second = ingest.feed(zero);
    ASSERT_EQ(second.messages.size(), 1U);
    EXPECT_EQ(second.messages[0], kText);
    EXPECT_EQ(second.stop, FeedStop::NeedMoreBytes);
}

// A feed stops at the first bad frame even when good ones follow in the same bytes. These stay
// buffered, so a caller that sees MalformedFrame has to feed again, if need be with nothing, to
// get the messages behind it.
TEST(DefmtStream, MalformedFrameStopsTheFeedAndTheRestFollowsNextTime) {
    DefmtIngest ingest(csi_table());
    std::vector<std::uint8_t> bytes = {0x01, 0x00};  // rzCOBS asks for a byte that is missing
    const auto good = hex(kWireFrame);
    bytes.insert(bytes.end(), good.begin(), good.end());
    auto first = ingest.feed(bytes);
    EXPECT_TRUE(first.messages.empty());
    EXPECT_EQ(first.stop, FeedStop::MalformedFrame);
    auto second = ingest.feed({});
    ASSERT_EQ(second.messages.size(), 1U);
    EXPECT_EQ(second.messages[0], kText);

    // A frame that decodes but names no statement is malformed too.
    auto unknown = defmtsim::to_wire(defmtsim::FrameBuilder().u16(77).bytes());
    EXPECT_EQ(ingest.feed(unknown).stop, FeedStop::MalformedFrame);
}

TEST(DefmtStream, EndlessFrameIsDroppedNotHoarded) {
    StreamDecoder stream(csi_table());
    std::vector<std::uint8_t> junk(4096, 0x55);
    std::string message;
    // 0x55 is never a terminator, so the decoder sees one unfinished frame. Sixteen pushes make
    // 65536 bytes, which it must still accept as incomplete; the seventeenth brings 69632 and must
    // be given up.
    for (int i = 0; i < 16; ++i) {
        stream.push(junk);
        EXPECT_EQ(stream.next(message), StreamDecoder::Step::NeedMore);
    }
    stream.push(junk);
    EXPECT_EQ(stream.next(message), StreamDecoder::Step::Malformed);
    EXPECT_EQ(stream.buffered(), 0U);
    // The dropped bytes leave no trace: the next push starts a new frame at once, without waiting
    // for a 0x00 to end the old one.
    stream.push(hex(kWireFrame));
    ASSERT_EQ(stream.next(message), StreamDecoder::Step::Message);
    EXPECT_EQ(message, kText);
}

// ---- Log table images --------------------------------------------------------------------

void write(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // can be read straight after. Opening it this way replaces earlier contents.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The cache goes by path and does not notice that a file has changed. Three bytes that are no ELF
// image replace the file, so the second decoder can only work from the table parsed before.
TEST(DefmtIngest, TableIsParsedOncePerPath) {
    testsupport::TempDir dir;
    const auto path = dir.path() / "morrowfin-esp32c6-defmt.elf";
    write(path, defmtsim::build_image(defmtsim::csi_line_entries()));
    testsupport::LogCapture log;
    auto first = DefmtIngest::for_elf(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(tables::is_cached(path));
    // Later decoders reuse the cached table: the file is not read again.
    write(path, {1, 2, 3});
    auto second = DefmtIngest::for_elf(path);
    ASSERT_TRUE(second.has_value());
    auto r = second->feed(hex(kWireFrame));
    ASSERT_EQ(r.messages.size(), 1U);
    EXPECT_EQ(r.messages[0], kText);
    EXPECT_TRUE(log.matching("defmt").empty());
}

TEST(DefmtIngest, FailuresWarnEveryTimeAndAreNotCached) {
    testsupport::TempDir dir;
    defmtsim::ImageOptions plain;
    plain.with_defmt_section = false;
    plain.version_symbol.clear();
    plain.encoding_symbol.clear();
    defmtsim::ImageOptions v9;
    v9.version_symbol = "_defmt_version_ = 9";
    // The message is the text of the warning and e is the reason logged beside it, or nullptr
    // where no reason is checked.
    struct Case {
        const char* file;
        std::vector<std::uint8_t> bytes;
        const char* message;
        const char* e;
    };
    const Case cases[] = {
        {"plain.elf", defmtsim::build_image({}, plain), "no .defmt section — this ELF is not a defmt build", nullptr},
        {"v9.elf", defmtsim::build_image(defmtsim::csi_line_entries(), v9), "could not parse the defmt table",
         "unsupported defmt version 9"},
        {"text.elf", {'n', 'o', 't', ' ', 'e', 'l', 'f', '\n', 0, 0, 0, 0, 0, 0, 0, 0}, "could not parse the defmt table",
         "the file is not an ELF image"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = dir.path() / c.file;
        write(path, c.bytes);
        testsupport::LogCapture log;
        EXPECT_FALSE(DefmtIngest::for_elf(path).has_value());
        EXPECT_FALSE(DefmtIngest::for_elf(path).has_value());
        EXPECT_FALSE(tables::is_cached(path));
        const auto lines = log.lines();
        // Two calls must leave two warnings. A single line would mean that the first failure had
        // been remembered.
        ASSERT_EQ(lines.size(), 2U);
        for (const auto& l : lines) {
            EXPECT_NE(l.find("\"WARN\""), std::string::npos) << l;
            EXPECT_NE(l.find("ostrel::defmt_ingest"), std::string::npos) << l;
            EXPECT_NE(l.find(c.message), std::string::npos) << l;
            EXPECT_NE(l.find(path.string()), std::string::npos) << l;
            if (c.e != nullptr) {
                EXPECT_NE(l.find(std::string("\"e\":\"") + c.e + "\""), std::string::npos) << l;
            }
        }
    }
    // A file that cannot be read gives none without a word.
    testsupport::LogCapture log;
    EXPECT_FALSE(DefmtIngest::for_elf(dir.path() / "missing.elf").has_value());
    EXPECT_FALSE(DefmtIngest::for_elf(dir.path()).has_value());  // a directory
    EXPECT_TRUE(log.lines().empty());
}

// Images of about 1 MB in which many symbols name one long log statement: a reader that copied
// every name would ask for 10 GiB and 4 GB. Each is refused with the parse warning, and reading
// it holds less memory than the image. Says on stderr what does not hold.
bool refuses_images_whose_names_outgrow_them() {
    struct Case {
        std::size_t symbols, format_bytes;
        const char* e;
    };
    // The two sizes reach different limits. A name of 512 KiB is refused for its own length, while
    // one of 100 KiB passes that test and is refused once the names together exceed the string
    // table that holds them.
    const Case cases[] = {
        {20'000, 512 * 1024, "an ELF symbol name is too long for a defmt symbol"},
        {40'000, 100 * 1024, "the ELF symbol names add up to more than their string table"},
    };
    bool ok = true;
    // Failures are gathered in ok rather than raised as test expectations, since the result has to
    // leave the child process as an exit code. Once false, ok stays false, and the remaining
    // checks still run and print.
    auto check = [&ok](bool holds, const std::string& what) {
        if (!holds) std::fprintf(stderr, "%s\n", what.c_str());
        ok = ok && holds;
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        const auto image = defmtsim::shared_name_image(c.symbols, c.format_bytes);
        testsupport::reset_heap_peak();
        // Taken while the image is already allocated, so that held counts only what reading adds.
        // The peak has to be reset first and read before the checks below build their strings.
        const auto before = testsupport::heap_grown();
        const bool read = read_defmt_symbols(image).ok();
        const auto held = testsupport::heap_peak() - before;
        check(!read, "the image was read");
        check(held < static_cast<std::int64_t>(image.size()),
              "reading held " + std::to_string(held) + " bytes of a " + std::to_string(image.size()) + "-byte image");

        // Both rounds use the same path, which works only because a failed parse is not cached.
        const auto path = dir.path() / "morrowfin-esp32c6-defmt.elf";
        write(path, image);
        testsupport::LogCapture log;
        check(!DefmtIngest::for_elf(path).has_value(), "a decoder was made");
        std::string lines;
        for (const auto& l : log.lines()) lines += l + "\n";
        const auto warns = log.matching("could not parse the defmt table");
        check(warns.size() == 1 && warns[0].find(std::string("\"e\":\"") + c.e + "\"") != std::string::npos,
              "no parse warning naming the reason among:\n" + lines);
    }
    return ok;
}

// Read in a child process that may take at most 2 GiB.
TEST(DefmtIngestDeathTest, ImagesWhoseNamesOutgrowThemAreRefusedWithinTheirSize) {
    // In this style the child runs the test binary afresh instead of carrying on from a fork, so
    // threads and heap use of the parent do not disturb the measurement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The braces make the shift happen in size_t; in a 32-bit int, 2 << 30 would not fit.
    EXPECT_EXIT(testsupport::exit_with_check_under_heap_ceiling(std::size_t{2} << 30,
                                                                refuses_images_whose_names_outgrow_them),
                ::testing::ExitedWithCode(0), "");
}

TEST(DefmtIngest, LogTableImageLookup) {
    testsupport::TempDir dir;
    write(dir.path() / "morrowfin-esp32c6-defmt.elf", {1});
    // A directory with a fitting name must not count as an image, which is why esp32s3 is expected
    // to be absent.
    std::filesystem::create_directory(dir.path() / "morrowfin-esp32s3-defmt.elf");
    std::filesystem::create_directory(dir.path() / "sub");
    write(dir.path() / "sub" / "morrowfin-x-defmt.elf", {1});
    std::filesystem::create_symlink(dir.path() / "morrowfin-esp32c6-defmt.elf", dir.path() / "morrowfin-linked-defmt.elf");
    std::filesystem::create_symlink(dir.path() / "nowhere.elf", dir.path() / "morrowfin-dangling-defmt.elf");

    struct Case {
        const char* chip;
        bool found;
    };
    // The chip name is used exactly as given: capitals, a leading space or a trailing newline are
    // not tidied into a match, and a name with a slash finds nothing. A link counts if its target
    // exists, so linked is found and dangling is not.
    const Case cases[] = {
        {"esp32c6", true},  {"ESP32C6", false}, {" esp32c6", false}, {"esp32s3", false},
        {"esp32c5", false}, {"linked", true},   {"dangling", false}, {"", false},
        {"../sub/morrowfin-x", false},          {"a/b", false},      {"esp32c6\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        const auto p = log_table_image(dir.path(), c.chip);
        EXPECT_EQ(p.has_value(), c.found);
        if (p) {
            // For a link the result is the link's own path, not the file it points to.
            EXPECT_EQ(*p, dir.path() / ("morrowfin-" + std::string(c.chip) + "-defmt.elf"));
        }
    }
}

}  // namespace
