#pragma once
// A ceiling on the memory a test's child process (a death test) may take, for tests of code
// that must not ask for memory out of proportion to its input (tests only).
//
// Under a sanitizer a limit on the address space cannot serve: the sanitizers reserve
// terabytes of shadow memory up front. There the sanitizer's allocator reports every allocation
// and release to hooks that keep the heap grown since the ceiling was set, and a process that
// goes past the ceiling ends at once with kOverHeapCeiling, before it uses the memory, saying so
// on stderr. The hooks cannot be removed: set a ceiling only in a process that ends with the
// test. Without a sanitizer the ceiling is a limit on the address space, under which
// allocations fail instead, and the peak is only what is held when it is asked for.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
__attribute__((weak)) int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                                   void (*)(const volatile void*));
__attribute__((weak)) std::size_t __sanitizer_get_allocated_size(const volatile void*);
}

namespace testsupport {

inline constexpr int kOverHeapCeiling = 86;

namespace heap_detail {

inline std::atomic<std::int64_t> grown{0};
inline std::atomic<std::int64_t> peak{0};
inline std::atomic<std::int64_t> ceiling{0};
inline bool hooked = false;
inline std::int64_t base_in_use = 0;  // without a sanitizer: the allocator's count when set

inline void on_malloc(const volatile void*, std::size_t size) {
    const auto now = grown.fetch_add(static_cast<std::int64_t>(size)) + static_cast<std::int64_t>(size);
    auto seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    if (now > ceiling.load()) {
        static constexpr char kSay[] = "the process went past its heap ceiling\n";
        (void)!::write(2, kSay, sizeof kSay - 1);
        ::_exit(kOverHeapCeiling);
    }
}

inline void on_free(const volatile void* p) {
    grown.fetch_sub(static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)));
}

inline std::int64_t in_use() { return static_cast<std::int64_t>(::mallinfo2().uordblks); }

}  // namespace heap_detail

// Sets the ceiling on what the process may take from now on. False when it cannot be set.
inline bool set_heap_ceiling(std::size_t bytes) {
    using namespace heap_detail;
    ceiling = static_cast<std::int64_t>(bytes);
    if (__sanitizer_install_malloc_and_free_hooks != nullptr && __sanitizer_get_allocated_size != nullptr) {
        hooked = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
        return hooked;
    }
    base_in_use = in_use();
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// The heap grown since the ceiling was set.
inline std::int64_t heap_grown() {
    return heap_detail::hooked ? heap_detail::grown.load() : heap_detail::in_use() - heap_detail::base_in_use;
}

// Starts a new peak at what is held now; heap_peak() is then the most held since.
inline void reset_heap_peak() { heap_detail::peak = heap_grown(); }
inline std::int64_t heap_peak() { return heap_detail::hooked ? heap_detail::peak.load() : heap_grown(); }

// For the statement of a death test: runs `check` under a ceiling of `bytes` and ends the
// process, with status 0 when it returned true, 1 when false, 2 when no ceiling could be set
// (and kOverHeapCeiling when it went past it).
template <class Check>
[[noreturn]] void exit_with_check_under_heap_ceiling(std::size_t bytes, Check check) {
    if (!set_heap_ceiling(bytes)) std::_Exit(2);
    std::_Exit(check() ? 0 : 1);
}

}  // namespace testsupport
