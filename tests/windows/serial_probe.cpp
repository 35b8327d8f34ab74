// Drives the Windows serial port through its paces on the port named by its one argument, for
// the Linux side of the Wine tests (wine_test.cpp), which holds the other end: a pseudo-terminal
// the Wine prefix maps to that COM port. The two talk over the line itself: the probe asks
// "rate?" (answered "rate=<n>", the rate the Linux side sees), "echo:<text>" (answered "<text>")
// and "unplug" (the other end closes). Each step prints one line "<step>: <outcome>".
#include <fcntl.h>
#include <io.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "capture/serial_port.hpp"

namespace {

using namespace std::chrono_literals;
using tessaline::serial::IoResult;
using tessaline::serial::IoStatus;
using tessaline::serial::SerialPort;

std::string status_text(const IoResult& r) {
    switch (r.status) {
        case IoStatus::Ok: return "ok " + std::to_string(r.count);
        case IoStatus::TimedOut: return "timed_out " + std::to_string(r.count);
        case IoStatus::Eof: return "eof";
        case IoStatus::Cancelled: return "cancelled";
        case IoStatus::Failed: return "failed " + r.error;
    }
    return "?";
}

void say(const std::string& step, const std::string& outcome) {
    std::printf("%s: %s\n", step.c_str(), outcome.c_str());
    std::fflush(stdout);
}

// Sends one line and reads the answer up to its line feed.
std::string ask(SerialPort& port, const std::string& line) {
    const std::string out = line + "\n";
    const auto w = port.write_all({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()}, 2000ms);
    if (!w.ok()) return "write " + status_text(w);
    std::string answer;
    std::uint8_t buf[64];
    while (answer.find('\n') == std::string::npos) {
        const auto r = port.read_some(buf, 3000ms);
        if (!r.ok()) return "read " + status_text(r);
        answer.append(reinterpret_cast<const char*>(buf), r.count);
    }
    return answer.substr(0, answer.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);  // line feeds as they are, for the Linux side
    if (argc != 2) {
        std::fprintf(stderr, "usage: serial_probe COMn\n");
        return 2;
    }
    boost::asio::io_context io;
    auto opened = tessaline::serial::open_system_port(io.get_executor(), argv[1], 921600);
    if (!opened.ok()) {
        say("open", "failed " + opened.error().chain());
        return 1;
    }
    say("open", opened.value()->name());
    // A port is open once at a time; closing it lets the next open in.
    auto second = tessaline::serial::open_system_port(io.get_executor(), argv[1], 921600);
    say("second open", second.ok() ? "opened" : second.error().chain());
    opened.value()->close();
    auto again = tessaline::serial::open_system_port(io.get_executor(), argv[1], 921600);
    say("open after close", again.ok() ? "opened" : again.error().chain());
    if (!again.ok()) return 1;
    SerialPort& port = *again.value();

    say("rate", ask(port, "rate?"));
    const auto changed = port.set_rate(115200);
    say("set_rate", changed.ok() ? "ok" : changed.error().chain());
    say("rate", ask(port, "rate?"));
    say("echo", ask(port, "echo:hello"));

    std::uint8_t buf[64];
    say("silent read", status_text(port.read_some(buf, 200ms)));
    const auto dtr = port.set_dtr(true);
    say("dtr", dtr.ok() ? "ok" : "failed " + dtr.error().chain());

    // An asynchronous read that is cancelled before anything arrives.
    std::string async_outcome = "none";
    tessaline::serial::async_read_some(port, buf, [&](IoResult r) { async_outcome = status_text(r); });
    port.cancel();
    io.run();
    io.restart();
    say("cancelled read", async_outcome);

    // One that gets the answer to a request sent after it started.
    std::string received;
    tessaline::serial::async_read_some(port, buf, [&](IoResult r) {
        async_outcome = status_text(r);
        if (r.ok()) received.assign(reinterpret_cast<const char*>(buf), r.count);
    });
    const std::string request = "echo:async\n";
    port.write_all({reinterpret_cast<const std::uint8_t*>(request.data()), request.size()}, 2000ms);
    io.run();
    io.restart();
    say("async read", async_outcome + " " + received.substr(0, received.find('\n')));

    const auto purged = port.purge();
    say("purge", purged.ok() ? "ok" : purged.error().chain());

    // A read that something else aborts (here a purge; a removed device does the same) fails
    // with the system's text: the line has not ended.
    std::atomic<bool> read_done{false};
    IoResult aborted;
    std::thread reader([&] {
        aborted = port.read_some(buf, 10000ms);
        read_done = true;
    });
    while (!read_done) {
        (void)port.purge();
        std::this_thread::sleep_for(20ms);
    }
    reader.join();
    say("aborted read", status_text(aborted));

    // The other end goes away: the next read ends, it does not wait for ever.
    const std::string bye = "unplug\n";
    port.write_all({reinterpret_cast<const std::uint8_t*>(bye.data()), bye.size()}, 2000ms);
    IoResult last = port.read_some(buf, 5000ms);
    while (last.ok()) last = port.read_some(buf, 5000ms);
    say("unplugged", last.status == IoStatus::Eof || last.status == IoStatus::Failed ? "ended" : status_text(last));
    port.close();
    return 0;
}
