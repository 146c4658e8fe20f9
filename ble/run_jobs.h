#pragma once

#include "ble/bytes.h"
#include "ble/console.h"
#include "ble/pacer.h"
#include "ble/response_slot.h"
#include "ble/shared_state.h"
#include "ble/transport.h"

#include <QString>

#include <functional>

namespace ble {

/// The points in which the two transports run the jobs differently.
enum class TransportVariant {
    Dongle, ///< status pause of 1 s after CMD_SRAM_END; no 100 % at the end of a page loop
    SystemStack, ///< no status pause; 100 % when a page loop finds no further page
};

/// Pauses and bounded polls of the run jobs, in milliseconds / 1 ms poll steps.
struct RunTimings {
    int setupPauseMs = 100;
    int sramBeginPauseMs = 100;
    int answerPauseMs = 500;
    int reprogramPauseMs = 500;
    int statusPauseMs = 1000; ///< dongle only
    int pollStepMs = 1;
    int eraseWaitPolls = 2500;
    int pageAnswerPolls = 1500;
    int statusAnswerPolls = 1500; ///< final status of SRAM Program
    int maxPageResends = 5; ///< re-transfers of one unanswered flash page before failing
};

/// Where a run job's output goes. Unset functions drop their output, except console, which
/// defaults to standard output.
struct RunJobOutput {
    std::function<void(const QString &text)> message; ///< msgChanged
    std::function<void(int percent)> progress; ///< progressChanged
    ConsoleSink console; ///< one console line
};

/**
 * The run jobs of one connected worker, written once over the Transport interface. Runs on
 * the worker's thread and blocks; once started a job runs to its end (the page re-transfer
 * loop alone gives up on the stop flag).
 */
class RunJobs {
public:
    /**
     * @param transport the worker's connected transport.
     * @param response the worker's `response` slot.
     * @param variant which transport's behaviour to follow.
     * @param pacer all pauses and poll steps go through it.
     */
    RunJobs(Transport &transport, ResponseSlot &response, TransportVariant variant, Pacer &pacer,
        RunJobOutput output, RunTimings timings = {});

    /**
     * One run job: enables notifications of the response characteristic (into the response
     * slot), emits "Process: {operation}." and runs the operation. An operation text that is
     * none of the eight ends after that message.
     * @throws TransportError when a write or the subscription fails.
     * @throws FileError, FormatError when the image cannot be built.
     * @throws TimeoutError on "Error, Erasing timeout" or a flash page left unanswered after
     *         the last re-transfer.
     * @throws Terminated when qthreadQuit ends the re-transfer of a page.
     * @throws Stopped when the stop check (setStopCheck) says so.
     */
    void run(const QString &operation, const QString &filePath);

    /// The run job without the subscription step, for a worker that subscribes itself.
    void runSequence(const QString &operation, const QString &filePath);

    /**
     * @param stop asked before every write and every poll step; true ends the job there with
     *        Stopped (the user left the connection or closed the window).
     */
    void setStopCheck(std::function<bool()> stop) { m_stop = std::move(stop); }

    /**
     * runSequence as the worker with @p tag serves it: marked as running (RunningJob) while it
     * lasts, and ended at its next step once the window asks that worker to stop. A stop asked
     * for is no failure: it ends with a console line, and the worker goes on with what follows.
     */
    void runSequenceFor(WorkerTag tag, const QString &operation, const QString &filePath);

private:
    void singleCommand(std::uint8_t inst);
    void sramProgram(const QString &filePath);
    void flashEraseProgram(const QString &filePath);
    void flashEraseOnly();
    void setupStep(WriteMode mode);
    /// @return true when erased.
    bool eraseWait();
    void pageTransfer(const Bytes &image, int pageIndex, int addresses);
    std::optional<Bytes> poll(int polls);
    void clearedWrite(const Bytes &data, WriteMode mode);
    /// One write, after the stop check.
    void write(const Bytes &data, WriteMode mode);
    void stopCheck() const;
    void message(const QString &text);
    void progress(int percent);
    void console(const QString &line);

    Transport &m_transport;
    ResponseSlot &m_response;
    TransportVariant m_variant;
    Pacer &m_pacer;
    RunJobOutput m_output;
    RunTimings m_timings;
    std::function<bool()> m_stop;
};

/// @return trunc(pageIndex / addresses * 100) in double precision.
int pageProgress(int pageIndex, int addresses);

} // namespace ble
