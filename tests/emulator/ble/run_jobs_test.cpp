#include "ble/errors.h"
#include "ble/ota_image.h"
#include "ble/ota_protocol.h"
#include "ble/run_jobs.h"
#include "ble/shared_state.h"
#include "ble/support/fs_writer.h"
#include "emulator/ble/fake_transport.h"
#include "emulator/ble/sim_device.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace ble {

// Lets the test library print a readable mode in failure messages. It is found by
// argument-dependent lookup, so it must stay in the namespace of WriteMode.
static void PrintTo(WriteMode mode, std::ostream *os)
{
    *os << (mode == WriteMode::WithResponse ? "WR" : mode == WriteMode::WithoutResponse ? "WO" : "DEF");
}

} // namespace ble

namespace {

using namespace ble;
using namespace ble::ota;
using emu::FakeTransport;
using emu::SimDevice;
using emu::SimFaults;

/// The device answers one connection interval of the default link after a write at the earliest.
constexpr int kLinkMs = emu::DEFAULT_LINK_INTERVAL_MS;
/// The link comes up with the fixture at 0 and has an event every 12.5 ms; a write at 0 goes
/// in the first of them, which the device's millisecond clock counts as 13.
constexpr int kFirstEventMs = 13;

constexpr WriteMode WR = WriteMode::WithResponse;
constexpr WriteMode WO = WriteMode::WithoutResponse;
constexpr WriteMode DEF = WriteMode::Default;

struct ExpectedWrite {
    Bytes data;
    WriteMode mode;
};

const char *variantName(TransportVariant v)
{
    return v == TransportVariant::Dongle ? "Dongle" : "SystemStack";
}

/// Expected writes, built in the order the device must see them.
class WriteList {
public:
    // Returns the list itself so that a whole job can be written as one chain in sending order.
    WriteList &add(Bytes data, WriteMode mode)
    {
        m_writes.push_back({ std::move(data), mode });
        return *this;
    }
    WriteList &cmd(std::uint8_t c, WriteMode mode) { return add(Bytes { c }, mode); }
    /// CMD_PAGE_BEGIN and the 16 data packets of page @p index of @p image.
    WriteList &page(const Bytes &image, int index)
    {
        cmd(CMD_PAGE_BEGIN, WR);
        for (int i = 0; i < PAGE_SIZE; i += PKG_LENGTH) {
            // Byte offset of the packet in the image: page 1 with i = 16 starts at 1 * 256 + 16 =
            // 272. The image must hold the whole page, as nothing is checked here.
            const std::uint8_t *d = image.data() + std::size_t(index) * PAGE_SIZE + std::size_t(i);
            Bytes packet;
            packet.reserve(PACKET_SIZE);
            packet.push_back(0x14);
            packet.push_back(0x10);
            packet.insert(packet.end(), d, d + PKG_LENGTH);
            // Taken before the two checksum bytes are appended, so it covers the two leading bytes
            // and the 16 data bytes, 18 in all. The finished packet has 20 bytes.
            const Crc crc = crc16(packet);
            packet.push_back(crc.first);
            packet.push_back(crc.second);
            add(packet, WO);
        }
        return *this;
    }
    const std::vector<ExpectedWrite> &writes() const { return m_writes; }

private:
    std::vector<ExpectedWrite> m_writes;
};

class RunJobsTest : public ::testing::TestWithParam<TransportVariant> {
protected:
    void SetUp() override
    {
        resetForTests();
        ASSERT_TRUE(m_dir.isValid());
        m_transport.connect(m_device.address(), ConnectionParams());
    }
    void TearDown() override { resetForTests(); }

    TransportVariant variant() const { return GetParam(); }
    bool systemStack() const { return variant() == TransportVariant::SystemStack; }

    void run(const QString &operation, const QString &path = QString(), RunTimings timings = {})
    {
        RunJobOutput out;
        out.message = [this](const QString &t) { m_messages << t; };
        out.progress = [this](int p) { m_progress.push_back(p); };
        out.console = [this](const QString &l) { m_console << l; };
        RunJobs jobs(m_transport, m_response, variant(), m_pacer, out, timings);
        jobs.setStopCheck(m_stop);
        jobs.run(operation, path);
    }

    /// Writes a `.fs` file of @p bitstreamBytes pattern bytes; @return its path, image in @p image.
    QString fsFile(std::size_t bitstreamBytes, Bytes *image)
    {
        // The counter gives every call its own file name, so a test can create several files.
        const QString path = m_dir.filePath(QStringLiteral("b%1.fs").arg(m_files++));
        const Bytes data = fixtures::patternBytes(bitstreamBytes, unsigned(bitstreamBytes));
        // EXPECT is used because ASSERT cannot be placed in a function that returns a value. The
        // image read back below is filled up to whole 256-byte pages: 100 bytes become 256, 300
        // become 512 and 600 become 768.
        EXPECT_TRUE(fixtures::writeFsFile(path, data));
        *image = getBitstream(path);
        return path;
    }

    void expectWrites(const WriteList &expected)
    {
        const auto actual = m_transport.writes();
        // Stops on a different count, because the loop indexes both lists with the same i.
        ASSERT_EQ(actual.size(), expected.writes().size());
        for (std::size_t i = 0; i < actual.size(); ++i) {
            SCOPED_TRACE("write " + std::to_string(i));
            EXPECT_EQ(hexText(actual[i].data), hexText(expected.writes()[i].data));
            EXPECT_EQ(actual[i].mode, expected.writes()[i].mode);
        }
    }

    // The system stack variant reports a closing 100 after a completed programming job and the
    // dongle variant does not, so tests state the common part and pass it through here.
    std::vector<int> withFinal100(std::vector<int> p) const
    {
        if (systemStack())
            p.push_back(100);
        return p;
    }

    QTemporaryDir m_dir;
    int m_files = 0;
    VirtualPacer m_pacer;
    SimDevice m_device;
    FakeTransport m_transport { m_device, &m_pacer };
    ResponseSlot m_response;
    QStringList m_messages;
    std::vector<int> m_progress;
    QStringList m_console;
    std::function<bool()> m_stop;
};

INSTANTIATE_TEST_SUITE_P(Transports, RunJobsTest,
    ::testing::Values(TransportVariant::Dongle, TransportVariant::SystemStack),
    [](const ::testing::TestParamInfo<TransportVariant> &i) { return std::string(variantName(i.param)); });

TEST_P(RunJobsTest, SingleCommandOperations)
{
    m_device.setIdCode(0x0100481B);
    m_device.setUserCode(0x0000ECB1);
    // Each answer is expected as lower-case hex in the order received: the ID code 0x0100481B is
    // shown as 0x0100481b, and a reprogram command is answered with 3c01.
    const struct {
        const char *operation;
        std::uint8_t inst;
        const char *readBack;
    } cases[] = {
        { vx::READ_ID_CODE, 0x11, "0100481b" },
        { vx::READ_USER_CODE, 0x13, "0000ecb1" },
        { vx::READ_STATUS_REGISTER, 0x41, "00010000" },
        { vx::REPROGRAM, 0x3C, "3c01" },
        { vx::SRAM_ERASE, 0x23, "2301" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.operation);
        // A new transport per case starts the write and subscribe counts at zero. The pacer is
        // shared, so the time is measured as a difference from start.
        FakeTransport transport(m_device, &m_pacer);
        transport.connect(m_device.address(), {});
        ResponseSlot response;
        QStringList messages;
        std::vector<int> progress;
        QStringList console;
        RunJobOutput out;
        out.message = [&](const QString &t) { messages << t; };
        out.progress = [&](int p) { progress.push_back(p); };
        out.console = [&](const QString &l) { console << l; };
        const qint64 start = m_pacer.nowMs();
        RunJobs(transport, response, variant(), m_pacer, out).run(c.operation, QString());

        EXPECT_EQ(transport.subscribeCount(), 1);
        ASSERT_EQ(transport.writes().size(), 1u);
        EXPECT_EQ(transport.writes()[0].data, Bytes { c.inst });
        EXPECT_EQ(transport.writes()[0].mode, WO);
        EXPECT_EQ(messages,
            (QStringList { QStringLiteral("Process: %1.").arg(c.operation),
                QStringLiteral("read back: 0x%1").arg(c.readBack) }));
        EXPECT_TRUE(progress.empty());
        EXPECT_TRUE(console.isEmpty());
        EXPECT_EQ(m_pacer.nowMs() - start, 500);
    }
}

TEST_P(RunJobsTest, SingleCommandNeverShowsAStaleAnswer)
{
    SimFaults faults;
    faults.silent = true;
    m_device.setFaults(faults);
    // Plants an old answer in the slot. As the device stays silent, a "read back" line could only
    // come from these two bytes, so the job has to empty the slot before it sends.
    m_response.set({ 0xDE, 0xAD });
    run(vx::READ_ID_CODE);
    EXPECT_EQ(m_messages, (QStringList { "Process: Read ID Code." }));
}

TEST_P(RunJobsTest, SingleCommandShowsALateAnswerWithinThePause)
{
    // Due on the last millisecond of the pause: shown. One later: not.
    SimFaults faults;
    faults.answerDelayMs = 500 - kFirstEventMs - kLinkMs;
    m_device.setFaults(faults);
    run(vx::READ_STATUS_REGISTER);
    EXPECT_EQ(m_messages, (QStringList { "Process: Read Status Register.", "read back: 0x00010000" }));

    m_messages.clear();
    m_response.clear();
    faults.answerDelayMs = 500 - kFirstEventMs - kLinkMs + 1;
    m_device.setFaults(faults);
    run(vx::READ_STATUS_REGISTER);
    EXPECT_EQ(m_messages, (QStringList { "Process: Read Status Register." }));
}

// The announcement and the subscription come before the operation is looked up, so an unknown name
// still causes both, but no write and no error.
TEST_P(RunJobsTest, UnknownOperationOnlyAnnouncesItself)
{
    run(QStringLiteral("Blink"));
    EXPECT_EQ(m_messages, (QStringList { "Process: Blink." }));
    EXPECT_TRUE(m_transport.writes().empty());
    EXPECT_EQ(m_transport.subscribeCount(), 1);
}

TEST_P(RunJobsTest, SramProgramOnePage)
{
    Bytes image;
    const QString path = fsFile(100, &image);
    ASSERT_EQ(image.size(), 256u);
    run(vx::SRAM_PROGRAM, path);

    expectWrites(
        WriteList().cmd(0x11, WO).cmd(0x20, WO).page(image, 0).cmd(0x21, WR).cmd(0x22, WR).cmd(0x41, WR));
    EXPECT_EQ(m_messages,
        (QStringList { "Process: SRAM Program.", "Process: Setup JTAG pins.", "Process: Reading bitstream.",
            "Process: Programmed Successfully" }));
    EXPECT_EQ(m_progress, withFinal100({ 0 }));
    EXPECT_TRUE(m_console.isEmpty());
    // Setup and begin pauses; the page: CMD_PAGE_BEGIN's round trip, then 17 packets at six per
    // 12.5 ms event to CMD_SRAM_PAGE_END's response (75 ms); the round trips of CMD_SRAM_END and
    // of the status read (25 ms each), the dongle's status pause, and the status answer, due an
    // interval after its event, 1 ms after the acknowledgement.
    EXPECT_EQ(m_pacer.nowMs(), (systemStack() ? 200 : 1200) + 75 + 25 + 25 + 1);
    EXPECT_EQ(m_device.sramImage(), image);
}

TEST_P(RunJobsTest, SramProgramThreePagesProgress)
{
    Bytes image;
    const QString path = fsFile(600, &image);
    ASSERT_EQ(image.size(), 768u);
    run(vx::SRAM_PROGRAM, path);

    WriteList expected;
    expected.cmd(0x11, WO).cmd(0x20, WO);
    for (int p = 0; p < 3; ++p)
        expected.page(image, p).cmd(0x21, WR);
    expected.cmd(0x22, WR).cmd(0x41, WR);
    expectWrites(expected);
    // Progress is the page's share before it is sent, cut to a whole number: 0, 33.3 and 66.6
    // percent become 0, 33 and 66.
    EXPECT_EQ(m_progress, withFinal100({ 0, 33, 66 }));
    EXPECT_EQ(m_messages.last(), QStringLiteral("Process: Programmed Successfully"));
}

TEST_P(RunJobsTest, SramProgramFinalStatus)
{
    // The status must match in length too: five bytes fail and so do three. A silent device ends
    // in the failure message here and not in an exception, unlike a silent erase.
    const struct {
        const char *name;
        SimFaults faults;
        const char *result;
    } cases[] = {
        { "good", SimFaults {}, "Process: Programmed Successfully" },
        { "late",
            [] {
                SimFaults f;
                f.answerDelayMs = 40;
                return f;
            }(),
            "Process: Programmed Successfully" },
        { "longer",
            [] {
                SimFaults f;
                f.statusAnswer = Bytes { 0x00, 0x01, 0xF0, 0x20, 0x00 };
                return f;
            }(),
            "Process: Programmed Failed" },
        { "shorter",
            [] {
                SimFaults f;
                f.statusAnswer = Bytes { 0x00, 0x01, 0xF0 };
                return f;
            }(),
            "Process: Programmed Failed" },
        { "silent",
            [] {
                SimFaults f;
                f.silent = true;
                return f;
            }(),
            "Process: Programmed Failed" },
    };
    Bytes image;
    const QString path = fsFile(10, &image);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        m_messages.clear();
        m_device.setFaults(c.faults);
        run(vx::SRAM_PROGRAM, path);
        EXPECT_EQ(m_messages.last(), QString::fromLatin1(c.result));
    }
}

TEST_P(RunJobsTest, SramProgramUnreadableFileFailsAfterSetup)
{
    EXPECT_THROW(run(vx::SRAM_PROGRAM, m_dir.filePath("missing.fs")), FileError);
    // The setup command has already gone out when the file is opened, so a missing file leaves
    // exactly this one write and the begin command is not sent.
    expectWrites(WriteList().cmd(0x11, WO));
    EXPECT_EQ(m_messages.last(), QStringLiteral("Process: Reading bitstream."));
}

TEST_P(RunJobsTest, FlashEraseProgramTwoPages)
{
    Bytes image;
    const QString path = fsFile(300, &image);
    ASSERT_EQ(image.size(), 512u);
    run(vx::EMBEDED_FLASH_ERASE_PROGRAM, path);

    expectWrites(WriteList()
                     .cmd(0x11, WO)
                     .add({ 0x30, FLASH_ERASE_GUARD }, DEF)
                     .page(image, 0)
                     .add({ 0x31, 0, 0, 0, 0, 0 }, WO)
                     .page(image, 1)
                     .add({ 0x31, 0, 0, 0, 0, 1 }, WO)
                     .cmd(0x3C, WO));
    EXPECT_EQ(m_messages,
        (QStringList { "Process: embFlash Erase,Program.", "Process: Setup JTAG pins.",
            "Process: Reading bitstream.", "Process: Erasing ...", "Process: Erased Successfully...",
            "Process: Programming ...", "Process: Finished..." }));
    EXPECT_EQ(m_progress, withFinal100({ 0, 50 }));
    EXPECT_EQ(m_console, (QStringList { "Address: 0x00000000", "Address: 0x00000100" }));
    // The erase goes at 112.5 ms, after the setup pause, and is answered 1200 ms and an interval
    // after its event (at 113 + 13 + 1200 on the device's clock). Each page then takes six events
    // of 12.5 ms: CMD_PAGE_BEGIN's round trip, 17 packets at six per event held back by the
    // 8-packet buffer, the answer an interval after the last. Then the reprogram pause.
    EXPECT_EQ(m_pacer.nowMs(), 113 + kLinkMs + 1200 + 2 * 75 + 500);
    EXPECT_EQ(m_device.flashImage(), image);
    EXPECT_EQ(m_device.reprogramCount(), 1);
}

TEST_P(RunJobsTest, EraseAnswers)
{
    // The second byte decides. 01F105 passes although its first byte and length differ from 00F1,
    // while a lone F1 fails because it has no second byte.
    const struct {
        const char *name;
        Bytes answer;
        bool erased;
    } cases[] = {
        { "00F1", { 0x00, 0xF1 }, true },
        { "01F105", { 0x01, 0xF1, 0x05 }, true },
        { "00F0", { 0x00, 0xF0 }, false },
        { "oneByteF1", { 0xF1 }, false },
    };
    Bytes image;
    const QString path = fsFile(10, &image);
    for (const auto &c : cases) {
        for (const char *op : { vx::EMBEDED_FLASH_ERASE_PROGRAM, vx::EMBEDED_FLASH_ERASE_ONLY }) {
            SCOPED_TRACE(std::string(c.name) + " " + op);
            SimFaults faults;
            faults.eraseAnswer = c.answer;
            m_device.setFaults(faults);
            m_messages.clear();
            run(op, path);
            EXPECT_TRUE(m_messages.contains(
                c.erased ? "Process: Erased Successfully..." : "Process: Erased Failed..."));
            EXPECT_EQ(m_messages.contains("Process: Programming ..."),
                c.erased && op == vx::EMBEDED_FLASH_ERASE_PROGRAM);
        }
    }
}

// A failed erase skips the pages, yet the job still sends the reprogram command and reports
// "Finished...", so that message alone does not mean that the flash was written.
TEST_P(RunJobsTest, FailedEraseSendsNoPageButReprograms)
{
    Bytes image;
    const QString path = fsFile(300, &image);
    SimFaults faults;
    faults.eraseAnswer = Bytes { 0x00, 0xF0 };
    m_device.setFaults(faults);
    run(vx::EMBEDED_FLASH_ERASE_PROGRAM, path);

    expectWrites(WriteList().cmd(0x11, WO).add({ 0x30, FLASH_ERASE_GUARD }, DEF).cmd(0x3C, WO));
    EXPECT_EQ(m_messages,
        (QStringList { "Process: embFlash Erase,Program.", "Process: Setup JTAG pins.",
            "Process: Reading bitstream.", "Process: Erasing ...", "Process: Erased Failed...",
            "Process: Finished..." }));
    EXPECT_TRUE(m_progress.empty());
    EXPECT_TRUE(m_console.isEmpty());
    EXPECT_EQ(m_device.reprogramCount(), 1);
}

TEST_P(RunJobsTest, EraseOnly)
{
    // The file does not exist: erase only must ignore the path. Its setup command also goes out in
    // the default mode, where the other jobs send it without response.
    run(vx::EMBEDED_FLASH_ERASE_ONLY, m_dir.filePath("never-read.fs"));
    expectWrites(WriteList().cmd(0x11, DEF).add({ 0x30, FLASH_ERASE_GUARD }, DEF));
    EXPECT_EQ(m_messages,
        (QStringList { "Process: embFlash Erase Only.", "Process: Setup JTAG pins.", "Process: Erasing ...",
            "Process: Erased Successfully..." }));
    EXPECT_TRUE(m_progress.empty());
    EXPECT_TRUE(m_console.isEmpty());
    EXPECT_EQ(m_device.eraseCount(), 1);
    EXPECT_EQ(m_device.reprogramCount(), 0);
}

TEST_P(RunJobsTest, EraseTimeout)
{
    const struct {
        const char *name;
        int eraseTimeMs;
        bool timesOut;
    } cases[] = {
        // The poll starts with the erase write's acknowledgement, 12.5 ms after its event; the
        // answer is due 13 ms (an interval on the device's clock) plus the erase time after it.
        { "justInTime", 2500 - 2, false },
        { "tooLate", 2500 - 1, true },
    };
    for (const auto &c : cases) {
        for (const char *op : { vx::EMBEDED_FLASH_ERASE_PROGRAM, vx::EMBEDED_FLASH_ERASE_ONLY }) {
            SCOPED_TRACE(std::string(c.name) + " " + op);
            SimDevice device;
            device.setEraseTimeMs(c.eraseTimeMs);
            VirtualPacer pacer;
            FakeTransport transport(device, &pacer);
            transport.connect(device.address(), {});
            ResponseSlot response;
            QStringList messages;
            RunJobOutput out;
            out.message = [&](const QString &t) { messages << t; };
            Bytes image;
            const QString path = fsFile(10, &image);
            RunJobs jobs(transport, response, variant(), pacer, out);
            if (c.timesOut) {
                try {
                    jobs.run(op, path);
                    ADD_FAILURE() << "no time-out";
                } catch (const TimeoutError &e) {
                    EXPECT_STREQ(e.what(), "Error, Erasing timeout");
                }
                EXPECT_EQ(messages.last(), QStringLiteral("Process: Erasing ..."));
                // The setup write of Erase Only goes in the default mode, acknowledged (25 ms);
                // the erase goes after the setup pause and returns 25 ms later.
                const int pollStartMs = op == vx::EMBEDED_FLASH_ERASE_ONLY ? 25 + 100 + 25 : 100 + 25;
                EXPECT_EQ(pacer.nowMs(), pollStartMs + 2500);
                EXPECT_EQ(transport.writes().back().data, (Bytes { 0x30, FLASH_ERASE_GUARD }));
            } else {
                EXPECT_NO_THROW(jobs.run(op, path));
                EXPECT_TRUE(messages.contains("Process: Erased Successfully..."));
            }
        }
    }
}

TEST_P(RunJobsTest, DroppedPageAnswersAreResent)
{
    Bytes image;
    const QString path = fsFile(300, &image);
    SimFaults faults;
    faults.dropPageAnswers = 2;
    m_device.setFaults(faults);
    run(vx::EMBEDED_FLASH_ERASE_PROGRAM, path);

    WriteList expected;
    expected.cmd(0x11, WO).add({ 0x30, FLASH_ERASE_GUARD }, DEF);
    for (int i = 0; i < 3; ++i)
        expected.page(image, 0).add({ 0x31, 0, 0, 0, 0, 0 }, WO);
    expected.page(image, 1).add({ 0x31, 0, 0, 0, 0, 1 }, WO).cmd(0x3C, WO);
    expectWrites(expected);
    EXPECT_EQ(m_console,
        (QStringList { "Warning: Time out for 31-response.", "Warning: Re-transfer page 0",
            "Warning: Time out for 31-response.", "Warning: Re-transfer page 0", "Address: 0x00000000",
            "Address: 0x00000100" }));
    EXPECT_EQ(m_progress, withFinal100({ 0, 0, 0, 50 }));
    // As in FlashEraseProgramTwoPages, with two unanswered passes of page 0 between the erase
    // answer and the first answered page: each is 50 ms on the air and the 1500 ms poll.
    EXPECT_EQ(m_pacer.nowMs(), 113 + kLinkMs + 1200 + 2 * (50 + 1500) + 2 * 75 + 500);
    EXPECT_EQ(m_device.flashImage(), image);
}

TEST_P(RunJobsTest, UnansweredPageFailsAfterFiveResends)
{
    Bytes image;
    const QString path = fsFile(600, &image);
    SimFaults faults;
    // Using up one resend on page 0 shows that the allowance is counted per page: page 1 still
    // gets its full five.
    faults.dropPageAnswers = 1; // page 0 is answered on its second send
    faults.silentPages = { 1 };
    m_device.setFaults(faults);
    try {
        run(vx::EMBEDED_FLASH_ERASE_PROGRAM, path);
        ADD_FAILURE() << "no failure";
    } catch (const TimeoutError &e) {
        EXPECT_NE(std::string(e.what()).find("page 1"), std::string::npos) << e.what();
    }
    // One time-out for page 0 and six for page 1, which is sent once and resent five times. The
    // sixth time-out throws instead of announcing another transfer, hence five "Re-transfer page
    // 1" lines.
    EXPECT_EQ(m_console.count("Warning: Time out for 31-response."), 1 + 6);
    EXPECT_EQ(m_console.count("Warning: Re-transfer page 0"), 1);
    EXPECT_EQ(m_console.count("Warning: Re-transfer page 1"), 5);
    EXPECT_EQ(m_device.flashPageWriteCounts().at(1), 6);
    EXPECT_FALSE(m_messages.contains("Process: Finished..."));
    // The job ends at the unanswered page write, so no reprogram command follows.
    EXPECT_EQ(m_transport.writes().back().data, encodeFlashPageWrite(1));
}

TEST_P(RunJobsTest, StopFlagEndsTheResendLoop)
{
    Bytes image;
    const QString path = fsFile(10, &image);
    SimFaults faults;
    faults.dropAllPageAnswers = true;
    m_device.setFaults(faults);
    // The flag is set before the job starts, yet the erase and the first send of page 0 still take
    // place. It takes effect after the first time-out, before a re-transfer is announced.
    qthreadQuit().store(1);
    EXPECT_THROW(run(vx::EMBEDED_FLASH_ERASE_PROGRAM, path), Terminated);
    EXPECT_EQ(m_console, (QStringList { "Warning: Time out for 31-response." }));
    EXPECT_EQ(m_device.flashPageWriteCounts().at(0), 1);
}

TEST_P(RunJobsTest, AStopEndsTheJobAtItsNextStep)
{
    Bytes image;
    const QString path = fsFile(3000, &image);
    // Asked while the first page is on its way: no further write goes out.
    m_stop = [this] { return m_transport.writes().size() >= 7; };
    EXPECT_THROW(run(vx::SRAM_PROGRAM, path), Stopped);
    EXPECT_EQ(m_transport.writes().size(), 7u);
    EXPECT_FALSE(m_device.sramConfigured());

    // Asked during the erase's wait: the wait ends within a poll step, long before the erase would.
    const std::size_t before = m_transport.writes().size();
    const qint64 start = m_pacer.nowMs();
    m_stop = [this, before] { return m_transport.writes().size() >= before + 2; };
    EXPECT_THROW(run(vx::EMBEDED_FLASH_ERASE_ONLY), Stopped);
    EXPECT_EQ(m_transport.writes().back().data, encodeFlashErase());
    EXPECT_LT(m_pacer.nowMs() - start, 1000);
}

// The same silence has three outcomes: a read shows no answer line, an SRAM job reports failure
// after its status request, and an erase throws.
TEST_P(RunJobsTest, SilentDevice)
{
    SimFaults faults;
    faults.silent = true;
    m_device.setFaults(faults);
    Bytes image;
    const QString path = fsFile(10, &image);

    run(vx::READ_USER_CODE);
    EXPECT_EQ(m_messages, (QStringList { "Process: Read User Code." }));
    m_messages.clear();
    run(vx::SRAM_PROGRAM, path);
    EXPECT_EQ(m_messages.last(), QStringLiteral("Process: Programmed Failed"));
    EXPECT_THROW(run(vx::EMBEDED_FLASH_ERASE_ONLY), TimeoutError);
}

TEST_P(RunJobsTest, TransportFailureEndsTheJobAtThatWrite)
{
    Bytes image;
    const QString path = fsFile(300, &image);
    // The index counts from zero. Writes 0 to 4 are setup, begin, page begin and two data packets,
    // so the third packet fails; it is still recorded, which makes six. The link is down
    // afterwards.
    m_transport.failWriteAt(5);
    EXPECT_THROW(run(vx::SRAM_PROGRAM, path), TransportError);
    EXPECT_EQ(m_transport.writes().size(), 6u);
    EXPECT_FALSE(m_transport.isConnected());
}

TEST_P(RunJobsTest, RefusedAcknowledgedWriteFails)
{
    Bytes image;
    const QString path = fsFile(10, &image);
    SimFaults faults;
    faults.refuseWrites = true;
    m_device.setFaults(faults);
    // The first acknowledged write is CMD_PAGE_BEGIN.
    EXPECT_THROW(run(vx::SRAM_PROGRAM, path), TransportError);
    // Setup and begin go out before it without response, so their refusal goes unnoticed by the
    // job.
    EXPECT_EQ(m_transport.writes().back().data, Bytes { CMD_PAGE_BEGIN });
}

TEST_P(RunJobsTest, WholeImagesArriveByteForByte)
{
    Bytes image;
    // 10317 bytes need 40 full pages and a partly filled one, so the padded last page is covered
    // as well.
    const QString path = fsFile(40 * 256 + 77, &image);
    ASSERT_EQ(image.size(), 41u * 256u);

    run(vx::EMBEDED_FLASH_ERASE_PROGRAM, path);
    EXPECT_EQ(m_device.flashImage(), image);
    EXPECT_EQ(m_device.crcErrors(), 0);
    // One address line per page and nothing else, so no page had to be sent again.
    EXPECT_EQ(m_console.size(), 41);

    run(vx::SRAM_PROGRAM, path);
    EXPECT_EQ(m_device.sramImage(), image);
    EXPECT_EQ(m_messages.last(), QStringLiteral("Process: Programmed Successfully"));
}

TEST_P(RunJobsTest, HundredPagesProgress)
{
    Bytes image;
    // 25591 bytes are padded to exactly 100 pages, so page numbers and percentages can be compared
    // directly.
    const QString path = fsFile(100 * 256 - 9, &image);
    ASSERT_EQ(image.size(), 100u * 256u);
    run(vx::SRAM_PROGRAM, path);
    // At least 100, because the system stack variant adds its final value.
    ASSERT_GE(m_progress.size(), 100u);
    // Page 29 shows 28 and not 29: in double arithmetic 29 / 100.0 * 100 comes out just below 29
    // and is cut off, whereas integer arithmetic would give 29. Page 99 comes out as exactly 99.
    EXPECT_EQ(m_progress[29], 28);
    EXPECT_EQ(m_progress[99], 99);
}

} // namespace
