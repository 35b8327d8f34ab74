#pragma once
// The simulated ROM bootloader on a pseudo-terminal, for tests that run the real binary:
// the host opens port_name() like a board's port. A pty has no control lines, so the ROM
// simply answers whenever a host talks to it; the host's line rate is read from the pty.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "support/rom_sim/rom_sim.hpp"

namespace romsim {

class PtyRom {
public:
    explicit PtyRom(RomConfig config);
    ~PtyRom();
    PtyRom(const PtyRom&) = delete;
    PtyRom& operator=(const PtyRom&) = delete;

    const std::string& port_name() const { return slave_; }
    RomSim& rom() { return *rom_; }

private:
    void io_loop();

    std::unique_ptr<RomSim> rom_;
    int master_ = -1;
    std::string slave_;
    std::atomic<bool> stop_{false};
    std::thread io_;
};

}  // namespace romsim
