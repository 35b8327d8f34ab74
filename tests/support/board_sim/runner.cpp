// board_sim: plays one or more simulated morrowfin boards on pseudo-terminals.
//
// Usage:
//   board_sim [options]
//
// It prints one line per board, "board <i>: <port> <bridge|native> <chip> <mac>", then runs
// until interrupted (Ctrl-C or SIGTERM) or told "quit". Point the daemon at a board with
// CSI_SERIAL_PORT=<port>, or, in a build with testing aids, at all of them with
// OSTREL_TEST_PORTS=<file> and --ports-file <file>. Talk to a board by hand with e.g.
//   picocom -b 115200 --omap crlf /dev/pts/N      (then type: info, set-log-mode --mode=serialized, start, q)
//
// Options:
//   --count N                  boards to play (default 1); board i's MAC ends in i
//   --chip NAME                esp32, esp32s2, esp32s3, esp32c3, esp32c5, esp32c6 (default esp32c6)
//   --version TEXT             firmware version in the banner (default 0.5.0)
//   --name TEXT, --mac TEXT, --protocol TEXT, --features TEXT, --log TEXT, --transport TEXT,
//   --baud-key TEXT            values of the information block's keys ("" leaves the key out)
//   --info-line TEXT           repeatable: the information block, line by line, instead
//   --info-delay MS            delay before the information block
//   --answer-from N            answer "info" from the N-th request on
//   --answer-after-restart     answer "info" only once "restart" was received
//   --personality NAME         normal, silent, no-end-info, reset-loop, halted, download-mode, boot-loop
//   --native                   the chip's USB-Serial-JTAG port instead of a USB-UART bridge
//   --reenumerate-on-restart MS   a native board comes back under a new name after "restart"
//   --format wire|legacy       CSI frames of the wire format or the chip's legacy packets
//   --rate FPS                 CSI frames per second during a run (default 200)
//   --burst N                  frames per tick
//   --text-every N             a text log frame after every N CSI frames (0: none; default 10)
//   --zero-every N             an empty frame after every N CSI frames (0: none)
//   --samples N                CSI samples per frame (default 128)
//   --defmt-frames             array-list runs send deferred-formatting log frames, not text
//   --defmt-elf PATH           write the ELF image with those frames' string table to PATH
//   --echo                     echo every received line
//   --reply-ok                 answer configuration lines with "OK"
//   --ports-file PATH          keep this port list (the OSTREL_TEST_PORTS format) up to date
//   --link PATH                keep a symlink to the port (board i > 1: PATH-i)
//   --quiet                    do not print the lines the host sends
//
// Commands on standard input (i is a board number, default 1):
//   unplug [i]   plug [i]   reenumerate [i] [ms]   restart [i]   lines [i]   quit

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/board_sim/pty_board.hpp"

namespace {

[[noreturn]] void usage_error(const std::string& what) {
    std::cerr << "board_sim: " << what << " (see the comment at the top of runner.cpp for the options)\n";
    std::exit(2);
}

std::optional<std::string> key_value(const std::string& v) {
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    boardsim::BoardConfig config;
    boardsim::PtyOptions options;
    options.drop_unread_after = std::chrono::seconds(1);  // a daemon that stops reading loses output, as with a real board
    std::optional<std::string> ports_file;
    std::optional<std::string> defmt_elf;
    int count = 1;
    bool quiet = false;
    std::vector<std::string> info_lines;

    std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) usage_error("missing value for " + a);
            return args[++i];
        };
        auto number = [&]() -> long {
            const std::string v = value();
            char* end = nullptr;
            const long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 0) usage_error("not a number for " + a + ": " + v);
            return n;
        };
        if (a == "--count") count = static_cast<int>(number());
        else if (a == "--chip") config.chip = value();
        else if (a == "--version") config.firmware_version = value();
        else if (a == "--name") config.name = key_value(value());
        else if (a == "--mac") config.mac = key_value(value());
        else if (a == "--protocol") config.protocol = key_value(value());
        else if (a == "--features") config.features = key_value(value());
        else if (a == "--log") config.log = key_value(value());
        else if (a == "--transport") config.transport = key_value(value());
        else if (a == "--baud-key") config.baud = key_value(value());
        else if (a == "--info-line") info_lines.push_back(value());
        else if (a == "--info-delay") config.info_delay = std::chrono::milliseconds(number());
        else if (a == "--answer-from") config.answer_from_request = static_cast<int>(number());
        else if (a == "--answer-after-restart") config.answer_only_after_restart = true;
        else if (a == "--personality") {
            auto p = boardsim::personality_from_name(value());
            if (!p) usage_error("unknown personality " + args[i]);
            config.personality = *p;
        } else if (a == "--native") config.native = true;
        else if (a == "--reenumerate-on-restart") options.reenumerate_on_restart = std::chrono::milliseconds(number());
        else if (a == "--format") {
            const std::string f = value();
            if (f == "wire") config.format = boardsim::FrameFormat::Wire;
            else if (f == "legacy") config.format = boardsim::FrameFormat::Legacy;
            else usage_error("unknown format " + f);
        } else if (a == "--rate") config.frames_per_second = static_cast<double>(number());
        else if (a == "--burst") config.burst = static_cast<int>(number());
        else if (a == "--text-every") config.text_every = static_cast<int>(number());
        else if (a == "--zero-every") config.lone_zero_every = static_cast<int>(number());
        else if (a == "--samples") config.samples = static_cast<int>(number());
        else if (a == "--defmt-frames") config.defmt_frames = true;
        else if (a == "--defmt-elf") defmt_elf = value();
        else if (a == "--echo") config.echo = true;
        else if (a == "--reply-ok") config.reply_ok = true;
        else if (a == "--ports-file") ports_file = value();
        else if (a == "--link") options.link = value();
        else if (a == "--quiet") quiet = true;
        else if (a == "--help" || a == "-h") {
            std::cout << "board_sim: see the comment at the top of tests/support/board_sim/runner.cpp\n";
            return 0;
        } else usage_error("unknown option " + a);
    }
    if (!info_lines.empty()) config.info_lines = info_lines;
    if (count < 1) usage_error("--count must be at least 1");
    if (defmt_elf) {
        const auto image = boardsim::defmt_image_for(config);
        std::ofstream out(*defmt_elf, std::ios::binary);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out) usage_error("cannot write " + *defmt_elf);
    }

    // Signals are taken by sigwait below, not by handlers.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::shared_ptr<boardsim::PortsFile> file;
    if (ports_file) file = std::make_shared<boardsim::PortsFile>(*ports_file);

    std::vector<std::unique_ptr<boardsim::PtyBoard>> boards;
    for (int i = 1; i <= count; ++i) {
        boardsim::BoardConfig c = config;
        if (count > 1 && c.mac && c.mac->size() >= 2) {
            char tail[3];
            std::snprintf(tail, sizeof tail, "%02hhX", static_cast<unsigned char>(i));
            c.mac = c.mac->substr(0, c.mac->size() - 2) + tail;
        }
        boardsim::PtyOptions o = options;
        o.ports_file = file;
        o.key = "board-" + std::to_string(i);
        if (o.link && i > 1) o.link = *o.link + "-" + std::to_string(i);
        auto board = std::make_unique<boardsim::PtyBoard>(c, o);
        if (!quiet)
            board->board().on_line([i](const std::string& line) { std::cerr << "board " << i << " <- " << line << "\n"; });
        std::cout << "board " << i << ": " << board->port_name() << " " << (c.native ? "native" : "bridge") << " "
                  << c.chip << " " << c.mac.value_or("-") << std::endl;
        boards.push_back(std::move(board));
    }

    std::thread console([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string cmd;
            int index = 1;
            long ms = 200;
            in >> cmd >> index >> ms;
            if (cmd.empty()) continue;
            if (cmd == "quit") break;
            if (index < 1 || index > count) {
                std::cerr << "no board " << index << "\n";
                continue;
            }
            auto& b = *boards[static_cast<std::size_t>(index - 1)];
            if (cmd == "unplug") b.unplug();
            else if (cmd == "plug") b.plug_in();
            else if (cmd == "reenumerate") b.reenumerate(std::chrono::milliseconds(ms));
            else if (cmd == "restart") b.board().reset("SW_CPU_RESET");
            else if (cmd == "lines") {
                for (const auto& l : b.board().received()) std::cout << l.text << "\n";
            } else {
                std::cerr << "unknown command " << cmd << "\n";
                continue;
            }
            std::cout << "board " << index << ": " << (b.port_name().empty() ? "(unplugged)" : b.port_name())
                      << std::endl;
        }
        // "quit" (or the end of standard input after "quit") stops the runner.
        if (std::cin) ::kill(::getpid(), SIGTERM);
    });
    console.detach();

    int sig = 0;
    sigwait(&stop_signals, &sig);
    boards.clear();
    std::_Exit(0);
}
