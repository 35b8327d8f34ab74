// A simulated board whose firmware logs in the deferred-formatting encoding: its CSI lines,
// sent as log frames during an array-list run, come back as the same CSI records through the
// log decoder and the array-line reader, frame by frame as the CSI producer feeds them.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>

#include "boardlog/ingest.hpp"
#include "capture/array_line.hpp"
#include "support/board_sim/sim_board.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel::defmt_ingest::DefmtIngest;
using ostrel::defmt_ingest::FeedStop;

void feed_line(boardsim::SimBoard& board, std::string_view line) {
    std::string text(line);
    text += "\r\n";
    board.feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(DefmtBoardSim, ArrayListRunInLogFramesDecodesToTheBoardsRecords) {
    boardsim::BoardConfig config;
    config.defmt_frames = true;
    config.log = "defmt";
    config.features = "csi,defmt,uart";
    config.samples = 6;
    config.frames_per_second = 500;
    config.boot_time = 5ms;

    std::mutex mutex;
    std::vector<std::uint8_t> sent;
    boardsim::SimBoard board(config);
    board.reset();
    ASSERT_TRUE(board.wait_settled(2s));
    board.set_output([&](std::span<const std::uint8_t> bytes) {
        std::lock_guard lock(mutex);
        sent.insert(sent.end(), bytes.begin(), bytes.end());
        return true;
    });
    feed_line(board, "set-log-mode --mode=array-list");
    feed_line(board, "start");
    ASSERT_TRUE(board.wait_frames(5, 5s));
    feed_line(board, "q");
    ASSERT_TRUE(board.wait_for_line("q", 2s));
    ASSERT_TRUE(board.wait_settled(2s));
    board.set_output({});

    testsupport::TempDir dir;
    const auto elf = dir.path() / "morrowfin-esp32c6-defmt.elf";
    {
        const auto image = boardsim::defmt_image_for(config);
        std::ofstream(elf, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    auto ingest = DefmtIngest::for_elf(elf);
    ASSERT_TRUE(ingest.has_value());

    std::vector<std::uint8_t> bytes;
    {
        std::lock_guard lock(mutex);
        bytes = sent;
    }
    // As the serial link delivers them: frames without their terminator, which the producer
    // puts back before it feeds each one.
    std::uint32_t k = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != 0) continue;
        const std::span<const std::uint8_t> frame(bytes.data() + start, i - start);
        start = i + 1;
        if (frame.empty()) continue;
        auto wire = boardsim::defmt_frame_for(config, k);
        wire.pop_back();
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), wire.begin(), wire.end()));
        auto r = ingest->feed_frame(frame);
        EXPECT_EQ(r.stop, FeedStop::NeedMoreBytes);
        ASSERT_EQ(r.messages.size(), 1U);
        const auto record = tessaline::csi::decode_array_list(r.messages[0]);
        ASSERT_TRUE(record.has_value()) << r.messages[0];
        const auto want = boardsim::defmt_line_for(config, k);
        EXPECT_EQ(record->sequence_number, want.seq);
        EXPECT_EQ(record->rssi, want.rssi);
        EXPECT_EQ(record->noise_floor, want.noise_floor);
        EXPECT_EQ(record->channel, want.channel);
        EXPECT_EQ(record->timestamp, want.timestamp);
        EXPECT_EQ(record->csi_data, want.values);
        EXPECT_EQ(record->mac, boardsim::mac_bytes(config));
        ++k;
    }
    EXPECT_GE(k, 5U);
}

}  // namespace
