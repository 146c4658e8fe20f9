/*
 * Exercises the state that workers and their callers share: the instruction queue, the quit flag,
 * and the shapes of jobs and result pairs. Queue and flag are process-wide, so the fixture resets
 * them before and after each test. The blocking tests wait until a second thread is counted as a
 * waiting taker and then put an item or request quit, so a pass shows a real wake-up. Tags divide
 * the one queue among workers for taking, stopping and dropping.
 */
#include "ble/shared_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace ble;

class SharedStateTest : public ::testing::Test {
protected:
    void SetUp() override { resetForTests(); }
    void TearDown() override { resetForTests(); }
};

TEST_F(SharedStateTest, OperationTextsInWindowOrder)
{
    EXPECT_EQ(vx::operations(),
        (QStringList { "Read ID Code", "Read User Code", "Read Status Register", "Reprogram", "SRAM Program",
            "SRAM Erase", "embFlash Erase,Program", "embFlash Erase Only" }));
    EXPECT_STREQ(VERSION, "1.0");
}

TEST_F(SharedStateTest, JobTuplesHaveTheirShapes)
{
    const struct {
        const char *name;
        QVariantList job;
        int members;
        const char *type;
    } cases[] = {
        { "scan", makeScanJob(), 2, JobTypes::type_scan },
        { "connect", makeConnectJob("AA:BB"), 2, JobTypes::type_connect },
        { "disconnect", makeDisconnectJob(), 4, JobTypes::type_disconnect },
        { "run", makeRunJob("AA:BB", vx::SRAM_PROGRAM, "/x.fs"), 4, JobTypes::type_run },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.job.size(), c.members);
        EXPECT_EQ(c.job.at(0).toString(), QString::fromLatin1(c.type));
    }
    // A scan has nothing to pass on but still fills its second member, with an invalid QVariant,
    // so the size stays 2.
    EXPECT_FALSE(makeScanJob().at(1).isValid());
    EXPECT_EQ(makeDisconnectJob().mid(1), (QVariantList { 0, 0, 0 }));
    EXPECT_EQ(makeRunJob("AA:BB", "op", "/x.fs").mid(1), (QVariantList { "AA:BB", "op", "/x.fs" }));
}

TEST_F(SharedStateTest, DataPairsCarryCodesExceptScanReports)
{
    // A scan report has no leading code and carries its number as text, -61 becoming "-61". The
    // other pairs start with 0 for connected and 1 for disconnected or an error.
    EXPECT_EQ(DataPair::scanReport("dev", "AA:BB", -61).values, (QVariantList { "dev", "AA:BB", "-61" }));
    EXPECT_EQ(DataPair::connected("AA:BB").values, (QVariantList { 0, "AA:BB" }));
    EXPECT_EQ(DataPair::disconnected().values, (QVariantList { 1, "Device disconnected" }));
    const DataPair err = DataPair::error("Error, Erasing timeout");
    EXPECT_EQ(err.jobType, QStringLiteral("any"));
    // The "Error: " prefix goes in front of the text as it is, so a text that already starts with
    // "Error" shows the word twice.
    EXPECT_EQ(err.values, (QVariantList { 1, "Error: Error, Erasing timeout" }));
    EXPECT_EQ(err.toVariant().value<DataPair>(), err);
}

TEST_F(SharedStateTest, QueueIsFifoAndAnItemGoesToOneTaker)
{
    auto loop = std::make_shared<EventLoopObject>();
    // An event loop object travels through the same queue as the jobs and keeps its place in their
    // order.
    instQueue().put(loop);
    instQueue().put(makeScanJob());
    instQueue().put(makeDisconnectJob());
    EXPECT_EQ(instQueue().size(), 3u);

    const auto first = instQueue().tryTake();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isEventLoop());
    EXPECT_EQ(first->eventLoop(), loop);
    EXPECT_EQ(instQueue().tryTake()->job(), makeScanJob());
    EXPECT_EQ(instQueue().tryTake()->job(), makeDisconnectJob());
    EXPECT_TRUE(instQueue().isEmpty());
    EXPECT_FALSE(instQueue().tryTake());
}

/// A take that is surely waiting on the empty queue; its own re-check comes only after
/// kLongCheckMs, so only a wake-up can end it sooner.
constexpr int kLongCheckMs = 10 * 60 * 1000;
/// Guard against a hang, far beyond any wake-up; no test measures time.
constexpr auto kHangBound = std::chrono::seconds(60);

std::future<std::optional<QueueItem>> startWaitingTake()
{
    // Needs std::launch::async: a deferred task would not start during wait_for, and the loop
    // below would spin forever. The 1 ms wait paces the polling, and also ends the loop if the
    // take returns early, which the callers then notice because waitingTakers() is not 1.
    auto taken = std::async(std::launch::async, [] { return instQueue().takeUnlessQuit(kLongCheckMs); });
    while (instQueue().waitingTakers() == 0
        && taken.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) { }
    return taken;
}

TEST_F(SharedStateTest, WaitingTakeGetsAnItemPutLater)
{
    auto taken = startWaitingTake();
    ASSERT_EQ(instQueue().waitingTakers(), 1) << "the take did not wait on the empty queue";
    instQueue().put(makeConnectJob("AA"));
    ASSERT_EQ(taken.wait_for(kHangBound), std::future_status::ready) << "the put did not wake the take";
    const std::optional<QueueItem> got = taken.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->job(), makeConnectJob("AA"));
    EXPECT_TRUE(instQueue().isEmpty());
    EXPECT_EQ(instQueue().waitingTakers(), 0);
}

TEST_F(SharedStateTest, StopFlagEndsAWaitingTake)
{
    auto taken = startWaitingTake();
    ASSERT_EQ(instQueue().waitingTakers(), 1) << "the take did not wait on the empty queue";
    requestQuit();
    ASSERT_EQ(taken.wait_for(kHangBound), std::future_status::ready) << "the stop flag did not wake the take";
    // An empty optional tells the taker that it was woken by the quit and not by an item.
    EXPECT_FALSE(taken.get());
    EXPECT_EQ(qthreadQuit().load(), 1);
    resetForTests();
    EXPECT_EQ(qthreadQuit().load(), 0);
}

TEST_F(SharedStateTest, AStopReachesOnlyTheItemUnderWayOfItsWorker)
{
    InstQueue &q = instQueue();
    const WorkerTag a = q.newTag();
    const WorkerTag b = q.newTag();
    q.put(QueueItem(makeRunJob("AA", "Read ID Code", ""), a));
    q.put(QueueItem(makeScanJob(), a));
    q.put(QueueItem(makeRunJob("AA", "SRAM Program", "x.fs"), a));
    q.put(QueueItem(makeRunJob("BB", "Read ID Code", ""), b));
    // Makes the first run job of a the item under way. A scan and a second run job remain for a,
    // and one run job for b.
    ASSERT_TRUE(q.tryTake(a));

    q.requestStop(a);
    EXPECT_TRUE(q.stopRequested(a));
    EXPECT_FALSE(q.stopRequested(b));
    // Back: the run jobs still queued for the connection left go, the rest stays.
    q.dropJobs(a, QString::fromLatin1(JobTypes::type_run));
    // Of a's two items the run job is gone and the scan is left; b's run job survives because the
    // drop was limited to a's tag.
    EXPECT_EQ(q.size(a), 1u);
    EXPECT_EQ(q.size(b), 1u);
    // Taking an item clears the stop request of that tag, so a stop meant for the previous job
    // does not end this one.
    const std::optional<QueueItem> next = q.tryTake(a);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->job(), makeScanJob());
    EXPECT_FALSE(q.stopRequested(a)) << "the stop reached the next item";

    {
        // The object marks b as running for its own lifetime, so the inner block matters: its end
        // is what turns isRunning(b) back to false.
        RunningJob running(b);
        EXPECT_TRUE(q.isRunning(b));
        EXPECT_FALSE(q.isRunning(a));
    }
    EXPECT_FALSE(q.isRunning(b));
}

TEST_F(SharedStateTest, EventLoopRunsOnOneWorkerAtATime)
{
    // While the loop is entered, another tryEnter() returns false at once, even on the same
    // thread, until leave() frees it.
    EventLoopObject loop;
    EXPECT_TRUE(loop.tryEnter());
    EXPECT_FALSE(loop.tryEnter());
    loop.leave();
    EXPECT_TRUE(loop.tryEnter());
}

} // namespace
