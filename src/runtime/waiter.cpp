#include "runtime/waiter.hpp"

#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace runtime {

asio::awaitable<void> sleep_until(Deadline deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration duration) {
    co_await sleep_until(Clock::now() + duration);
}

}  // namespace runtime

namespace runtime::detail {

using boost::system::error_code;

// The completion of a wait, run on the waiting task's executor. One that is destroyed
// without running (its context went first) destroys the task's frames with it.
struct Waiter::Resume {
    Resume(Handler h, error_code e, WaitEnd w) : handler(std::move(h)), ec(e), end(w) {}
    Resume(Resume&&) noexcept = default;
    ~Resume() {
        if (!counted) return;
        std::lock_guard lock(counted->mutex);
        if (--counted->resuming == 0) counted->resumed.notify_all();
    }

    void operator()() { std::move(handler)(ec, end); }

    Handler handler;
    error_code ec;
    WaitEnd end;
    std::shared_ptr<WaitCore> counted;  // an aborted wait that WaitService::abort_all waits for
};

struct Waiter::Expiry {
    std::weak_ptr<Waiter> waiter;
    std::uint64_t generation;
    void operator()(error_code ec) const {
        if (ec) return;
        if (auto w = waiter.lock()) w->expire(generation);
    }
};

struct Waiter::Canceller {
    std::weak_ptr<Waiter> waiter;
    std::uint64_t generation;
    void operator()(asio::cancellation_type) const {
        if (auto w = waiter.lock()) w->cancel(generation);
    }
};

// Captures nothing with a destructor (g++ 12: see runtime/README.md (B)).
struct Waiter::Initiation {
    Waiter* self;
    std::optional<asio::steady_timer>* timer;
    std::optional<Deadline> deadline;

    void operator()(Handler handler) const {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        self->initiate(std::move(handler), executor, timer, deadline);
    }
};

Waiter::~Waiter() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->waiters.erase(this);
}

void Waiter::arm() {
    pending_.store(false);
    armed_.store(true);
}

void Waiter::notify() { complete(error_code{}, WaitEnd::Notified, std::nullopt); }

void Waiter::expire(std::uint64_t generation) { complete(error_code{}, WaitEnd::TimedOut, generation); }

void Waiter::cancel(std::uint64_t generation) {
    complete(asio::error::operation_aborted, WaitEnd::Notified, generation);
}

void Waiter::complete(error_code ec, WaitEnd end, std::optional<std::uint64_t> generation) {
    std::optional<Parked> parked;
    WaitCore* core = nullptr;
    {
        std::lock_guard lock(mutex_);
        if (generation && *generation != generation_) return;
        auto taken = take_parked();
        if (!taken) {
            // Notified between arm() and the suspension: the suspension ends at once. (A
            // plain thread blocked in wait_blocking() is armed and never parked.)
            if (!generation && armed_.load()) {
                pending_.store(true);
                blocked_.notify_one();
            }
            return;
        }
        parked.emplace(std::move(*taken));
        // Counted before mutex_ goes: a WaitService::shutdown that comes after waits for it,
        // so the context stays until the completion is handed over. (The service keeps
        // `core` that long too.)
        core = core_.get();
        core->posting.fetch_add(1, std::memory_order_relaxed);
    }
    // From a worker of that context this queues the task behind the worker's own work
    // instead of waking another thread.
    asio::defer(parked->work, Resume(std::move(parked->handler), ec, end));
    parked.reset();  // the work guard goes while the context is certainly there
    core->posting.fetch_sub(1, std::memory_order_release);
}

std::optional<Waiter::Parked> Waiter::take_parked() {
    if (!parked_) return std::nullopt;
    parked_ = false;
    armed_.store(false);
    std::optional<Parked> out(Parked{std::move(*handler_), std::move(work_)});
    handler_.reset();
    return out;
}

const std::shared_ptr<WaitCore>& Waiter::bind(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    if (core_ && context_ == &context && !core_->gone.load()) return core_;
    auto core = asio::use_service<WaitService>(context).core();
    if (core_) {
        std::lock_guard lock(core_->mutex);
        core_->waiters.erase(this);
    }
    {
        std::lock_guard lock(core->mutex);
        core->waiters.insert(this);
    }
    core_ = std::move(core);
    context_ = &context;
    return core_;
}

void Waiter::initiate(Handler handler, const asio::any_io_executor& executor,
                      std::optional<asio::steady_timer>* timer, std::optional<Deadline> deadline) {
    const auto& core = bind(executor);
    std::lock_guard lock(mutex_);
    const bool pending = pending_.exchange(false);
    if (pending || core->aborting.load()) {
        const error_code ec = pending ? error_code{} : error_code(asio::error::operation_aborted);
        armed_.store(false);
        asio::defer(executor, Resume(std::move(handler), ec, WaitEnd::Notified));
        return;
    }
    const auto generation = ++generation_;
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{weak_from_this(), generation});
    if (deadline) {
        timer->emplace(executor, *deadline);
        (*timer)->async_wait(Expiry{weak_from_this(), generation});
    }
    handler_.emplace(std::move(handler));
    work_ = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    parked_ = true;
}

asio::awaitable<WaitEnd> Waiter::wait(std::optional<Deadline> deadline) {
    // The timer lives in this frame: it goes with the wait, whichever way the wait ends.
    std::optional<asio::steady_timer> timer;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, WaitEnd)>(
        Initiation{this, &timer, deadline}, asio::use_awaitable);
}

WaitEnd Waiter::wait_blocking(std::optional<Deadline> deadline) {
    std::unique_lock lock(mutex_);
    const auto notified = [this] { return pending_.load(); };
    bool woken = true;
    if (deadline) {
        woken = blocked_.wait_until(lock, *deadline, notified);
    } else {
        blocked_.wait(lock, notified);
    }
    pending_.store(false);
    armed_.store(false);
    return woken ? WaitEnd::Notified : WaitEnd::TimedOut;
}

asio::execution_context::id WaitService::id;

WaitService::WaitService(asio::execution_context& context)
    : asio::execution_context::service(context), core_(std::make_shared<WaitCore>()) {}

WaitService::~WaitService() { shutdown(); }

void WaitService::abort_all() {
    std::vector<std::pair<asio::any_io_executor, Waiter::Resume>> resumes;
    {
        std::lock_guard lock(core_->mutex);
        core_->aborting.store(true);
        for (Waiter* w : core_->waiters) {
            std::lock_guard wait_lock(w->mutex_);
            auto parked = w->take_parked();
            if (!parked) continue;
            Waiter::Resume resume(std::move(parked->handler), asio::error::operation_aborted, WaitEnd::Notified);
            resume.counted = core_;
            ++core_->resuming;
            resumes.emplace_back(std::move(parked->work), std::move(resume));
        }
    }
    for (auto& [work, resume] : resumes) asio::defer(work, std::move(resume));
    resumes.clear();
    std::unique_lock lock(core_->mutex);
    core_->resumed.wait(lock, [&] { return core_->resuming == 0; });
}

void WaitService::shutdown() {
    std::vector<Waiter::Parked> dropped;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->gone.exchange(true)) return;
        core_->aborting.store(true);
        for (Waiter* w : core_->waiters) {
            std::lock_guard wait_lock(w->mutex_);
            if (auto parked = w->take_parked()) dropped.push_back(std::move(*parked));
        }
    }
    // Completions handed over just before are done before the context goes.
    while (core_->posting.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    // Outside the locks: the frames' destructors may notify other waiters. Each frame goes
    // before the work it kept.
    for (auto& parked : dropped) {
        { auto frames = std::move(parked.handler); }
        parked.work = {};
    }
}

void abort_waits(asio::execution_context& context) { asio::use_service<WaitService>(context).abort_all(); }

}  // namespace runtime::detail
