#pragma once
// Test-side builders for boards that log in the deferred-formatting encoding: an ELF image
// whose `.defmt` section and symbols carry a log string table, the rzCOBS stream encoding, and
// little-endian frame building. Written from the format description, independently of the
// daemon's decoder, so that a misunderstanding shared by both sides shows up as a mismatch
// with the byte sequences pinned in the tests.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace defmtsim {

using Bytes = std::vector<std::uint8_t>;

struct Entry {
    std::uint32_t index = 0;  // the symbol's address in `.defmt`
    std::string tag;          // "defmt_info", "defmt_prim", ...
    std::string format;
};

struct ImageOptions {
    bool elf64 = false;
    bool big_endian = false;                    // flips the byte-order mark only
    bool with_defmt_section = true;
    std::string version_symbol = "_defmt_version_ = 4";  // empty: none
    std::string encoding_symbol = "_defmt_encoding_ = rzcobs";  // empty: none
    std::vector<std::string> raw_symbol_names;  // extra `.defmt` symbols named as given (at 0x100 + i)
    // `shared_name_symbols` more `.defmt` symbols (at 0x100), every one naming the one string
    // `shared_name`: an image may let many symbols name one string.
    std::string shared_name;
    std::size_t shared_name_symbols = 0;
};

// The JSON text a symbol name holds for an entry.
std::string symbol_name(const Entry& e);

// An ELF image with sections [null, .defmt, .symtab, .strtab, .shstrtab].
Bytes build_image(const std::vector<Entry>& entries, const ImageOptions& options = {});

// The CSI line image (csi_line_entries) with `symbols` more symbols that all name one log
// statement whose format is `format_bytes` long: a file of F bytes that asks a reader copying
// every name for about F^2 bytes.
Bytes shared_name_image(std::size_t symbols, std::size_t format_bytes);

// The entries of the CSI array line log statement: 1 = "{=i8}" (prim), 2 = the line (info).
std::vector<Entry> csi_line_entries();

// rzCOBS encoding of one frame (without the terminating 0x00).
Bytes rzcobs_encode(std::span<const std::uint8_t> data);

// Little-endian frame building.
class FrameBuilder {
public:
    FrameBuilder& u8(std::uint8_t v) { out_.push_back(v); return *this; }
    FrameBuilder& u16(std::uint16_t v) { return le(v, 2); }
    FrameBuilder& u32(std::uint32_t v) { return le(v, 4); }
    FrameBuilder& u64(std::uint64_t v) { return le(v, 8); }
    FrameBuilder& str(std::string_view s);  // u32 length + bytes
    FrameBuilder& raw(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); return *this; }
    FrameBuilder& le(std::uint64_t v, unsigned width);
    const Bytes& bytes() const { return out_; }

private:
    Bytes out_;
};

struct CsiLine {
    std::uint16_t seq = 0;
    std::int8_t rssi = 0;
    std::uint8_t rate = 0;
    std::int8_t noise_floor = 0;
    std::uint8_t channel = 0;
    std::uint32_t timestamp = 0;
    std::uint16_t sig_len = 0;
    std::uint8_t rx_state = 0;
    std::uint8_t extra = 0;
    std::vector<std::int8_t> values;
    std::string mac;
};

// The raw (unencoded) frame of one CSI array line under csi_line_entries().
Bytes csi_line_frame(const CsiLine& line);
// The text the board's log statement prints for it.
std::string csi_line_text(const CsiLine& line);

// A frame as it travels: rzCOBS-encoded and ended by 0x00.
Bytes to_wire(std::span<const std::uint8_t> raw_frame);

}  // namespace defmtsim
