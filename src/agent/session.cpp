// g++ 12: see runtime/README.md (A).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "agent/session.hpp"

#include <cstdio>
#include <set>

#include <boost/asio/this_coro.hpp>

#include "agent/dispatcher.hpp"
#include "agent/replies.hpp"
#include "protocol/client_msg.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"

namespace ostrel::client {
namespace {

constexpr std::string_view kTarget = "ostrel::client";

void print_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Reads until the agent answers `register`: the first command, or none when the
// connection closed first. Binary frames are skipped; pings and pongs never reach here.
asio::awaitable<util::Result<std::optional<pomerel::PoolClientMsg>>> read_answer(WsConnection& conn) {
    for (;;) {
        auto frame = co_await conn.read();
        if (!frame.ok()) co_return std::move(frame).error();
        switch (frame->kind) {
            case WsFrameKind::Closed:
                co_return std::optional<pomerel::PoolClientMsg>{};
            case WsFrameKind::Binary:
                continue;
            case WsFrameKind::Text: {
                auto cmd = pomerel::PoolClientMsg::deserialize(frame->text);
                if (!cmd.ok()) co_return std::move(cmd).error();
                co_return std::optional<pomerel::PoolClientMsg>(std::move(cmd).value());
            }
        }
    }
}

}  // namespace

std::string claim_banner(std::string_view code) {
    return "\n=== This pool is UNCLAIMED. Claim code: " + std::string(code) + " ===\n\n";
}

asio::awaitable<util::Result<void>> session(std::string url, std::string pool_id, IdentityReport& report,
                                            PoolState state, SessionOptions options) {
    auto executor = co_await asio::this_coro::executor;
    const ConnectionId connection_id = make_connection_id();

    auto connected = co_await WsConnection::connect(executor, url, options.ws);
    if (!connected.ok()) co_return std::move(connected).error();
    std::shared_ptr<WsConnection> conn = std::move(connected).value();

    // Subscribed before the device list is built, so that no board announced meanwhile is
    // missed; the events wait in the receiver until the writer starts.
    EventReceiver events = state.events.subscribe();

    pomerel::events::Register hello;
    hello.pool_id = pool_id;
    hello.token = state.token->value;
    hello.pool_version = std::string(kPoolVersion);
    hello.devices = co_await devices_with_leases(state);
    hello.fresh_identity = report.fresh_identity;
    hello.data_dir = report.data_dir;
    const pomerel::PoolServerMsg hello_msg(std::move(hello));
    if (auto sent = co_await send_ws(*conn, hello_msg); !sent.ok()) {
        conn->shutdown();
        co_return std::move(sent).error();
    }

    // The agent must answer in time: a stalled agent would otherwise hold the daemon here.
    auto timed_out = std::make_shared<std::atomic<bool>>(false);
    auto watchdog_body = [conn, timed_out, limit = options.answer_timeout]() -> asio::awaitable<void> {
        co_await runtime::sleep_for(limit);
        timed_out->store(true);
        conn->shutdown();
    };
    auto watchdog = runtime::spawn(executor, std::move(watchdog_body));
    auto answer = co_await read_answer(*conn);
    watchdog.abort();
    if (timed_out->load()) {
        conn->shutdown();
        co_return util::Error("the agent did not answer the registration in time");
    }
    if (!answer.ok()) {
        conn->shutdown();
        co_return std::move(answer).error();
    }
    auto& reply = answer.value();
    const auto* ok = reply ? reply->get_if<pomerel::commands::RegisterOk>() : nullptr;
    if (!ok) {
        conn->shutdown();
        if (reply) {
            if (const auto* refused = reply->get_if<pomerel::commands::RegisterErr>()) {
                co_return util::Error("agent rejected registration: " + refused->reason);
            }
        }
        co_return util::Error("unexpected handshake reply: " + pomerel::debug_form(reply));
    }

    report.fresh_identity = false;
    if (ok->claim_code) {
        (options.print ? options.print : print_stdout)(claim_banner(*ok->claim_code));
        bravolt::log_warn(kTarget, "pool unclaimed — enter this claim code in the UI to pair it",
                          bravolt::field("code", *ok->claim_code));
    }
    if (ok->protocol) {
        bravolt::log_info(kTarget, "registered with agent", bravolt::field("protocol", kPoolProtocol),
                          bravolt::field("agent_protocol", *ok->protocol));
    } else {
        bravolt::log_info(kTarget, "registered with agent", bravolt::field("protocol", kPoolProtocol));
    }

    auto [outbound, receivers] = make_lanes();
    auto unanswered_pings = std::make_shared<std::atomic<std::uint32_t>>(0);
    const bool csi_batching = ok->protocol && *ok->protocol >= kBatchingProtocol;
    conn->on_pong([unanswered_pings] { unanswered_pings->store(0); });

    auto writer_body = [conn, lanes = std::move(receivers), events = std::move(events), unanswered_pings,
                        csi_batching, timing = options.writer]() mutable -> asio::awaitable<void> {
        co_await writer_task(conn, std::move(lanes), std::move(events), unanswered_pings, csi_batching, timing);
        // The writer has closed the connection (its close waits for the agent's answer within
        // the close limit) or lost it: drop the transport so that the read side ends too.
        conn->shutdown();
    };
    // On the connection's strand, so that its sends do not hop to another thread and back.
    auto writer = runtime::spawn(conn->executor(), std::move(writer_body));

    Subscriptions subscriptions;
    const std::string label = session_label(connection_id);

    util::Result<void> result;
    for (;;) {
        auto frame = co_await conn->read();
        if (!frame.ok()) {
            result = std::move(frame).error();
            break;
        }
        if (frame->kind == WsFrameKind::Closed) break;
        if (frame->kind == WsFrameKind::Binary) continue;
        auto cmd = pomerel::PoolClientMsg::deserialize(frame->text);
        if (!cmd.ok()) {
            bravolt::log_debug(kTarget, "bad agent message", bravolt::field("e", cmd.error().message()));
            continue;
        }
        if (runs_in_own_task(cmd.value())) {
            // In its board's line now, in the order the commands arrived: the tasks themselves
            // start in any order.
            auto place = line_up_for(cmd.value(), state);
            auto task = [cmd = std::move(cmd).value(), state, label, outbound, connection_id,
                         place = std::move(place)]() mutable -> asio::awaitable<void> {
                Subscriptions own;  // never used by these commands; dropped without stop_all
                co_await handle_cmd(std::move(cmd), state, label, outbound, own, connection_id, std::move(place));
            };
            (void)runtime::spawn(executor, std::move(task));
        } else {
            co_await handle_cmd(std::move(cmd).value(), state, label, outbound, subscriptions, connection_id);
        }
    }

    // Teardown.
    writer.abort();
    conn->shutdown();
    subscriptions.stop_all();
    const auto released = state.leases->release_all(connection_id);
    // Every run this connection started is stopped, also one on a board it had released
    // before it went; only its own runs: the next holder may already run the board. Each stop
    // lines up now, so that a command of the next holder that arrives later comes after it.
    std::set<std::string> to_stop(released.begin(), released.end());
    for (auto& device : state.pool->runs_of(connection_id)) to_stop.insert(device);
    for (const auto& device : to_stop) {
        auto stop = [pool = state.pool, device, connection_id,
                     place = state.pool->line_up(device)]() mutable -> asio::awaitable<void> {
            const std::optional<ConnectionId> started_by(connection_id);
            co_await pool->stop_run(device, started_by, std::move(place));
        };
        (void)runtime::spawn(executor, std::move(stop));
    }
    for (const auto& device : released) (void)state.events.send(pomerel::events::Released{device});
    co_return result;
}

}  // namespace ostrel::client
