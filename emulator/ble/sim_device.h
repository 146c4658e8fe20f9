#pragma once

#include "ble/bytes.h"
#include "ble/ota_protocol.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace ble::emu {

/// Ways the simulated device can misbehave. All off by default.
struct SimFaults {
    bool silent = false; ///< never notifies anything
    int answerDelayMs = 0; ///< every answer arrives this many (virtual) ms late
    std::optional<Bytes> eraseAnswer; ///< replaces the erase answer (e.g. {F1}, {00 F0})
    bool noEraseAnswer = false; ///< the erase is never answered
    std::optional<Bytes> statusAnswer; ///< replaces every status-register answer
    int dropPageAnswers = 0; ///< the next N flash page answers are not sent
    bool dropAllPageAnswers = false; ///< no flash page is ever answered
    std::set<std::uint32_t> silentPages; ///< these flash pages are never answered
    bool refuseWrites = false; ///< acknowledged writes are refused (write() returns false)
};

/**
 * A VX1PRF OTA device behind the command and response characteristics. Feed it every write on
 * the command characteristic; its answers go to the notifier, at once or, when delayed, once
 * advance() has moved its time past their due time. Thread-safe; the notifier is called
 * outside the lock.
 *
 * Contract: ID code, user code and status answers are 4 bytes; SRAM Program and flash page
 * writes are accepted only when the page came as CMD_PAGE_BEGIN then 16 packets with good CRCs;
 * a flash page write is answered with the page's byte address (4 bytes, MSB first); the erase
 * is answered 00 F1 after eraseTimeMs, or 00 F0 when the guard byte is wrong.
 */
class SimDevice {
public:
    using Notifier = std::function<void(const Bytes &value)>;

    struct Write {
        Bytes data;
        bool withResponse;
    };

    SimDevice();

    /// Where notifications of the response characteristic go (nullptr: dropped).
    void setNotifier(Notifier notifier);

    /**
     * A write on the command characteristic. Answers due now are notified before it returns.
     * @return false when the device refuses an acknowledged write (the transport's write fails).
     */
    bool write(const Bytes &data, bool withResponse);

    /// Moves the device's time on by @p ms and notifies every answer that has become due.
    void advance(qint64 ms);
    /// Sets the device's time to @p nowMs (not backwards) and notifies what is due.
    void advanceTo(qint64 nowMs);
    qint64 nowMs() const;
    /// Answers not yet notified.
    std::size_t pendingAnswers() const;

    /// Changes faults; takes effect on the next write.
    void setFaults(const SimFaults &faults);
    SimFaults faults() const;

    void setIdCode(std::uint32_t idCode);
    void setUserCode(std::uint32_t userCode);
    /// Time an erase takes before it is answered (default 1200 ms).
    void setEraseTimeMs(int ms);

    // What the device was sent and what it stored.
    std::vector<Write> writes() const;
    /// Image configured by the last SRAM session (empty until CMD_SRAM_END of a good session).
    Bytes sramImage() const;
    /// Flash content: pages written since the last erase, concatenated from page 0 up to the
    /// highest page written (missing pages are FF).
    Bytes flashImage() const;
    /// Pages written to flash by index, including repeated writes (count per page).
    std::map<std::uint32_t, int> flashPageWriteCounts() const;
    int eraseCount() const;
    int crcErrors() const;
    int reprogramCount() const;
    /// True after a good SRAM session was configured (status answers SRAM_DONE_STATUS).
    bool sramConfigured() const;

    /// Address text the device advertises with (default "C0:FF:EE:00:00:01"), and its name.
    QString address() const;
    QString name() const;
    void setAddress(const QString &address);
    void setName(const QString &name);

private:
    struct Pending {
        qint64 dueMs;
        Bytes value;
    };
    void answer(const Bytes &value, qint64 extraDelayMs = 0);
    void handle(const Bytes &data);
    /// Takes the answers due now off the queue (call under the lock).
    std::vector<Bytes> takeDue();
    void deliver(const std::vector<Bytes> &values);

    mutable std::mutex m_mutex;
    Notifier m_notifier;
    SimFaults m_faults;
    qint64 m_nowMs = 0;
    std::deque<Pending> m_pending;
    std::vector<Write> m_writes;
    std::uint32_t m_idCode = 0x0100481B;
    std::uint32_t m_userCode = 0x00000000;
    int m_eraseTimeMs = 1200;
    QString m_address = QStringLiteral("C0:FF:EE:00:00:01");
    QString m_name = QStringLiteral("VX1PRF OTA");

    // SRAM session
    bool m_sramSession = false;
    bool m_sramGood = false;
    std::uint32_t m_status = 0x00010000;
    Bytes m_sramGathering;
    Bytes m_sramImage;
    bool m_sramConfigured = false;

    ota::PageAssembler m_page;

    std::map<std::uint32_t, Bytes> m_flash;
    std::map<std::uint32_t, int> m_flashWrites;
    int m_erases = 0;
    int m_crcErrors = 0;
    int m_reprograms = 0;
};

} // namespace ble::emu
