#pragma once

#include "base/clock.h"

#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class SRAM_Program;
class SpiProgrammingBaseKMO;

/// The programmer's one fixed job: write a bitstream into the SPI flash behind a VX2H FPGA
/// through the flash-loader design, with read-back compare of every page.
namespace fpgaprog {

/// Exit statuses of the run; an error nobody handles ends the program with kFatal.
enum ExitStatus : int {
    kDone = 0,
    kNoFileArgument = -1,
    kCableNotFound = -2,
    kLoaderFailed = -3,
    kDeviceNotFound = -4,
    kSpiIdFailed = -5,
    kVerifyFailed = -6,
    kImageTooLarge = -7,
    kFatal = 1,
};

/// Fixed values of the run.
inline const std::string kLoaderFile = "./flashloader2h55.fs";
inline const std::string kLoaderIdcode = "0000281B";
inline const std::string kLoaderUsercode = "0000ECB1";
inline const std::string kFlashName = "Winbond W25Q64FW";
inline const std::string kFlashStart = "000000";
inline const std::string kLoaderInstruction = "42";
/// Pages a three-byte page command can address (two page-index bytes).
constexpr long long kMaxThreeBytePages = 65536;
constexpr int kPageBytes = 256;
/// Progress is written every this many pages.
constexpr int kProgressInterval = 255;

/// What the run leaves behind. The programming objects keep their cable connections until
/// this is destroyed: an early exit does not close the cable, as the process end would.
struct RunState {
    std::unique_ptr<SRAM_Program> sram;
    std::unique_ptr<SpiProgrammingBaseKMO> loader;
    /// What the run was doing last, for the report of an error nobody handled.
    std::string step = "starting";
    /// What the board holds when the run stops before that step.
    std::string leaves = "the FPGA and the flash are as they were";
    /// In the page loop: the page about to be written (those before it read back equal),
    /// of pagesTotal; -1 outside the loop.
    long long page = -1;
    long long pagesTotal = 0;

    RunState();
    ~RunState();
    RunState(const RunState &) = delete;
    RunState &operator=(const RunState &) = delete;
};

/// Observers of the run (measurements); each may be empty.
struct RunHooks {
    /// Just before the first page is written.
    std::function<void()> pageLoopStarted;
    /// Just after the page loop ended (all pages done, or the failing one).
    std::function<void()> pageLoopFinished;
    /// Asked before every step and every page: the number of a signal that asked the run to
    /// stop, or 0. A signal ends the run there with Interrupted.
    std::function<int()> stopSignal;
};

/// The run stopped between two steps because a signal asked it to (Ctrl-C, SIGTERM); the
/// RunState tells where and what the board holds.
class Interrupted : public std::exception {
public:
    explicit Interrupted(int signal)
        : m_signal(signal)
    {
    }
    int signal() const { return m_signal; }
    const char *what() const noexcept override { return "interrupted"; }

private:
    int m_signal;
};

/// Where an interrupted run stopped and what it leaves, for the report on standard error:
/// the step, and in the page loop the address reached and the pages written of the total.
std::string stopReport(const RunState &state);

/// Runs the job. Relative paths resolve in the current folder, which start-up made the
/// executable's folder.
/// @param args the command-line arguments after the program name; only the first is used
/// @param out where the console lines go (each line is flushed)
/// @param state receives the programming objects; keep it until the process ends
/// @param clock measures the "Time cost" line
/// @return the exit status (0, or -1 to -7)
/// @throws anything the library raises that the run does not handle (the caller reports it
///         and exits with kFatal); state.step then names the step
/// @throws Interrupted when hooks.stopSignal asks to stop
int runFlashLoaderProgramming(const std::vector<std::string> &args, std::ostream &out, RunState &state,
    vx::Clock &clock, const RunHooks &hooks = RunHooks {});

/// The number of pages the flash record named @p flashName holds (its size in Mbit times
/// 512), or 0 when the catalogue lacks it or its size is not a whole positive number.
long long flashPages(const std::string &flashName);

} // namespace fpgaprog
