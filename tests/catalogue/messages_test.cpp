/*
 * Tests the message record and the bounded queues that carry messages and stop requests between
 * threads. A record holds a level that selects one of its own flag texts, and the makers differ
 * only in that level. QuitQueue and MsgQueue are single objects for the whole process, so the
 * fixture empties them around each test. Neither put nor get waits: a full queue answers false and
 * an empty one gives nullopt, which leaves retrying to the caller.
 */
#include "catalogue/messages.h"

#include <gtest/gtest.h>

#include <QVariant>

#include <atomic>
#include <thread>
#include <vector>

namespace {
// The position is the level: 0 is "Info", 1 "Warn" and 2 "Error".
const std::vector<std::string> labels { "Info", "Warn", "Error", "" };
}

TEST(MsgData, Makers)
{
    struct Case {
        const char *name;
        vx::MsgData (*fn)(const std::string &);
        int level;
    };
    const Case cases[] = { { "msg", &vx::msg, 0 }, { "msg_info", &vx::msg_info, 0 },
        { "msg_warn", &vx::msg_warn, 1 }, { "msg_error", &vx::msg_error, 2 } };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const vx::MsgData m = c.fn("Finished");
        EXPECT_EQ(m.level, c.level);
        EXPECT_EQ(m.flag, labels);
        EXPECT_EQ(m.msg, "Finished");
        EXPECT_FALSE(m.detail);
    }
    EXPECT_EQ(vx::msg("x"), vx::msg_info("x"));
    EXPECT_EQ(vx::msg_error("x").label(), "Error");
    EXPECT_EQ(vx::msg_warn("x").label(), "Warn");
}

TEST(MsgData, Construction)
{
    const vx::MsgData empty;
    EXPECT_EQ(empty.level, 0);
    EXPECT_EQ(empty.msg, "");
    EXPECT_FALSE(empty.detail);
    EXPECT_EQ(empty.flag, labels);

    // A number becomes decimal text, and the optional second argument is still the level.
    const vx::MsgData five(5);
    EXPECT_EQ(five.msg, "5");
    EXPECT_EQ(vx::MsgData(-12, 2).msg, "-12");

    const vx::MsgData odd("text", 7, true);
    EXPECT_EQ(odd.level, 7); // stored unchanged
    EXPECT_TRUE(odd.detail);
    // Level 7 has no entry in the flag list; label() answers with an empty text instead of reading
    // past the end.
    EXPECT_EQ(odd.label(), "");
}

TEST(MsgData, RecordsNeverShareTheirFlagList)
{
    vx::MsgData a = vx::msg("a");
    const vx::MsgData b = vx::msg("b");
    // If the records shared one list, b would change as well. The record made afterwards shows
    // that the source of the default list is untouched too.
    a.flag[0] = "changed";
    EXPECT_EQ(b.flag, labels);
    EXPECT_EQ(vx::msg("c").flag, labels);
}

TEST(MsgData, TravelsInAQVariant)
{
    vx::registerMetaTypes();
    const QVariant v = QVariant::fromValue(vx::msg_error("Cable lost!"));
    // value() gives a default record when the stored type does not match, and that would differ in
    // level and text.
    EXPECT_EQ(v.value<vx::MsgData>(), vx::msg_error("Cable lost!"));
}

TEST(Messages, FixedTexts)
{
    EXPECT_EQ(vx::Messages::no_cable_connection, "No Download Cable Connection");
    EXPECT_EQ(vx::Messages::no_devices_found, "No devices found!");
    EXPECT_EQ(vx::Messages::device_open_failed, "Device open failed!");
}

class ProcessQueues : public ::testing::Test {
protected:
    void SetUp() override
    {
        vx::QuitQueue().resetForTests();
        vx::MsgQueue().resetForTests();
    }
    // Emptying afterwards as well keeps leftovers away from tests that do not use this fixture.
    void TearDown() override { SetUp(); }
};

TEST_F(ProcessQueues, QuitQueueHoldsOneStopRequest)
{
    auto &q = vx::QuitQueue();
    EXPECT_EQ(q.capacity(), 1u);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.get(), std::nullopt);
    EXPECT_TRUE(q.put(vx::STOP_REQUEST));
    EXPECT_EQ(vx::STOP_REQUEST, "to_quit");
    EXPECT_FALSE(q.empty());
    EXPECT_TRUE(q.full());
    EXPECT_FALSE(q.put(vx::STOP_REQUEST)); // full: refused, not queued
    EXPECT_EQ(q.size(), 1u);
    EXPECT_EQ(q.get(), std::optional<std::string>("to_quit"));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.get(), std::nullopt);
    EXPECT_EQ(&q, &vx::QuitQueue()); // one queue per process
}

TEST_F(ProcessQueues, MsgQueueIsFifoWithCapacity1000)
{
    auto &q = vx::MsgQueue();
    EXPECT_EQ(q.capacity(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(q.put(vx::MsgData(i)));
    EXPECT_FALSE(q.put(vx::msg("overflow")));
    // The numbers come back in order and the queue is then empty, so the refused message neither
    // pushed out an older one nor was stored.
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(q.get()->msg, std::to_string(i));
    EXPECT_TRUE(q.empty());
}

TEST_F(ProcessQueues, ResetEmptiesTheQueues)
{
    vx::QuitQueue().put("to_quit");
    vx::MsgQueue().put(vx::msg("m"));
    vx::QuitQueue().resetForTests();
    vx::MsgQueue().resetForTests();
    EXPECT_TRUE(vx::QuitQueue().empty());
    EXPECT_TRUE(vx::MsgQueue().empty());
}

TEST_F(ProcessQueues, ThreadSafeUnderConcurrentPutAndTake)
{
    // With 64 places for 20000 values the producers are likely to meet a full queue, which
    // exercises refusal and retry.
    vx::BoundedQueue<int> q(64);
    constexpr int producers = 4;
    constexpr int perProducer = 5000;
    std::atomic<long long> sum { 0 };
    std::atomic<int> taken { 0 };
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        // p is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([&q, p] {
            for (int i = 0; i < perProducer; ++i) {
                // Each producer sends its own range, the second one 5000 to 9999 for instance, so
                // the values 0 to 19999 occur once each.
                while (!q.put(p * perProducer + i))
                    std::this_thread::yield();
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            // Consumers stop by the count of values taken, since an empty queue may only mean that
            // the producers are behind.
            while (taken.load() < producers * perProducer) {
                if (auto v = q.get()) {
                    sum += *v;
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto &t : threads)
        t.join();
    const long long n = producers * perProducer;
    EXPECT_EQ(taken.load(), n);
    // The sum of 0 to 19999 is 199990000. One value taken twice in place of another would leave
    // the count right but shift this sum.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
    EXPECT_TRUE(q.empty());
}

TEST_F(ProcessQueues, StopRequestFromAnotherThread)
{
    std::thread controller([] { vx::QuitQueue().put(vx::STOP_REQUEST); });
    // Joining first guarantees that the request is in the queue before it is looked for.
    controller.join();
    ASSERT_FALSE(vx::QuitQueue().empty());
    EXPECT_EQ(vx::QuitQueue().get(), std::optional<std::string>("to_quit"));
    EXPECT_TRUE(vx::QuitQueue().empty());
}
