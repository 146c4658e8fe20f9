#pragma once

#include "base/clock.h"

#include <memory>

/// Start-up of the programmer, shared by its executables; each links one backend.
namespace fpgaprog {

/// Where the cable comes from: real cables, or an emulated board.
class Backend {
public:
    virtual ~Backend() = default;
    /// Binds the cable access layer (ft::bindAccess). Runs in the executable's folder.
    /// @throws vx::Error when the backend cannot be set up
    virtual void bind() = 0;
    /// The clock of every wait and of the "Time cost" line.
    virtual vx::Clock &clock() = 0;
    /// Runs once the job has ended: by its status, by an error or by an interrupt.
    /// @throws vx::Error when what it must leave behind cannot be written
    virtual void finish() { }
};

/// Made once per process, after the working folder has been set.
/// Each executable links exactly one definition.
std::unique_ptr<Backend> makeBackend();

/// The whole program: working folder, backend, catalogue, then the run.
/// Unhandled errors and Ctrl-C are reported on standard error and give status 1.
/// @return the process exit status
int programMain(int argc, char **argv);

} // namespace fpgaprog
