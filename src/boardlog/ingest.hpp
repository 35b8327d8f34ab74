#pragma once
// Board log decoding: boards that log in the deferred-formatting encoding send every log
// message as a compact binary frame naming a format string kept in the firmware's ELF image
// (its `.defmt` section). A `DefmtIngest` turns those frames back into text for the CSI
// producer, which reads the CSI array lines among them.
//
// Log target: ostrel::defmt_ingest.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "boardlog/stream.hpp"
#include "boardlog/table.hpp"

namespace ostrel::defmt_ingest {

inline constexpr std::string_view kLogTarget = "ostrel::defmt_ingest";

// Why a feed stopped.
enum class FeedStop { NeedMoreBytes, MalformedFrame };

struct FeedResult {
    std::vector<std::string> messages;  // in stream order
    FeedStop stop = FeedStop::NeedMoreBytes;
};

class DefmtIngest {
public:
    // A decoder for the log table of the ELF image at `path`. The table is read and parsed
    // once per path for the life of the process (the cache lock is held while a new image is
    // read). An unreadable file gives none silently; an image without a `.defmt` section, or
    // one whose table cannot be parsed or cannot be held (an exception, allocation failure
    // included), gives none with a warning. Failures are not cached.
    static std::optional<DefmtIngest> for_elf(const std::filesystem::path& path);

    // A decoder for a table already in hand.
    explicit DefmtIngest(std::shared_ptr<const Table> table) : stream_(std::move(table)) {}

    // Appends the next bytes of the board's log stream and decodes every frame completed so
    // far. The bytes of an unfinished frame stay for the next feed; after a malformed frame
    // decoding stops, and what follows it is decoded at the next feed.
    FeedResult feed(std::span<const std::uint8_t> bytes);

    // feed() of one frame as the serial link delivers it (without its ending 0x00) followed by
    // that 0x00, without copying the frame.
    FeedResult feed_frame(std::span<const std::uint8_t> frame);

private:
    FeedResult drain();

    StreamDecoder stream_;
};

// The warning for a log table that cannot be used: "could not parse the defmt table", with
// the image and the reason (one sentence).
void warn_unparsable_table(const std::filesystem::path& elf, std::string_view reason);

// The log table image of a board's firmware in the local image directory:
// "morrowfin-<chip>-defmt.elf", when it exists and is a regular file (links followed).
// The chip name comes from the board: it is used unchanged, and only when it is 1 to 32
// ASCII letters, digits, "_" or "-", so that it cannot lead outside the directory.
std::optional<std::filesystem::path> log_table_image(const std::filesystem::path& image_dir, std::string_view chip);

namespace tables {
// The process-wide cache of parsed tables, by image path (tests may ask whether a path is held).
bool is_cached(const std::filesystem::path& path);
}  // namespace tables

}  // namespace ostrel::defmt_ingest
