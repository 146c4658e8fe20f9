/*
 * Writes a bitstream image into the SPI flash behind the FPGA, page by page, by way of a loader
 * design placed in the FPGA's SRAM first. One connection loads the loader and checks its USERCODE;
 * a second one erases the flash, checks its ID, then programs and compares the pages. enter() runs
 * ahead of the stages and keeps RunState current, so the caller can report where a stop or an
 * error fell. Expected failures return an exit status, while stop signals and library errors leave
 * as exceptions. stopReport() turns the same RunState into the text for an interrupted run.
 */
#include "fpgaprog/flash_run.h"

#include "base/errors.h"
#include "bitstream/byte_list.h"
#include "bitstream/fs_file.h"
#include "catalogue/cable.h"
#include "catalogue/devices.h"
#include "catalogue/exflash.h"
#include "fpgaprog/console_format.h"
#include "onchip/sram_program.h"
#include "spiflash/spi_programming_base_kmo.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>

namespace fpgaprog {

namespace {

void line(std::ostream &out, const std::string &text)
{
    // Flushed per line: progress shows while the run goes on, and nothing is lost when an
    // interrupt ends the process.
    out << text << std::endl;
}

/// The parts the flash-loader design serves, by their IDCODE as read (exact text).
bool acceptedIdcode(const std::string &idcode)
{
    // A code the catalogue lacks yields a null part, which counts as not accepted.
    const vx::DevicePtr part = vx::getDeviceByExactIdcode(idcode);
    return part && part->flash_loader;
}

// Compared with what jedecIdText() writes, so entries here must be upper-case hex without prefix
// or leading zeros: the bits 1110 1111 0110 0000 0001 0111 arrive as EF6017.
bool acceptedJedecId(const std::string &id)
{
    return id == "C84019" || id == "EF6017";
}

double secondsBetween(vx::Clock::Duration from, vx::Clock::Duration to)
{
    // A floating-point duration keeps the fraction: 1500 ms gives 1.5.
    return std::chrono::duration<double>(to - from).count();
}

/// The flash-loader design does not come with the program: the user puts the one for the
/// board beside it. Without it the run ends before the SRAM load, so the design running in
/// the FPGA and the flash are left as they are.
/// @throws vx::FileFormatError naming the file and the folder it was looked for in
void requireLoaderFile()
{
    const QFileInfo file(QString::fromStdString(kLoaderFile));
    if (file.isFile())
        return;
    throw vx::FileFormatError(file.fileName().toStdString(), 0,
        "not found in " + QDir::currentPath().toStdString()
            + "; put the flash-loader design for your board there under this name");
}

void stopIfAsked(const RunHooks &hooks)
{
    // Calling an empty std::function would throw std::bad_function_call, so a run without the hook
    // skips the question.
    if (!hooks.stopSignal)
        return;
    if (const int signal = hooks.stopSignal())
        throw Interrupted(signal);
}

/// Moves the run on to @p step. A signal that came during the step before stops the run
/// here, with the board holding what @p leaves says: the library's operations cannot be cut
/// short, so the run stops only between them.
void enter(RunState &state, const RunHooks &hooks, std::string step, std::string leaves)
{
    // Both fields are set before the signal check, because stopReport() says "stopped before" this
    // step and must name the one not yet begun.
    state.step = std::move(step);
    state.leaves = std::move(leaves);
    stopIfAsked(hooks);
}

void enter(RunState &state, const RunHooks &hooks, std::string step)
{
    // The board's state is passed by value, so the text is copied before the other overload
    // assigns to the same field.
    enter(state, hooks, std::move(step), state.leaves);
}

const char *const kLoaderLoaded = "the flash loader is loaded into the FPGA's SRAM; the flash is as it was";

} // namespace

// Defined here, where both programming classes are complete types; the header only declares them,
// and unique_ptr needs the full type to delete its object.
RunState::RunState() = default;
RunState::~RunState() = default;

std::string stopReport(const RunState &state)
{
    // Outside the page loop the step and the board's state tell everything; inside it the page
    // index does. With page 3 the address is 0x300 and three pages count as written.
    if (state.page < 0)
        return "the run stopped before " + state.step + "; " + state.leaves;
    const std::string address = hexNumber(static_cast<std::uint64_t>(state.page * kPageBytes));
    std::string report = "the run stopped in the page loop at address " + address + ", with "
        + std::to_string(state.page) + " of " + std::to_string(state.pagesTotal) + " pages written; ";
    if (state.page == 0)
        return report + "the flash is erased and holds none of the image";
    return report + "the flash is erased and holds the image's pages below address " + address
        + ", read back equal, and nothing above";
}

long long flashPages(const std::string &flashName)
{
    // At most nine digits keep the product well inside long long. A size of 64 gives 32768 pages;
    // "0" passes the digit check and also ends as 0.
    const vx::ExFlashPtr flash = vx::ExFlashes::get(flashName);
    if (!flash || flash->size.empty() || flash->size.size() > 9
        || !std::all_of(flash->size.begin(), flash->size.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    // Mbit -> bytes -> 256-byte pages.
    return std::atoll(flash->size.c_str()) * 1024 * 1024 / 8 / kPageBytes;
}

int runFlashLoaderProgramming(const std::vector<std::string> &args, std::ostream &out, RunState &state,
    vx::Clock &clock, const RunHooks &hooks)
{
    enter(state, hooks, "checking the command line");
    if (args.empty()) {
        line(out, "Need to define file name.");
        line(out, "Usage:");
        line(out, "\t .exe <filename>");
        return kNoFileArgument;
    }

    // The image is read and sized before the cable is touched: a file that cannot be
    // programmed must not cost the flash its contents.
    enter(state, hooks, "reading " + args.front());
    const bitstream::ByteList buf = bitstream::FsFile::contents(args.front());
    const long long pages_count = buf.size() / kPageBytes;
    const long long flashLimit = flashPages(kFlashName);
    // A flash size of 0 means unknown, so only the addressing limit of 65536 pages applies then.
    const long long limit = flashLimit > 0 ? std::min(flashLimit, kMaxThreeBytePages) : kMaxThreeBytePages;
    if (pages_count > limit) {
        line(out,
            "File too large: " + std::to_string(pages_count) + " pages, at most " + std::to_string(limit)
                + " pages fit.");
        return kImageTooLarge;
    }

    const vx::Cable _cable(0, vx::Frequency::_15M);

    enter(state, hooks, "opening the cable");
    // Owned by the state and not by this function, so an early return or an exception does not
    // destroy the object here.
    state.sram = std::make_unique<SRAM_Program>();
    SRAM_Program &sram = *state.sram;
    if (!sram.open_device({}, {}, _cable)) {
        line(out, "Cable not found");
        return kCableNotFound;
    }

    enter(state, hooks, "reading the FPGA IDCODE");
    if (!acceptedIdcode(sram.readIDCode().first)) {
        line(out, "Device Not Found");
        return kDeviceNotFound;
    }

    enter(state, hooks, "looking for the flash loader");
    line(out, "Loading flash-loader...");
    // Must come before fastProgram(), which replaces the design running in the FPGA.
    requireLoaderFile();
    enter(state, hooks, "loading the flash loader " + kLoaderFile);
    sram.fastProgram(kLoaderFile, kLoaderIdcode);
    // From here on the SRAM holds the loader, so the text for a stop changes with this step; the
    // flash is still untouched.
    enter(state, hooks, "reading the flash loader's USERCODE", kLoaderLoaded);
    if (sram.readUserCode().first == kLoaderUsercode) {
        line(out, "Loaded...ok");
    } else {
        line(out, "Loaded...failed.");
        return kLoaderFailed;
    }
    enter(state, hooks, "closing the first cable connection");
    sram.closeDevice();

    enter(state, hooks, "opening the second cable connection");
    state.loader = std::make_unique<SpiProgrammingBaseKMO>();
    SpiProgrammingBaseKMO &g = *state.loader;
    g.open_device({}, {}, _cable);
    g.setSpiFlash(kFlashName, kLoaderIdcode, kFlashStart);
    g.jtag_reset();

    enter(state, hooks, "reading the FPGA IDCODE");
    line(out, "Detect fpga idcode: " + pairText(g.readIDCode()));
    enter(state, hooks, "reading the FPGA status register");
    line(out, "Detect fpga status: " + pairText(g.readStatusRegister()));
    enter(state, hooks, "reading the FPGA USERCODE");
    line(out, "Detect fpga usercode: " + pairText(g.readUserCode()));
    enter(state, hooks, "reading the flash ID through the boundary-scan cells");
    line(out, "Detect spi flash idcode: " + pairText(g.pjtag_bscan_read_spi_id()));

    enter(state, hooks, "selecting the flash loader");
    g.writeInst(kLoaderInstruction);

    enter(state, hooks, "erasing the flash");
    line(out, "Chip Erasing...");
    g.bulkErase();

    // The erase is over, so a signal that came during it is reported with the flash as erased.
    enter(state, hooks, "reading the flash's JEDEC ID", "the flash is erased");
    line(out, "spi id Verifying...");
    std::string spi_id;
    // Both reads must give an accepted ID; the first mismatch ends the run. Text that is empty or
    // not binary makes jedecIdText() throw instead.
    for (int i = 0; i < 2; ++i) {
        spi_id = jedecIdText(g.readSpiId());
        if (!acceptedJedecId(spi_id)) {
            line(out, "ID Verify Failed, " + spi_id);
            return kSpiIdFailed;
        }
    }
    line(out, "Spi Id: " + spi_id);

    line(out, "Preparing data...");
    // Taken before the hook, so the time spent in pageLoopStarted counts towards "Time cost"; the
    // end is taken before pageLoopFinished, whose time does not.
    const vx::Clock::Duration start1 = clock.now();
    if (hooks.pageLoopStarted)
        hooks.pageLoopStarted();
    int status = kDone;
    state.pagesTotal = pages_count;
    for (long long addr = 0; addr < pages_count; ++addr) {
        // Set before the signal check: at this point exactly the pages below addr are written and
        // compared, which is what stopReport() counts.
        state.page = addr;
        stopIfAsked(hooks);
        state.step = "writing and reading back page " + hexNumber(static_cast<std::uint64_t>(addr));
        // The page limit keeps the offset within int: the highest is 65535 * 256 = 16776960.
        const std::string value = buf.hexText(static_cast<int>(addr * kPageBytes), kPageBytes);
        g.programOnePage260(addr, value);
        const std::string readback = g.readOnePage260(addr);
        if (value != readback) {
            line(out, hexNumber(static_cast<std::uint64_t>(addr)) + "  Error: verify failed");
            status = kVerifyFailed;
            state.leaves = "the flash holds the image's pages below address "
                + hexNumber(static_cast<std::uint64_t>(addr * kPageBytes))
                + ", read back equal, the page there written but reading back different, and is erased above "
                  "it";
            // Leaves only the loop: the time line, the closing of the cable and "done" still
            // follow, and the run returns kVerifyFailed.
            break;
        }
        // Page 0 gets a line too. Page 255 of 510 prints "address:0xff00 -> 50%".
        if (addr % kProgressInterval == 0)
            line(out,
                "address:" + hexNumber(static_cast<std::uint64_t>(addr * kPageBytes)) + " -> "
                    + std::to_string(progressPercent(addr, pages_count)) + "%");
    }
    const vx::Clock::Duration end = clock.now();
    if (hooks.pageLoopFinished)
        hooks.pageLoopFinished();
    line(out, "Time cost:" + elapsedText(secondsBetween(start1, end)) + "s");

    // After a failed compare the text set in the loop stays, since it describes the differing
    // page.
    if (status == kDone)
        state.leaves
            = "the flash holds all " + std::to_string(pages_count) + " pages of the image, read back equal";
    // Must precede enter(): with a page index still set, a stop here would be reported as one
    // inside the page loop.
    state.page = -1;
    enter(state, hooks, "closing the cable connection");
    g.closeDevice();
    line(out, "done");
    return status;
}

} // namespace fpgaprog
