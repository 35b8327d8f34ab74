// Reading the log string table from ELF images: images written byte by byte in the test and
// images assembled and linked by binutils, good and broken.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "boardlog/elf.hpp"
#include "boardlog/table.hpp"
#include "support/defmt_image/defmt_image.hpp"
#include "support/temp_dir.hpp"

namespace {

using ostrel::defmt_ingest::Table;
using ostrel::defmt_ingest::Tag;

// Checks that a string table is built from ELF images and entry lists, and that malformed input is
// refused with an error. Five sample entries go through the image builder, Table::from_elf reads
// the bytes back, and a shared check compares the result; other tests change one build option or
// corrupt finished bytes. Results have three outcomes: an error, success without a table, and
// success with one, so tests check ok() before has_value(). The last test has the system assembler
// and linker make the image and takes nm's addresses as the expected indices, so the reader is
// also checked against images the hand-written builder did not produce.
std::vector<defmtsim::Entry> sample_entries() {
    return {
        {1, "defmt_prim", "{=i8}"},
        {2, "defmt_info", "x={=u8} \"quoted\" \\ back"},
        {3, "defmt_str", "interned"},
        {7, "defmt_timestamp", "{=u32:us}"},
        {9, "not_defmt_at_all", "ignored"},
    };
}

// Expects four entries from the five samples: index 9 has a tag outside the defmt family, so it is
// skipped without an error. Index 4 was never defined, which covers a plain gap between indices.
void expect_sample_table(const Table& t) {
    EXPECT_EQ(t.version(), "4");
    EXPECT_EQ(t.size(), 4U);
    // ASSERT leaves this helper on a null entry, so the dereferences below are not reached. It
    // does not end the calling test, which carries on after the call.
    ASSERT_NE(t.find(2), nullptr);
    EXPECT_EQ(t.find(2)->tag, Tag::Info);
    EXPECT_EQ(t.find(2)->format, "x={=u8} \"quoted\" \\ back");
    EXPECT_TRUE(t.find(2)->is_log_statement());
    ASSERT_NE(t.find(1), nullptr);
    // A defmt_prim string is stored and can be found, but it does not count as a log statement.
    EXPECT_FALSE(t.find(1)->is_log_statement());
    ASSERT_NE(t.timestamp(), nullptr);
    EXPECT_EQ(t.timestamp()->format, "{=u32:us}");
    EXPECT_EQ(t.find(9), nullptr);
    EXPECT_EQ(t.find(4), nullptr);
}

TEST(DefmtTable, ReadsHandWrittenElf32AndElf64Images) {
    // Both classes run the same check because ELF32 and ELF64 place and size their header fields
    // differently; the trace says which one failed.
    for (const bool elf64 : {false, true}) {
        SCOPED_TRACE(elf64 ? "ELF64" : "ELF32");
        defmtsim::ImageOptions o;
        o.elf64 = elf64;
        auto t = Table::from_elf(defmtsim::build_image(sample_entries(), o));
        ASSERT_TRUE(t.ok()) << t.error().message();
        ASSERT_TRUE(t->has_value());
        expect_sample_table(**t);
    }
}

// Each case changes one aspect of a default image, which otherwise yields the sample table. A
// missing encoding symbol is accepted but a different encoding is refused, and an image with
// neither a .defmt section nor a version is a success without a table.
TEST(DefmtTable, ImageVariants) {
    struct Case {
        const char* name;
        defmtsim::ImageOptions options;
        // Inside Case, the enumerator Table hides the Table class alias, so outcomes are written
        // Case::Table while the plain name in the test body still means the class.
        enum { Table, NoTable, Error } outcome;
        const char* error_part;
    };
    // Starts from fresh default options on each call, so no change leaks from one case into the
    // next.
    auto with = [](auto change) {
        defmtsim::ImageOptions o;
        change(o);
        return o;
    };
    // Makes the given number of symbols share one stored name. With 20 symbols and a format of 64
    // KiB, the names add up to over 1.25 MiB while the string is stored once, so the total limit
    // must refuse it. With one symbol of 200 KiB there is no sharing to count, so the limit on a
    // single name has to act.
    auto shared_name = [](std::size_t symbols, std::string format) {
        defmtsim::ImageOptions o;
        o.shared_name = defmtsim::symbol_name({0x100, "defmt_info", std::move(format)});
        o.shared_name_symbols = symbols;
        return o;
    };
    const Case cases[] = {
        {"quoted version symbol", with([](auto& o) { o.version_symbol = "\"_defmt_version_ = 4\""; }), Case::Table, ""},
        {"version 3", with([](auto& o) { o.version_symbol = "_defmt_version_ = 3"; }), Case::Table, ""},
        {"no encoding symbol", with([](auto& o) { o.encoding_symbol.clear(); }), Case::Table, ""},
        {"no .defmt, no version",
         with([](auto& o) { o.with_defmt_section = false; o.version_symbol.clear(); o.encoding_symbol.clear(); }),
         Case::NoTable, ""},
        {"no version", with([](auto& o) { o.version_symbol.clear(); }), Case::Error, "declares no defmt version"},
        {"version 5", with([](auto& o) { o.version_symbol = "_defmt_version_ = 5"; }), Case::Error, "unsupported defmt version 5"},
        {"two versions", with([](auto& o) { o.raw_symbol_names = {"_defmt_version_ = 3"}; }), Case::Error, "two different"},
        {"raw encoding", with([](auto& o) { o.encoding_symbol = "_defmt_encoding_ = raw"; }), Case::Error, "unsupported defmt encoding raw"},
        {"version without .defmt", with([](auto& o) { o.with_defmt_section = false; }), Case::Error, "no .defmt section"},
        {"symbol name not JSON", with([](auto& o) { o.raw_symbol_names = {"{not json"}; }), Case::Error, "not a valid entry"},
        {"JSON without data", with([](auto& o) { o.raw_symbol_names = {"{\"tag\":\"defmt_info\"}"}; }), Case::Error, "not a valid entry"},
        {"unknown defmt tag", with([](auto& o) { o.raw_symbol_names = {"{\"tag\":\"defmt_xyz\",\"data\":\"a\"}"}; }), Case::Error, "unknown defmt tag"},
        {"big-endian", with([](auto& o) { o.big_endian = true; }), Case::Error, "big-endian"},
        // Symbols may name one string many times: what the names hold may not outgrow the image.
        {"names adding up past their string table", shared_name(20, std::string(64 * 1024, 'x')), Case::Error,
         "the ELF symbol names add up to more than their string table"},
        {"one name past the longest a symbol may have", shared_name(1, std::string(200 * 1024, 'x')), Case::Error,
         "an ELF symbol name is too long for a defmt symbol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = Table::from_elf(defmtsim::build_image(sample_entries(), c.options));
        switch (c.outcome) {
            case Case::Table:
                ASSERT_TRUE(t.ok()) << t.error().message();
                ASSERT_TRUE(t->has_value());
                // The quotes and backslash in this format must come back unescaped from the JSON
                // symbol name, so the comparison also covers escape handling.
                EXPECT_EQ((*t)->find(2)->format, "x={=u8} \"quoted\" \\ back");
                break;
            case Case::NoTable:
                ASSERT_TRUE(t.ok()) << t.error().message();
                // ok() with no value is how an image without any defmt data is told apart from a
                // broken one.
                EXPECT_FALSE(t->has_value());
                break;
            case Case::Error:
                ASSERT_FALSE(t.ok());
                // Only a fragment of the message is compared, so the wording around it can change.
                // The fragment still has to name the right cause, or a case could pass by failing
                // for another reason.
                EXPECT_NE(t.error().message().find(c.error_part), std::string::npos) << t.error().message();
                break;
        }
    }
}

// A second timestamp is refused even under its own index. An index may be repeated only if the
// entry is identical: "a" twice at index 1 passes, "a" and "b" do not. Index 70000 is refused
// because it is above 65535, the largest 16-bit value.
TEST(DefmtTable, TwoTimestampsOrClashingIndicesAreRefused) {
    auto two_ts = Table::from_entries("4", {{1, "defmt_timestamp", "{=u8}"}, {2, "defmt_timestamp", "{=u16}"}});
    EXPECT_FALSE(two_ts.ok());
    auto clash = Table::from_entries("4", {{1, "defmt_info", "a"}, {1, "defmt_info", "b"}});
    EXPECT_FALSE(clash.ok());
    auto same = Table::from_entries("4", {{1, "defmt_info", "a"}, {1, "defmt_info", "a"}});
    EXPECT_TRUE(same.ok());
    auto wide = Table::from_entries("4", {{70000, "defmt_info", "a"}});
    EXPECT_FALSE(wide.ok());
}

TEST(DefmtTable, AFormatHasAtMostSoManyParameters) {
    // Repeats a five-character parameter n times, so n is exactly the number of parameters in the
    // string.
    auto params = [](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += "{=u8}";
        return s;
    };
    // Tests both sides of the limit: 4096 parameters parse and give as many args, 4097 fail. The
    // expected message spells out 4096, so changing kMaxFormatParams means changing that text too.
    auto most = ostrel::defmt_ingest::parse_format(params(ostrel::defmt_ingest::kMaxFormatParams));
    ASSERT_TRUE(most.ok()) << most.error().message();
    EXPECT_EQ(most->args.size(), ostrel::defmt_ingest::kMaxFormatParams);
    auto over = ostrel::defmt_ingest::parse_format(params(ostrel::defmt_ingest::kMaxFormatParams + 1));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().message(), "a format has more than 4096 parameters");
    // In a table the entry stays, unusable: a frame that names it is malformed.
    auto t = Table::from_entries("4", {{1, "defmt_info", params(ostrel::defmt_ingest::kMaxFormatParams + 1)}});
    // One unusable format does not make the whole table fail. The entry can still be found by
    // index, and its empty whole is what marks it as unusable.
    ASSERT_TRUE(t.ok());
    ASSERT_NE(t->find(1), nullptr);
    EXPECT_TRUE(t->find(1)->whole.empty());
}

// Damages a good image in three ways for each ELF class: cut short, header fields overwritten, and
// single bytes changed. The first must always give an error; the other two may still leave
// something readable, so their checks are looser.
TEST(DefmtTable, BrokenImagesAreRefusedCleanly) {
    for (const bool elf64 : {false, true}) {
        defmtsim::ImageOptions o;
        o.elf64 = elf64;
        const auto good = defmtsim::build_image(sample_entries(), o);
        // Every truncation cuts the section headers, which sit at the end.
        for (std::size_t n = 0; n < good.size(); ++n) {
            // The span views the first n bytes without copying the image. Lengths run from 0 to
            // one less than the full size, so the empty input is covered and the intact image is
            // not.
            const std::span<const std::uint8_t> prefix(good.data(), n);
            EXPECT_FALSE(Table::from_elf(prefix).ok()) << "prefix " << n;
        }
        // Header fields pointing anywhere: never a crash, never a table with other entries.
        const std::size_t fields[] = {elf64 ? 0x28U : 0x20U, elf64 ? 0x3AU : 0x2EU, elf64 ? 0x3CU : 0x30U,
                                      elf64 ? 0x3EU : 0x32U};
        // The offsets are those of the section header table's position, entry size, entry count
        // and name table index in each ELF class.
        for (const std::size_t at : fields) {
            for (const std::uint8_t v : {0x00, 0x01, 0x7F, 0xFF}) {
                auto bad = good;
                // Writing the same value to two neighbouring bytes gives the same 16-bit number in
                // either byte order: 0x0000, 0x0101, 0x7F7F or 0xFFFF. The position field is wider
                // than that, so only part of it changes.
                bad[at] = v;
                bad[at + 1] = v;
                auto t = Table::from_elf(bad);
                // An error and a result without a table are both acceptable here. If a table does
                // come back, it must still hold the four sample entries.
                if (t.ok() && t->has_value()) {
                    EXPECT_EQ((*t)->size(), 4U);
                }
            }
        }
        // Every byte of the section headers and symbols flipped in turn.
        for (std::size_t at = 52; at < good.size(); ++at) {
            auto bad = good;
            // XOR with a non-zero mask changes the byte whatever it held. The result is dropped
            // because a change inside a format text can still leave a valid table; the call only
            // has to return.
            bad[at] ^= 0xA5;
            (void)Table::from_elf(bad);
        }
    }
    const std::uint8_t not_elf[] = {'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto t = Table::from_elf(not_elf);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "the file is not an ELF image");
}

// ---- Images built by the system's assembler and linker --------------------------------

std::string asm_quoted(const std::string& s) {
    // Wraps the text in quotes and puts a backslash before each quote and backslash, so a"b
    // becomes "a\"b". Symbol names here are JSON with quotes and spaces, which the assembler
    // accepts only as a quoted string.
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // A command that cannot be started gives the same empty string as one that prints nothing. The
    // exit status is dropped too, so callers must judge success from the output.
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& p) {
    // Opened in binary mode so that no byte is translated. A file that cannot be opened yields an
    // empty vector, not an exception.
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The entries carry index 0 because the linker decides the real ones. Needs as, ld and nm on the
// path, with support for both 32-bit and 64-bit x86 output.
TEST(DefmtTable, ReadsImagesLinkedByBinutils) {
    testsupport::TempDir dir;
    const std::vector<defmtsim::Entry> entries = {
        {0, "defmt_prim", "{=i8}"},
        {0, "defmt_info", "temp={=i16} \"ok\" \\ {=str}"},
        {0, "defmt_warn", "{=u8:#04x}"},
    };
    std::ostringstream s;
    // Gives each entry a section of its own with one global label and one byte. The single byte
    // makes every label's address distinct, which lets the address serve as the index.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string name = asm_quoted(defmtsim::symbol_name(entries[i]));
        s << "  .section .defmt." << entries[i].tag << "." << i << ",\"\",@progbits\n"
          << "  .globl " << name << "\n" << name << ":\n  .byte 0\n";
    }
    // These symbols carry their information in the name; the value 1 only makes them defined. They
    // must not be counted as entries, which the size check further down confirms.
    s << "  .globl \"_defmt_version_ = 4\"\n  .set \"_defmt_version_ = 4\", 1\n"
      << "  .globl \"_defmt_encoding_ = rzcobs\"\n  .set \"_defmt_encoding_ = rzcobs\", 1\n"
      << "  .text\n  .globl _start\n_start:\n  ret\n";
    std::ofstream(dir.path() / "log.s") << s.str();
    // The output section starts at address 1 and takes the defmt_prim input first, so that string
    // gets 1 and the next two get 2 and 3. INSERT makes ld add this to its default script where -T
    // alone would replace it.
    std::ofstream(dir.path() / "defmt.x")
        << "SECTIONS { .defmt 1 (INFO) : { *(.defmt.defmt_prim.*); *(.defmt.*); } } INSERT AFTER .comment;\n";

    struct Build {
        const char* name;
        const char* as_flags;
        const char* ld_flags;
    };
    for (const Build b : {Build{"ELF32", "--32", "-m elf_i386"}, Build{"ELF64", "--64", "-m elf_x86_64"}}) {
        SCOPED_TRACE(b.name);
        const std::string d = dir.path().string();
        const std::string cmd = "as " + std::string(b.as_flags) + " -o " + d + "/log.o " + d + "/log.s && ld " +
                                b.ld_flags + " -T " + d + "/defmt.x -o " + d + "/log.elf " + d + "/log.o && echo built";
        // The word is echoed only if both as and ld succeed, which makes up for run() not
        // reporting the exit status.
        ASSERT_NE(run(cmd + " 2>&1").find("built"), std::string::npos) << "binutils could not build the image";

        // The linker's addresses, as nm sees them, are the indices.
        std::map<std::string, std::uint64_t> address;
        std::istringstream nm(run("nm --defined-only " + d + "/log.elf"));
        for (std::string line; std::getline(nm, line);) {
            if (line.size() < 4) continue;
            // An nm line is address, type, name. The name may itself contain spaces, so only the
            // first two spaces split the line and the rest is kept whole as the key. The address
            // is hexadecimal.
            const std::size_t sp1 = line.find(' ');
            const std::size_t sp2 = line.find(' ', sp1 + 1);
            if (sp1 == std::string::npos || sp2 == std::string::npos) continue;
            address[line.substr(sp2 + 1)] = std::stoull(line.substr(0, sp1), nullptr, 16);
        }

        auto t = Table::from_elf(read_all(dir.path() / "log.elf"));
        ASSERT_TRUE(t.ok()) << t.error().message();
        ASSERT_TRUE(t->has_value());
        EXPECT_EQ((*t)->size(), entries.size());
        for (const auto& e : entries) {
            const auto it = address.find(defmtsim::symbol_name(e));
            ASSERT_NE(it, address.end()) << defmtsim::symbol_name(e);
            // Looks the entry up by its linked address, not by e's own index, which is 0 for every
            // entry here.
            const auto* found = (*t)->find(static_cast<std::uint16_t>(it->second));
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->format, e.format);
        }
    }
}

}  // namespace
