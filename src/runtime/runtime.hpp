#pragma once
// The runtime: one io_context run by one thread per usable processor, a pool of threads for
// blocking work, and the way tasks are started on it.
//
//     runtime::Runtime rt;                                   // starts the threads
//     auto task = runtime::spawn(rt.executor(), [&]() -> asio::awaitable<void> {
//         auto count = [dir] { return count_files(dir); };
//         auto n = co_await runtime::run_blocking(count);    // a named function, see run_blocking
//         ...
//     });
//
// Every task runs on a strand of its own, so its steps never run in parallel with each
// other, and the timers and sockets it creates from `co_await asio::this_coro::executor`
// are safe to use from it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "runtime/cancellation.hpp"
#include "util/error.hpp"

namespace runtime {

// The threads for blocking work of one execution context (an io_context), kept as an Asio
// service of that context: run_blocking finds it from the calling task's executor. The
// Runtime creates it with its configured size; otherwise the first run_blocking on a context
// creates it with the default size.
class BlockingPool : public asio::execution_context::service {
public:
    static constexpr std::size_t default_threads = 16;
    static asio::execution_context::id id;

    explicit BlockingPool(asio::execution_context& context, std::size_t threads = default_threads);
    ~BlockingPool() override;

    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

    // A process-wide number naming a job or task in failure texts.
    static std::uint64_t next_id();

private:
    void shutdown() override;
    asio::thread_pool pool_;
};

// How many processors this process may run on: its affinity mask (taskset, cgroup cpusets),
// not the machine's count. At least 1.
std::size_t usable_processors();

class Runtime {
public:
    struct Options {
        std::size_t workers = 0;  // 0: one per processor this process may run on
        std::size_t blocking_threads = BlockingPool::default_threads;
    };

    Runtime();
    explicit Runtime(Options options);
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();  // stops the threads and waits for them

    asio::io_context& context() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }
    std::size_t worker_count() const { return workers_.size(); }

    // Ends every wait of the kit a task is suspended in with operation_aborted and lets
    // those tasks resume (they unwind, and their destructors run), then stops the worker
    // threads and joins them. Waits started later end at once the same way. Tasks suspended
    // in other operations (timers, sockets) are destroyed with the runtime. Call it from a
    // thread that is not a worker; a second call does nothing.
    void stop();

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> workers_;
    bool stopped_ = false;
};

namespace detail {

// "task 7 crashed: <what>" (chain), "task 7 was cancelled".
util::Error task_failure(std::uint64_t id, std::exception_ptr failure);

template <class R>
struct BlockingOutcome {
    using type = util::Result<R>;
};
template <class R>
struct BlockingOutcome<util::Result<R>> {
    using type = util::Result<R>;
};

template <class Out, class F>
Out invoke_blocking(F& fn, std::uint64_t id) {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn();
            return Out{};
        } else {
            return Out(fn());
        }
    } catch (...) {
        return Out(task_failure(id, std::current_exception()));
    }
}

// A job for the blocking pool: `run(fn, out, id)` calls the function and stores its outcome.
// Plain pointers only, so that the pool's side is compiled once (runtime.cpp) for every
// function type, and nothing here has a destructor (g++ 12: see runtime/README.md (B)).
struct BlockingJob {
    void (*run)(void* fn, void* out, std::uint64_t id);
    void* fn;
    void* out;
};

// Runs the job on the blocking pool of the calling task's execution context and resumes the
// task, on its own executor, once the job has stored its outcome.
asio::awaitable<void> run_blocking_job(BlockingJob job);

template <class F, class Out>
void run_blocking_into(void* fn, void* out, std::uint64_t id) {
    static_cast<std::optional<Out>*>(out)->emplace(invoke_blocking<Out>(*static_cast<F*>(fn), id));
}

}  // namespace detail

// Runs `fn()` on the blocking pool of the calling task's execution context and resumes the
// task, on its own executor, with the result. A thrown exception comes back as an Error
// whose chain reads "task N crashed: <what()>". A function returning util::Result<R> gives
// that Result (not a Result of a Result). Work that has started is not interrupted:
// a task cancelled meanwhile resumes once the function returns.
//
// `fn` is a named function object of the awaiting task, used in place (it must live until
// the await ends, which a local of the awaiting coroutine does):
//
//     auto read = [path] { return read_whole_file(path); };
//     auto bytes = co_await runtime::run_blocking(read);
//
// A temporary is refused at compile time (g++ 12: see runtime/README.md (B)).
template <class F>
auto run_blocking(F& fn) -> asio::awaitable<typename detail::BlockingOutcome<std::invoke_result_t<F&>>::type> {
    using Out = typename detail::BlockingOutcome<std::invoke_result_t<F&>>::type;
    std::optional<Out> out;
    co_await detail::run_blocking_job(detail::BlockingJob{&detail::run_blocking_into<F, Out>, &fn, &out});
    co_return std::move(*out);
}

template <class F>
    requires(!std::is_lvalue_reference_v<F>)
void run_blocking(F&& fn) = delete;  // name the function first (see above)

class TaskHandle;
namespace detail {
TaskHandle spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task);
}  // namespace detail

// A started task. Copies refer to the same task; dropping every handle leaves it running.
class TaskHandle {
public:
    // Cancels the task, from any thread: the wait it is in (or its next one) ends with
    // boost::system::system_error (operation_aborted), which normally ends the task.
    void abort() const;

    bool is_finished() const { return state_->finished.load(); }

    std::uint64_t id() const { return state_->id; }

    // Waits until the task has ended: success, or an Error whose chain reads
    // "task N crashed: <what()>" or "task N was cancelled".
    asio::awaitable<util::Result<void>> join() const;

private:
    struct State {
        explicit State(asio::any_io_executor s) : strand(std::move(s)), id(BlockingPool::next_id()) {}
        void finish(std::exception_ptr failure);
        util::Result<void> outcome();

        asio::any_io_executor strand;
        std::uint64_t id;
        asio::cancellation_signal signal;  // used on the strand only
        std::atomic<bool> finished{false};
        CancellationToken done;
        std::mutex mutex;
        std::optional<util::Error> failure;
    };

    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}
    static asio::awaitable<util::Result<void>> join_state(std::shared_ptr<State> state);

    friend TaskHandle detail::spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task);

    std::shared_ptr<State> state_;
};

namespace detail {

// The task's body: its frame owns the function object for as long as the task runs.
template <class F>
asio::awaitable<void> run_task(F fn) {
    co_await fn();
}

}  // namespace detail

// Starts `fn()` (a function returning asio::awaitable<void>) as a task on a new strand of
// `executor`, or on `executor` itself when that is a strand already (a task that shares the
// strand of the I/O object it works with). The function object lives as long as the task, so
// a lambda's captures stay valid for the whole of its body.
//
// Asio's spawning machinery is instantiated once, for asio::awaitable<void> (in runtime.cpp),
// rather than once per function object: per object it cost tens of kilobytes of code in every
// file that starts a task.
template <class F>
TaskHandle spawn(const asio::any_io_executor& executor, F fn) {
    return detail::spawn_task(executor, detail::run_task(std::move(fn)));
}

}  // namespace runtime
