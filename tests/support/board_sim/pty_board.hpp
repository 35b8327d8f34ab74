#pragma once
// A simulated board on a pseudo-terminal: the host opens port_name() like a real port.
//
// The pty cannot carry control lines, so a host open stands for the RTS reset pulse: a bridge
// board reboots whenever the host opens its port (a native board keeps running, a capture run
// included). While no host has the port open, what the board prints is lost, as on a real
// console; a host that has it open gets everything, however slowly it reads, unless the options
// give the board a real one's patience. A port name, once the board has left it, is never
// handed to another pseudo-terminal while the process runs (see pty_name.hpp). With a PortsFile the board keeps its enumeration entry up to date: a bridge board
// appears as a CP210x (vid 0x10C4, serial "0001"), a native one as the chip's USB-Serial-JTAG
// port (vid 0x303A, pid 0x1001, serial = its MAC).
//
//     boardsim::PtyBoard board(config);
//     auto port = opener.open(board.port_name(), 115200);

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/board_sim/ports_file.hpp"
#include "support/board_sim/sim_board.hpp"

namespace boardsim {

struct PtyOptions {
    std::shared_ptr<PortsFile> ports_file;  // none: no enumeration entry
    std::string key = "board";              // this board's entry in the file
    std::optional<std::string> link;        // a symlink kept pointing at the current port
    // The name the port list gives the board (e.g. "COM5" when `link` is a Wine prefix's
    // dosdevices/com5); none: the pty's own name.
    std::optional<std::string> listed_name;
    // A native board that executes "restart" re-enumerates under a new port name, reappearing
    // in the ports file after this gap (none: it keeps its port).
    std::optional<std::chrono::milliseconds> reenumerate_on_restart;
    // What the board does when the host has the port open but leaves its output unread. None
    // (what tests need): it waits until the host reads or lets go of the port, so a test that
    // was descheduled on a loaded machine still sees every frame whole. A limit: the board
    // drops what it prints once the host took no byte for that long, as a real board's buffers
    // overflow (the benchmarks, which measure what the daemon keeps up with).
    std::optional<std::chrono::milliseconds> drop_unread_after;
};

class PtyBoard {
public:
    explicit PtyBoard(BoardConfig config, PtyOptions options = {});
    ~PtyBoard();
    PtyBoard(const PtyBoard&) = delete;
    PtyBoard& operator=(const PtyBoard&) = delete;

    // The current port (the pty's slave), empty while unplugged.
    std::string port_name() const;
    SimBoard& board() { return *board_; }
    const SimBoard& board() const { return *board_; }

    // The rate the host last set on its side; none while unplugged.
    std::optional<std::uint32_t> host_rate() const;
    bool host_connected() const;
    // How many times a host opened the port, counted once the board was told (a bridge board's
    // reset has then begun: wait_settled() on the board waits for its console).
    int host_opens() const;

    // The cable is pulled: the host sees the end of the stream, opens of the old name fail,
    // and the enumeration entry goes.
    void unplug();
    // Plugged in again: a new port name, the entry back, the board boots.
    void plug_in();
    // The board drops off the bus and comes back under a new name: the host sees the end of
    // the stream at once; the entry reappears with the new name after `gap`.
    void reenumerate(std::chrono::milliseconds gap);
    // The same, coming back under `name` (an absolute path): the port list gives the board that
    // name, and `name` becomes a symbolic link to its new port. Two boards that take each
    // other's names are what a hub reset that hands names out in another order looks like.
    void reenumerate_as(std::string name, std::chrono::milliseconds gap);

    // The entry this board has in the port list.
    tessaline::serial::PortEntry port_entry() const;

private:
    struct Pty {
        int master = -1;
        std::string slave;
    };
    static Pty open_pty();
    void io_loop();
    bool write_to_host(std::span<const std::uint8_t> bytes);
    void publish_locked();
    tessaline::serial::PortEntry entry_for(const std::string& name) const;
    void update_link_locked();

    PtyOptions options_;
    std::unique_ptr<SimBoard> board_;
    mutable std::mutex mutex_;
    Pty current_;
    std::vector<Pty> retired_;  // ptys the I/O thread closes
    bool connected_ = false;
    int host_opens_ = 0;
    std::optional<std::chrono::steady_clock::time_point> publish_at_;
    bool stop_ = false;
    std::thread io_;
};

}  // namespace boardsim
