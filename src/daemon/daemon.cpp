/*
 * Takes the parsed arguments to a running device pool. run_daemon is the path: it returns early on
 * an absent or ambiguous URL, a failed identity or a plaintext address, and only after those
 * checks does start_pool spawn the supervisor. From then on the supervisor and the agent sessions
 * share one pool and one event broadcast. The reconnect loop gets its sessions through a hook that
 * hands over the same state each time, so the pool does not depend on a single connection.
 */
#include "daemon/daemon.hpp"

#include <cstdio>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "agent/pool_adapters.hpp"
#include "agent/pool_state.hpp"
#include "agent/session.hpp"
#include "daemon/config.hpp"
#include "daemon/identity.hpp"
#include "daemon/reconnect.hpp"
#include "daemon/startup.hpp"
#include "pool/supervisor.hpp"
#include "runtime/runtime.hpp"
#include "telemetry/log.hpp"
#include "util/platform.hpp"
#include "util/text.hpp"
#include "util/url.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel";

// Builds the device pool with its serial tasks' environment, opens the pool event broadcast
// (which keeps no receiver of its own: events sent while no session listens are lost), spawns
// the port supervisor for the life of the process and builds the lease table and the state
// every session is handed.
std::shared_ptr<PoolState> start_pool(const boost::asio::any_io_executor& executor, PoolSettings settings,
                                      std::string token) {
    PoolServices services;
    services.serial = std::make_shared<const tessaline::serial::SerialEnvironment>(
        tessaline::serial::SerialEnvironment{executor, std::make_shared<tessaline::serial::SystemPortOpener>(executor),
                                             tessaline::serial::system_port_enumerator()});
    auto pool = Pool::create(std::move(settings.release), std::move(settings.cache_dir),
                             std::move(settings.override_image), settings.baud, Timing{}, std::move(services));
    auto events = runtime::Broadcast<pomerel::PoolServerMsg>::create(kPoolEventCapacity);
    // The captures live in the lambda object, not in the coroutine's frame, so the lambda itself
    // is moved into spawn. Calling it here and passing on the awaitable would leave the coroutine
    // reading destroyed captures once start_pool returns.
    auto supervise = [pool, events]() -> boost::asio::awaitable<void> { co_await supervisor::run(pool, events); };
    runtime::spawn(executor, std::move(supervise));
    return std::make_shared<PoolState>(PoolState{pool, std::make_shared<Leases>(), events, std::move(token)});
}

// The agent URL and a firmware server URL that is given, before anything is dialled or
// fetched: one that names two hosts is refused.
util::Result<void> check_url_settings(const Args& args) {
    // The agent URL goes first, so when both are ambiguous the error names that one. A blank
    // firmware URL is skipped because firmware_settings treats it as not given.
    auto checked = config::check_url_setting(config::kAgentUrlSetting, args.agent_url.value_or(""));
    if (checked.ok() && args.firmware_base_url && !util::trim(*args.firmware_base_url).empty()) {
        checked = config::check_url_setting(config::kFirmwareBaseUrlSetting, *args.firmware_base_url);
    }
    return checked;
}

}  // namespace

// A value of spaces only counts as missing, so it leads to the set-up instructions and not to a
// connection attempt.
bool agent_url_configured(const std::optional<std::string>& agent_url) {
    return agent_url && !util::trim(*agent_url).empty();
}

fernwick::release::FirmwareRelease firmware_settings(const Args& args,
                                                     const std::optional<std::filesystem::path>& default_dir) {
    fernwick::release::FirmwareRelease release;
    release.repo = args.firmware_repo;
    release.tag = args.firmware_release;
    release.local_dir = args.firmware_dir ? args.firmware_dir : default_dir;
    if (release.local_dir) {
        bravolt::log_info(kTarget, "vendored firmware dir: " + util::platform::path_text(*release.local_dir));
    }

    // A given firmware URL wins over the one derived from the agent URL. The derivation yields
    // nothing for a scheme other than ws, wss, http or https; base_url then stays empty and no
    // server is logged. Both log lines redact, since either URL may carry a password.
    if (args.firmware_base_url && !util::trim(*args.firmware_base_url).empty()) {
        release.base_url = *args.firmware_base_url;
        bravolt::log_info(kTarget, "firmware server: " + util::redact_url(*release.base_url));
    } else if (args.agent_url) {
        release.base_url = config::derive_firmware_base(*args.agent_url);
        if (release.base_url) {
            bravolt::log_info(kTarget, "firmware server: " + util::redact_url(*release.base_url) +
                                           " (the agent's origin; set DIZ_OVOZUZED_BASE_URL to override)");
        }
    }
    return release;
}

// The parameters are references and the coroutine frame does not copy what they refer to. The
// caller must keep args and both paths alive while it awaits this, as data_dir is still read after
// the first co_await.
boost::asio::awaitable<util::Result<int>> run_daemon(const Args& args, const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& cache_dir, bool data_dir_existed) {
    if (!agent_url_configured(args.agent_url)) {
        const auto text = "\n" + config::missing_agent_url_message(config::env_file_candidates()) + "\n\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        pause_if_interactive_windows();
        co_return kExitNoAgentUrl;
    }
    const std::string agent_url = *args.agent_url;
    auto checked = check_url_settings(args);
    // Stops ahead of resolve_token and resolve_pool_id, so a refused URL leaves no new token or id
    // file behind.
    if (!checked.ok()) co_return std::move(checked).error();

    auto token = resolve_token(args.access_token, data_dir, args.regen_token);
    if (!token.ok()) co_return std::move(token).error();
    auto identity = resolve_pool_id(data_dir);
    if (!identity.ok()) co_return std::move(identity).error();
    log_identity(identity->pool_id, data_dir, identity->fresh, data_dir_existed);

    if (!args.insecure && !agent_url.starts_with("wss://")) {
        co_return util::Error("refusing to connect over plaintext (" + util::redact_url(agent_url) +
                              "); use wss:// or pass --insecure for dev");
    }

    PoolSettings pool_settings{firmware_settings(args, default_firmware_dir()), cache_dir, args.firmware_override,
                               args.baud};
    auto executor = co_await boost::asio::this_coro::executor;
    const client::PoolState state = client::share_pool(*start_pool(executor, std::move(pool_settings), *token));

    bravolt::log_info(kTarget, "device pool dialing out to agent", bravolt::field("agent", util::redact_url(agent_url)),
                      bravolt::field("pool_id", identity->pool_id));

    // Held by shared_ptr so that each session the hook starts, even from a copy of the hook, is
    // given this one object.
    auto report = std::make_shared<client::IdentityReport>();
    report->data_dir = util::platform::path_text(data_dir);
    report->fresh_identity = identity->fresh;
    const std::string pool_id = identity->pool_id;

    client::ReconnectHooks hooks;
    // Not a coroutine itself: each call returns a new client::session built from the captured
    // values. The pool id and the pool state therefore stay the same from one session to the next.
    hooks.session = [agent_url, pool_id, report, state]() {
        return client::session(agent_url, pool_id, *report, state);
    };
    co_await client::reconnect_loop(std::move(hooks));
    co_return kExitError;  // not reached: the loop runs for the life of the process
}

}  // namespace ostrel
