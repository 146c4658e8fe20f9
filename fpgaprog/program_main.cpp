/*
 * Sets up the process around the flash run and turns its outcome into an exit status. The order is
 * the interrupt handler, the working folder, the backend with its clock, the catalogue, the run,
 * the backend's finish and last the release of the programming objects. A standard exception
 * during set-up ends the program there; one from the run or from finish is reported and the
 * clean-up still follows.
 */
#include "fpgaprog/program_main.h"

#include "catalogue/startup.h"
#include "fpgaprog/flash_run.h"
#include "onchip/sram_program.h"
#include "spiflash/spi_programming_base_kmo.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <iostream>
#include <string>
#include <typeinfo>
#include <vector>

#include <unistd.h>

namespace fpgaprog {

namespace {

// _exit ends the process without destructors or the backend's finish.
extern "C" void onInterrupt(int)
{
    // Only async-signal-safe calls here: a fixed report, then the fatal status.
    static const char report[] = "fpgaprog: interrupted from the keyboard\n";
    const ssize_t ignored = ::write(STDERR_FILENO, report, sizeof report - 1);
    (void)ignored;
    ::_exit(kFatal);
}

// Gives the dynamic type of the exception in readable form, or the raw type name if demangling
// fails. The demangled text comes from malloc, hence the free.
std::string kindOf(const std::exception &e)
{
    int status = 0;
    char *name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string kind = status == 0 && name ? name : typeid(e).name();
    std::free(name);
    return kind;
}

// Standard output is flushed first so the progress lines appear before the error.
int report(const std::exception &e, const std::string &where)
{
    std::cout.flush();
    std::cerr << "fpgaprog: error while " << where << ": " << kindOf(e) << ": " << e.what() << std::endl;
    return kFatal;
}

} // namespace

int programMain(int argc, char **argv)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);

    std::unique_ptr<Backend> backend;
    std::string where = "entering the executable's folder";
    try {
        vx::useExecutableFolderAsWorkingFolder();
        where = "setting up the cable backend";
        backend = makeBackend();
        backend->bind();
        vx::setDefaultClock(&backend->clock());
        where = "loading the catalogue";
        vx::initialise();
    } catch (const std::exception &e) {
        return report(e, where);
    }

    // With argc at 0 both ends are argv and the list is empty; nothing is read past the array.
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    RunState state;
    int status = kFatal;
    try {
        status = runFlashLoaderProgramming(args, std::cout, state, backend->clock());
    } catch (const std::exception &e) {
        status = report(e, state.step);
    }
    // Runs after a failed job as well. An error here replaces the job's status, so -6 would become
    // 1.
    try {
        backend->finish();
    } catch (const std::exception &e) {
        status = report(e, "finishing the run");
    }
    // The connections stay open until here, as when the process ends; the default clock
    // must outlive the programming objects that use it.
    state.sram.reset();
    state.loader.reset();
    vx::setDefaultClock(nullptr);
    return status;
}

} // namespace fpgaprog
