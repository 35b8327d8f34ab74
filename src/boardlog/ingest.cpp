#include "boardlog/ingest.hpp"

#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>

#include "telemetry/log.hpp"
#include "util/platform.hpp"

namespace ostrel::defmt_ingest {

namespace tables {
namespace {

// M: image path -> table parsed from it; only grows, for the life of the process.
struct M {
    std::mutex mutex;
    std::map<std::filesystem::path, std::shared_ptr<const Table>> by_path;
};

M& cache() {
    static M m;
    return m;
}

}  // namespace

bool is_cached(const std::filesystem::path& path) {
    M& m = cache();
    std::lock_guard lock(m.mutex);
    return m.by_path.contains(path);
}

}  // namespace tables

namespace {

bool is_safe_chip(std::string_view chip) {
    if (chip.empty() || chip.size() > 32) return false;
    for (const char c : chip) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Reads and parses the image at `path` and enters its table in the cache (whose lock the
// caller holds); null, after the warning it calls for, when there is no table to enter.
std::shared_ptr<const Table> load(tables::M& m, const std::filesystem::path& path) {
    std::string bytes;
    if (util::platform::read_file(path, bytes) != 0) return nullptr;
    auto parsed = Table::from_elf(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (!parsed) {
        warn_unparsable_table(path, parsed.error().message());
        return nullptr;
    }
    if (!parsed->has_value()) {
        bravolt::log_warn(kLogTarget, "no .defmt section — this ELF is not a defmt build",
                          bravolt::field("elf", util::platform::path_text(path)));
        return nullptr;
    }
    auto table = std::make_shared<const Table>(std::move(**parsed));
    m.by_path.emplace(path, table);
    return table;
}

}  // namespace

void warn_unparsable_table(const std::filesystem::path& elf, std::string_view reason) {
    bravolt::log_warn(kLogTarget, "could not parse the defmt table", bravolt::field("elf", util::platform::path_text(elf)),
                      bravolt::field("e", std::string(reason)));
}

std::optional<DefmtIngest> DefmtIngest::for_elf(const std::filesystem::path& path) {
    tables::M& m = tables::cache();
    std::shared_ptr<const Table> table;
    {
        std::lock_guard lock(m.mutex);
        if (auto it = m.by_path.find(path); it != m.by_path.end()) {
            table = it->second;
        } else {
            // The image is outside input: whatever reading it throws (allocation failure
            // included) makes it a table that cannot be parsed, not the end of the caller.
            try {
                table = load(m, path);
            } catch (const std::exception& e) {
                warn_unparsable_table(path, e.what());
            }
            if (!table) return std::nullopt;
        }
    }
    return DefmtIngest(std::move(table));
}

FeedResult DefmtIngest::feed(std::span<const std::uint8_t> bytes) {
    stream_.push(bytes);
    return drain();
}

FeedResult DefmtIngest::feed_frame(std::span<const std::uint8_t> frame) {
    static constexpr std::uint8_t kTerminator[] = {0};
    stream_.push(frame);
    stream_.push(kTerminator);
    return drain();
}

FeedResult DefmtIngest::drain() {
    FeedResult result;
    std::string message;
    while (true) {
        switch (stream_.next(message)) {
            case StreamDecoder::Step::Message:
                result.messages.push_back(std::move(message));
                message.clear();
                continue;
            case StreamDecoder::Step::NeedMore:
                result.stop = FeedStop::NeedMoreBytes;
                return result;
            case StreamDecoder::Step::Malformed:
                result.stop = FeedStop::MalformedFrame;
                return result;
        }
    }
}

std::optional<std::filesystem::path> log_table_image(const std::filesystem::path& image_dir, std::string_view chip) {
    if (!is_safe_chip(chip)) return std::nullopt;
    std::filesystem::path path = image_dir / util::platform::u8path("morrowfin-" + std::string(chip) + "-defmt.elf");
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);  // follows links
    if (ec || !std::filesystem::is_regular_file(status)) return std::nullopt;
    return path;
}

}  // namespace ostrel::defmt_ingest
