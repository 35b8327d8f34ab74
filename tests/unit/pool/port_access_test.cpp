// Taking a port away for flashing and recovery, and giving it back.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>

#include "pool_harness.hpp"
#include "support/fake_port/fake_port.hpp"
#include "support/log_capture.hpp"

namespace {

using namespace pooltest;

// Keeps the progress values in the order they arrive. The vector has no lock, so tests read it
// after the flash call has returned.
class RecordingSink : public ostrel::ProgressSink {
public:
    void set(float f) override { seen.push_back(f); }
    std::vector<float> seen;
};

struct AccessRig {
    explicit AccessRig(ostrel::Timing timing = short_timing()) {
        ostrel::PoolServices services;
        services.opener = hub;
        // The callbacks capture this, so the rig has to stay where it was built. The flash
        // callback also goes through rig, which is assigned further down; that works because it
        // runs when a test flashes, not during construction.
        services.flash = [this](ostrel::FlashJob job, std::function<void(float)> progress)
            -> boost::asio::awaitable<util::Result<ostrel::FlashOutcome>> {
            jobs.push_back(job);
            // Sampled from inside the job, this shows whether the pool still holds the port while
            // the flashing itself is going on.
            suspended_during_job = rig->pool->is_suspended(job.port);
            // These three values are exact in binary floating point, so a test can compare the
            // recorded sequence for equality.
            for (float f : {0.0f, 0.5f, 1.0f}) progress(f);
            // Stored after the job is recorded and its progress reported, and before either
            // return, so a watching thread that sees a count above zero knows the job's work is
            // over, whether it fails or not.
            jobs_done = jobs.size();
            if (flash_error) co_return util::Error(*flash_error);
            co_return outcome;
        };
        services.watchdog_reset = [this](std::string port) -> util::Result<void> {
            resets.push_back(port);
            // Raised before the throw and the error return, so a watcher waiting on the count
            // wakes in the failing cases too instead of running into its time limit.
            resets_done = resets.size();
            if (reset_throws) throw std::runtime_error("worker fell over");
            if (reset_error) return util::Error(*reset_error);
            return {};
        };
        // The attach and enumerator services are left empty here, so PoolRig fills in its own fake
        // tasks and port list.
        rig = std::make_unique<PoolRig>(std::move(services), timing);
        board = hub->add("COM7");
        rig->pool->note_detected("b", "COM7", std::nullopt, false);
    }

    // Has to be declared before hub, whose initializer takes this context's executor.
    boost::asio::io_context io;  // fake ports post completions of asynchronous reads here
    std::shared_ptr<testsupport::FakePortHub> hub = std::make_shared<testsupport::FakePortHub>(io.get_executor());
    std::unique_ptr<PoolRig> rig;
    std::shared_ptr<testsupport::FakePort> board;
    // Read by the test once the pool's call is over; a thread that watches the pool meanwhile
    // reads only the counts.
    std::vector<ostrel::FlashJob> jobs;
    std::vector<std::string> resets;
    std::atomic<std::size_t> jobs_done{0};
    std::atomic<std::size_t> resets_done{0};
    bool suspended_during_job = false;
    std::optional<std::string> flash_error;
    std::optional<std::string> reset_error;
    bool reset_throws = false;
    ostrel::FlashOutcome outcome{std::nullopt, std::nullopt, std::nullopt, 460800, true};  // note, requested, console, achieved, applies
};

TEST(PortAccess, UnknownDeviceSuspendsNothing) {
    AccessRig r;
    auto sink = std::make_shared<RecordingSink>();
    auto flashed = r.rig->run([&]() { return r.rig->pool->flash("nope", std::nullopt, sink, false, false); });
    EXPECT_EQ(flashed.error().message(), "no such device 'nope' in the pool");
    auto recovered = r.rig->run([&]() { return r.rig->pool->recover_wedged("nope"); });
    EXPECT_EQ(recovered.error().message(), "no such device 'nope' in the pool");
    // Both calls end at the failed lookup: neither callback has run, so no port was touched on
    // behalf of the unknown id.
    EXPECT_TRUE(r.jobs.empty());
    EXPECT_TRUE(r.resets.empty());
}

TEST(PortAccess, TakingAPortStopsItsTaskAndIsExclusive) {
    AccessRig r;
    auto handle = r.rig->pool->ensure_attached("b").value();
    // The value inside first is the hold on the port. It stays alive through the checks below,
    // which is why the second attempt finds the port busy.
    auto first = r.rig->run([&]() { return r.rig->pool->suspend_and_detach("COM7"); });
    ASSERT_TRUE(first.ok());
    EXPECT_TRUE(handle->cancel.is_cancelled());
    EXPECT_EQ(r.rig->pool->registry()->get("b"), nullptr);
    EXPECT_TRUE(r.rig->pool->detected("b").has_value());  // still detected
    // The fake serial task does not open ports on the hub, so this single open comes from the
    // taking of the port.
    EXPECT_EQ(r.board->open_count(), 1);                   // opened once and closed
    EXPECT_FALSE(r.board->is_open());

    // A second flash or recovery of the same port is refused and does not give it back.
    auto second = r.rig->run([&]() { return r.rig->pool->suspend_and_detach("COM7"); });
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "port COM7 is busy (flashing)");
    EXPECT_TRUE(r.rig->pool->is_suspended("COM7"));
    EXPECT_EQ(r.rig->pool->ensure_attached("b").error().message(), "port COM7 is busy (flashing)");

    // Destroying the hold is what puts the port back in service; no separate resume call is
    // needed.
    first.value().reset();
    EXPECT_FALSE(r.rig->pool->is_suspended("COM7"));
    r.rig->pool->resume_port("COM7");  // resuming a port in service changes nothing
    // The board was not noted again: its detection outlived the detach, and that is enough to
    // attach it anew.
    EXPECT_TRUE(r.rig->pool->ensure_attached("b").ok());
}

// A first use attaches the board while a flash takes its port, the attach taking its time: the
// two go one after the other, so no serial task is left running on the port the flash holds.
TEST(PortAccess, AnAttachUnderWayAndTheTakingOfItsPortGoOneAfterTheOther) {
    // Declared before the rig because the attacher keeps a pointer to it. The rig's own FakeTasks
    // stays unused, since an attach service is already set.
    FakeTasks tasks;
    std::atomic<bool> attaching{false};
    ostrel::PoolServices services;
    services.attach = [&, attach = tasks.attacher()](tessaline::state::DeviceRegistry& registry,
                                                      tessaline::state::DeviceAttachSpec spec,
                                                      std::shared_ptr<DeviceHandle>& displaced) {
        // The flag goes up before the sleep, so the main thread asks for the port while the attach
        // still has about 100 ms to run.
        attaching = true;
        std::this_thread::sleep_for(100ms);
        return attach(registry, std::move(spec), displaced);
    };
    PoolRig rig(std::move(services));
    rig.pool->note_detected("b", "COM7", std::nullopt, false);

    std::optional<util::Result<std::shared_ptr<DeviceHandle>>> attached;
    std::thread user([&] { attached = rig.pool->ensure_attached("b"); });
    // The result is kept and asserted after the join. A failed ASSERT returns from the test at
    // once, and destroying a thread that is still joinable would terminate the whole process.
    const bool under_way = eventually([&] { return attaching.load(); });
    auto hold = rig.run([&]() { return rig.pool->suspend_and_detach("COM7"); });
    user.join();
    ASSERT_TRUE(under_way);
    ASSERT_TRUE(hold.ok());
    // The attach itself succeeded, and its handle is cancelled all the same: the taking came
    // second and stopped the task that had just been started.
    ASSERT_TRUE(attached.has_value() && attached->ok());
    EXPECT_TRUE(attached->value()->cancel.is_cancelled());
    EXPECT_EQ(rig.pool->handle_by_port("COM7"), nullptr);
    EXPECT_EQ(rig.pool->registry()->get("b"), nullptr);
    EXPECT_EQ(rig.pool->ensure_attached("b").error().message(), "port COM7 is busy (flashing)");
}

TEST(PortAccess, PortHeldElsewhereIsWaitedForThenTakenAnyway) {
    testsupport::LogCapture log;
    AccessRig r;
    // The open port lives in other until the test ends, so every try the pool makes finds it held.
    auto other = r.hub->open("COM7", 115200);  // another program holds the port
    ASSERT_TRUE(other.ok());
    const auto start = Clock::now();
    auto hold = r.rig->run([&]() { return r.rig->pool->suspend_and_detach("COM7"); });
    ASSERT_TRUE(hold.ok());
    // The bound counts a pause for each of the five tries, the last included, which gives 50 ms;
    // four gaps between five tries would guarantee just 40 ms.
    EXPECT_GE(Clock::now() - start, 5 * 10ms);  // five tries, 10 ms apart in the test timing
    // The message says 10s even under the test timing, where the wait is about 50 ms, so the
    // wording is matched as fixed text.
    auto warn = log.matching("port still busy after 10s; proceeding anyway");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("COM7"), std::string::npos);
}

TEST(PortAccess, FlashJobForms) {
    struct Case {
        bool erase, defmt;
        bool override_passed;
    };
    // The override image goes along exactly when defmt is false, whatever erase says: {true,
    // false} expects it and {true, true} does not.
    const Case cases[] = {{false, false, true}, {true, false, true}, {false, true, false}, {true, true, false}};
    for (const auto& c : cases) {
        // Lends its runtime, hub and job list to the second pool built below. Its own pool has no
        // override image and takes no part.
        AccessRig r;
        // A pool with an override image configured.
        auto pool = ostrel::Pool::create({}, "/cache", std::filesystem::path("/img/override.bin"), 115200,
                                         short_timing(), [&] {
                                             ostrel::PoolServices s;
                                             s.opener = r.hub;
                                             s.flash = [&](ostrel::FlashJob job, std::function<void(float)>)
                                                 -> boost::asio::awaitable<util::Result<ostrel::FlashOutcome>> {
                                                 r.jobs.push_back(job);
                                                 co_return ostrel::FlashOutcome{};
                                             };
                                             return s;
                                         }());
        pool->note_detected("b", "COM7", std::nullopt, false);
        auto sink = std::make_shared<RecordingSink>();
        // The board was noted but not attached, so this also covers flashing a port that has no
        // serial task to stop.
        auto flashed = r.rig->run([&]() { return pool->flash("b", 921600u, sink, c.erase, c.defmt); });
        ASSERT_TRUE(flashed.ok());
        ASSERT_EQ(r.jobs.size(), 1u);
        const auto& job = r.jobs[0];
        EXPECT_EQ(job.port, "COM7");
        EXPECT_EQ(job.erase, c.erase);
        EXPECT_EQ(job.defmt, c.defmt);
        EXPECT_EQ(job.flash_baud, 921600u);
        EXPECT_EQ(job.cache_dir, "/cache");
        EXPECT_EQ(job.override_image.has_value(), c.override_passed) << c.erase << c.defmt;
    }
}

// A settle that outlasts the watching thread's lateness on a loaded machine.
ostrel::Timing long_settle() {
    auto t = short_timing();
    t.settle_after_flash = 2s;
    return t;
}

TEST(PortAccess, SuccessfulFlashSettlesBeforeGivingThePortBack) {
    testsupport::LogCapture log;
    AccessRig r(long_settle());
    // Differs from the pool's 115200, which brings the warning checked at the end. The flash still
    // counts as a success.
    r.outcome.console_baud = 921600;
    auto sink = std::make_shared<RecordingSink>();
    std::atomic<bool> busy_seen{false};
    // run blocks this thread until the flash call is over, settle included, so the state during
    // the settle has to be read from another thread.
    std::thread watcher([&] {
        // After the job, during the settle, the port stays taken.
        if (eventually([&] { return r.jobs_done > 0; })) busy_seen = r.rig->pool->is_suspended("COM7");
    });
    auto flashed = r.rig->run([&]() { return r.rig->pool->flash("b", std::nullopt, sink, false, false); });
    // Joined ahead of the first ASSERT, which could otherwise leave the test with the thread still
    // running.
    watcher.join();
    ASSERT_TRUE(flashed.ok());
    EXPECT_EQ(flashed.value().achieved, 460800u);
    EXPECT_TRUE(r.suspended_during_job);
    EXPECT_TRUE(busy_seen.load());
    EXPECT_FALSE(r.rig->pool->is_suspended("COM7"));
    EXPECT_EQ(sink->seen, (std::vector<float>{0.0f, 0.5f, 1.0f}));
    auto warn = log.matching("declares a console rate this pool does not open ports at");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("\"image_console_baud\":921600"), std::string::npos) << warn[0];
    EXPECT_NE(warn[0].find("\"pool_baud\":115200"), std::string::npos);
}

TEST(PortAccess, FailedFlashGivesThePortBackAtOnceWithTheLibrarysText) {
    testsupport::LogCapture log;
    AccessRig r;
    r.flash_error = "romflash error: no reply from the ROM loader";
    auto sink = std::make_shared<RecordingSink>();
    auto flashed = r.rig->run([&]() { return r.rig->pool->flash("b", std::nullopt, sink, true, false); });
    ASSERT_FALSE(flashed.ok());
    EXPECT_EQ(flashed.error().message(), "romflash error: no reply from the ROM loader");
    EXPECT_FALSE(r.rig->pool->is_suspended("COM7"));
    // A failed job yields an error in place of an outcome, so there is no console rate to compare
    // with the pool's.
    EXPECT_TRUE(log.matching("declares a console rate").empty());
}

TEST(PortAccess, RecoveryOutcomes) {
    struct Case {
        const char* name;
        std::optional<std::string> error;
        bool throws;
        std::optional<std::string> expected_prefix;
    };
    // The last case throws from the reset callback. The exception must come back as an ordinary
    // error, and since just the prefix is compared, the text after "recover task: " is left open.
    const Case cases[] = {
        {"success", std::nullopt, false, std::nullopt},
        {"reset fails", std::string("romflash error: register write failed"), false,
         std::string("romflash error: register write failed")},
        {"worker crashes", std::nullopt, true, std::string("recover task: ")},
    };
    for (const auto& c : cases) {
        AccessRig r(long_settle());
        r.reset_error = c.error;
        r.reset_throws = c.throws;
        std::optional<std::string> attach_during_settle;
        std::thread watcher([&] {
            // The failing cases skip the attach, because the test makes no claim about how long
            // the port stays taken after a failure and the answer could go either way.
            if (eventually([&] { return r.resets_done > 0; }) && !c.error && !c.throws) {
                auto a = r.rig->pool->ensure_attached("b");
                if (!a.ok()) attach_during_settle = a.error().message();
            }
        });
        auto recovered = r.rig->run([&]() { return r.rig->pool->recover_wedged("b"); });
        watcher.join();
        // One entry in every case: a reset that fails or throws is not tried again.
        EXPECT_EQ(r.resets, (std::vector<std::string>{"COM7"})) << c.name;
        // The port is back in service after the throw too, so the hold does not depend on the
        // reset returning normally.
        EXPECT_FALSE(r.rig->pool->is_suspended("COM7")) << c.name;
        if (!c.expected_prefix) {
            EXPECT_TRUE(recovered.ok()) << c.name;
            // An empty optional compares unequal to the text, so this also fails if the watcher
            // timed out or its attach went through during the settle.
            EXPECT_EQ(attach_during_settle, "port COM7 is busy (flashing)") << c.name;
        } else {
            ASSERT_FALSE(recovered.ok()) << c.name;
            EXPECT_TRUE(recovered.error().message().starts_with(*c.expected_prefix)) << recovered.error().message();
        }
    }
}

}  // namespace
