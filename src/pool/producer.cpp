/*
 * Moves a board's captured frames from a broadcast receiver to the uplink lane on a thread of its
 * own, either decoded into CSI records or as raw bytes. Sends never wait: when the lane is full
 * the record is dropped and counted, so a slow uplink does not hold back the reading of frames. A
 * thread runs until its stop flag is cancelled, the receiver closes or the lane closes. The caller
 * gets the thread and can hand it to keep_producer, which stores it in a process-wide list and
 * joins those that have finished. stop_and_join_producers closes that list and ends what is in it.
 */
#include "pool/producer.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "boardlog/ingest.hpp"
#include "capture/array_line.hpp"
#include "capture/decode.hpp"
#include "capture/wire.hpp"
#include "pool/pool.hpp"
#include "pool/firmware_counters.hpp"
#include "telemetry/log.hpp"
#include "util/clock.hpp"
#include "util/platform.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel::device";
using Clock = std::chrono::steady_clock;
using tessaline::csi::RxCsiFmt;

// Keeps counter arithmetic from wrapping: 3 minus 5 gives 0 instead of a value near 2^64.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Prints at most the first 16 bytes as two-digit hex separated by spaces, which bounds the log
// line whatever the frame's length.
std::string hex_head(std::span<const std::uint8_t> frame) {
    std::string out;
    for (std::size_t i = 0; i < frame.size() && i < 16; ++i) {
        if (i) out += ' ';
        out += fmt::format("{:02x}", frame[i]);
    }
    return out;
}

// Starts a named thread around body and turns a failure to create it into an Error. The name is
// captured as a bare pointer, so it must outlive the thread; the callers here pass string
// literals. Linux accepts thread names of at most 15 characters, and a longer one would leave the
// thread unnamed.
template <class Body>
util::Result<std::thread> start_named(const char* name, FinishedFlag finished, Body body) {
    try {
        std::thread t([name, finished = std::move(finished), body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name);
            // Throughput work: woken by a board's frames, the thread must not preempt the
            // runtime's workers, which carry the serial reads and the agent's writer.
            util::platform::run_current_thread_as_batch();
            // What a board sends ends this board's stream at worst, never the process.
            try {
                auto work = std::move(body);  // what it holds goes with it, however it ends
                work();
            } catch (const std::exception& e) {
                bravolt::log_error(kTarget, "producer thread failed", bravolt::field("thread", name),
                                   bravolt::field("error", e.what()));
            }
            // Set last, after work and everything it held have been destroyed, and also after a
            // caught exception. Whoever sees the flag true can therefore join with hardly any
            // wait.
            if (finished) finished->store(true);
        });
        return t;
    } catch (const std::system_error& e) {
        return util::Error(e.what());
    }
}

// The board log decoder behind the producer's seam.
class DefmtLogDecoder final : public LogDecoder {
public:
    explicit DefmtLogDecoder(defmt_ingest::DefmtIngest ingest) : ingest_(std::move(ingest)) {}
    Fed feed_frame(std::span<const std::uint8_t> frame) override {
        auto result = ingest_.feed_frame(frame);
        // Only a malformed frame is passed on as such; for any other stop reason the caller just
        // gets the messages read so far.
        return Fed{std::move(result.messages), result.stop == defmt_ingest::FeedStop::MalformedFrame};
    }

private:
    defmt_ingest::DefmtIngest ingest_;
};

// A null result means that the image gave no decoder, and the producer then runs without one.
std::unique_ptr<LogDecoder> open_defmt(const std::filesystem::path& image) {
    auto ingest = defmt_ingest::DefmtIngest::for_elf(image);
    if (!ingest) return nullptr;
    return std::make_unique<DefmtLogDecoder>(std::move(*ingest));
}

// The decoding producer's state and loop. Once run() starts, its counters and decoder are used by
// that one thread only, so they need no lock.
class CsiProducer {
public:
    CsiProducer(std::string device, FrameReceiver frames, tessaline::csi::ChipVariant variant,
                std::shared_ptr<const quillan::CsiProfile> profile, CsiLane lane, StopFlag stop,
                std::optional<std::filesystem::path> log_table, LogDecoderOpener opener, ProducerTiming timing)
        : device_(std::move(device)), frames_(std::move(frames)), variant_(variant), profile_(std::move(profile)),
          lane_(std::move(lane)), stop_(std::move(stop)), log_table_(std::move(log_table)),
          opener_(std::move(opener)), timing_(timing) {}

    void run() {
        if (log_table_ && opener_) {
            // A table that cannot be opened costs only the log decoding: decoder_ stays null and
            // the binary frames are still handled.
            try {
                decoder_ = opener_(*log_table_);
            } catch (const std::exception& e) {
                defmt_ingest::warn_unparsable_table(*log_table_, e.what());
            }
            if (decoder_) bravolt::log_info(kTarget, "decoding this board's stream as defmt", bravolt::field("device", device_));
        }
        last_check_ = Clock::now();
        runtime::Doorbell wake;
        // The same doorbell is tied to new frames and to cancellation before the first try_recv,
        // so either one can end the wait below. The idle limit bounds that wait in case no ring
        // comes.
        frames_.set_doorbell(wake);
        stop_.ring_on_cancel(wake);
        while (!stop_.is_cancelled()) {
            auto got = frames_.try_recv();
            // Inside this switch, continue goes on to the next frame, while break only leaves the
            // switch and reaches the break after it, which ends the loop.
            switch (got.status()) {
                case runtime::BroadcastStatus::Empty:
                case runtime::BroadcastStatus::TimedOut:
                    (void)wake.wait_blocking_until(Clock::now() + timing_.idle);
                    continue;
                case runtime::BroadcastStatus::Lagged:
                    // Frames the receiver missed are counted apart and are not part of received_.
                    lagged_ += got.lost();
                    continue;
                case runtime::BroadcastStatus::Closed:
                    break;
                case runtime::BroadcastStatus::Value:
                    ++received_;
                    if (!handle(*got)) break;
                    continue;
            }
            break;
        }
        // With 10 received, 2 undecodable and 1 shed, forwarded reads 7. It is an approximate
        // figure, since received_ counts frames and shed_ counts records: one frame with three
        // records that are all shed would give 1 minus 3, which is held at 0. Session
        // announcements count as forwarded too.
        bravolt::log_info(kTarget, "CSI producer finished", bravolt::field("device", device_),
                          bravolt::field("received", received_), bravolt::field("undecodable", undecodable_),
                          bravolt::field("shed", shed_), bravolt::field("lagged", lagged_),
                          bravolt::field("forwarded", saturating_sub(saturating_sub(received_, undecodable_), shed_)));
    }

private:
    // False once the lane is closed.
    bool handle(const tessaline::state::Frame& frame) {
        // One record for the thread's whole life: decoding overwrites it and reuses its samples' memory.
        const auto error = tessaline::csi::decode_frame_into(frame, variant_, decoded_);
        if (!error) {
            auto& value = decoded_;
            if (auto* session = std::get_if<tessaline::csi::Session>(&value)) {
                const auto& fw = session->header.firmware;
                bravolt::log_info(kTarget, "firmware session announcement", bravolt::field("device", device_),
                                  bravolt::field("session", fmt::format("0x{:08x}", session->envelope.session_id)),
                                  bravolt::field("chip", tessaline::wire::chip_name(session->header.chip)),
                                  bravolt::field("firmware", fmt::format("[{}, {}, {}]", fw[0], fw[1], fw[2])));
                // An announcement is only logged; it takes no sequence number and sends nothing to
                // the lane.
                return true;
            }
            return send(std::get<tessaline::csi::DecodedCsi>(value));
        }
        // Counted as undecodable for now; the count is taken back below if the log decoder finds
        // CSI records in the same frame.
        ++undecodable_;
        if (auto counters = scrape_ze20_stats(frame)) note_firmware_rx(device_, *counters);
        if (!warned_) {
            bravolt::log_warn(kTarget,
                              "CSI frame failed COBS deframing; discarding this frame (logged once per capture — see "
                              "undecodable= on the 'CSI producer finished' line for the rate)",
                              bravolt::field("device", device_), bravolt::field("variant", variant_.name()),
                              bravolt::field("error", error->text()),
                              bravolt::field("len", static_cast<std::uint64_t>(frame.size())),
                              bravolt::field("head", hex_head(frame)));
        }
        warned_ = true;
        // A bad frame alone does not end the stream: true tells run() to go on.
        if (!decoder_) return true;
        LogDecoder::Fed fed;
        try {
            fed = decoder_->feed_frame(frame);
        } catch (const std::exception& e) {
            // The table cannot be applied: the board streams on without it.
            defmt_ingest::warn_unparsable_table(*log_table_, e.what());
            // Dropping the decoder means later frames skip this path, so the warning is not
            // repeated for each of them. Reading *log_table_ is valid here because a decoder is
            // opened only when a table path was given.
            decoder_.reset();
            return true;
        }
        if (fed.malformed) ++undecodable_;
        // Gathered before anything is sent, so the undecodable count is already corrected if the
        // lane turns out to be closed halfway. Log lines that are not CSI arrays are passed over.
        std::vector<tessaline::csi::DecodedCsi> records;
        for (auto& line : fed.lines)
            if (auto r = tessaline::csi::decode_array_list(line)) records.push_back(std::move(*r));
        // One is taken back per frame, not per record: a well-formed frame with three records ends
        // up adding 0 to the count.
        if (!records.empty()) undecodable_ = saturating_sub(undecodable_, 1);
        for (auto& r : records)
            if (!send(r)) return false;
        return true;
    }

    // False once the lane is closed.
    bool send(const tessaline::csi::DecodedCsi& record) {
        // The mode is worked out first because it decides both the label of the payload and how
        // much of the data is used.
        const auto mode = csi_mode(record, *profile_);
        const auto iq = usable_csi_data(variant_, mode, record.csi_data);
        pomerel::PoolCsiFrame f;
        f.device = device_;
        // seq_ also advances for a record the full lane refused, so the loss shows as a gap: if
        // number 7 is shed, the lane carries 6 and then 8.
        f.seq = seq_;
        f.timestamp_ms = util::now_ms();
        f.mac = device::format_mac(record.mac);
        f.frame_seq = record.sequence_number;
        f.fw_us = record.timestamp;
        // Range checks come before the narrowing casts, which would otherwise yield a plausible
        // but false number: an rssi of 200 would become -56. A value out of range leaves the field
        // as it was constructed.
        if (record.channel < 65536) f.channel = static_cast<std::uint16_t>(record.channel);
        if (record.rssi >= -128 && record.rssi <= 127) f.rssi = static_cast<std::int8_t>(record.rssi);
        if (record.noise_floor >= -128 && record.noise_floor <= 127)
            f.noise_floor = static_cast<std::int8_t>(record.noise_floor);
        f.csi = pomerel::CsiPayload::from_i8(iq, mode);
        const auto status = lane_.try_send(pomerel::events::CsiFrame{std::move(f)});
        // Closed is the only status that ends the stream; it travels back through handle() to
        // run().
        if (status == runtime::SendStatus::Closed) return false;
        if (status == runtime::SendStatus::Full) ++shed_;
        const auto now = Clock::now();
        // Runs only after a record was offered to the lane, so a silent board logs nothing here.
        // The marks hold the totals at the last check: with shed_ at 12 and shed_mark_ at 5 the
        // warning says 7. They move on even when there was nothing to report, so each warning
        // covers one interval.
        if (now - last_check_ >= timing_.shed_check) {
            const auto shed_delta = shed_ - shed_mark_;
            const auto lagged_delta = lagged_ - lagged_mark_;
            if (shed_delta + lagged_delta != 0)
                bravolt::log_warn(kTarget, "CSI uplink shedding frames", bravolt::field("device", device_),
                                  bravolt::field("shed_delta", shed_delta), bravolt::field("lagged_delta", lagged_delta));
            shed_mark_ = shed_;
            lagged_mark_ = lagged_;
            last_check_ = now;
        }
        ++seq_;
        return true;
    }

    std::string device_;
    FrameReceiver frames_;
    tessaline::csi::ChipVariant variant_;
    std::shared_ptr<const quillan::CsiProfile> profile_;
    CsiLane lane_;
    StopFlag stop_;
    std::optional<std::filesystem::path> log_table_;
    LogDecoderOpener opener_;
    ProducerTiming timing_;
    std::unique_ptr<LogDecoder> decoder_;
    // Overwritten by each decode, so references into it are good only until the next frame is
    // handled.
    tessaline::csi::DecodedFrame decoded_;
    std::uint64_t received_ = 0, undecodable_ = 0, shed_ = 0, lagged_ = 0, seq_ = 0;
    std::uint64_t shed_mark_ = 0, lagged_mark_ = 0;
    bool warned_ = false;
    Clock::time_point last_check_{};
};

}  // namespace

// Three sources are tried in order: the profile's label for the baseband format, then the record's
// data format, then the bare baseband format number. The first that gives an answer wins, so a
// format the profile labels is Ze20 whatever data_format says.
pomerel::CsiMode csi_mode(const tessaline::csi::DecodedCsi& record, const quillan::CsiProfile& profile) {
    using M = pomerel::CsiMode;
    if (record.cur_bb_format && profile.label_format(*record.cur_bb_format)) return M::Ze20;
    switch (record.data_format) {
        case RxCsiFmt::Bw20: return M::Lltf;
        case RxCsiFmt::HtBw20:
        case RxCsiFmt::HtBw20Stbc:
        case RxCsiFmt::SecbBw20:
        case RxCsiFmt::SecbHtBw20:
        case RxCsiFmt::SecbHtBw20Stbc: return M::Ht20;
        case RxCsiFmt::SecbHtBw40:
        case RxCsiFmt::SecbHtBw40Stbc: return M::Ht40Below;
        case RxCsiFmt::SecaBw20:
        case RxCsiFmt::SecaHtBw20:
        case RxCsiFmt::SecaHtBw20Stbc: return M::Ht20;
        case RxCsiFmt::SecaHtBw40:
        case RxCsiFmt::SecaHtBw40Stbc: return M::Ht40Above;
        case RxCsiFmt::VhtBw20: return M::Ht20;
        case RxCsiFmt::Undefined: break;
    }
    // Reached when data_format is Undefined, or holds a value that the switch does not name.
    if (!record.cur_bb_format) return M::Unknown;
    switch (*record.cur_bb_format) {
        case 0:
        case 1: return M::Lltf;
        // Format 2 covers both widths, so the amount of data decides: 256 values or more mean
        // Ht40Above, while 128 mean Ht20.
        case 2: return record.csi_data.size() >= 256 ? M::Ht40Above : M::Ht20;
        case 3: return M::Ht20;
        default: return M::Unknown;
    }
}

// Returns a view into data and copies nothing, so the record must outlive the result. Only a
// 512-value Ze20 record from an Esp32c6 is cut, to its first 256 values; other sizes, modes and
// chips pass unchanged.
std::span<const std::int8_t> usable_csi_data(tessaline::csi::ChipVariant variant, pomerel::CsiMode mode,
                                             std::span<const std::int8_t> data) {
    if (variant == tessaline::csi::ChipVariant::Esp32c6 && mode == pomerel::CsiMode::Ze20 && data.size() == 512)
        return data.first(256);
    return data;
}

util::Result<std::thread> spawn_csi_producer(std::string device, FrameReceiver frames,
                                             tessaline::csi::ChipVariant variant,
                                             std::shared_ptr<const quillan::CsiProfile> profile, CsiLane lane,
                                             StopFlag stop, std::optional<std::filesystem::path> log_table,
                                             LogDecoderOpener open_log_decoder, ProducerTiming timing,
                                             FinishedFlag finished) {
    // An empty opener selects the ELF-based one; a caller can pass its own to replace it. It is
    // used only if log_table is set.
    if (!open_log_decoder) open_log_decoder = open_defmt;
    // Owned for a short while by both this function and the thread's body. If the thread cannot be
    // started, both copies go and the receiver and lane are released with them.
    auto producer = std::make_shared<CsiProducer>(std::move(device), std::move(frames), variant, std::move(profile),
                                                  std::move(lane), std::move(stop), std::move(log_table),
                                                  std::move(open_log_decoder), timing);
    return start_named("pool-csi", std::move(finished), [producer]() mutable {
        producer->run();
        producer.reset();  // the receiver and the lane go with it
    });
}

// Forwards each frame's bytes undecoded, with the same wait, lag and stop rules as the decoding
// producer. It needs no chip variant or profile and gives the frames no sequence number.
util::Result<std::thread> spawn_raw_csi_producer(std::string device, FrameReceiver frames, CsiLane lane,
                                                 StopFlag stop, ProducerTiming timing, FinishedFlag finished) {
    struct Raw {
        std::string device;
        FrameReceiver frames;
        CsiLane lane;
        StopFlag stop;
    };
    auto state = std::make_shared<Raw>(Raw{std::move(device), std::move(frames), std::move(lane), std::move(stop)});
    return start_named("pool-csi-raw", std::move(finished), [state, timing]() mutable {
        std::uint64_t received = 0, shed = 0, lagged = 0;
        // Tied to both sources before the first read, as in run(), so a cancellation can wake a
        // thread that is waiting for frames.
        runtime::Doorbell wake;
        state->frames.set_doorbell(wake);
        state->stop.ring_on_cancel(wake);
        while (!state->stop.is_cancelled()) {
            auto got = state->frames.try_recv();
            const auto status = got.status();
            if (status == runtime::BroadcastStatus::Empty || status == runtime::BroadcastStatus::TimedOut) {
                (void)wake.wait_blocking_until(Clock::now() + timing.idle);
                continue;
            }
            if (status == runtime::BroadcastStatus::Lagged) {
                lagged += got.lost();
                continue;
            }
            if (status == runtime::BroadcastStatus::Closed) break;
            ++received;
            auto sent = state->lane.try_send(
                pomerel::events::RawCsiFrame{pomerel::PoolRawCsiFrame::from_bytes(state->device, *got)});
            if (sent == runtime::SendStatus::Closed) break;
            // Here one frame is one send, so shed cannot exceed received.
            if (sent == runtime::SendStatus::Full) ++shed;
        }
        bravolt::log_info(kTarget, "raw CSI producer finished", bravolt::field("device", state->device),
                          bravolt::field("received", received), bravolt::field("shed", shed),
                          bravolt::field("lagged", lagged), bravolt::field("forwarded", saturating_sub(received, shed)));
        // Must come after the summary line, which still reads the device name from state.
        state.reset();
    });
}

namespace {

// A thread with what is needed to end it: stop asks it to finish, and finished tells whether it
// has. An empty finished flag is allowed and means that the thread is treated as running.
struct KeptProducer {
    std::thread thread;
    StopFlag stop;
    FinishedFlag finished;
};

// Every thread is told to stop before the first join, so they wind down at the same time and the
// total wait is about that of the slowest. It must not run on one of these threads, since a thread
// cannot join itself.
void stop_and_join(std::vector<KeptProducer>& threads) {
    for (auto& p : threads) p.stop.cancel();
    for (auto& p : threads) {
        if (p.thread.joinable()) p.thread.join();
    }
}

struct KeptProducers {
    // A process that ends without stop_and_join_producers() (a test, an early exit) still
    // ends its threads rather than destroying them joinable, which would terminate it.
    ~KeptProducers() { stop_and_join(threads); }

    // Guards threads and closed together; joins are done after it is released, except in the
    // destructor, which does not take it.
    std::mutex mutex;
    std::vector<KeptProducer> threads;
    // Goes from false to true once and is never reset, so the list takes no new threads after
    // shutdown.
    bool closed = false;
};

KeptProducers& kept_producers() {
    // Built on first use, which C++ makes safe between threads, and destroyed at normal process
    // exit, when the destructor above joins what is left.
    static KeptProducers kept;
    return kept;
}

}  // namespace

// Takes ownership of a producer thread, and uses the occasion to clear out those that have ended,
// so the list does not grow with each capture started. After shutdown it stores nothing: it
// cancels the new thread and waits for it to end.
void keep_producer(std::thread thread, StopFlag stop, FinishedFlag finished) {
    auto& kept = kept_producers();
    std::vector<KeptProducer> ended;
    {
        std::lock_guard lock(kept.mutex);
        if (!kept.closed) {
            // Running threads are moved to the front and finished ones to the back: done, running,
            // done becomes running, then the two done. Their order within the list is not kept and
            // does not matter.
            auto still_running = std::partition(kept.threads.begin(), kept.threads.end(),
                                                [](const KeptProducer& p) { return !p.finished || !p.finished->load(); });
            // Moved out before the erase, because destroying a std::thread that is still joinable
            // terminates the process; the moved-from entries are no longer joinable.
            ended.assign(std::make_move_iterator(still_running), std::make_move_iterator(kept.threads.end()));
            kept.threads.erase(still_running, kept.threads.end());
            kept.threads.push_back(KeptProducer{std::move(thread), std::move(stop), std::move(finished)});
        } else {
            ended.push_back(KeptProducer{std::move(thread), std::move(stop), std::move(finished)});
            ended.back().stop.cancel();
        }
    }
    // Joined outside the lock, so other callers are not held up. Threads from the list have
    // already set their flag and end at once; one that came after shutdown may take until it
    // notices its cancelled stop flag.
    for (auto& p : ended) {
        if (p.thread.joinable()) p.thread.join();
    }
}

void stop_and_join_producers() {
    auto& kept = kept_producers();
    std::vector<KeptProducer> threads;
    {
        std::lock_guard lock(kept.mutex);
        // Set under the same lock as the swap, so no thread can slip in between: a concurrent
        // keep_producer either added its thread before the swap, and it is joined here, or sees
        // closed and joins it itself. A second call finds an empty list.
        kept.closed = true;
        threads.swap(kept.threads);
    }
    stop_and_join(threads);
}

}  // namespace ostrel
