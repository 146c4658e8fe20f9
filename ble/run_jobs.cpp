/*
 * Carries out one named operation on a connected device by writing OTA commands and watching the
 * response slot that the notification callback fills. runSequence() picks the operation; the
 * programming ones build the whole image first and send it page by page through pageTransfer().
 * Answers are matched to commands only by time: clearedWrite() empties the slot before sending, so
 * what poll() finds afterwards arrived later than that. A subscription must therefore exist before
 * runSequence() starts. Stop requests surface as Stopped from write() or poll().
 */
#include "ble/run_jobs.h"

#include "ble/errors.h"
#include "ble/ota_image.h"
#include "ble/ota_protocol.h"
#include "ble/shared_state.h"

namespace ble {

using namespace ota;

// Truncates, so page 3 of 7 gives 42. An index below the page count stays under 100: four pages
// report 0, 25, 50 and 75.
int pageProgress(int pageIndex, int addresses)
{
    if (addresses <= 0)
        return 0;
    return int(double(pageIndex) / double(addresses) * 100.0);
}

RunJobs::RunJobs(Transport &transport, ResponseSlot &response, TransportVariant variant, Pacer &pacer,
    RunJobOutput output, RunTimings timings)
    : m_transport(transport)
    , m_response(response)
    , m_variant(variant)
    , m_pacer(pacer)
    , m_output(std::move(output))
    , m_timings(timings)
{
}

void RunJobs::run(const QString &operation, const QString &filePath)
{
    // The callback captures the slot and not this object, so it may outlive the RunJobs; the slot
    // itself must outlive the subscription.
    ResponseSlot *slot = &m_response;
    m_transport.subscribe([slot](const Bytes &value) { slot->set(value); });
    runSequence(operation, filePath);
}

// An operation that matches none of the names sends nothing and ends after its "Process:" message.
void RunJobs::runSequence(const QString &operation, const QString &filePath)
{
    message(QStringLiteral("Process: %1.").arg(operation));

    if (operation == QLatin1String(vx::READ_ID_CODE))
        singleCommand(CMD_READ_ID_CODE);
    else if (operation == QLatin1String(vx::READ_STATUS_REGISTER))
        singleCommand(CMD_READ_STATUS_REGISTER);
    else if (operation == QLatin1String(vx::READ_USER_CODE))
        singleCommand(CMD_READ_USER_CODE);
    else if (operation == QLatin1String(vx::REPROGRAM))
        singleCommand(CMD_REPROGRAM);
    else if (operation == QLatin1String(vx::SRAM_ERASE))
        singleCommand(CMD_SRAM_ERASE);
    else if (operation == QLatin1String(vx::SRAM_PROGRAM))
        sramProgram(filePath);
    else if (operation == QLatin1String(vx::EMBEDED_FLASH_ERASE_PROGRAM))
        flashEraseProgram(filePath);
    else if (operation == QLatin1String(vx::EMBEDED_FLASH_ERASE_ONLY))
        flashEraseOnly();
}

void RunJobs::singleCommand(std::uint8_t inst)
{
    // Cleared, so an answer left from an earlier command is never shown as this one's.
    clearedWrite(encodeCommand(inst), WriteMode::WithoutResponse);
    // One fixed pause instead of polling; with no answer by then, nothing is shown and no error is
    // raised.
    m_pacer.sleepMs(m_timings.answerPauseMs);
    if (const auto answer = m_response.answer())
        message(QStringLiteral("read back: 0x%1").arg(hexText(*answer)));
}

void RunJobs::setupStep(WriteMode mode)
{
    message(QStringLiteral("Process: Setup JTAG pins."));
    // A plain write that leaves the slot alone: the answer is not used here, and the next
    // clearedWrite() drops it.
    write(encodeCommand(CMD_READ_ID_CODE), mode);
    m_pacer.sleepMs(m_timings.setupPauseMs);
}

void RunJobs::sramProgram(const QString &filePath)
{
    setupStep(WriteMode::WithoutResponse);
    message(QStringLiteral("Process: Reading bitstream."));
    const Bytes image = getBitstream(filePath);

    clearedWrite(encodeCommand(CMD_SRAM_BEGIN), WriteMode::WithoutResponse);
    m_pacer.sleepMs(m_timings.sramBeginPauseMs);

    // Divides without remainder because getBitstream() pads to whole pages: 600 bytes become 768,
    // hence 3 pages.
    const int addresses = int(image.size() / PAGE_SIZE);
    for (int pageIndex = 0; pageIndex < addresses; ++pageIndex) {
        pageTransfer(image, pageIndex, addresses);
        // No answer is polled per page here, unlike in the flash loop; success is judged only by
        // the status read at the end.
        clearedWrite(encodeCommand(CMD_SRAM_PAGE_END), WriteMode::WithResponse);
    }
    if (m_variant == TransportVariant::SystemStack)
        progress(100);

    clearedWrite(encodeCommand(CMD_SRAM_END), WriteMode::WithResponse);
    if (m_variant == TransportVariant::Dongle)
        m_pacer.sleepMs(m_timings.statusPauseMs);
    clearedWrite(encodeCommand(CMD_READ_STATUS_REGISTER), WriteMode::WithResponse);

    // The answer may come after the write's acknowledgement, so it is polled like the others.
    const auto answer = poll(m_timings.statusAnswerPolls);
    if (answer && isSramDone(*answer))
        message(QStringLiteral("Process: Programmed Successfully"));
    else
        message(QStringLiteral("Process: Programmed Failed"));
}

// Three outcomes: silence throws and ends the operation, F1 in byte 1 returns true, any other
// answer returns false and leaves the decision to the caller.
bool RunJobs::eraseWait()
{
    clearedWrite(encodeFlashErase(), WriteMode::Default);
    const auto answer = poll(m_timings.eraseWaitPolls);
    if (!answer)
        throw TimeoutError("Error, Erasing timeout");
    // A one-byte answer has no byte 1: it cannot say "erased", so it is a failed erase.
    if (answer->size() >= 2 && (*answer)[1] == FLASH_ERASED_ANSWER) {
        message(QStringLiteral("Process: Erased Successfully..."));
        return true;
    }
    message(QStringLiteral("Process: Erased Failed..."));
    return false;
}

void RunJobs::flashEraseProgram(const QString &filePath)
{
    setupStep(WriteMode::WithoutResponse);
    message(QStringLiteral("Process: Reading bitstream."));
    // Built before anything is erased, so a bad file leaves the flash as it was.
    const Bytes image = getBitstream(filePath);

    message(QStringLiteral("Process: Erasing ..."));
    const bool erased = eraseWait();

    // A failed erase skips the pages only; the closing message and CMD_REPROGRAM still follow.
    if (erased) {
        message(QStringLiteral("Process: Programming ..."));
        const int addresses = int(image.size() / PAGE_SIZE);
        int pageIndex = 0;
        // Counts repeats of the current page and restarts at 0 once it is answered. With a limit
        // of 3, a page is sent at most four times before the time-out is thrown.
        int resends = 0;
        for (;;) {
            if (pageIndex >= addresses) {
                if (m_variant == TransportVariant::SystemStack)
                    progress(100);
                break;
            }
            pageTransfer(image, pageIndex, addresses);
            clearedWrite(encodeFlashPageWrite(std::uint32_t(pageIndex)), WriteMode::WithoutResponse);
            // Any non-empty answer moves on to the next page; its bytes are printed but not
            // checked.
            if (const auto answer = poll(m_timings.pageAnswerPolls)) {
                console(QStringLiteral("Address: 0x%1").arg(hexText(*answer)));
                ++pageIndex;
                resends = 0;
                continue;
            }
            console(QStringLiteral("Warning: Time out for 31-response."));
            // A device that never answers must not keep the job (and the window's close) waiting.
            if (resends >= m_timings.maxPageResends)
                throw TimeoutError(QStringLiteral("Error, no answer for page %1 after %2 re-transfers")
                                       .arg(pageIndex)
                                       .arg(resends)
                                       .toStdString());
            // Looked at only after an unanswered page, so this flag does not interrupt pages that
            // are being answered.
            if (qthreadQuit().load() != 0)
                throw Terminated(
                    QStringLiteral("Terminated while re-transferring page %1").arg(pageIndex).toStdString());
            console(QStringLiteral("Warning: Re-transfer page %1").arg(pageIndex));
            ++resends;
        }
    }

    message(QStringLiteral("Process: Finished..."));
    write(encodeCommand(CMD_REPROGRAM), WriteMode::WithoutResponse);
    m_pacer.sleepMs(m_timings.reprogramPauseMs);
}

void RunJobs::flashEraseOnly()
{
    setupStep(WriteMode::Default);
    message(QStringLiteral("Process: Erasing ..."));
    eraseWait();
}

// Sends the begin command and 16 packets of 16 bytes; packet 3 of page 2 starts at byte 2 * 256 +
// 3 * 16 = 560. The page's end command is left to the caller, as SRAM and flash use different
// ones.
void RunJobs::pageTransfer(const Bytes &image, int pageIndex, int addresses)
{
    progress(pageProgress(pageIndex, addresses));
    clearedWrite(encodeCommand(CMD_PAGE_BEGIN), WriteMode::WithResponse);
    const std::uint8_t *page = image.data() + std::size_t(pageIndex) * PAGE_SIZE;
    for (int i = 0; i < PAGE_SIZE; i += PKG_LENGTH)
        clearedWrite(encodePageData(page + i), WriteMode::WithoutResponse);
}

std::optional<Bytes> RunJobs::poll(int polls)
{
    for (int i = 0; i < polls; ++i) {
        // Checked before the stop request, so an answer already in the slot is still returned.
        if (auto answer = m_response.answer())
            return answer;
        stopCheck();
        m_pacer.sleepMs(m_timings.pollStepMs);
    }
    return std::nullopt;
}

void RunJobs::clearedWrite(const Bytes &data, WriteMode mode)
{
    // Must precede the write: cleared afterwards, a quick answer could be wiped out and the
    // command would look unanswered.
    m_response.clear();
    write(data, mode);
}

void RunJobs::write(const Bytes &data, WriteMode mode)
{
    // Checking at each write lets a stop take effect between two packets of a page.
    stopCheck();
    m_transport.write(data, mode);
}

void RunJobs::runSequenceFor(WorkerTag tag, const QString &operation, const QString &filePath)
{
    // Named so that it lasts until the function returns; an unnamed temporary would end on this
    // line.
    const RunningJob running(tag);
    setStopCheck([tag] { return instQueue().stopRequested(tag); });
    try {
        runSequence(operation, filePath);
    } catch (const Stopped &) {
        // Only Stopped ends quietly; time-outs and the plain Terminated of the re-transfer loop
        // pass on to the caller.
        console(QStringLiteral("job stopped: %1").arg(operation));
    }
}

void RunJobs::stopCheck() const
{
    if (m_stop && m_stop())
        throw Stopped();
}

void RunJobs::message(const QString &text)
{
    if (m_output.message)
        m_output.message(text);
}

void RunJobs::progress(int percent)
{
    if (m_output.progress)
        m_output.progress(percent);
}

void RunJobs::console(const QString &line)
{
    // Without a sink the line goes to standard output, whereas message() and progress() drop
    // theirs.
    writeConsoleLine(m_output.console, line);
}

} // namespace ble
