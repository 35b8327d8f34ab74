/*
 * Drives a chip's ROM bootloader over a serial port: resets the chip into the loader, identifies
 * it, sets up its flash, then erases, writes or hashes flash and accesses registers. connect()
 * comes first, since it fills in chip_ and attaches the flash for the later calls. send() writes
 * each request as a SLIP frame, await_reply() collects decoded frames in frames_ until one
 * matches, and command() adds the status check. rate_ follows the port's current rate and sets
 * write time limits. When a raised rate fails, fall_back() recovers the link, by a new reset if
 * needed.
 */
#include "firmware/rom_loader.hpp"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zlib.h>

namespace fernwick::romflash {

using flash::TargetChip;
using tessaline::serial::IoStatus;
using Clock = std::chrono::steady_clock;

namespace {

// Packed bytes per data command. The begin requests announce this size, so the loop in write_flash
// has to cut its blocks to the same length.
constexpr std::uint32_t kBlock = 0x400;

// A zero delay skips the sleep altogether, so timings set to zero run the line sequences without
// waiting.
void pause(Millis d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

Bytes words(std::initializer_list<std::uint32_t> values) {
    Bytes out;
    for (auto v : values) put_u32(out, v);
    return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// Inflates the compressed image block by block alongside the transfer, to learn how much
// flash each block stands for.
class InflateCounter {
public:
    // stream_ is zeroed before this runs, which makes zlib use its default allocator. If the
    // set-up fails, feed() returns 0 and the block gets the ordinary command timeout.
    InflateCounter() { ready_ = inflateInit(&stream_) == Z_OK; }
    ~InflateCounter() {
        if (ready_) inflateEnd(&stream_);
    }
    // zlib's internal state is owned through stream_, and a copy would release it twice.
    InflateCounter(const InflateCounter&) = delete;
    InflateCounter& operator=(const InflateCounter&) = delete;

    // The bytes `block` unpacks to, given every block before it. 0 when the stream is broken,
    // which the loader finds out for itself.
    std::size_t feed(std::span<const std::uint8_t> block) {
        if (!ready_ || ended_) return 0;
        stream_.next_in = const_cast<Bytef*>(block.data());
        stream_.avail_in = static_cast<uInt>(block.size());
        std::size_t produced = 0;
        // One block can unpack to far more than the sink holds, so inflate is called until it
        // leaves room there. 40000 bytes take three passes: 16384, 16384 and 7232. The output is
        // only counted, and each pass overwrites the last.
        for (;;) {
            stream_.next_out = sink_;
            stream_.avail_out = sizeof sink_;
            const int r = inflate(&stream_, Z_NO_FLUSH);
            produced += sizeof sink_ - stream_.avail_out;
            if (r == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            // Z_BUF_ERROR means only that this pass could make no progress, as when the pass
            // before filled the sink exactly and used up the input. The test below then ends the
            // loop.
            if (r != Z_OK && r != Z_BUF_ERROR) break;
            // Done once the input is used up and the output buffer was not filled.
            if (stream_.avail_in == 0 && stream_.avail_out != 0) break;
        }
        return produced;
    }

private:
    z_stream stream_{};
    bool ready_ = false;
    bool ended_ = false;
    Bytef sink_[16 * 1024];
};

}  // namespace

std::string_view reset_name(BeforeReset reset) {
    return reset == BeforeReset::UsbReset ? "usb_reset" : "default_reset";
}

std::string_view reset_name(AfterReset reset) { return reset == AfterReset::NoReset ? "no_reset" : "hard_reset"; }

std::string md5_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // The empty string given on failure never equals the 32 digits from flash_md5, so write_flash
    // would not skip the write, and its verification would report a mismatch.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr) != 1) return {};
    return hex_lower(std::span<const std::uint8_t>(digest, n));
}

std::optional<std::uint32_t> declared_flash_size(TargetChip chip, std::uint32_t address,
                                                 std::span<const std::uint8_t> image) {
    const std::uint32_t header_at = bootloader_offset(chip);
    // An image that starts past the bootloader offset does not contain the header. This test also
    // keeps the subtraction below from wrapping.
    if (address > header_at) return std::nullopt;
    const std::size_t i = header_at - address;
    if (image.size() < i + 4 || image[i] != 0xE9) return std::nullopt;
    // The high nibble of the fourth header byte is a power of two in MiB: 0x20 gives code 2 and 1
    // MiB << 2 = 4 MiB. The limit of 7 stands for 128 MiB.
    const unsigned code = image[i + 3] >> 4;
    if (code > 7) return std::nullopt;
    return (1u << 20) << code;
}

Flasher::Flasher(std::unique_ptr<tessaline::serial::SerialPort> port, ConnectOptions options)
    : port_(std::move(port)), options_(std::move(options)), rate_(options_.rate) {}

Flasher::~Flasher() { close(); }

// The destructor calls this again after connect() has closed the port on a failure, so the port's
// own close() can run more than once.
void Flasher::close() {
    if (port_) port_->close();
}

// The port must already be open at options.rate, because nothing on this path sets it. Each
// failure closes the port before the error is returned, and the caller gets a Flasher only once
// the loader has answered, the chip is known and the flash is attached.
util::Result<std::unique_ptr<Flasher>> Flasher::connect(std::unique_ptr<tessaline::serial::SerialPort> port,
                                                        const ConnectOptions& options) {
    std::unique_ptr<Flasher> f(new Flasher(std::move(port), options));
    std::string line_failure;
    if (!f->reach_loader(line_failure)) {
        std::string text = "failed to connect: no reply to SYNC from the ROM bootloader";
        if (!line_failure.empty()) text += " (reset lines: " + line_failure + ")";
        f->close();
        return util::Error(text);
    }
    auto chip = f->detect();
    if (!chip.ok()) {
        f->close();
        return std::move(chip).error();
    }
    // erase_flash and write_flash shape their begin requests by chip_, and read_flash_id picks its
    // registers by it.
    f->chip_ = *chip;
    if (auto attached = f->attach_flash(); !attached.ok()) {
        f->close();
        return std::move(attached).error();
    }
    return f;
}

util::Result<void> Flasher::enter_loader() {
    // The first failed line change is reported; the sequence always runs to its end, since a
    // board already waiting in its loader answers whatever the lines did.
    std::optional<util::Error> first;
    auto line = [&](util::Result<void> r) {
        if (!r.ok() && !first) first = std::move(r).error();
    };
    const Timing& t = options_.timing;
    if (options_.before == BeforeReset::UsbReset) {
        // The USB-Serial-JTAG peripheral maps RTS to the chip reset and DTR to the boot strap.
        line(port_->set_rts(false));
        line(port_->set_dtr(false));
        pause(t.reset_pulse);
        line(port_->set_dtr(true));
        line(port_->set_rts(false));
        pause(t.reset_pulse);
        // RTS is set before DTR is cleared, so the lines pass through both set rather than both
        // released, and the chip is not let out of reset in between.
        line(port_->set_rts(true));
        line(port_->set_dtr(false));
        line(port_->set_rts(true));
        pause(t.reset_pulse);
        line(port_->set_dtr(false));
        line(port_->set_rts(false));
    } else {
        // The usual two-transistor circuit: RTS pulls EN low, DTR pulls IO0 low.
        line(port_->set_dtr(false));
        line(port_->set_rts(true));
        pause(t.reset_pulse);
        line(port_->set_dtr(true));
        line(port_->set_rts(false));
        // IO0 has to stay low while EN rises, because the chip samples the strap as it leaves
        // reset. Released too early, it would boot from flash instead.
        pause(t.strap_hold);
        line(port_->set_dtr(false));
    }
    if (first) return *first;
    return util::ok();
}

bool Flasher::reach_loader(std::string& line_failure) {
    // A setting of zero or less still gives one attempt.
    for (int attempt = 0; attempt < std::max(1, options_.timing.resets); ++attempt) {
        // Only the first line failure over all attempts is kept. It may be filled in even when the
        // loader answers, so callers look at it only after a false result.
        if (auto lines = enter_loader(); !lines.ok() && line_failure.empty()) line_failure = lines.error().message();
        (void)port_->purge();
        // Bytes from before the reset, such as half a frame or an old reply, must not be joined to
        // the loader's first answer.
        decoder_.reset();
        frames_.clear();
        if (try_sync()) return true;
    }
    return false;
}

bool Flasher::try_sync() {
    const Bytes data = sync_data();
    for (int i = 0; i < std::max(1, options_.timing.syncs_per_reset); ++i) {
        // A failed write ends the round at once, whereas a missing reply costs only one of the
        // tries.
        if (!send(Command::Sync, data, 0).ok()) return false;
        // This waits for the reply directly instead of using command(), so any well-formed SYNC
        // reply counts and its status is not examined.
        if (await_reply(Command::Sync, options_.timing.sync_reply).ok()) {
            // The ROM answers one SYNC several times: let the extra replies go.
            drain(options_.timing.sync_reply / 4);
            return true;
        }
    }
    return false;
}

void Flasher::drain(Millis quiet) {
    std::uint8_t buf[512];
    // Reading stops after one silent spell of `quiet`, but a chip that keeps sending cannot hold
    // it much longer than 20 spells: with 5 ms the cap is about 100 ms.
    const auto until = Clock::now() + quiet * 20;
    while (Clock::now() < until) {
        auto r = port_->read_some(buf, quiet);
        if (r.status != IoStatus::Ok || r.count == 0) break;
    }
    // What was read is thrown away undecoded, so a partial frame held by the decoder has lost its
    // rest and goes too.
    decoder_.reset();
    frames_.clear();
}

util::Result<TargetChip> Flasher::detect() {
    // No failure of this query is final. A loader that does not know the command, a short reply or
    // an unlisted chip all lead on to the magic register below.
    if (send(Command::GetSecurityInfo, {}, 0).ok()) {
        if (auto reply = await_reply(Command::GetSecurityInfo, options_.timing.command); reply.ok()) {
            const Bytes& d = reply->data;
            // The status follows 20 bytes of information, so it starts at index 20, where zero
            // means success. The size test also covers the second status byte.
            if (d.size() >= 22 && d[20] == 0) {
                if (auto chip = chip_from_security_info(std::span(d).first(20))) return *chip;
            }
        }
    }
    // A late reply to the security query cannot be taken for this one, since await_reply drops
    // frames that answer another command.
    auto magic = command(Command::ReadReg, words({kChipMagicRegister}), options_.timing.command);
    if (!magic.ok()) return std::move(magic).error();
    if (auto chip = chip_from_magic(magic->value)) return *chip;
    return util::Error(fmt::format("unrecognised chip (chip-detect magic 0x{:08x})", magic->value));
}

// Also run by fall_back() after a reset, when the loader has lost its flash set-up.
// options_.flash_size is then the size last accepted by set_flash_size, which may differ from the
// one given to connect().
util::Result<void> Flasher::attach_flash() {
    if (auto r = command(Command::SpiAttach, words({0, 0}), options_.timing.command); !r.ok()) return r.error();
    return set_flash_size(options_.flash_size);
}

util::Result<void> Flasher::send(Command cmd, std::span<const std::uint8_t> data, std::uint32_t checksum) {
    // The write limit counts the encoded frame, escape bytes included: 1000 bytes at 115200 baud
    // get 10000000 / 115200 = 86 ms on top of write_limit.
    const Bytes frame = slip_encode(encode_request(cmd, data, checksum));
    // Time on the wire at the current rate (10 bits a byte), plus the fixed allowance.
    const Millis limit = options_.timing.write_limit + Millis(frame.size() * 10 * 1000 / std::max(rate_, 1u));
    auto r = port_->write_all(frame, limit);
    if (r.status == IoStatus::Ok) return util::ok();
    if (r.status == IoStatus::TimedOut) return util::Error("timed out writing " + command_name(static_cast<std::uint8_t>(cmd)));
    return util::Error("writing " + command_name(static_cast<std::uint8_t>(cmd)) + ": " + r.error);
}

util::Result<Reply> Flasher::await_reply(Command cmd, Millis timeout) {
    const auto deadline = Clock::now() + timeout;
    const auto code = static_cast<std::uint8_t>(cmd);
    std::uint8_t buf[4096];
    for (;;) {
        // One read can bring several frames, so the queue is worked through before the port is
        // read again. Frames that do not parse or that answer another command are dropped.
        while (!frames_.empty()) {
            Bytes frame = std::move(frames_.front());
            frames_.erase(frames_.begin());
            auto reply = parse_reply(frame);
            if (reply && reply->command == code) return std::move(*reply);
        }
        // The deadline is tested after the queue, so a reply completed by the last read still
        // counts even if time has just run out.
        const auto now = Clock::now();
        if (now >= deadline) return util::Error("timed out waiting for the reply to " + command_name(code));
        // The cast rounds down, so 0.4 ms left would become a wait of zero. The extra millisecond
        // keeps the wait positive.
        auto left = std::chrono::duration_cast<Millis>(deadline - now) + Millis(1);
        auto r = port_->read_some(buf, left);
        if (r.count > 0) decoder_.feed(std::span<const std::uint8_t>(buf, r.count), frames_);
        // A read that timed out is not an error here: the loop goes round and the deadline
        // decides.
        if (r.status == IoStatus::Eof) return util::Error("the port reached its end while waiting for " + command_name(code));
        if (r.status == IoStatus::Failed) return util::Error("reading the reply to " + command_name(code) + ": " + r.error);
    }
}

util::Result<Reply> Flasher::command(Command cmd, std::span<const std::uint8_t> data, Millis timeout,
                                     std::uint32_t checksum, std::size_t payload) {
    if (auto sent = send(cmd, data, checksum); !sent.ok()) return sent.error();
    auto reply = await_reply(cmd, timeout);
    if (!reply.ok()) return reply;
    const auto code = static_cast<std::uint8_t>(cmd);
    // `payload` is the number of result bytes ahead of the status. flash_md5 passes 32, so its
    // status is looked for after the 32 digits.
    auto status = reply_status(*reply, payload);
    if (!status) return util::Error(command_name(code) + ": reply without a status");
    if (!status->ok()) {
        return util::Error(fmt::format("{} failed: {} (status 0x{:02x})", command_name(code),
                                       rom_error_text(status->error), status->status));
    }
    return reply;
}

Millis Flasher::scaled(Millis per_mib, std::size_t bytes) const {
    // Computed in floating point so that sizes under 1 MiB are not rounded to zero: at 3000 ms per
    // MiB, 512 KiB gives 1500 ms. The ordinary command timeout is the lower bound.
    const auto t = Millis(static_cast<long long>(per_mib.count() * static_cast<double>(bytes) / (1 << 20)));
    return std::max(options_.timing.command, t);
}

// There are three outcomes. True means the new rate is in use, false with a reason means the link
// did not move to it but the caller can carry on, and an error means the link could not be
// restored.
util::Result<RateChange> Flasher::change_rate(std::uint32_t rate) {
    const std::uint32_t old = rate_;
    if (rate == old) return RateChange{true, {}};
    // Once the loader has switched, a port that cannot follow no longer reaches it: make sure
    // the port takes the rate before the loader is asked.
    if (auto probe = port_->set_rate(rate); !probe.ok()) {
        return RateChange{false, fmt::format("setting the port to {} baud: {}", rate, probe.error().message())};
    }
    if (auto back = port_->set_rate(old); !back.ok()) {
        return util::Error(fmt::format("setting the port back to {} baud: {}", old, back.error().message()));
    }
    // The request and its answer both travel at the old rate, so the port may follow only after
    // the answer has arrived.
    auto asked = command(Command::ChangeBaudrate, words({rate, 0}), options_.timing.command);
    if (!asked.ok()) return fall_back(asked.error().message(), false);
    // The loader answered at the old rate and has switched.
    if (auto host = port_->set_rate(rate); !host.ok()) {
        return fall_back(fmt::format("setting the port to {} baud: {}", rate, host.error().message()), true);
    }
    rate_ = rate;
    pause(options_.timing.rate_settle);
    // Bytes caught while the two ends were changing over are noise and would spoil the SYNC
    // exchange.
    drain(Millis(5));
    // Both ends having accepted the rate does not prove that the line carries it. Only a SYNC
    // answered at the new rate does.
    if (try_sync()) return RateChange{true, {}};
    return fall_back(fmt::format("no reply from the ROM bootloader at {} baud", rate), true);
}

util::Result<RateChange> Flasher::fall_back(std::string why, bool switched) {
    // A loader that kept its rate (it refused the change, or the request or its answer was
    // lost) still answers there.
    if (!switched) {
        drain(Millis(5));
        // On this path the port and rate_ are still at the old rate, so a SYNC can go out without
        // touching the port.
        if (try_sync()) return RateChange{false, std::move(why)};
    }
    // One that switched cannot be asked to come back over a line that does not carry the new
    // rate: a reset puts it back in its loader at the rate it starts at, where the port was
    // opened, and the flash is set up again.
    const std::uint32_t start = options_.rate;
    if (auto back = port_->set_rate(start); !back.ok()) {
        return util::Error(fmt::format("{}; setting the port back to {} baud: {}", why, start, back.error().message()));
    }
    rate_ = start;
    std::string line_failure;
    // The rate is set back before the reset, so the port is already listening properly when the
    // loader comes up.
    if (reach_loader(line_failure)) {
        if (auto attached = attach_flash(); !attached.ok()) {
            return util::Error(fmt::format("{}; setting up the flash again at {} baud: {}", why, start,
                                           attached.error().message()));
        }
        return RateChange{false, std::move(why)};
    }
    std::string text = fmt::format("{}; no reply at {} baud either after a reset into the loader", why, start);
    if (!line_failure.empty()) text += " (reset lines: " + line_failure + ")";
    return util::Error(text);
}

util::Result<void> Flasher::erase_flash() {
    // The ROM has no whole-chip erase: a FLASH_BEGIN over the whole flash erases it.
    Bytes data = words({options_.flash_size, 0, kBlock, 0});
    if (begin_takes_encrypted_word(chip_)) put_u32(data, 0);
    // The loader answers only after the erase, so the timeout grows with the flash size.
    auto r = command(Command::FlashBegin, data, scaled(options_.timing.erase_per_mib, options_.flash_size));
    if (!r.ok()) return r.error();
    return util::ok();
}

util::Result<std::string> Flasher::flash_md5(std::uint32_t address, std::uint32_t size) {
    auto r = command(Command::SpiFlashMd5, words({address, size, 0, 0}), scaled(options_.timing.md5_per_mib, size), 0,
                     32);
    if (!r.ok()) return r.error();
    const Bytes& d = r->data;
    // The digest comes as 32 characters of text followed by two status bytes, hence 34.
    if (d.size() >= 34) {
        std::string text(d.begin(), d.begin() + 32);
        // md5_hex gives lower case, so the digits are brought to the same form and callers can
        // compare the strings directly.
        std::transform(text.begin(), text.end(), text.begin(), [](char c) {
            return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
        });
        if (std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            return text;
    }
    return util::Error("SPI_FLASH_MD5: malformed digest in the reply");
}

// Hashes the image, packs it, erases its range, sends it block by block and, if asked, compares
// the hash of the flash. For a real write, progress counts packed bytes, while a skipped one
// reports the image's own size. finished(true) means that nothing had to be written. On an error
// finished() is not called.
util::Result<void> Flasher::write_flash(std::uint32_t address, std::span<const std::uint8_t> image,
                                        WriteProgress& progress) {
    if (image.empty()) return util::Error("nothing to write: the image is empty");
    const auto size = static_cast<std::uint32_t>(image.size());
    const std::string expected = md5_hex(image);

    if (options_.skip_unchanged) {
        auto held = flash_md5(address, size);
        // A failed hash is not an error at this point: the image is simply written.
        if (held.ok() && *held == expected) {
            progress.started(address, image.size());
            progress.finished(true);
            return util::ok();
        }
    }

    // compressBound gives the worst case, so the buffer cannot be too small. packed_size goes in
    // as the capacity and comes back as the length used.
    uLongf packed_size = compressBound(static_cast<uLong>(image.size()));
    Bytes packed(packed_size);
    if (compress2(packed.data(), &packed_size, image.data(), static_cast<uLong>(image.size()), 9) != Z_OK) {
        return util::Error("compressing the image failed");
    }
    packed.resize(packed_size);

    // Rounded up: 2500 packed bytes give (2500 + 1023) / 1024 = 3 blocks, the last one holding 452
    // bytes.
    const std::uint32_t blocks = static_cast<std::uint32_t>((packed.size() + kBlock - 1) / kBlock);
    // Flash is erased in whole sectors, so the rest of the image's last sector is cleared as well.
    const std::uint32_t erase_size = (size + kFlashSector - 1) / kFlashSector * kFlashSector;
    Bytes begin = words({erase_size, blocks, kBlock, address});
    if (begin_takes_encrypted_word(chip_)) put_u32(begin, 0);
    if (auto r = command(Command::FlashDeflBegin, begin, scaled(options_.timing.erase_per_mib, erase_size)); !r.ok())
        return r.error();

    progress.started(address, packed.size());
    // The loader writes what a block unpacks to before it answers, and a block over a long run
    // of one byte stands for far more flash than its size: each block is allowed the time to
    // write what it unpacks to.
    InflateCounter unpacked;
    for (std::uint32_t seq = 0; seq < blocks; ++seq) {
        const std::size_t from = static_cast<std::size_t>(seq) * kBlock;
        const std::size_t n = std::min<std::size_t>(kBlock, packed.size() - from);
        const auto block = std::span<const std::uint8_t>(packed).subspan(from, n);
        // feed() has to see each block once and in order, because inflate carries its state from
        // one block to the next.
        const Millis timeout = scaled(options_.timing.write_per_mib, unpacked.feed(block));
        auto r = command(Command::FlashDeflData, data_block(block, seq), timeout, block_checksum(block));
        if (!r.ok()) return util::Error(fmt::format("{} (block {} of {})", r.error().message(), seq + 1, blocks));
        progress.step(from + n);
    }

    if (options_.verify) {
        progress.verifying();
        // The hash covers the image's own length, not the rounded erase length, so it can be
        // compared with the hash taken before packing.
        auto held = flash_md5(address, size);
        if (!held.ok()) return held.error();
        if (*held != expected) {
            return util::Error(fmt::format("verification failed at 0x{:x}: flash has md5 {}, the image {}", address,
                                           *held, expected));
        }
    }
    progress.finished(false);
    return util::ok();
}

util::Result<void> Flasher::write_reg(std::uint32_t address, std::uint32_t value) {
    // The full mask replaces all 32 bits of the register instead of merging with its old content.
    auto r = command(Command::WriteReg, words({address, value, 0xFFFFFFFF, 0}), options_.timing.command);
    if (!r.ok()) return r.error();
    return util::ok();
}

util::Result<std::uint32_t> Flasher::read_reg(std::uint32_t address) {
    auto r = command(Command::ReadReg, words({address}), options_.timing.command);
    if (!r.ok()) return r.error();
    return r->value;
}

// Works the flash controller through register commands: it saves four registers, sets up and
// starts a transfer, polls until it ends and reads the result. Once set-up has begun, every way
// out first puts the saved registers back.
util::Result<std::uint32_t> Flasher::read_flash_id() {
    const auto regs = spi_flash_registers(chip_);
    if (!regs) return util::Error(fmt::format("the flash controller of the {} is not known", flash::chip_name(chip_)));
    const std::uint32_t base = regs->base;
    const std::uint32_t kept[] = {regs->user, regs->user2, regs->mosi_dlen, regs->miso_dlen};
    std::uint32_t saved[std::size(kept)] = {};
    for (std::size_t i = 0; i < std::size(kept); ++i) {
        auto value = read_reg(base + kept[i]);
        // Nothing has been written yet, so there is nothing to restore.
        if (!value.ok()) return value.error();
        saved[i] = *value;
    }
    auto restore = [&] {
        // Failures are ignored so that the caller still gets the error that led here.
        for (std::size_t i = 0; i < std::size(kept); ++i) (void)write_reg(base + kept[i], saved[i]);
    };

    // An 8-bit command phase with the read-id command, then 24 bits in.
    const std::pair<std::uint32_t, std::uint32_t> setup[] = {
        {regs->mosi_dlen, 0},
        {regs->miso_dlen, 24 - 1},
        {regs->user, kSpiUserCommand | kSpiUserMiso},
        {regs->user2, ((8u - 1) << 28) | kFlashReadJedecId},
        {regs->w0, 0},
        {0, kSpiCmdUser},
    };
    // The last entry starts the transfer, so it must follow the others. Lengths are stored as bits
    // minus one: 23 stands for 24 bits in, and the 7 in the top four bits of user2 for an 8-bit
    // command.
    for (const auto& [offset, value] : setup) {
        if (auto written = write_reg(base + offset, value); !written.ok()) {
            restore();
            return written.error();
        }
    }
    std::optional<std::uint32_t> id;
    for (int poll = 0; poll < 10 && !id; ++poll) {
        auto cmd = read_reg(base);
        if (!cmd.ok()) {
            restore();
            return cmd.error();
        }
        // The start bit stays set while the transfer runs. At most ten polls are made, spaced only
        // by the serial round trip.
        if ((*cmd & kSpiCmdUser) != 0) continue;
        auto w0 = read_reg(base + regs->w0);
        if (!w0.ok()) {
            restore();
            return w0.error();
        }
        // Only 24 bits were clocked in, so the top byte is masked off.
        id = *w0 & 0xFFFFFF;
    }
    restore();
    if (!id) return util::Error("the flash controller did not finish the read-id command");
    return *id;
}

util::Result<void> Flasher::set_flash_size(std::uint32_t bytes) {
    auto r = command(Command::SpiSetParams, words({0, bytes, 64 * 1024, kFlashSector, 256, 0xFFFF}),
                     options_.timing.command);
    if (!r.ok()) return r.error();
    // Stored only after the loader has accepted it, since erase_flash and a later attach_flash
    // rely on this value.
    options_.flash_size = bytes;
    return util::ok();
}

util::Result<void> Flasher::hard_reset(bool stub, TargetChip chip) {
    (void)stub;
    (void)chip;
    if (options_.after == AfterReset::NoReset) return util::ok();
    // IO0 released, then an EN pulse: the chip boots from flash.
    if (auto r = port_->set_dtr(false); !r.ok()) return util::Error("hard reset: " + r.error().message());
    // DTR was released first because the strap is sampled as the reset ends, and with IO0 still
    // low the chip would enter its loader again. Unlike enter_loader, this sequence stops at the
    // first line that fails.
    if (auto r = port_->set_rts(true); !r.ok()) return util::Error("hard reset: " + r.error().message());
    pause(options_.timing.reset_pulse);
    if (auto r = port_->set_rts(false); !r.ok()) return util::Error("hard reset: " + r.error().message());
    return util::ok();
}

}  // namespace fernwick::romflash
