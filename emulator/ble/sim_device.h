#pragma once

#include "ble/bytes.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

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
    bool refuseNotifications = false; ///< the request to turn notifications on is refused
};

/// One connection interval of the default link parameters (interval 10 x 1.25 ms), rounded up.
constexpr int DEFAULT_LINK_INTERVAL_MS = 13;

/// @return @p units of 1.25 ms (a connection interval of the link parameters) in whole ms, rounded up.
int linkIntervalMs(int units);

/**
 * A VX1PRF OTA device behind the command and response characteristics. Feed it every write on
 * the command characteristic; its answers go to the notifier once advance() has moved its time
 * past their due time. As over the air, an answer is never sent during the write that caused it:
 * it goes out one connection interval after the write reached the device (the connection event
 * that carried it, when the link says so) at the earliest, later when the command takes time, as
 * the erase does; a transport always sees the write's acknowledgement first.
 * Thread-safe; the notifier is called outside the lock.
 *
 * The device decodes what it is sent with its own reading of the protocol (command bytes, packet
 * layout, CRC, page gathering), not with the host's encoder, so a mistake on either side fails
 * a test. Contract: ID code, user code and status answers are 4 bytes; SRAM Program and flash
 * page writes are accepted only when the page came as CMD_PAGE_BEGIN then 16 packets with good
 * CRCs; a flash page write is answered with the page's byte address (4 bytes, MSB first); the
 * erase is answered 00 F1 after eraseTimeMs, or 00 F0 when the guard byte is wrong.
 */
class SimDevice {
public:
    using Notifier = std::function<void(const Bytes &value)>;

    struct Write {
        Bytes data;
        bool withResponse;
    };

    SimDevice();

    /**
     * Where notifications of the response characteristic go for one link (nullptr: dropped).
     * Each link gets the answers to its own writes only; the latest link set is the one a write
     * that names no link comes from.
     * @param owner the link that installs it; only that link's clearNotifier() removes it.
     */
    void setNotifier(Notifier notifier, const void *owner = nullptr);
    /// Removes the notifier of @p owner and drops the answers still due to it (a newer link's
    /// stay); it returns only once no delivery is calling a notifier any more.
    void clearNotifier(const void *owner);

    /// The connection interval of the link, which paces every answer (at least 1 ms).
    void setLinkIntervalMs(int ms);
    int linkIntervalMs() const;

    /**
     * A write on the command characteristic. Nothing is notified before it returns.
     * @param arrivalMs when the write reached the device over the air, on the device's clock
     *        (negative: now). A link that carries packets in later connection events hands
     *        them over with their event's time; the answers count from then.
     * @param link the link it came over, which alone gets the answers; nullptr: the latest link.
     * @return false when the device refuses an acknowledged write (the transport's write fails).
     */
    bool write(const Bytes &data, bool withResponse, qint64 arrivalMs = -1, const void *link = nullptr);
    /// @return false when the device refuses to turn notifications on (SimFaults::refuseNotifications).
    bool acceptsNotifications() const;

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
        const void *link; ///< the link whose write it answers
    };
    /// What the device gathers between CMD_PAGE_BEGIN and the page's end command.
    struct Page {
        bool started = false;
        bool bad = false;
        Bytes data;
        bool complete() const;
    };

    void answer(const Bytes &value, qint64 extraDelayMs = 0);
    void handle(const Bytes &data);
    /// One 20-byte data packet of the page under way.
    void takePacket(const Bytes &packet);
    /// Takes the answers due now off the queue (call under the lock).
    std::vector<Pending> takeDue();
    void deliver(const std::vector<Pending> &answers);

    mutable std::mutex m_mutex;
    std::mutex m_deliveryMutex; ///< held while the notifier runs
    std::map<const void *, Notifier> m_notifiers; ///< by link
    const void *m_latestLink = nullptr;
    const void *m_writeLink = nullptr; ///< the link of the write being handled
    int m_linkIntervalMs = DEFAULT_LINK_INTERVAL_MS;
    SimFaults m_faults;
    qint64 m_nowMs = 0;
    qint64 m_arrivalMs = 0; ///< the write being handled reached the device then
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

    Page m_page;

    std::map<std::uint32_t, Bytes> m_flash;
    std::map<std::uint32_t, int> m_flashWrites;
    int m_erases = 0;
    int m_crcErrors = 0;
    int m_reprograms = 0;
};

} // namespace ble::emu
