#pragma once

#include "base/errors.h"
#include "base/hex.h"
#include "spiflash/bscan2spi.h"
#include "spiflash/spi_flash_errors.h"
#include "spiflash/spi_nor_commands.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

/// Reaches the SPI NOR flash through the flash-loader design, one loader frame (see
/// spiflash/loader_frame.h) per SPI transaction.
///
/// Every operation expects an open cable, the TAP in Run-Test/Idle and instruction 0x42
/// loaded, and leaves the TAP there with the send buffer empty. Answers are read after a
/// drain of what is waiting, and only the bytes the frame itself captured are returned.
/// Arguments of the wrong length or range are refused (vx::ValueError) before anything is
/// queued. Waits go through the object's clock and end at a deadline with vx::CableError
/// (SpiFlashTimeout for a flash that stays busy), naming the operation.
class SpiProgrammingBaseKMO : public Bscan2spi {
public:
    /// Deadline of a page program: the flash takes a few ms at most.
    static constexpr std::chrono::milliseconds kDefaultProgramTimeout { 50 };
    /// Deadline of a chip erase: the worst case of a 64 Mbit flash is about 100 s.
    static constexpr std::chrono::seconds kDefaultEraseTimeout { 150 };
    /// Pause between status polls that found the flash busy.
    static constexpr std::chrono::microseconds kDefaultBusyPollInterval { 20 };

    explicit SpiProgrammingBaseKMO(QObject *parent = nullptr);

    /// Deadlines of the busy waits: after a page program, and after a chip erase (also the
    /// deadline of spiBusy() called by itself).
    void setBusyTimeouts(vx::Clock::Duration program, vx::Clock::Duration erase);
    void setBusyPollInterval(vx::Clock::Duration interval) { m_busyPollInterval = interval; }

    /// Sends one command byte to the flash (op BD). Nothing is captured.
    /// @param value exactly two hex digits
    /// @throws vx::ValueError for anything else
    void transfer8bits(const std::string &value);
    /// transfer8bits("06").
    void writeEnable();
    /// transfer8bits("04").
    void writeDisable();

    /// Reads the JEDEC ID (op C4).
    /// @return 24 characters, the ID's bits most significant first
    /// @throws vx::CableError when the answer does not arrive by the read deadline
    std::string readSpiId();

    /// Polls a status register (op DD) until its write-in-progress bit reads 0.
    /// @param value status-read command, one to four hex digits, filled with 0 to four
    /// @return 0 once the flash is idle
    /// @throws vx::ValueError for a bad @p value (nothing sent); SpiFlashTimeout when the
    ///         flash is still busy at the chip-erase deadline; vx::CableError from the cable
    int spiBusy(const std::string &value = vx::hex::byteText(spiflash::spi_nor::kReadStatus1));

    /// Sends one page-sized transaction (op CD): up to five command and address bytes, then
    /// 256 zero bytes, and reads (and drops) its 261 captured bytes so that they cannot shift
    /// a later answer.
    /// @param value one to ten hex digits, filled with 0 to ten
    /// @throws vx::ValueError for a bad @p value (nothing sent)
    void transfer(const std::string &value);

    /// Write enable, page program at byte address @p address * 256, then waits until idle.
    /// @param address page index, 0 to 65535 (three address bytes)
    /// @param value 512 hex digits, the page in flash order, either case
    /// @throws vx::ValueError for a bad argument (nothing sent); SpiFlashTimeout after the
    ///         page-program deadline
    void programOnePage260(long long address, const std::string &value);
    /// As programOnePage260() with four address bytes; @p address 0 to 16777215.
    void programOnePage261(long long address, const std::string &value);

    /// Reads one page.
    /// @param address page index, 0 to 65535
    /// @return 512 upper-case hex digits
    /// @throws vx::ValueError for a bad index (nothing sent); vx::CableError at the deadline
    std::string readOnePage260(long long address);
    /// As readOnePage260() with four address bytes; @p address 0 to 16777215.
    std::string readOnePage261(long long address);

    /// Write enable, chip erase (60), waits until idle, write disable.
    /// @throws SpiFlashTimeout after the chip-erase deadline
    void bulkErase();

private:
    /// Enters Shift-DR (one write) and queues the header of a frame with loader op @p op.
    void beginFrame(const char *op);
    /// Queues the exit clock and sends header to return in one write (two with @p split).
    void endFrame(bool split = false);
    void requireHex(
        const std::string &value, std::size_t minDigits, std::size_t maxDigits, const char *operation);
    void requirePage(long long address, bool fourBytes, const char *operation);
    std::vector<std::uint8_t> answer(std::size_t count, const char *operation);
    int waitIdle(const std::string &value, vx::Clock::Duration timeout, const char *operation);
    void programPage(long long address, const std::string &value, bool fourBytes, const char *operation);
    std::string readPage(long long address, bool fourBytes, const char *operation);

    vx::Clock::Duration m_programTimeout = kDefaultProgramTimeout;
    vx::Clock::Duration m_eraseTimeout = kDefaultEraseTimeout;
    vx::Clock::Duration m_busyPollInterval = kDefaultBusyPollInterval;
};
