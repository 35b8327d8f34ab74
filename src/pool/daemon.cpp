/*
 * Turns the parsed arguments into a client that dials out to the agent. run_daemon() checks that
 * an agent URL is set, resolves the access token and pool id, and refuses a plaintext URL unless
 * told otherwise. It then builds the shared client state and gives the reconnect loop a hook that
 * makes sessions. Configuration failures thus return before a connection is tried.
 * firmware_settings() works out where firmware images come from.
 */
#include "pool/daemon.hpp"

#include <cstdio>
#include <memory>

#include "pool/client_session.hpp"
#include "pool/client_state.hpp"
#include "pool/config.hpp"
#include "pool/identity.hpp"
#include "pool/reconnect.hpp"
#include "pool/startup.hpp"
#include "telemetry/log.hpp"
#include "util/text.hpp"

namespace ostrel {
namespace {

constexpr std::string_view kTarget = "ostrel";

}  // namespace

bool agent_url_configured(const std::optional<std::string>& agent_url) {
    // A value made of blanks counts as unset, so it leads to the setup message and not to a
    // connection attempt.
    return agent_url && !util::trim(*agent_url).empty();
}

fernwick::release::FirmwareRelease firmware_settings(const Args& args,
                                                     const std::optional<std::filesystem::path>& default_dir) {
    fernwick::release::FirmwareRelease release;
    release.repo = args.firmware_repo;
    release.tag = args.firmware_release;
    release.local_dir = args.firmware_dir ? args.firmware_dir : default_dir;
    if (release.local_dir) bravolt::log_info(kTarget, "vendored firmware dir: " + release.local_dir->string());

    // An explicit base URL wins. A blank one counts as absent and falls through to the address
    // derived from the agent's URL, which may also yield nothing; base_url then stays unset.
    if (args.firmware_base_url && !util::trim(*args.firmware_base_url).empty()) {
        release.base_url = *args.firmware_base_url;
        bravolt::log_info(kTarget, "firmware server: " + config::redact_url(*release.base_url));
    } else if (args.agent_url) {
        release.base_url = config::derive_firmware_base(*args.agent_url);
        if (release.base_url) {
            bravolt::log_info(kTarget, "firmware server: " + config::redact_url(*release.base_url) +
                                           " (the agent's origin; set DIZ_OVOZUZED_BASE_URL to override)");
        }
    }
    return release;
}

boost::asio::awaitable<util::Result<int>> run_daemon(const Args& args, const std::filesystem::path& data_dir,
                                                     const std::filesystem::path& cache_dir, bool data_dir_existed) {
    if (!agent_url_configured(args.agent_url)) {
        const auto text = "\n" + config::missing_agent_url_message(config::env_file_candidates()) + "\n\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
        pause_if_interactive_windows();
        // The explanation is already on stderr, so this returns an exit code as a value and not an
        // Error.
        co_return kExitNoAgentUrl;
    }
    const std::string agent_url = *args.agent_url;

    auto token = resolve_token(args.access_token, data_dir, args.regen_token);
    if (!token.ok()) co_return std::move(token).error();
    auto identity = resolve_pool_id(data_dir);
    if (!identity.ok()) co_return std::move(identity).error();
    log_identity(identity->pool_id, data_dir, identity->fresh, data_dir_existed);

    // The scheme is compared in lower case exactly; whatever else the URL starts with needs
    // args.insecure.
    if (!args.insecure && !agent_url.starts_with("wss://")) {
        co_return util::Error("refusing to connect over plaintext (" + config::redact_url(agent_url) +
                              "); use wss:// or pass --insecure for dev");
    }

    PoolSettings pool_settings{firmware_settings(args, default_firmware_dir()), cache_dir, args.firmware_override,
                               args.baud};
    // The device pool and its port supervisor are built here from `pool_settings` once the
    // pool lands; until then the agent link sees a pool without boards.
    (void)pool_settings;
    client::PoolState state{std::make_shared<client::NoBoards>(), std::make_shared<client::LeaseTable>(),
                            runtime::Broadcast<pomerel::PoolServerMsg>::create(client::kEventBroadcastCapacity),
                            std::make_shared<const client::AccessToken>(client::AccessToken{std::move(token).value()})};

    bravolt::log_info(kTarget, "device pool dialing out to agent", bravolt::field("agent", config::redact_url(agent_url)),
                      bravolt::field("pool_id", identity->pool_id));

    auto report = std::make_shared<client::IdentityReport>();
    report->data_dir = data_dir.string();
    report->fresh_identity = identity->fresh;
    const std::string pool_id = identity->pool_id;

    client::ReconnectHooks hooks;
    // The hook holds copies of the strings, the report pointer and the state, so it does not lean
    // on this frame's locals. Sessions it makes share one report and the objects that state points
    // to.
    hooks.session = [agent_url, pool_id, report, state]() {
        return client::session(agent_url, pool_id, *report, state);
    };
    co_await client::reconnect_loop(std::move(hooks));
    co_return kExitError;  // not reached: the loop runs for the life of the process
}

}  // namespace ostrel
