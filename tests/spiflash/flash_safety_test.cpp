// What both SPI flash paths (the boundary-scan bridge and the pass-through) do with a flash
// that refuses, an image that does not fit, the flash outside an image and the address mode:
// one table of cases against the emulated board, each checked against a dump of the flash.

#include "base/clock.h"
#include "base/errors.h"
#include "catalogue/cable.h"
#include "catalogue/devices.h"
#include "catalogue/messages.h"
#include "emulator/jtag/emulated_cable.h"
#include "emulator/jtag/passthrough_part.h"
#include "emulator/jtag/spi_nor_flash.h"
#include "jtag/ft_binding.h"
#include "spiflash/bscan2spi.h"
#include "spiflash/spi_flash_program.h"
#include "support/bitstream_writer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

namespace status = emu::spi_status;

constexpr std::uint32_t kSmall = 128 * 1024; // 1 Mbit, 512 pages
const std::string kFpgaId = vx::VX2H_55_ID;

// The two ways to the same flash: Bridge shifts SPI levels through the boundary-scan cells,
// PassThrough uses the programming object for the pass-through part.
enum class Path { Bridge, PassThrough };
enum class Op { Program, ProgramVerify, Import, SectorErase1, SectorErase0, ChipErase };

/// The differing byte ranges of two dumps, as "0x1000-0x1fff: 00 -> ff" lines.
std::string dumpDiff(const Bytes &want, const Bytes &got)
{
    // Walks both dumps once, joining neighbouring differing bytes into one range, and stops after
    // 16 ranges to keep a failure message readable. It indexes got by the length of want, so got
    // must be at least as long.
    std::ostringstream out;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < want.size() && lines < 16;) {
        if (want[i] == got[i]) {
            ++i;
            continue;
        }
        // j ends on the first equal byte or at the end of the dump, so the range is i to j - 1,
        // and the search goes on from j.
        std::size_t j = i;
        while (j < want.size() && want[j] != got[j])
            ++j;
        char buf[96];
        std::snprintf(buf, sizeof buf, "  0x%zx-0x%zx: wanted %02X..., the flash holds %02X...\n", i, j - 1,
            want[i], got[i]);
        out << buf;
        ++lines;
        i = j;
    }
    return out.str();
}

// One operation on a 1 Mbit flash and how it must end. The defaults describe an unprotected
// Winbond part and a two-page image at page 0; cases() overrides what differs and fills in the
// path.
struct Case {
    const char *name = "";
    Path path = Path::Bridge;
    Op op = Op::Program;
    std::uint8_t sr1 = 0;
    std::uint8_t sr2 = 0;
    // When true, the emulated part drops its write-enable latch on a refused write too. The latch
    // then looks as it does after a completed write, so the refusal has to come from the
    // protection bits.
    bool refusalClearsLatch = false;
    // Locks sector 0 without a trace in the status registers, which leaves the latch as the sign
    // of a refusal.
    bool lockFirstSector = false;
    const char *vendor = "Winbond";
    // Number of bypass devices after the FPGA, each with an 8-bit instruction register.
    int suffix = 0;
    // Start page, not a byte address: page 5 is byte 0x500.
    long long start = 0;
    std::size_t imageBytes = 2 * 256;
    /// Empty: the operation ends with "Finished."/"done". Else the start of its error message,
    /// or of the exception text when @c throws.
    std::string error;
    bool throws = false;
    /// Refused before anything reaches the flash.
    bool sendsNothing = false;
    /// Image bytes that land (from the start page): all of them unless refused.
    std::size_t lands = 0;
};

Case make(const char *name, Op op, std::uint8_t sr1 = 0, std::uint8_t sr2 = 0)
{
    Case c;
    c.name = name;
    c.op = op;
    c.sr1 = sr1;
    c.sr2 = sr2;
    return c;
}

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

/// One flash behind one FPGA (with both the bridge cells and the pass-through), and the
/// programming object of the case's path on the cable.
class FlashSafetyBench : public ::testing::Test {
protected:
    // Puts the emulated hardware together first, then binds the cable access to it, and opens the
    // device last. The path member must be set before the call, since it decides which object is
    // opened. An ASSERT in here leaves this function but not the calling test.
    void build(emu::SpiFlashConfig config, int suffix, const std::string &vendor, const std::string &mbit)
    {
        fpga = &board->addFpga();
        fpga->addPart(std::make_unique<emu::SpiPassThroughPart>(*fpga));
        flash = &board->attachFlash(*fpga, std::move(config));
        for (int i = 0; i < suffix; ++i)
            board->addBypass(8);
        // Bound before open_device, so that opening reaches this board and not one from an earlier
        // test.
        ft::bindAccess(board->access());
        record = std::make_shared<vx::ExFlash>();
        record->vendor = vendor;
        record->idcode = "EF4011";
        record->size = mbit;
        const std::vector<std::string> after(static_cast<std::size_t>(suffix), "11111111");
        // Both objects get the same clock and record and report into the same two lists, though
        // one of them is opened. The connections have no receiver object, so they last until
        // disconnect(); calling build() again without that would record each message twice.
        for (Base_JTAG_Mode *dev :
            { static_cast<Base_JTAG_Mode *>(&bridge), static_cast<Base_JTAG_Mode *>(&pass) }) {
            dev->setClock(&clock);
            dev->spi = record;
            QObject::connect(dev, &Base_JTAG_Mode::msgChanged,
                [this](const vx::MsgData &m, int) { messages.push_back(m); });
            QObject::connect(dev, &Base_JTAG_Mode::progressChanged,
                [this](const QString &t, int v) { progress.emplace_back(t.toStdString(), v); });
        }
        // The stop queue outlives a test, and a request left in it would stop the next operation.
        vx::QuitQueue().resetForTests();
        opened = path == Path::Bridge ? static_cast<Base_JTAG_Mode *>(&bridge) : &pass;
        ASSERT_TRUE(opened->open_device({}, after, vx::Cable(0, vx::Frequency::_15M)));
        // Drops what opening reported, so that the checks see the operation's own messages.
        messages.clear();
    }
    ~FlashSafetyBench() override
    {
        // This body runs before the members are destroyed, so the access is unbound while the
        // board still exists.
        ft::resetAccessForTests();
        vx::QuitQueue().resetForTests();
    }

    std::string pathOf(const char *name) const { return QDir(dir.path()).filePath(name).toStdString(); }
    std::string writeFile(const char *name, const Bytes &bytes) const
    {
        testsupport::writeFile(QString::fromStdString(pathOf(name)),
            QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<int>(bytes.size())));
        return pathOf(name);
    }

    /// Runs @p op of the case's path; the exception text, if any.
    std::string run(Op op, const std::string &file)
    {
        const bool viaBridge = path == Path::Bridge;
        // Each capture must be closed by GetCapturedStdout() before the next one starts. The catch
        // below makes sure that a throwing operation still gets there.
        testing::internal::CaptureStdout();
        std::string thrown;
        try {
            switch (op) {
            case Op::Program:
            case Op::ProgramVerify:
                if (viaBridge)
                    bridge.pjtag_bscan_prog_spi(file, op == Op::ProgramVerify);
                else
                    pass.spi_program(file, kFpgaId, op == Op::ProgramVerify);
                break;
            case Op::Import:
                if (viaBridge)
                    bridge.pjtag_bscan_import(file);
                else
                    pass.spi_import(file, kFpgaId);
                break;
            case Op::SectorErase0:
            // The pass-through sector erase is given a JTAG reset and an instruction first, while
            // its other operations are called without such steps. The bridge call needs none here.
            case Op::SectorErase1: {
                const long long sector = op == Op::SectorErase0 ? 0 : 1;
                if (viaBridge) {
                    bridge.pjtag_bscan_sector_erase(sector);
                } else {
                    pass.jtag_reset();
                    pass.writeInst("16");
                    pass.sectorErase(kFpgaId, sector);
                }
                break;
            }
            case Op::ChipErase:
                if (viaBridge)
                    bridge.pjtag_bscan_bulk_erase();
                else
                    pass.chipErease(kFpgaId);
                break;
            }
        } catch (const std::exception &e) {
            thrown = e.what();
        }
        testing::internal::GetCapturedStdout();
        return thrown;
    }

    // Compares the whole text, so a message that merely contains it does not count.
    bool said(const std::string &text) const
    {
        for (const vx::MsgData &m : messages)
            if (m.msg == text)
                return true;
        return false;
    }
    /// The first error message, or empty.
    std::string firstError() const
    {
        for (const vx::MsgData &m : messages)
            if (m.level == vx::LEVEL_ERROR)
                return m.msg;
        return std::string();
    }
    bool reachedHundred() const
    {
        // Verifying reports its own 100, under either spelling, and says nothing about the
        // programming, so those entries are skipped.
        for (const auto &p : progress)
            if (p.second == 100 && p.first != "Verifying" && p.first != "Verifying...")
                return true;
        return false;
    }
    bool anyEmptyWrite() const
    {
        for (const emu::TraceEntry &e : board->trace())
            if (e.call == emu::CableCall::Write && e.data.empty())
                return true;
        return false;
    }

    QTemporaryDir dir;
    // Declared before board, whose initialiser uses it. Members are destroyed in reverse order, so
    // the board goes before the clock, and the two programming objects go before both.
    vx::VirtualClock clock;
    std::shared_ptr<emu::Board> board = std::make_shared<emu::Board>(clock);
    emu::FpgaDevice *fpga = nullptr;
    // Points at the flash that attachFlash() returned for the current board, so it is stale once
    // the board is replaced and until build() runs again.
    emu::SpiNorFlash *flash = nullptr;
    std::shared_ptr<vx::ExFlash> record;
    Bscan2spi bridge;
    SPIFlash_Program pass;
    Base_JTAG_Mode *opened = nullptr;
    Path path = Path::Bridge;
    std::vector<vx::MsgData> messages;
    std::vector<std::pair<std::string, int>> progress;
};

class FlashSafety : public FlashSafetyBench, public ::testing::WithParamInterface<Case> { };

// Loads a known pattern, runs the operation, checks how it ended, and then compares the entire
// flash with a model built from the same case. The comparison also runs after refusals and
// exceptions, where the model is mostly the unchanged pattern.
TEST_P(FlashSafety, EndsAsItShouldAndTheFlashShowsWhatWasWritten)
{
    const Case &c = GetParam();
    // build() reads this to choose the object to open.
    path = c.path;
    emu::SpiFlashConfig cfg;
    cfg.name = "W25X10";
    cfg.jedecId = 0xEF4011;
    cfg.sizeBytes = kSmall;
    cfg.status1 = c.sr1;
    cfg.status2 = c.sr2;
    cfg.refusalClearsWriteEnable = c.refusalClearsLatch;
    build(cfg, c.suffix, c.vendor, "1");
    // The flash exists from build() on, so the lock cannot be set through the configuration above.
    if (c.lockFirstSector)
        flash->lockArea(0, 0x1000);
    // Something other than FF everywhere, so that every lost byte shows.
    const Bytes before = testsupport::patternBytes(kSmall, 99);
    flash->load(before);

    Bytes img = testsupport::patternBytes(c.imageBytes, 5);
    // The image is changed before it is written to the file, so the model below and the file agree
    // on these two bytes. The size check keeps the indexes inside a very short image.
    if (img.size() > 21)
        img[20] = img[21] = 0xFF; // the .bin reader forces these
    const std::string file = writeFile(c.op == Op::Import ? "image.img" : "image.bin", img);
    bridge.spi_start_address = c.start;
    pass.spi_start_address = c.start;
    // Counted after opening and loading, so that traffic from those steps is not charged to the
    // operation.
    const auto flashTransactions = flash->stats().transactions;
    const std::string thrown = run(c.op, file);

    if (c.sendsNothing) {
        EXPECT_EQ(flash->stats().transactions, flashTransactions) << "refused before anything is sent";
    }
    if (c.throws) {
        // The prefix alone is compared, so the rest of the text may vary.
        EXPECT_EQ(thrown.rfind(c.error, 0), 0u) << thrown;
    } else {
        EXPECT_EQ(thrown, "");
        // Erases are not asked for a success message; for them the absence of an error and the
        // dump have to do.
        if (c.error.empty()) {
            EXPECT_EQ(firstError(), "");
            if (c.op == Op::Program || c.op == Op::ProgramVerify) {
                EXPECT_TRUE(said("Finished.") || said("SPI program and verify success!"));
            }
        } else {
            // A refusal is reported as an error message and not thrown, and it must be the first
            // error, so that no later failure hides it.
            EXPECT_EQ(firstError().rfind(c.error, 0), 0u) << firstError();
            EXPECT_FALSE(said("Finished.") || said("SPI program and verify success!"));
            EXPECT_FALSE(reachedHundred()) << "no progress 100 after a refusal";
        }
    }
    EXPECT_FALSE(anyEmptyWrite()) << "no USB write of zero bytes";

    // Start from the old contents and change just what the case allows: the landed image bytes, or
    // the erased area. For page 5 and 512 landed bytes, 0x500 to 0x6FF change, and the rest of
    // that 4 KiB sector must have been put back after its erase.
    Bytes want = before;
    const std::size_t at = static_cast<std::size_t>(c.start) * 256;
    // lands is at most the image size, and 0 for a refused image, so an image larger than the
    // flash does not run past the model.
    std::copy(img.begin(), img.begin() + static_cast<std::ptrdiff_t>(c.lands),
        want.begin() + static_cast<std::ptrdiff_t>(at));
    // A refused erase has an error text and leaves the model alone, so a sector that was erased in
    // spite of the refusal shows up in the dump.
    if (c.error.empty() && (c.op == Op::SectorErase0 || c.op == Op::SectorErase1)) {
        const std::size_t s = c.op == Op::SectorErase0 ? 0 : 0x1000;
        std::fill_n(want.begin() + static_cast<std::ptrdiff_t>(s), 0x1000, std::uint8_t { 0xFF });
    }
    if (c.error.empty() && c.op == Op::ChipErase)
        want.assign(kSmall, 0xFF);
    EXPECT_TRUE(flash->contents() == want) << "the flash differs from what should be there:\n"
                                           << dumpDiff(want, flash->contents());
}

// Builds the same list for both paths. They differ in the names that open the error texts and in
// how a short import ends.
std::vector<Case> cases()
{
    std::vector<Case> out;
    for (Path p : { Path::Bridge, Path::PassThrough }) {
        const bool b = p == Path::Bridge;
        // Takes a copy, so a case can be changed and added again as a variant, as several below
        // are.
        auto add = [&](Case c) {
            c.path = p;
            out.push_back(c);
        };
        // Error texts begin with these names and are compared letter by letter, so they must match
        // the messages exactly, chipErease included.
        const std::string sectorErase = b ? "pjtag_bscan_sector_erase" : "sectorErase";
        const std::string chipErase = b ? "pjtag_bscan_bulk_erase" : "chipErease";
        const std::string program = b ? "pjtag_bscan_prog_spi" : "spi_program";
        const std::string import = b ? "pjtag_bscan_import" : "spi_import";
        const std::string bottom
            = ": the SPI flash protects bytes 0x0 to 0xfff (status registers 1 and 2: 64 00)";

        // The first line: the protection bits, on a part that clears its latch either way.
        Case all = make("AllProtectedRefusesTheProgramming", Op::Program, 0x1C);
        all.refusalClearsLatch = true;
        all.error
            = program + ": the SPI flash protects bytes 0x0 to 0x1ffff (status registers 1 and 2: 1C 00)";
        add(all);
        Case cmp = make("ComplementOfNothingIsAll", Op::Import, 0x00, emu::spi_status2::CMP);
        cmp.refusalClearsLatch = true;
        cmp.error
            = import + ": the SPI flash protects bytes 0x0 to 0x1ffff (status registers 1 and 2: 00 40)";
        add(cmp);
        Case imp = make("BottomSectorRefusesTheImport", Op::Import, 0x64);
        imp.refusalClearsLatch = true;
        // Page 4 is byte 0x400, inside the protected first sector, although the image does not
        // start at the sector's beginning.
        imp.start = 4;
        imp.error = import + bottom;
        add(imp);
        Case se = make("SectorEraseOfTheProtectedSector", Op::SectorErase0, 0x64);
        se.refusalClearsLatch = true;
        se.error = sectorErase + bottom;
        add(se);
        Case se1 = make("SectorEraseNextToIt", Op::SectorErase1, 0x64);
        add(se1);
        // A chip erase covers every byte, so one protected sector is enough to refuse it.
        Case ce = make("ChipEraseOfAPartlyProtectedFlash", Op::ChipErase, 0x64);
        ce.refusalClearsLatch = true;
        ce.error = chipErase + bottom;
        add(ce);
        Case outside = make("UnprotectedPagesStillProgram", Op::ProgramVerify, 0x64);
        // Page 16 is byte 0x1000, the first one past the protected sector.
        outside.start = 16;
        outside.lands = 512;
        add(outside);
        Case unknown = make("UnknownVendorWithAProtectBit", Op::Program, status::BP0);
        unknown.vendor = "GigaDevice";
        // On a Winbond part of this size the same bit would protect the upper 64 KiB from 0x10000
        // and let page 16 through. Without a known table the bit refuses any address.
        unknown.start = 16;
        unknown.error
            = program + ": block-protect bits of the SPI flash are set (status registers 1 and 2: 04 00)";
        add(unknown);
        // Through a device after the FPGA the status bits come one clock later still.
        Case suffixed = imp;
        suffixed.name = "ProtectionReadThroughASuffixDevice";
        suffixed.suffix = 1;
        add(suffixed);

        // The second line: a lock the status registers do not show, on a part that keeps its
        // latch after a refused write.
        Case lock = make("RefusalSeenOnlyInTheLatch", Op::Program);
        lock.lockFirstSector = true;
        // Page 2 lies in sector 0, so programming begins with an erase of the locked sector, and
        // the message names that erase and not a page program.
        lock.start = 2;
        lock.error = program
            + ": the SPI flash ignored the sector erase at 0x0: its write-enable latch is still "
              "set after it (status 02)";
        add(lock);
        Case lockSuffix = lock;
        lockSuffix.name = "LatchReadThroughASuffixDevice";
        lockSuffix.suffix = 1;
        add(lockSuffix);
        Case lockChip = make("ChipEraseRefusedInTheLatch", Op::ChipErase);
        lockChip.lockFirstSector = true;
        lockChip.error = chipErase + ": the SPI flash ignored the chip erase: its write-enable latch";
        add(lockChip);

        // Images that do not fit, refused before anything is sent.
        Case big = make("ImageOfMorePagesThanTheFlash", Op::Import);
        // 513 pages from page 0 end at page 512, or 0x0200, one past the last page 0x01FF.
        big.imageBytes = 513 * 256;
        big.throws = true;
        big.sendsNothing = true;
        big.error = import + ": pages 0x0000 to 0x0200 lie beyond";
        add(big);
        // One byte past the flash's end: the short last part is a page of its own.
        Case oneByte = big;
        oneByte.name = "ImageOneBytePastTheFlash";
        // 131073 bytes round up to 513 pages, so the page range in the error text is the same as
        // for the case it was copied from.
        oneByte.imageBytes = 512 * 256 + 1;
        add(oneByte);
        Case late = make("TwoPagesFromTheLastPage", Op::Import);
        late.start = 511;
        late.throws = true;
        late.sendsNothing = true;
        late.error = import + ": pages 0x01FF to 0x0200 lie beyond";
        add(late);
        Case lateProgram = late;
        lateProgram.name = "ProgrammingTwoPagesFromTheLastPage";
        lateProgram.op = Op::Program;
        lateProgram.error = program + ": pages 0x01FF to 0x0200 lie beyond";
        add(lateProgram);

        // Nothing outside the image lost.
        Case five = make("StartPage5TwoPages", Op::ProgramVerify);
        five.start = 5;
        five.lands = 512;
        add(five);
        Case fiveImport = five;
        fiveImport.name = "ImportFromPage5";
        fiveImport.op = Op::Import;
        add(fiveImport);
        Case midSector = make("ImageEndsInTheMiddleOfASector", Op::Program);
        // 20 pages are 0x1400 bytes: one full sector and 0x400 bytes of the next, whose other
        // 0xC00 bytes must survive the erase.
        midSector.imageBytes = 20 * 256;
        midSector.lands = 20 * 256;
        add(midSector);
        Case shortImage = make("ImportOfAShortImage", Op::Import);
        shortImage.imageBytes = 300;
        // The bridge writes whole pages only and then refuses the short part.
        shortImage.lands = b ? 256 : 300;
        // 300 bytes are one page and 44 bytes. The exception comes after the first page is in the
        // flash, and the model still expects everything from 0x100 on to hold its old contents.
        if (b) {
            shortImage.throws = true;
            shortImage.error = "len(this_data_bin) < 256";
        }
        add(shortImage);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    SpiFlash, FlashSafety, ::testing::ValuesIn(cases()), [](const ::testing::TestParamInfo<Case> &i) {
        // Both paths use the same case names, and test names within a suite must be unique, so the
        // path goes in front.
        return std::string(i.param.path == Path::Bridge ? "Bridge_" : "PassThrough_") + i.param.name;
    });

// ---- 4-byte address mode: back to 3-byte mode on every way out ----

enum class Exit { Normal, VerifyFails, Stop, Exception, IdChanges };

struct ModeCase {
    const char *name;
    Path path;
    Op op;
    Exit exit;
};

class FourByteExits : public FlashSafetyBench { };

TEST_F(FourByteExits, ALargeFlashIsBackInThreeByteModeWhateverEndedTheOperation)
{
    const ModeCase cases[] = {
        { "bridge, normal end", Path::Bridge, Op::ProgramVerify, Exit::Normal },
        { "bridge, verify fails", Path::Bridge, Op::ProgramVerify, Exit::VerifyFails },
        { "bridge, stop request", Path::Bridge, Op::Program, Exit::Stop },
        { "bridge, exception", Path::Bridge, Op::Program, Exit::Exception },
        { "bridge import, stop request", Path::Bridge, Op::Import, Exit::Stop },
        { "pass-through, normal end", Path::PassThrough, Op::ProgramVerify, Exit::Normal },
        { "pass-through, verify fails", Path::PassThrough, Op::ProgramVerify, Exit::VerifyFails },
        { "pass-through, stop request", Path::PassThrough, Op::Program, Exit::Stop },
        { "pass-through, exception", Path::PassThrough, Op::Program, Exit::Exception },
        { "pass-through import, stop request", Path::PassThrough, Op::Import, Exit::Stop },
        { "pass-through import, exception", Path::PassThrough, Op::Import, Exit::Exception },
        { "pass-through import, the flash ID changes", Path::PassThrough, Op::Import, Exit::IdChanges },
    };
    // All cases run in one test, so each pass first undoes what the last one left: devices closed,
    // signals disconnected, a new board with a new flash, and empty lists.
    for (const ModeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Closed before the board is replaced, while the board they were opened on is still there.
        bridge.closeDevice();
        pass.closeDevice();
        bridge.disconnect();
        pass.disconnect();
        board = std::make_shared<emu::Board>(clock);
        messages.clear();
        progress.clear();
        path = c.path;
        build(emu::SpiFlashConfig::w25q256jv(), 0, "Winbond", "256");
        // build() writes the small part's ID into the record, so the large part's ID has to follow
        // it.
        record->idcode = "EF4019";
        Base_JTAG_Mode *dev = opened;
        // Page 0x10000 is byte 0x1000000, one more than the highest 3-byte address 0xFFFFFF, so
        // the operation cannot do without 4-byte addresses.
        dev->spi_start_address = 0x10000; // beyond the first 16 MiB
        const Bytes img = testsupport::patternBytes(20 * 256, 3);
        const std::string file = writeFile(c.op == Op::Import ? "large.img" : "large.bin", img);
        int pages = 0;
        // Acts once, in the middle of programming: at the first report for an import and at the
        // second otherwise. Because of the short circuit, reports with another text are not
        // counted. The remaining exits pass through here without effect.
        QObject::connect(dev, &Base_JTAG_Mode::progressChanged, [&](const QString &text, int) {
            // The bridge import reports once per MiB.
            if (text != "Programming..." || ++pages != (c.op == Op::Import ? 1 : 2))
                return;
            if (c.exit == Exit::Stop)
                vx::QuitQueue().put(vx::STOP_REQUEST);
            if (c.exit == Exit::Exception)
                board->failCall(emu::CableCall::Read);
        });
        if (c.exit == Exit::VerifyFails)
            flash->flipOnRead(0x1000000 + 7, 0x01);
        if (c.exit == Exit::IdChanges)
            flash->changeJedecIdAt(flash->stats().idReads + 2, 0xC84019);
        const std::string thrown = run(c.op, file);
        // Just the failed cable read may leave as an exception; the other endings have to return
        // normally.
        EXPECT_EQ(thrown.empty(), c.exit != Exit::Exception) << thrown;
        EXPECT_FALSE(flash->fourByteMode()) << "left in 4-byte mode: the FPGA could not boot";
        // One change into 4-byte mode and one back. Without this, a flash that had stayed in
        // 3-byte mode throughout would pass the check above.
        EXPECT_GE(flash->stats().addressModeChanges, 2u);
        EXPECT_EQ(said("Finished.") || said("SPI program and verify success!"), c.exit == Exit::Normal);
        // The lambda refers to this pass's local variables, so it must be disconnected before they
        // go out of scope.
        dev->disconnect();
    }
}

// ---- export: never through a link ----

TEST_F(FourByteExits, ExportReplacesALinkAtTheTargetAndNeverWritesThroughOne)
{
    path = Path::PassThrough;
    emu::SpiFlashConfig cfg;
    cfg.jedecId = 0xEF4011;
    cfg.sizeBytes = kSmall;
    build(cfg, 0, "Winbond", "1");
    flash->load(testsupport::patternBytes(kSmall, 4));
    const std::string victim = writeFile("victim", Bytes { 'k', 'e', 'e', 'p' });
    const std::string other = writeFile("other", Bytes { 'o', 't', 'h', 'e', 'r' });
    const std::string target = pathOf("export.img");
    // Occupies the first temporary name with a link, so an export that simply opened that name
    // would overwrite victim. The second link does the same for the final name.
    ASSERT_EQ(::symlink(victim.c_str(), (target + ".part").c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), target.c_str()), 0);

    pass.spi_export(kFpgaId, target);
    EXPECT_EQ(firstError(), "");
    // The last report must be the finished one, so nothing may follow it.
    EXPECT_EQ(progress.back(), std::make_pair(std::string("Exported Done..."), 100));
    QFile in(QString::fromStdString(target));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray got = in.readAll();
    // Compares with the flash's own contents, so the exported file must hold the entire flash and
    // no further bytes.
    EXPECT_TRUE(Bytes(got.begin(), got.end()) == flash->contents());
    EXPECT_FALSE(QFileInfo(QString::fromStdString(target)).isSymLink()) << "the rename replaced the link";
    EXPECT_TRUE(QFileInfo(QString::fromStdString(target + ".part")).isSymLink())
        << "the planted link untouched";
    // Each linked file has its own text, so a failure shows which of the two links was written
    // through.
    for (const auto &[file, text] :
        { std::make_pair(victim, std::string("keep")), std::make_pair(other, std::string("other")) }) {
        QFile f(QString::fromStdString(file));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll().toStdString(), text) << file << " was written through a link";
    }
    // With the plain .part name taken, .part.1 must not remain beside the finished export.
    EXPECT_FALSE(QFile::exists(QString::fromStdString(target + ".part.1"))) << "renamed into place";
}

} // namespace
