#pragma once
// The port supervisor: the one task that watches the host's serial ports for boards, records
// them in the pool (detected, not attached), announces them, forgets the ones that stay gone
// for three scans, and announces boards whose firmware becomes verified.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "capture/port_detect.hpp"
#include "pool/pool.hpp"
#include "protocol/server_msg.hpp"
#include "runtime/broadcast.hpp"

namespace ostrel::supervisor {

using Events = runtime::Broadcast<pomerel::PoolServerMsg>::Sender;

// Every character that is not an ASCII letter, digit or "_" becomes one "-".
std::string sanitize_id(std::string_view text);
// The MAC when there is one, else the port name after its last "/", sanitised.
std::string device_id(std::string_view port, const std::optional<std::string>& mac);

// One scan's bookkeeping of missing ports: returns the (port, id) pairs to forget, in port
// order. A port missing `forget_after` scans in a row leaves `known_ports`; when its id lives
// on under another known port, it is dropped without being returned.
std::vector<std::pair<std::string, std::string>> reap_vanished(std::map<std::string, std::string>& known_ports,
                                                               std::map<std::string, std::uint32_t>& miss_counts,
                                                               const std::set<std::string>& seen,
                                                               std::uint32_t forget_after = 3);

// The identify task of one newly detected bridge board.
boost::asio::awaitable<void> identify_bridge_board(std::shared_ptr<Pool> pool, Events events, std::string id);

// The supervisor's own state and one scan, so tests can drive scans one by one.
class Supervisor {
public:
    Supervisor(std::shared_ptr<Pool> pool, Events events);

    // One scan. It never waits for a board: identifications and re-arms run as tasks of their
    // own.
    boost::asio::awaitable<void> scan_once();

    const std::map<std::string, std::string>& known_ports() const { return known_ports_; }
    // The re-arms started by the scans and not yet finished.
    std::size_t rearms_in_flight() const { return rearms_->load(); }

private:
    // Generation check, detection of new ports, reaping of vanished ones.
    void scan_ports(const boost::asio::any_io_executor& executor);
    // Records and announces the board the listing shows on its port.
    void detect(const boost::asio::any_io_executor& executor, const tessaline::supervisor::PortInfo& listed);
    // Whether the listing shows another board on a known port than the one recorded there.
    bool board_changed(const tessaline::supervisor::PortInfo& listed) const;
    // Counts a missed scan for each board whose port now carries another board, and forgets
    // those gone for `forget_after` scans that live on under no other port.
    void reap_displaced(std::uint32_t forget_after);
    // Forgets the board `id`, last recorded on `port`, and announces it.
    void forget(const std::string& port, const std::string& id);
    // Whether the board of known `port` is back there after its record moved to a port now gone.
    bool moved_back(const std::string& port, const std::set<std::string>& seen) const;
    // Announces boards whose firmware became verified, re-arming runs that were going.
    void check_verified(const boost::asio::any_io_executor& executor);

    std::shared_ptr<Pool> pool_;
    Events events_;
    std::shared_ptr<DeviceRegistry> registry_;
    std::map<std::string, std::string> known_ports_;
    std::map<std::string, std::uint32_t> miss_counts_;
    // What the listing said of each known port when its board was recorded there.
    std::map<std::string, tessaline::supervisor::PortInfo> listed_;
    // A board whose port now carries another board: the port it was on, and its missed scans.
    struct Displaced {
        std::string port;
        std::uint32_t misses = 0;
    };
    std::map<std::string, Displaced> displaced_;
    // The serial task and its connection each attached board was verified on at the last scan
    // (none: not verified then).
    struct Verified {
        std::weak_ptr<DeviceHandle> task;
        std::optional<std::uint64_t> connection;
    };
    std::map<std::string, Verified> last_verified_;
    std::uint64_t last_generation_;
    std::shared_ptr<std::atomic<std::size_t>> rearms_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The supervisor task: waits, then scans for the life of the process.
boost::asio::awaitable<void> run(std::shared_ptr<Pool> pool, Events events);

}  // namespace ostrel::supervisor
