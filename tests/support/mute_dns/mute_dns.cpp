// mute_dns <dir> <program> [argument ...]
//
// Runs <program> where name resolution never gets an answer: in a network namespace of its own,
// whose loopback interface is up and whose name server 127.0.0.1:53 is a UDP socket that nobody
// reads. The kernel takes every query to it and keeps it; no answer and no refusal ever comes,
// so the resolver waits out whatever time-outs its configuration sets. Every file in <dir> is
// bound over the file of that name in /etc (resolv.conf naming 127.0.0.1 with the time-outs,
// nsswitch.conf), in a mount namespace of its own, so nothing changes outside.
//
// The socket is inherited by <program> across exec: the silence lasts as long as the program.
// Creating the namespaces needs privileges (the tests run as root).
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& what, const std::string& why = std::strerror(errno)) {
    std::fprintf(stderr, "mute_dns: %s: %s\n", what.c_str(), why.c_str());
    std::_Exit(127);
}

void loopback_up() {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) fail("socket");
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &request) != 0) fail("reading the flags of lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) fail("bringing lo up");
    ::close(s);
}

// Bound and never read; deliberately left open across exec.
void silent_name_server() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("binding 127.0.0.1:53");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mute_dns <dir> <program> [argument ...]\n");
        return 2;
    }
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) fail("unshare");
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("making mounts private");
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(argv[1], ec)) {
        const auto target = std::filesystem::path("/etc") / entry.path().filename();
        if (::mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
            fail("binding " + entry.path().string() + " over " + target.string());
    }
    if (ec) fail("reading " + std::string(argv[1]), ec.message());
    loopback_up();
    silent_name_server();
    ::execv(argv[2], argv + 2);
    fail(std::string("starting ") + argv[2]);
}
