#pragma once
// The CSI and raw-frame producer threads: a board's frame broadcast in, events into one
// connection's CSI lane out, without ever waiting on either. A thread that finds no frame
// sleeps until the broadcast rings it (a frame, or its end) or the stop does.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "boardconfig/profile.hpp"
#include "capture/decoded_csi.hpp"
#include "capture/device_registry.hpp"
#include "capture/legacy.hpp"
#include "protocol/csi_payload.hpp"
#include "protocol/server_msg.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/channel.hpp"
#include "util/error.hpp"

namespace ostrel {

// A decoder of a board's deferred-formatting log stream, owned by one producer thread.
class LogDecoder {
public:
    struct Fed {
        std::vector<std::string> lines;  // the messages completed so far, in stream order
        bool malformed = false;          // decoding stopped at a malformed frame
    };
    virtual ~LogDecoder() = default;
    // One frame as the serial link delivers it, without the 0x00 that ended it.
    virtual Fed feed_frame(std::span<const std::uint8_t> frame) = 0;
};

// Opens the log decoder for a log-table image; none when the image gives none. The default
// opens the board log decoder (DefmtIngest) for the image.
using LogDecoderOpener = std::function<std::unique_ptr<LogDecoder>(const std::filesystem::path&)>;

struct ProducerTiming {
    // The longest sleep while no frame is waiting. A frame, the end of the broadcast and the
    // stop each end the sleep at once; this only bounds it.
    std::chrono::milliseconds idle{1000};
    std::chrono::milliseconds shed_check{5000};
};

using CsiLane = runtime::Channel<pomerel::PoolServerMsg>::Sender;
using FrameReceiver = runtime::Broadcast<tessaline::state::Frame>::Receiver;
// Cancelled by the connection to stop the thread; a thread asleep for want of frames wakes at once.
using StopFlag = runtime::CancellationToken;
// Set by the thread as it ends.
using FinishedFlag = std::shared_ptr<std::atomic<bool>>;

pomerel::CsiMode csi_mode(const tessaline::csi::DecodedCsi& record, const quillan::CsiProfile& profile);
std::span<const std::int8_t> usable_csi_data(tessaline::csi::ChipVariant variant, pomerel::CsiMode mode,
                                             std::span<const std::int8_t> data);

// Starts the "pool-csi" thread; the caller keeps `stop` and may drop the thread handle. The
// thread sets `finished` (when given) as it ends, whatever ended it, so that a connection can
// tell a stream that ended by itself from a running one.
util::Result<std::thread> spawn_csi_producer(std::string device, FrameReceiver frames,
                                             tessaline::csi::ChipVariant variant,
                                             std::shared_ptr<const quillan::CsiProfile> profile, CsiLane lane,
                                             StopFlag stop, std::optional<std::filesystem::path> log_table,
                                             LogDecoderOpener open_log_decoder = {}, ProducerTiming timing = {},
                                             FinishedFlag finished = nullptr);

// Starts the "pool-csi-raw" thread.
util::Result<std::thread> spawn_raw_csi_producer(std::string device, FrameReceiver frames, CsiLane lane,
                                                 StopFlag stop, ProducerTiming timing = {},
                                                 FinishedFlag finished = nullptr);

// The daemon's producer threads. Each owns a lane sender of a channel read by a task of the
// runtime, so none may outlive the runtime: the daemon hands each thread here instead of
// detaching it, and stops and joins them all before it stops the runtime. `finished` is the
// flag the thread sets as it ends (threads that have ended are joined as new ones come).
void keep_producer(std::thread thread, StopFlag stop, FinishedFlag finished);

// Stops every kept producer thread and joins it. A thread kept later is stopped and joined
// at once.
void stop_and_join_producers();

}  // namespace ostrel
