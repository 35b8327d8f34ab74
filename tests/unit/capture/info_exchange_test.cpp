// The information exchange against a board that prints a great deal before its block: the
// search for the end line looks at each byte about once.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "capture/serial_task.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_port/fake_port.hpp"
#include "unit/runtime/harness.hpp"

namespace {

using namespace std::chrono_literals;
using tessaline::serial::InfoExchangeResult;
using tessaline::serial::InfoReplyBuffer;

TEST(InfoExchange, AMegabyteOfChatterBeforeTheBlockIsSearchedOnce) {
    runtime::Runtime rt(runtime_test::small_runtime());
    testsupport::FakePortHub hub(rt.executor());
    auto board = hub.add("/dev/chatty");
    // Foreign-looking console output, short lines, then the block.
    std::string chatter;
    for (int i = 0; chatter.size() < (1u << 20); ++i) chatter += fmt::format("I ({}) app: tick {:06}\r\n", 1000 + i, i);
    board->reply_to("info\r\n",
                    chatter + "MORROWFIN/0.5.0\r\nname=chatty\r\nchip=esp32c6\r\nprotocol=4\r\nEND-INFO\r\nafter\r\n", 1);
    auto port = hub.open("/dev/chatty", 115200);
    ASSERT_TRUE(port.ok());
    tessaline::serial::PortReader reader(**port, runtime::Doorbell{});
    tessaline::serial::Timing timing;
    timing.info_reply = 120s;  // the exchange ends at the end line, however slow the machine

    InfoReplyBuffer reply;
    const auto result = runtime_test::block_on(
        rt,
        [&]() -> boost::asio::awaitable<InfoExchangeResult> {
            co_return co_await tessaline::serial::do_info_exchange(**port, reader, "", timing, reply);
        },
        std::chrono::seconds(180));

    const auto* info = std::get_if<tessaline::DeviceInfo>(&result);
    ASSERT_NE(info, nullptr) << std::get<tessaline::serial::InfoExchangeError>(result).text;
    EXPECT_EQ(info->name, "chatty");
    const std::string& bytes = reply.bytes();
    ASSERT_TRUE(bytes.ends_with("END-INFO\r\n"));  // the line after it stays for the frame loop
    ASSERT_GT(bytes.size(), 1u << 20);
    // Each line is searched with the few bytes before it where the end line could have begun.
    const auto lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
    EXPECT_LE(reply.bytes_searched(), bytes.size() + 7 * lines);
    EXPECT_GE(reply.bytes_searched(), bytes.size());
}

}  // namespace
