// CSI and raw-frame subscriptions, and the board log table a producer decodes with.
#include "pool/pool.hpp"

#include "boardlog/ingest.hpp"
#include "pool/pool_detail.hpp"

namespace ostrel {

namespace asio = boost::asio;

namespace {

// Gives text for error messages: a missing value reads None and a present one Some("..."), so that
// an absent name can't be confused with an empty one.
std::string optional_debug(const std::optional<std::string>& s) {
    return s ? "Some(\"" + *s + "\")" : std::string("None");
}

}  // namespace

asio::awaitable<util::Result<std::pair<runtime::Broadcast<Frame>::Receiver, tessaline::csi::ChipVariant>>>
Pool::subscribe_csi(std::string id) {
    // Keeps the pool alive in the coroutine frame while the wait below is suspended.
    auto self = shared_from_this();
    auto attached = ensure_attached(id);
    if (!attached.ok()) co_return std::move(attached).error();
    auto handle = std::move(attached).value();
    auto verified = co_await await_verified(handle);
    if (!verified.ok()) co_return std::move(verified).error();
    // Read only after the wait, so that the chip comes from what is cached once the board is
    // verified.
    auto info = cached_info(*handle);
    std::optional<std::string> chip = info ? info->chip : std::nullopt;
    auto variant = chip ? tessaline::csi::ChipVariant::from_chip_str(*chip) : std::nullopt;
    // Missing info, missing chip and unrecognised chip all end here; the first two print None, the
    // last its name.
    if (!variant) co_return util::Error("unknown/unsupported chip " + optional_debug(chip) + " for CSI decode");
    co_return std::pair{handle->frame_tx.subscribe(), *variant};
}

// Unlike subscribe_csi, needs neither verification nor a known chip, so it can return without
// waiting.
util::Result<runtime::Broadcast<Frame>::Receiver> Pool::subscribe_csi_raw(std::string_view id) {
    auto attached = ensure_attached(id);
    if (!attached.ok()) return std::move(attached).error();
    return attached.value()->frame_tx.subscribe();
}

std::optional<std::filesystem::path> Pool::defmt_elf_for(std::string_view id) const {
    // The chip is handed out by value, so nothing refers to the table's entry once `with` returns.
    auto chip = detected_->with([&](const auto& table) -> std::optional<std::string> {
        auto it = table.find(id);
        if (it == table.end() || !it->second.info) return std::nullopt;
        if (it->second.info->log_encoding != LogEncoding::Deferred) return std::nullopt;
        return it->second.info->chip;
    });
    if (!chip || !release_.local_dir) return std::nullopt;
    // The chip name comes from the board: only a plain name may become part of a path.
    return defmt_ingest::log_table_image(*release_.local_dir, *chip);
}

}  // namespace ostrel
