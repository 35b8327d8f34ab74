#pragma once
// What the system says a thread of this process is doing (Linux, from /proc/self/task): for
// tests of plain threads that must be asleep in a wait before the test acts, so that they wait
// for the thread to be asleep instead of sleeping themselves and hoping it got there.
//
// A thread reads as asleep while it waits in the kernel (a condition variable, a timed wait,
// a blocking read): a test uses it where the wait under test is the only place the thread can
// block at that point.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The calling thread's id as /proc/self/task names it.
inline pid_t this_thread_id() { return ::gettid(); }

// The ids of this process's threads named `name` (the name a thread gives itself, at most 15
// characters).
inline std::vector<pid_t> threads_named(std::string_view name) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) out.push_back(static_cast<pid_t>(std::stoi(entry.path().filename())));
    }
    return out;
}

// True while the thread sleeps in the kernel (state S); false when it runs, waits for a
// processor, or has ended.
inline bool thread_asleep(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // "<tid> (<name>) <state> ...": the name may hold spaces and parentheses, the state follows
    // the last ')'.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace testsupport
