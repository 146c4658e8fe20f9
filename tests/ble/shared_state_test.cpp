#include "ble/shared_state.h"

#include <gtest/gtest.h>

#include <thread>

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
    EXPECT_FALSE(makeScanJob().at(1).isValid());
    EXPECT_EQ(makeDisconnectJob().mid(1), (QVariantList { 0, 0, 0 }));
    EXPECT_EQ(makeRunJob("AA:BB", "op", "/x.fs").mid(1), (QVariantList { "AA:BB", "op", "/x.fs" }));
}

TEST_F(SharedStateTest, DataPairsCarryCodesExceptScanReports)
{
    EXPECT_EQ(DataPair::scanReport("dev", "AA:BB", -61).values, (QVariantList { "dev", "AA:BB", "-61" }));
    EXPECT_EQ(DataPair::connected("AA:BB").values, (QVariantList { 0, "AA:BB" }));
    EXPECT_EQ(DataPair::disconnected().values, (QVariantList { 1, "Device disconnected" }));
    const DataPair err = DataPair::error("Error, Erasing timeout");
    EXPECT_EQ(err.jobType, QStringLiteral("any"));
    EXPECT_EQ(err.values, (QVariantList { 1, "Error: Error, Erasing timeout" }));
    EXPECT_EQ(err.toVariant().value<DataPair>(), err);
}

TEST_F(SharedStateTest, QueueIsFifoAndAnItemGoesToOneTaker)
{
    auto loop = std::make_shared<EventLoopObject>();
    instQueue().put(loop);
    instQueue().put(makeScanJob());
    instQueue().put(makeDisconnectJob());
    EXPECT_EQ(instQueue().size(), 3u);

    const auto first = instQueue().tryTake();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isEventLoop());
    EXPECT_EQ(first->eventLoop(), loop);
    EXPECT_EQ(instQueue().take().job(), makeScanJob());
    EXPECT_EQ(instQueue().take().job(), makeDisconnectJob());
    EXPECT_TRUE(instQueue().isEmpty());
    EXPECT_FALSE(instQueue().tryTake());
}

TEST_F(SharedStateTest, WaitingTakeGetsAnItemPutLater)
{
    std::optional<QueueItem> got;
    std::thread taker([&] { got = instQueue().takeUnlessQuit(); });
    instQueue().put(makeConnectJob("AA"));
    taker.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->job(), makeConnectJob("AA"));
}

TEST_F(SharedStateTest, StopFlagEndsAWaitingTake)
{
    std::optional<QueueItem> got = QueueItem();
    std::thread taker([&] { got = instQueue().takeUnlessQuit(); });
    requestQuit();
    taker.join();
    EXPECT_FALSE(got);
    EXPECT_EQ(qthreadQuit().load(), 1);
    resetForTests();
    EXPECT_EQ(qthreadQuit().load(), 0);
}

TEST_F(SharedStateTest, EventLoopRunsOnOneWorkerAtATime)
{
    EventLoopObject loop;
    EXPECT_TRUE(loop.tryEnter());
    EXPECT_FALSE(loop.tryEnter());
    loop.leave();
    EXPECT_TRUE(loop.tryEnter());
}

} // namespace
