// mute_dns [--queries <file>] <dir> <program> [argument ...]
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
//
// With --queries, once the program has ended the name asked for in every query it sent is
// written to <file>, one a line (an empty file: no lookup reached the name server). A process
// left behind for this waits, without reading the socket, for the end of a pipe that only the
// program holds open, then takes what the socket has kept and writes the file whole, at once:
// when the file is there, it is complete.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

// Bound and never read (by the program); deliberately left open across exec.
int silent_name_server() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("binding 127.0.0.1:53");
    return s;
}

// The name a DNS query asks for ("agent.example"), from its question section.
std::string query_name(const unsigned char* data, std::size_t size) {
    std::string name;
    for (std::size_t at = 12; at < size && data[at] != 0;) {
        const std::size_t length = data[at++];
        if (at + length > size) break;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(data + at), length);
        at += length;
    }
    return name;
}

// Leaves behind a process that writes the names of the queries the program sent to `file` once
// the program has ended (see the top of this file).
void witness_queries(int name_server, const std::string& file) {
    int ended[2];
    if (::pipe(ended) != 0) fail("pipe");
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid > 0) {
        ::close(ended[0]);  // the writing end goes with the program across exec
        return;
    }
    // A grandchild, so that the program (the parent after exec) has no child of its own to reap.
    if (::fork() != 0) std::_Exit(0);
    ::close(ended[1]);
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);  // the program's output ends with the program
    char byte;
    while (::read(ended[0], &byte, 1) != 0) {
    }
    std::string names;
    unsigned char datagram[4096];
    for (ssize_t n; (n = ::recv(name_server, datagram, sizeof datagram, MSG_DONTWAIT)) >= 0;)
        names += query_name(datagram, static_cast<std::size_t>(n)) + "\n";
    const std::string partial = file + ".partial";
    std::ofstream(partial) << names;
    std::rename(partial.c_str(), file.c_str());
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string queries;
    if (argc >= 3 && std::string(argv[1]) == "--queries") {
        queries = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: mute_dns [--queries <file>] <dir> <program> [argument ...]\n");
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
    const int name_server = silent_name_server();
    if (!queries.empty()) {
        witness_queries(name_server, queries);
        ::waitpid(-1, nullptr, 0);  // the first child, which ends at once
    }
    ::execv(argv[2], argv + 2);
    fail(std::string("starting ") + argv[2]);
}
