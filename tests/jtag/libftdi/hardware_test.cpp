// Needs a real FT2232H/FT232H cable; FPGATOOLS_CABLE names its device index. Nothing need be
// connected to the JTAG pins: the checks use the MPSSE's own loopback.

#include "jtag/libftdi/cable_libftdi.h"

#include "base/clock.h"
#include "base/errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class CableHardware : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *index = std::getenv("FPGATOOLS_CABLE");
        if (!index || !*index)
            GTEST_SKIP() << "FPGATOOLS_CABLE does not name a cable device index";
        ft::LibFtdiAccess access;
        port = access.open(std::atoi(index));
        port->resetDevice();
        port->setUSBParameters(65536, 65535);
        port->setChars(0, false, 0, false);
        port->setTimeouts(0, 5000);
        port->setLatencyTimer(16);
        port->setBitMode(0x00, 0x00);
        port->setBitMode(0x00, 0x02);
    }

    void TearDown() override
    {
        if (port)
            port->close();
    }

    void send(const Bytes &bytes) { ASSERT_EQ(port->write(bytes.data(), bytes.size()), bytes.size()); }

    /// Polls until @p count bytes are queued; fails after 2 s.
    Bytes receive(std::size_t count)
    {
        vx::SystemClock clock;
        const auto deadline = clock.now() + 2s;
        while (port->getQueueStatus() < count && clock.now() < deadline) { }
        EXPECT_EQ(port->getQueueStatus(), count);
        return port->read(count);
    }

    std::unique_ptr<ft::CablePort> port;
};

TEST_F(CableHardware, BadCommandIsEchoed)
{
    send({ 0xAA, 0x87 });
    EXPECT_EQ(receive(2), (Bytes { 0xFA, 0xAA }));
}

TEST_F(CableHardware, LoopbackReturnsWhatWasShifted)
{
    send({ 0x8A, 0x97, 0x8D, 0x80, 0x08, 0x0B, 0x86, 0x01, 0x00, 0x84 });
    send({ 0x39, 0x03, 0x00, 0x12, 0x34, 0xA5, 0x5A, 0x87 });
    EXPECT_EQ(receive(4), (Bytes { 0x12, 0x34, 0xA5, 0x5A }));
}

TEST_F(CableHardware, LongReplySpansManyPackets)
{
    // 64 KiB shifted out and back in loopback: about 130 packets, each with its status bytes.
    Bytes cmd = { 0x8A, 0x86, 0x01, 0x00, 0x84, 0x39, 0xFF, 0xFF };
    Bytes data(65536);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    cmd.insert(cmd.end(), data.begin(), data.end());
    cmd.push_back(0x87);
    send(cmd);
    EXPECT_EQ(receive(data.size()), data);
}

TEST(CableHardwareOpen, IndexWithoutDeviceFails)
{
    ft::LibFtdiAccess access;
    EXPECT_THROW(access.open(1000), vx::CableError);
}

} // namespace
