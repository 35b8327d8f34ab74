/*
 * Plays the chip's side of the serial protocol on one thread. Host bytes and loader restarts queue
 * up as chunks; the thread takes them in order, unpacks SLIP frames, runs each complete request
 * against the flash and register state, and sends the replies through the output callback. One
 * mutex guards all shared state; it is released during timed waits and while the callback runs, so
 * feeding and the getters go on meanwhile. Methods ending in _locked expect the caller to hold it.
 * Line and flash durations are worked out first and then slept through, and stopping cuts such a
 * sleep short.
 */
#include "support/rom_sim/rom_sim.hpp"

#include <algorithm>
#include <cstdio>

#include <openssl/evp.h>

namespace romsim {

using fernwick::flash::TargetChip;

namespace {

// Little-endian read: the bytes 00 10 00 00 give 0x1000. Nothing is checked here, so callers test
// the size first and at + 3 must be a valid index.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | (std::uint32_t(b[at + 1]) << 8) | (std::uint32_t(b[at + 2]) << 16) |
           (std::uint32_t(b[at + 3]) << 24);
}

void add32(Bytes& b, std::uint32_t v) {
    b.push_back(v & 0xFF);
    b.push_back((v >> 8) & 0xFF);
    b.push_back((v >> 16) & 0xFF);
    b.push_back((v >> 24) & 0xFF);
}

// Published chip ids and magic words, spelled out here again rather than taken from the
// product's tables.
std::uint32_t chip_id(TargetChip chip) {
    // A chip without a case gets 0. The ESP32 and ESP32-S2 never get this far, because
    // SecurityInfo answers them before it asks for an id.
    switch (chip) {
        case TargetChip::Esp32c3: return 5;
        case TargetChip::Esp32s3: return 9;
        case TargetChip::Esp32c2: return 12;
        case TargetChip::Esp32c6: return 13;
        case TargetChip::Esp32h2: return 16;
        case TargetChip::Esp32p4: return 18;
        case TargetChip::Esp32c61: return 20;
        case TargetChip::Esp32c5: return 23;
        default: return 0;
    }
}

std::uint32_t magic(TargetChip chip) {
    switch (chip) {
        case TargetChip::Esp32: return 0x00F01D83;
        case TargetChip::Esp32s2: return 0x000007C6;
        case TargetChip::Esp32s3: return 0x00000009;
        case TargetChip::Esp32c3: return 0x1B31506F;
        case TargetChip::Esp32c2: return 0x6F51306F;
        case TargetChip::Esp32c6: return 0x2CE0806F;
        case TargetChip::Esp32h2: return 0xD7B73E80;
        default: return 0xDEADBEEF;
    }
}

// Error codes for the second status byte of a failed reply; the first status byte is then 1.
constexpr std::uint8_t kInvalid = 0x05, kFailed = 0x06, kBadCrc = 0x07, kWriteError = 0x08, kDeflate = 0x0B;

// The flash controller (SPI1) of each chip as its reference manual lays it out: where the
// block lies and where its command, user, length and data registers sit in it.
struct SpiBlock {
    // All but base are byte offsets from base.
    std::uint32_t base, user, user2, mosi_dlen, miso_dlen, w0;
};
constexpr std::uint32_t kSpiCmd = 0x00;
constexpr std::uint32_t kUsrStart = 1u << 18;     // CMD: run the user command
constexpr std::uint32_t kUsrCommand = 1u << 31;   // USER: send a command phase
constexpr std::uint32_t kUsrMiso = 1u << 28;      // USER: read a data phase
constexpr std::uint8_t kReadJedecId = 0x9F;

SpiBlock spi_block(TargetChip chip) {
    constexpr SpiBlock kEsp32{0x3FF42000, 0x1C, 0x24, 0x28, 0x2C, 0x80};
    // The chips after the ESP32 share one register layout and differ only in the base, so the
    // ESP32-C6, which takes the default case, has w0 at 0x60003058.
    auto later = [](std::uint32_t base) { return SpiBlock{base, 0x18, 0x20, 0x24, 0x28, 0x58}; };
    switch (chip) {
        case TargetChip::Esp32: return kEsp32;
        case TargetChip::Esp32s2: return later(0x3F402000);
        case TargetChip::Esp32s3:
        case TargetChip::Esp32c3:
        case TargetChip::Esp32c2: return later(0x60002000);
        case TargetChip::Esp32p4: return later(0x5008D000);
        default: return later(0x60003000);
    }
}

std::uint32_t winbond_id(std::uint32_t flash_size) {
    // Finds the smallest power of two that holds the flash and puts its exponent in the third
    // byte: 4 MiB is 2^22, so the id is 0x1640EF.
    std::uint32_t code = 0;
    while ((1u << code) < flash_size) ++code;
    return 0xEF | (0x40u << 8) | (code << 16);
}

}  // namespace

// The flash starts out erased, all 0xFF. config_ is declared before flash_ and rate_, so it is
// already filled when they read it. The thread starts in the body, after all the other members.
RomSim::RomSim(RomConfig config)
    : config_(std::move(config)), flash_(config_.flash_size, 0xFF), rate_(config_.rate) {
    chip_ = std::thread([this] { run(); });
}

RomSim::~RomSim() {
    {
        // Set under the mutex, so the thread cannot test stop_ and then fall asleep just past the
        // notification.
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    chip_.join();
    // Only after the join, because the chip thread works with the inflater.
    if (inflater_ready_) inflateEnd(&inflater_);
}

void RomSim::set_output(std::function<void(std::span<const std::uint8_t>)> output) {
    std::lock_guard lock(mutex_);
    output_ = std::move(output);
}

// Puts 0xC0 at both ends and escapes it inside, so a 0xC0 in the result is always a delimiter: 01
// C0 02 becomes C0 01 DB DC 02 C0.
Bytes RomSim::slip(std::span<const std::uint8_t> packet) {
    Bytes out{0xC0};
    for (auto b : packet) {
        if (b == 0xC0) {
            out.insert(out.end(), {0xDB, 0xDC});
        } else if (b == 0xDB) {
            out.insert(out.end(), {0xDB, 0xDD});
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0xC0);
    return out;
}

void RomSim::feed(std::span<const std::uint8_t> bytes, std::uint32_t host_rate) {
    if (bytes.empty()) return;
    {
        std::lock_guard lock(mutex_);
        // Stamped under the mutex, so queue order and time order agree.
        inbox_.push_back(Chunk{Bytes(bytes.begin(), bytes.end()), host_rate, Clock::now()});
    }
    changed_.notify_all();
}

void RomSim::set_dtr(bool level) {
    std::lock_guard lock(mutex_);
    dtr_ = level;
}

void RomSim::set_rts(bool level) {
    {
        std::lock_guard lock(mutex_);
        // Only the falling edge counts, judged with the DTR level last set; repeating a level does
        // nothing.
        const bool released = rts_ && !level;
        rts_ = level;
        // Queued behind what the host sent before it.
        if (!released || !dtr_) return;
        inbox_.push_back(Chunk{{}, 0, Clock::now(), true});
    }
    changed_.notify_all();
}

// A rate equal to the limit still gets through.
bool RomSim::garbled(std::uint32_t rate) const { return config_.line_limit && rate > *config_.line_limit; }

void RomSim::settle() {
    std::unique_lock lock(mutex_);
    // busy_ covers the chunk that has left the queue but is not finished. Calling this from the
    // output callback would wait forever, since busy_ is set while that callback runs.
    changed_.wait(lock, [&] { return stop_ || (inbox_.empty() && !busy_); });
}

std::chrono::nanoseconds RomSim::byte_time(std::uint32_t rate) const {
    // Zero means unpaced, and the test also keeps a rate of 0 out of the division below. At 115200
    // a byte takes 86805 ns.
    if (!config_.timing.pace_line || rate == 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(10'000'000'000LL / rate);
}

// The predicate looks at stop_ alone, so a notification from feed() does not end the wait early.
// The mutex is released while it sleeps.
bool RomSim::wait_until(Clock::time_point t, std::unique_lock<std::mutex>& lock) {
    return !changed_.wait_until(lock, t, [&] { return stop_; });
}

void RomSim::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !inbox_.empty(); });
        // Stopping drops whatever is still queued.
        if (stop_) return;
        Chunk chunk = std::move(inbox_.front());
        inbox_.pop_front();
        // Set under the same lock as the pop, so settle() never sees an empty queue with the chunk
        // unaccounted for.
        busy_ = true;
        take(chunk, lock);
        busy_ = false;
        changed_.notify_all();
    }
}

// The chunk's bytes come in one after another from when the line is free; each request is
// handled once its last byte is in, and the ROM reads nothing while it works and answers.
void RomSim::take(const Chunk& chunk, std::unique_lock<std::mutex>& lock) {
    // Only the line state goes back: the starting rate, and no half-received frame. Flash,
    // registers and the records stay.
    if (chunk.reset) {
        rate_ = config_.rate;
        frame_.clear();
        in_frame_ = escaped_ = false;
        ++loader_resets_;
        return;
    }
    // Noise at the wrong rate or from a line too slow for it, or no loader.
    if (chunk.rate != rate_ || garbled(chunk.rate) || !config_.answers) return;
    const auto per_byte = byte_time(rate_);
    // A chunk fed while an earlier one is still on the line starts when that one ends: of two
    // 100-byte chunks fed together at 115200, the second starts about 8.7 ms later.
    const Clock::time_point start = std::max(line_in_free_, chunk.at);
    line_in_free_ = start + per_byte * static_cast<long long>(chunk.bytes.size());
    spent_.receiving += per_byte * static_cast<long long>(chunk.bytes.size());
    for (std::size_t i = 0; i < chunk.bytes.size(); ++i) {
        const std::uint8_t b = chunk.bytes[i];
        if (b == 0xC0) {
            // Every 0xC0 both closes a frame and opens the next, so two in a row just give an
            // empty frame, which is skipped. frame_ and its flags outlive the chunk, so a frame
            // may be split over several feeds.
            if (in_frame_ && !frame_.empty()) {
                // The delimiter is byte i + 1 of the chunk. If the chip was busy past that moment,
                // the wait returns at once.
                if (per_byte.count() > 0 && !wait_until(start + per_byte * static_cast<long long>(i + 1), lock)) return;
                const std::uint32_t rate = rate_;  // replies go at the rate the request came at
                Answer a;
                handle_locked(frame_, a);
                answer(a, rate, lock);
                if (stop_) return;
            }
            frame_.clear();
            in_frame_ = true;
            escaped_ = false;
            continue;
        }
        // Bytes ahead of the first delimiter belong to no frame.
        if (!in_frame_) continue;
        if (escaped_) {
            escaped_ = false;
            // An unknown escape keeps its second byte as it is.
            frame_.push_back(b == 0xDC ? 0xC0 : b == 0xDD ? 0xDB : b);
        } else if (b == 0xDB) {
            escaped_ = true;
        } else {
            frame_.push_back(b);
        }
    }
}

// Works for `a.busy`, then sends each reply frame when its last byte would be through.
void RomSim::answer(const Answer& a, std::uint32_t rate, std::unique_lock<std::mutex>& lock) {
    Clock::time_point now = Clock::now();
    if (a.busy.count() > 0) {
        // The mutex is free during the flash work, so the host can go on sending; its chunks queue
        // up.
        if (!wait_until(now + a.busy, lock)) return;
        now = Clock::now();
    }
    if (a.replies.empty()) return;
    const auto per_byte = byte_time(rate);
    // Split the replies back into frames: each goes out whole when its last byte has gone.
    std::size_t from = 0;
    while (from < a.replies.size()) {
        // Starts past the opening delimiter. slip() has escaped any 0xC0 inside, so the next one
        // found closes the frame.
        std::size_t to = from + 1;
        while (to < a.replies.size() && a.replies[to] != 0xC0) ++to;
        ++to;  // the closing delimiter
        std::span<const std::uint8_t> frame(a.replies.data() + from, to - from);
        const Bytes noise(frame.size(), 0x00);  // what the host gets of a frame the line garbled
        if (garbled(rate)) frame = noise;
        // A frame waits for the one before it, so the eight SYNC replies go out one after another
        // instead of together.
        const Clock::time_point begin = std::max(line_out_free_, now);
        line_out_free_ = begin + per_byte * static_cast<long long>(frame.size());
        spent_.sending += per_byte * static_cast<long long>(frame.size());
        if (per_byte.count() > 0 && !wait_until(line_out_free_, lock)) return;
        // Copied so that the callback runs without the mutex: it may call back into the simulator,
        // and set_output() may replace output_ meanwhile.
        auto output = output_;
        lock.unlock();
        if (output) output(frame);
        lock.lock();
        // The destructor may have run up to its join while the mutex was free.
        if (stop_) return;
        from = to;
    }
}

Bytes RomSim::reply(std::uint8_t command, std::uint32_t value, Bytes payload, std::uint8_t status,
                    std::uint8_t error) const {
    // The status bytes count as payload, so a reply without data has a size field of 4 and is 12
    // bytes long before framing.
    payload.insert(payload.end(), {status, error, 0, 0});
    Bytes packet{0x01, command, static_cast<std::uint8_t>(payload.size() & 0xFF),
                 static_cast<std::uint8_t>(payload.size() >> 8)};
    add32(packet, value);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return slip(packet);
}

void RomSim::handle_locked(const Bytes& packet, Answer& out) {
    // A packet that is too short, is not a request or has a wrong size field gets no reply and is
    // not recorded. A SYNC has 36 data bytes, so it must be 44 long.
    if (packet.size() < 8 || packet[0] != 0x00) return;
    const std::uint8_t c = packet[1];
    const std::size_t size = packet[2] | (std::size_t(packet[3]) << 8);
    if (packet.size() != 8 + size) return;
    const std::uint32_t checksum = le32(packet, 4);
    const Bytes data(packet.begin() + 8, packet.end());
    requests_.push_back(c);

    // The request is already in the list, so the first of its kind counts as 1.
    const int nth = static_cast<int>(std::count(requests_.begin(), requests_.end(), c));
    for (const auto& f : config_.faults) {
        if (f.command != c || f.nth != nth) continue;
        // A fault returns before the command runs, so flash, sequence number and rate are
        // untouched. If the second FlashData fails this way, the host can send the same block
        // again and have it accepted as the third request.
        if (!f.silent) {
            const Bytes r = reply(c, 0, {}, 1, f.error);
            out.replies.insert(out.replies.end(), r.begin(), r.end());
        }
        return;
    }
    auto send = [&](const Bytes& r) { out.replies.insert(out.replies.end(), r.begin(), r.end()); };
    auto ok = [&](std::uint32_t value = 0, Bytes payload = {}) { send(reply(c, value, std::move(payload))); };
    auto fail = [&](std::uint8_t error) { send(reply(c, 0, {}, 1, error)); };
    const auto erase_time = [&](std::uint32_t bytes) {
        // Rounds up to whole sectors: 4097 bytes count as two, 90 ms with the default timing.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(config_.timing.erase_sector) *
               static_cast<long long>((std::uint64_t(bytes) + 4095) / 4096);
    };
    const auto program_time = [&](std::uint64_t bytes) {
        // Multiplies before dividing, so part of a page costs its share: 64 bytes take 175 us with
        // the default timing.
        return std::chrono::duration_cast<std::chrono::nanoseconds>(config_.timing.program_page) *
               static_cast<long long>(bytes) / 256;
    };
    const bool esp32 = config_.chip == TargetChip::Esp32;

    switch (c) {
        case cmd::Sync: {
            // The one valid SYNC body: these four bytes and 32 times 0x55.
            Bytes expected{0x07, 0x07, 0x12, 0x20};
            expected.insert(expected.end(), 32, 0x55);
            if (data != expected) return fail(kInvalid);
            for (int i = 0; i < config_.sync_replies; ++i) ok(0x55201207);
            return;
        }
        case cmd::ReadReg:
            if (data.size() != 4) return fail(kInvalid);
            return ok(read_reg_locked(le32(data, 0)));
        case cmd::SecurityInfo: {
            if (esp32) return fail(kInvalid);  // the ESP32's ROM does not know the command
            Bytes info;
            add32(info, 0);                       // flags
            info.push_back(0);                    // flash_crypt_cnt
            info.insert(info.end(), 7, 0);        // key purposes
            // The reply ends here after 12 bytes; the other chips send 20.
            if (config_.chip == TargetChip::Esp32s2) return ok(0, info);  // no chip id
            add32(info, chip_id(config_.chip));
            add32(info, 0);  // eco
            return ok(0, info);
        }
        case cmd::SpiAttach:
            if (data.size() != 8) return fail(kInvalid);
            return ok();
        case cmd::SpiSetParams:
            if (data.size() != 24) return fail(kInvalid);
            flash_size_set_ = le32(data, 4);
            return ok();
        case cmd::ChangeBaudrate: {
            if (data.size() != 8) return fail(kInvalid);
            if (config_.rate_change == RateChange::Reject) return fail(kFailed);
            ok();  // at the old rate
            // take() saved the old rate before this request ran, so the reply still leaves at that
            // rate, while later chunks must come at the new one.
            if (config_.rate_change == RateChange::Accept) rate_ = le32(data, 0);
            return;
        }
        case cmd::FlashBegin:
        case cmd::DeflBegin: {
            // The chips other than the ESP32 send a fifth word; its length is required but its
            // value is not used.
            if (data.size() != (esp32 ? 16u : 20u)) return fail(kInvalid);
            const std::uint32_t erase = le32(data, 0), block = le32(data, 8), offset = le32(data, 12);
            // Added in 64 bits, so a large offset cannot wrap round and pass the test.
            if (std::uint64_t(offset) + erase > flash_.size() || block == 0) return fail(kInvalid);
            std::fill(flash_.begin() + offset, flash_.begin() + offset + erase, 0xFF);
            erased_.emplace_back(offset, erase);
            // Only noted here; answer() sleeps through it before the reply goes out.
            out.busy = erase_time(erase);
            spent_.erasing += out.busy;
            write_at_ = offset;
            block_size_ = block;
            next_seq_ = 0;
            written_ = 0;
            deflating_ = c == cmd::DeflBegin;
            if (deflating_) {
                // A begin may follow a compressed write that is still open, so the old stream is
                // freed before its state is overwritten.
                if (inflater_ready_) inflateEnd(&inflater_);
                inflater_ = z_stream{};
                inflater_ready_ = inflateInit(&inflater_) == Z_OK;
            }
            return ok();
        }
        case cmd::FlashData:
        case cmd::DeflData: {
            if (data.size() < 16) return fail(kInvalid);
            const std::uint32_t len = le32(data, 0), seq = le32(data, 4);
            if (data.size() != 16 + len) return fail(kInvalid);
            // The checksum starts at 0xEF and takes in the payload only, not the 16-byte header:
            // for a payload of 01 02 it is 0xEC.
            std::uint8_t sum = 0xEF;
            for (std::size_t i = 16; i < data.size(); ++i) sum ^= data[i];
            if (sum != checksum) return fail(kBadCrc);
            // Tested after the checksum, so a damaged block does not use up its sequence number.
            // Data must also be of the kind the last begin announced.
            if (seq != next_seq_ || (c == cmd::DeflData) != deflating_) return fail(kInvalid);
            ++next_seq_;
            if (c == cmd::FlashData) {
                // Plain blocks are placed by number: offset 0x10000, block size 0x400 and sequence
                // 3 give 0x10C00.
                const std::uint64_t at = std::uint64_t(write_at_) + std::uint64_t(seq) * block_size_;
                if (at + len > flash_.size()) return fail(kWriteError);
                store_locked(at, std::span<const std::uint8_t>(data).subspan(16));
                out.busy = program_time(len);
                spent_.programming += out.busy;
                return ok();
            }
            if (!inflater_ready_) return fail(kDeflate);
            // One zlib stream runs through all the blocks. Its state stays in inflater_, while the
            // input pointer is set afresh for each block.
            Bytes in(data.begin() + 16, data.end());
            inflater_.next_in = in.data();
            inflater_.avail_in = static_cast<uInt>(in.size());
            Bytes chunk(64 * 1024);
            const std::uint32_t written_before = written_;
            while (inflater_.avail_in > 0) {
                inflater_.next_out = chunk.data();
                inflater_.avail_out = static_cast<uInt>(chunk.size());
                const int r = inflate(&inflater_, Z_NO_FLUSH);
                if (r != Z_OK && r != Z_STREAM_END) return fail(kDeflate);
                const std::size_t produced = chunk.size() - inflater_.avail_out;
                // Unpacked lengths vary from block to block, so the position comes from the bytes
                // written so far, not from the sequence number.
                const std::uint64_t at = std::uint64_t(write_at_) + written_;
                if (at + produced > flash_.size()) return fail(kWriteError);
                store_locked(at, std::span<const std::uint8_t>(chunk).first(produced));
                written_ += static_cast<std::uint32_t>(produced);
                if (r == Z_STREAM_END) break;
                // With input left, room for output and nothing produced, the loop would not move
                // on.
                if (produced == 0 && inflater_.avail_in > 0 && inflater_.avail_out != 0) return fail(kDeflate);
            }
            // The ROM writes what the block unpacks to before it answers.
            out.busy = program_time(written_ - written_before);
            spent_.programming += out.busy;
            return ok();
        }
        case cmd::FlashEnd:
        case cmd::DeflEnd:
            return ok();
        case cmd::FlashMd5: {
            if (data.size() != 16) return fail(kInvalid);
            const std::uint32_t addr = le32(data, 0), len = le32(data, 4);
            // Checked first, because EVP_Digest reads straight from the flash buffer.
            if (std::uint64_t(addr) + len > flash_.size()) return fail(kInvalid);
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            EVP_Digest(flash_.data() + addr, len, digest, &n, EVP_md5(), nullptr);
            Bytes hex;
            // Two digits and the terminator snprintf adds. The 16 digest bytes go out as 32
            // lowercase hex characters, without it.
            char buf[3];
            for (unsigned i = 0; i < n; ++i) {
                std::snprintf(buf, sizeof buf, "%02x", digest[i]);
                hex.push_back(static_cast<std::uint8_t>(buf[0]));
                hex.push_back(static_cast<std::uint8_t>(buf[1]));
            }
            return ok(0, hex);
        }
        case cmd::WriteReg:
            if (data.size() != 16) return fail(kInvalid);
            // Recorded as sent, before the mask is applied.
            writes_.push_back(RegisterWrite{le32(data, 0), le32(data, 4), le32(data, 8), le32(data, 12)});
            write_reg_locked(le32(data, 0), le32(data, 4) & le32(data, 8));
            return ok();
        default:
            return fail(kInvalid);
    }
}

// Callers have checked that the range lies within the flash.
void RomSim::store_locked(std::uint64_t at, std::span<const std::uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + static_cast<std::ptrdiff_t>(at));
    // Compared as a distance from the start: with cell 0x1200 and a 0x400-byte write at 0x1000,
    // 0x200 is less than 0x400, so the cell is hit.
    if (config_.bad_cell && *config_.bad_cell >= at && *config_.bad_cell - at < bytes.size())
        flash_[*config_.bad_cell] ^= 0x01;
}

std::uint32_t RomSim::read_reg_locked(std::uint32_t address) const {
    // Answered ahead of the map, so a write to this address never shows. Any other register reads
    // 0 until it is written.
    if (address == 0x40001000) return magic(config_.chip);
    auto it = registers_.find(address);
    return it == registers_.end() ? 0 : it->second;
}

// Registers keep what is written to them; starting the flash controller's user command runs
// it at once: a read-id command with a data phase leaves the flash's id in the first data
// register.
void RomSim::write_reg_locked(std::uint32_t address, std::uint32_t value) {
    const SpiBlock spi = spi_block(config_.chip);
    if (address != spi.base + kSpiCmd || (value & kUsrStart) == 0) {
        registers_[address] = value;
        return;
    }
    // The host must have set up these registers before it starts the command, because they are
    // read at this moment.
    const std::uint32_t user = read_reg_locked(spi.base + spi.user);
    const std::uint32_t user2 = read_reg_locked(spi.base + spi.user2);
    if ((user & kUsrCommand) && (user2 & 0xFFFF) == kReadJedecId && (user & kUsrMiso)) {
        // The length register holds the number of bits less one: 23 means 24 bits and a mask of
        // 0xFFFFFF. A full 32 bits skips the mask, as shifting a 32-bit value by 32 is undefined.
        const std::uint32_t bits = std::min<std::uint32_t>(32, read_reg_locked(spi.base + spi.miso_dlen) + 1);
        const std::uint32_t id = config_.jedec_id.value_or(winbond_id(config_.flash_size));
        registers_[spi.base + spi.w0] = bits >= 32 ? id : id & ((1u << bits) - 1);
        ++flash_id_reads_;
    }
    // The start bit reads back as 0, so a host polling for the end of the command sees it finished
    // at once.
    registers_[address] = value & ~kUsrStart;  // done
}

// Returns a copy, which stays as it is while the chip thread goes on writing.
Bytes RomSim::flash() const {
    std::lock_guard lock(mutex_);
    return flash_;
}

// Writes past bad_cell and the erase record, unlike a write through the protocol. The range must
// lie within flash_size.
void RomSim::load_flash(std::uint32_t address, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    std::copy(bytes.begin(), bytes.end(), flash_.begin() + address);
}

std::vector<std::uint8_t> RomSim::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Requests that a fault answered or silenced are counted too.
int RomSim::count(std::uint8_t command) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(requests_.begin(), requests_.end(), command));
}

std::vector<RegisterWrite> RomSim::register_writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::uint32_t RomSim::rate() const {
    std::lock_guard lock(mutex_);
    return rate_;
}

int RomSim::loader_resets() const {
    std::lock_guard lock(mutex_);
    return loader_resets_;
}

std::uint32_t RomSim::flash_size_set() const {
    std::lock_guard lock(mutex_);
    return flash_size_set_;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> RomSim::erased() const {
    std::lock_guard lock(mutex_);
    return erased_;
}

int RomSim::flash_id_reads() const {
    std::lock_guard lock(mutex_);
    return flash_id_reads_;
}

// Computed durations, added when each piece of work is scheduled, not measured by the clock.
TimeSpent RomSim::time_spent() const {
    std::lock_guard lock(mutex_);
    return spent_;
}

void attach_to_fake_port(RomSim& rom, const std::shared_ptr<testsupport::FakePort>& port) {
    // The simulator does not keep the port alive; replies sent after the port is gone are dropped.
    std::weak_ptr<testsupport::FakePort> weak = port;
    rom.set_output([weak](std::span<const std::uint8_t> bytes) {
        if (auto p = weak.lock()) p->push(bytes);
    });
    // The port holds the simulator by plain reference, so rom must outlive any use of the port
    // that reaches these callbacks.
    port->set_peer([&rom](testsupport::FakePort& p, std::span<const std::uint8_t> written) { rom.feed(written, p.rate()); });
    port->set_line_peer([&rom](testsupport::PortEvent::Kind line, bool level) {
        if (line == testsupport::PortEvent::Kind::Rts) {
            rom.set_rts(level);
        } else {
            rom.set_dtr(level);
        }
    });
}

}  // namespace romsim
