#pragma once

#include "bleprog/worker_factory.h"

#include <QString>

#include <functional>
#include <memory>

namespace ble::ui {

/// How long the program waits, once the window has closed, for a worker still inside a job.
constexpr int WORKER_EXIT_BOUND_MS = 5000;

/**
 * @return the folder of the running executable, as the operating system tells it
 *         (/proc/self/exe), never taken from the command line.
 * @throws std::runtime_error when the system does not tell it.
 */
QString programFolder();

/**
 * Makes programFolder() the working folder, so relative paths resolve beside the program.
 * @throws std::runtime_error when that folder cannot be entered.
 */
void enterProgramFolder();

/**
 * Waits up to @p boundMs for every worker of the global pool to end.
 * @return true when none is left running.
 */
bool waitForWorkers(int boundMs);

/// Makes the worker factory once the application object exists.
using FactoryMaker = std::function<std::unique_ptr<WorkerFactory>()>;

/**
 * The program: working folder, shared state, application, factory, the one window, the event
 * loop; then a bounded wait for workers. A worker still inside a job after the bound does not
 * keep the program alive: the process ends at once with status 0.
 * @return 0 after the window has closed, 1 when the start-up failed (reported on stderr).
 */
int runProgram(int argc, char **argv, const FactoryMaker &makeFactory);

} // namespace ble::ui
