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

/// The signal that asked the run to stop, 0 while none has. The handler only records it:
/// the run looks at it between its steps and writes the report itself.
volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void onStopSignal(int signal)
{
    if (g_stopSignal == 0) {
        g_stopSignal = signal;
        return;
    }
    // A second one does not wait for the step to end. Only async-signal-safe calls here.
    static const char report[] = "fpgaprog: stopped at once by a second interrupt\n";
    const ssize_t ignored = ::write(STDERR_FILENO, report, sizeof report - 1);
    (void)ignored;
    ::_exit(kFatal);
}

void installStopHandler()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal;
    // The handler's look-then-record must not be cut by the other signal, or a second one
    // would be lost.
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    // Cable calls in progress carry on; the run stops after them.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

const char *signalText(int signal)
{
    return signal == SIGINT ? "interrupted from the keyboard" : "terminated (SIGTERM)";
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

int reportStop(int signal, const std::string &where)
{
    std::cout.flush();
    std::cerr << "fpgaprog: " << signalText(signal) << "; " << where << std::endl;
    return kFatal;
}

} // namespace

int programMain(int argc, char **argv)
{
    installStopHandler();

    std::unique_ptr<Backend> backend;
    std::string where = "entering the executable's folder";
    bool bound = false;
    int status = kFatal;
    RunState state;
    try {
        vx::useExecutableFolderAsWorkingFolder();
        where = "setting up the cable backend";
        backend = makeBackend();
        backend->bind();
        bound = true;
        vx::setDefaultClock(&backend->clock());
        where = "loading the catalogue";
        vx::initialise();
        where.clear();
    } catch (const std::exception &e) {
        status = report(e, where);
    }

    if (where.empty()) {
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        RunHooks hooks;
        hooks.stopSignal = [] { return static_cast<int>(g_stopSignal); };
        try {
            status = runFlashLoaderProgramming(args, std::cout, state, backend->clock(), hooks);
        } catch (const Interrupted &stop) {
            status = reportStop(stop.signal(), stopReport(state));
        } catch (const std::exception &e) {
            status = report(e, state.step);
        }
    }
    // What the backend leaves behind is written at every exit once it is bound, an
    // interrupt's included.
    if (bound) {
        try {
            backend->finish();
        } catch (const std::exception &e) {
            status = report(e, "finishing the run");
        }
    }
    // The connections stay open until here, as when the process ends; the default clock
    // must outlive the programming objects that use it.
    state.sram.reset();
    state.loader.reset();
    vx::setDefaultClock(nullptr);
    return status;
}

} // namespace fpgaprog
