/*
 * Starts the worker threads, carries blocking jobs to a separate pool and back, and launches tasks
 * whose end can be joined. A spawned task runs on a strand, and its completion handler records the
 * outcome in a state shared with the handles, then cancels a token that wakes joiners. A blocking
 * job leaves the task's executor for the pool, and its completion is posted back, so the task
 * resumes where it was running. Job and task ids come from one counter.
 */
#include "runtime/runtime.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/waiter.hpp"
#include "util/platform.hpp"

namespace runtime {

asio::execution_context::id BlockingPool::id;

BlockingPool::BlockingPool(asio::execution_context& context, std::size_t threads)
    : asio::execution_context::service(context), pool_(threads == 0 ? 1 : threads) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() {
    // Jobs not yet started are dropped; running ones finish.
    pool_.stop();
    pool_.join();
}

std::uint64_t BlockingPool::next_id() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

std::size_t usable_processors() { return util::platform::available_processors(); }

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.workers ? options.workers : usable_processors())), work_(io_.get_executor()) {
    // Must come before the workers start: a task that reached run_blocking first would otherwise
    // create the pool with the default size.
    asio::make_service<BlockingPool>(io_, options.blocking_threads);
    const std::size_t workers = options.workers ? options.workers : usable_processors();
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
        workers_.emplace_back([this] { io_.run(); });
    }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    // The flag is a plain bool, so calls must not overlap. The destructor's call returns here
    // after an explicit stop.
    if (stopped_) return;
    stopped_ = true;
    detail::abort_waits(io_);
    work_.reset();
    io_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
}

namespace detail {

// Rethrows to recover the type; system_error is caught first because it derives from
// std::exception. For id 7, operation_aborted gives "task 7 was cancelled", wherever that code
// came from.
util::Error task_failure(std::uint64_t id, std::exception_ptr failure) {
    const std::string task = "task " + std::to_string(id);
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return util::Error(task + " was cancelled");
        return util::Error(e.what()).context(task + " crashed");
    } catch (const std::exception& e) {
        return util::Error(e.what()).context(task + " crashed");
    } catch (...) {
        return util::Error("unknown exception").context(task + " crashed");
    }
}

}  // namespace detail

namespace {

// Posts the job to the pool; the job posts the completion back to the awaiting task. Holds
// nothing with a destructor (g++ 12: see README.md (B)).
struct BlockingStart {
    BlockingPool* pool;
    detail::BlockingJob job;
    std::uint64_t id;

    template <class Handler>
    void operator()(Handler handler) const {
        // Tracked work keeps the task's io_context from running out of work while the job is on
        // the pool and nothing is queued there.
        asio::any_io_executor work =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        asio::post(pool->executor(), [handler = std::move(handler), job = job, work = std::move(work), id = id]() mutable {
            job.run(job.fn, job.out, id);
            asio::post(work, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        });
    }
};

}  // namespace

// The job's pointers lead into the awaiting caller's frame. They stay valid because that frame is
// suspended until the completion runs, after the job has stored its outcome.
asio::awaitable<void> detail::run_blocking_job(BlockingJob job) {
    auto executor = co_await asio::this_coro::executor;
    auto& pool = asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        BlockingStart{&pool, job, BlockingPool::next_id()}, asio::use_awaitable);
}

void TaskHandle::State::finish(std::exception_ptr failure) {
    {
        std::lock_guard lock(mutex);
        if (failure) this->failure = detail::task_failure(id, failure);
    }
    // The failure is stored first, so a joiner woken by the token reads the final outcome. A null
    // failure means success.
    finished.store(true);
    done.cancel();
}

void TaskHandle::abort() const {
    // The signal may be emitted only on the strand, where finish also runs, so the check and the
    // emit cannot interleave with the task's end.
    asio::post(state_->strand, [state = state_] {
        if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
    });
}

util::Result<void> TaskHandle::State::outcome() {
    std::lock_guard lock(mutex);
    if (failure) return *failure;
    return util::ok();
}

// Takes the state by value so that the coroutine frame owns it and the handle may go away during
// the wait.
asio::awaitable<util::Result<void>> TaskHandle::join_state(std::shared_ptr<State> state) {
    co_await state->done.cancelled();
    co_return state->outcome();
}

asio::awaitable<util::Result<void>> TaskHandle::join() const { return join_state(state_); }

TaskHandle detail::spawn_task(const asio::any_io_executor& executor, asio::awaitable<void> task) {
    // Recognises only a strand over any_io_executor; a strand of another type gets wrapped in a
    // new one.
    const bool is_strand = executor.target<asio::strand<asio::any_io_executor>>() != nullptr;
    auto state = std::make_shared<TaskHandle::State>(is_strand ? executor : asio::make_strand(executor));
    // The completion handler holds the state, which keeps the signal alive for a task whose
    // handles are all gone.
    asio::co_spawn(state->strand, std::move(task),
                   asio::bind_cancellation_slot(
                       state->signal.slot(),
                       asio::bind_executor(state->strand,
                                           [state](std::exception_ptr failure) { state->finish(failure); })));
    return TaskHandle(state);
}

}  // namespace runtime
