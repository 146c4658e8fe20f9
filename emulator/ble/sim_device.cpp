/*
 * Models a device that takes command writes, keeps SRAM and flash state, and queues its answers
 * against a virtual millisecond clock. A write is logged, stamped with its link and arrival time
 * and decoded under m_mutex; any answer goes into m_pending with a due time. Nothing leaves that
 * queue until advance() or advanceTo() moves the clock, takes what is due and calls the notifier
 * of the link that wrote, outside m_mutex. Uploads share one page buffer, which must be opened,
 * filled by data packets and then closed by an SRAM or flash command.
 */
#include "emulator/ble/sim_device.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>

namespace ble::emu {

namespace {

// The firmware's side of the OTA protocol, written from the command table on its own rather
// than taken from the host's encoder and decoder.
namespace fw {
constexpr std::uint8_t READ_ID_CODE = 0x11;
constexpr std::uint8_t PAGE_BEGIN = 0x12;
constexpr std::uint8_t READ_USER_CODE = 0x13;
constexpr std::uint8_t PAGE_DATA = 0x14; ///< also the packet's length
constexpr std::uint8_t PAGE_DATA_COUNT = 0x10; ///< data bytes in a packet
constexpr std::uint8_t SRAM_BEGIN = 0x20;
constexpr std::uint8_t SRAM_PAGE_END = 0x21;
constexpr std::uint8_t SRAM_END = 0x22;
constexpr std::uint8_t SRAM_ERASE = 0x23;
constexpr std::uint8_t FLASH_ERASE = 0x30;
constexpr std::uint8_t FLASH_PAGE_WRITE = 0x31;
constexpr std::uint8_t REPROGRAM = 0x3C;
constexpr std::uint8_t READ_STATUS_REGISTER = 0x41;
/// The byte the firmware wants after FLASH_ERASE before it erases anything.
constexpr std::uint8_t ERASE_GUARD = 0xA5;
constexpr std::uint8_t ERASED = 0xF1;
constexpr std::uint8_t NOT_ERASED = 0xF0;
// Command byte, count byte, 16 data bytes and a two-byte CRC; takePacket() indexes by this layout.
constexpr std::size_t PACKET_BYTES = 20;
constexpr std::size_t PAGE_BYTES = 256;
// Command byte, a zero byte and a four-byte page index, high byte first.
constexpr std::size_t PAGE_WRITE_BYTES = 6;
/// A configured SRAM's status word, and the head every OTA image starts with.
constexpr std::array<std::uint8_t, 4> SRAM_DONE = { 0x00, 0x01, 0xF0, 0x20 };
constexpr std::array<std::uint8_t, 9> IMAGE_HEAD = { 'V', 'X', '1', 'P', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF };

/// CRC-16/ARC by table, as firmware computes it: reflected polynomial 0xA001, initial 0.
constexpr std::array<std::uint16_t, 256> crcTable()
{
    // Entry n is the register after eight shifts starting from n, so crc() can take a whole byte
    // per step. For n = 1 the register goes A001, F001, D801, CC01, C601, C301, C181 and ends as
    // C0C1.
    std::array<std::uint16_t, 256> table {};
    for (unsigned n = 0; n < 256; ++n) {
        std::uint16_t r = std::uint16_t(n);
        for (int bit = 0; bit < 8; ++bit)
            r = std::uint16_t((r & 1u) ? (r >> 1) ^ 0xA001u : r >> 1);
        table[n] = r;
    }
    return table;
}
constexpr std::array<std::uint16_t, 256> CRC_TABLE = crcTable();

std::uint16_t crc(const std::uint8_t *data, std::size_t size)
{
    std::uint16_t r = 0;
    for (std::size_t i = 0; i < size; ++i)
        r = std::uint16_t((r >> 8) ^ CRC_TABLE[(r ^ data[i]) & 0xFFu]);
    return r;
}

// High byte first whatever the host's byte order: 0x0100481B becomes 01 00 48 1B.
Bytes word(std::uint32_t value)
{
    return { std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
        std::uint8_t(value) };
}
} // namespace fw

} // namespace

// Adding 3 before the division by 4 does the rounding: 10 units give 53 / 4 = 13 ms for a true
// 12.5, while 8 units give 43 / 4 = 10 ms exactly.
int linkIntervalMs(int units)
{
    // 1.25 ms per unit, rounded up so that a wait of this many ms is never shorter.
    return (units * 5 + 3) / 4;
}

// A short page never counts as complete: it takes all 16 packets of 16 bytes, and one bad packet
// spoils the page even if good ones follow.
bool SimDevice::Page::complete() const
{
    return started && !bad && data.size() == fw::PAGE_BYTES;
}

SimDevice::SimDevice() = default;

// Setting a notifier again for the same owner replaces the old one, and answers already queued for
// that owner go to the new one, because deliver() looks the notifier up only when it sends.
void SimDevice::setNotifier(Notifier notifier, const void *owner)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notifiers[owner] = std::move(notifier);
    m_latestLink = owner;
}

void SimDevice::clearNotifier(const void *owner)
{
    // A delivery under way may still call the link that goes: it ends before this returns.
    std::lock_guard<std::mutex> delivering(m_deliveryMutex);
    // Taken after m_deliveryMutex, the same order as in deliver(); the reverse order could
    // deadlock the two. A notifier must not call clearNotifier() itself, since its own delivery
    // holds the first mutex.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notifiers.erase(owner);
    // A closed link's answers are never sent, least of all to another link.
    m_pending.erase(std::remove_if(m_pending.begin(), m_pending.end(),
                        [owner](const Pending &p) { return p.link == owner; }),
        m_pending.end());
    // No older link takes over: until setNotifier() runs again, a write that names no link is
    // filed under the null owner.
    if (m_latestLink == owner)
        m_latestLink = nullptr;
}

void SimDevice::setLinkIntervalMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // At least 1 ms keeps the due time of an undelayed answer after its write's arrival. Answers
    // already queued keep the due time they were given.
    m_linkIntervalMs = std::max(1, ms);
}

int SimDevice::linkIntervalMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_linkIntervalMs;
}

bool SimDevice::write(const Bytes &data, bool withResponse, qint64 arrivalMs, const void *link)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_writeLink = link ? link : m_latestLink;
    // Logged before the refusal check, so writes() also shows the writes the device turned down.
    // Only acknowledged writes can be refused; others are handled even with that fault on.
    m_writes.push_back({ data, withResponse });
    if (withResponse && m_faults.refuseWrites)
        return false;
    // Whatever it answers is due later; it goes out only when time moves on.
    m_arrivalMs = arrivalMs >= 0 ? arrivalMs : m_nowMs;
    handle(data);
    return true;
}

bool SimDevice::acceptsNotifications() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_faults.refuseNotifications;
}

void SimDevice::advance(qint64 ms)
{
    std::vector<Pending> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Zero or a negative step leaves the clock alone but still delivers what is already due.
        if (ms > 0)
            m_nowMs += ms;
        due = takeDue();
    }
    deliver(due);
}

void SimDevice::advanceTo(qint64 nowMs)
{
    std::vector<Pending> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A caller whose clock lags behind cannot turn the device's time back.
        m_nowMs = std::max(m_nowMs, nowMs);
        due = takeDue();
    }
    deliver(due);
}

qint64 SimDevice::nowMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nowMs;
}

std::size_t SimDevice::pendingAnswers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

void SimDevice::setFaults(const SimFaults &faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

SimFaults SimDevice::faults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

void SimDevice::setIdCode(std::uint32_t idCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idCode = idCode;
}

void SimDevice::setUserCode(std::uint32_t userCode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_userCode = userCode;
}

QString SimDevice::address() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_address;
}

QString SimDevice::name() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_name;
}

void SimDevice::setAddress(const QString &address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_address = address;
}

void SimDevice::setName(const QString &name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_name = name;
}

void SimDevice::setEraseTimeMs(int ms)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eraseTimeMs = ms;
}

std::vector<SimDevice::Write> SimDevice::writes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_writes;
}

Bytes SimDevice::sramImage() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sramImage;
}

Bytes SimDevice::flashImage() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An empty map has no last page to read, so this must come before rbegin().
    if (m_flash.empty())
        return {};
    const std::uint32_t last = m_flash.rbegin()->first;
    // Sized by the highest index, as the map is ordered: with only pages 0 and 2 written the
    // result is 768 bytes, and bytes 256 to 511 stay FF.
    Bytes out(std::size_t(last + 1) * fw::PAGE_BYTES, 0xFF);
    for (const auto &page : m_flash)
        std::copy(
            page.second.begin(), page.second.end(), out.begin() + std::size_t(page.first) * fw::PAGE_BYTES);
    return out;
}

std::map<std::uint32_t, int> SimDevice::flashPageWriteCounts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_flashWrites;
}

int SimDevice::eraseCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_erases;
}

int SimDevice::crcErrors() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_crcErrors;
}

int SimDevice::reprogramCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reprograms;
}

bool SimDevice::sramConfigured() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sramConfigured;
}

// Runs under the lock held by write(), which has just set m_arrivalMs and m_writeLink. An erase
// arriving at 100 ms with a 13 ms interval and 1200 ms erase time is due at 1313 ms.
void SimDevice::answer(const Bytes &value, qint64 extraDelayMs)
{
    if (m_faults.silent)
        return;
    // Sent in a connection event after the one that brought the command.
    m_pending.push_back(
        { m_arrivalMs + m_linkIntervalMs + m_faults.answerDelayMs + extraDelayMs, value, m_writeLink });
}

// Sorting is needed because due times do not follow the order of writes: an ID read sent during an
// erase falls due before the erase's answer.
std::vector<SimDevice::Pending> SimDevice::takeDue()
{
    std::vector<Pending> due;
    // Stable: answers due at the same time keep the order in which they were made.
    std::stable_sort(m_pending.begin(), m_pending.end(),
        [](const Pending &a, const Pending &b) { return a.dueMs < b.dueMs; });
    while (!m_pending.empty() && m_pending.front().dueMs <= m_nowMs) {
        due.push_back(std::move(m_pending.front()));
        m_pending.pop_front();
    }
    return due;
}

// Must be called without m_mutex, which it takes for each lookup.
void SimDevice::deliver(const std::vector<Pending> &answers)
{
    if (answers.empty())
        return;
    std::lock_guard<std::mutex> delivering(m_deliveryMutex);
    for (const Pending &answer : answers) {
        // Copied under the lock and called after it is released, so a notifier may call back into
        // the device, for example to write the next command. Looking it up for each answer also
        // skips a link removed after takeDue() took its answers off the queue.
        Notifier notifier;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto it = m_notifiers.find(answer.link);
            if (it != m_notifiers.end())
                notifier = it->second;
        }
        if (!notifier)
            continue;
        // An exception is reported and dropped, so one failing notifier does not keep the
        // remaining answers from being sent.
        try {
            notifier(answer.value);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "simulated device: notifier failed: %s\n", e.what());
        }
    }
}

void SimDevice::takePacket(const Bytes &packet)
{
    // The CRC covers the two head bytes too and travels high byte first.
    const bool crcOk
        = fw::crc(packet.data(), fw::PACKET_BYTES - 2) == std::uint16_t(packet[18] << 8 | packet[19]);
    if (!crcOk)
        ++m_crcErrors;
    // A seventeenth packet fails here too, since the page already holds 256 bytes. The bad mark
    // stays until the page buffer is reset, so resending a single packet cannot repair a page.
    if (!crcOk || packet[1] != fw::PAGE_DATA_COUNT || !m_page.started
        || m_page.data.size() >= fw::PAGE_BYTES) {
        m_page.bad = true;
        return;
    }
    m_page.data.insert(m_page.data.end(), packet.begin() + 2, packet.begin() + 2 + fw::PAGE_DATA_COUNT);
}

// Called by write() under the lock. The length is part of each command's match, so a known command
// byte with the wrong length is ignored without an answer.
void SimDevice::handle(const Bytes &data)
{
    if (data.empty())
        return;
    const std::uint8_t cmd = data[0];

    if (data.size() == 1) {
        switch (cmd) {
        case fw::READ_ID_CODE:
            answer(fw::word(m_idCode));
            return;
        case fw::READ_USER_CODE:
            answer(fw::word(m_userCode));
            return;
        case fw::READ_STATUS_REGISTER:
            // The fault's answer wins over the real state, which it leaves unchanged.
            if (m_faults.statusAnswer)
                answer(*m_faults.statusAnswer);
            else if (m_sramConfigured)
                answer(Bytes(fw::SRAM_DONE.begin(), fw::SRAM_DONE.end()));
            else
                answer(fw::word(m_status));
            return;
        case fw::REPROGRAM:
            ++m_reprograms;
            // Reloading from flash configures the device when the flash holds an image.
            m_sramConfigured = !m_flash.empty();
            answer(Bytes { fw::REPROGRAM, 0x01 });
            return;
        case fw::SRAM_ERASE:
            m_sramImage.clear();
            m_sramConfigured = false;
            answer(Bytes { fw::SRAM_ERASE, 0x01 });
            return;
        // Drops the configured state at once, so a session that fails later leaves the device
        // unconfigured.
        case fw::SRAM_BEGIN:
            m_sramSession = true;
            m_sramGood = true;
            m_sramGathering.clear();
            m_sramConfigured = false;
            return;
        case fw::PAGE_BEGIN:
            m_page = Page();
            m_page.started = true;
            return;
        // One incomplete page fails the whole session: m_sramGood returns to true only at the next
        // SRAM_BEGIN. The command itself is not answered.
        case fw::SRAM_PAGE_END:
            if (m_sramSession && m_page.complete())
                m_sramGathering.insert(m_sramGathering.end(), m_page.data.begin(), m_page.data.end());
            else
                m_sramGood = false;
            m_page = Page();
            return;
        case fw::SRAM_END: {
            const bool headOk = m_sramGathering.size() >= fw::IMAGE_HEAD.size()
                && std::equal(fw::IMAGE_HEAD.begin(), fw::IMAGE_HEAD.end(), m_sramGathering.begin());
            // Success or failure is not notified here; it shows in the next status read.
            if (m_sramSession && m_sramGood && headOk) {
                m_sramImage = m_sramGathering;
                m_sramConfigured = true;
            }
            m_sramSession = false;
            m_sramGathering.clear();
            return;
        }
        default:
            return;
        }
    }

    if (cmd == fw::PAGE_DATA && data.size() == fw::PACKET_BYTES) {
        takePacket(data);
        return;
    }

    if (cmd == fw::FLASH_ERASE && data.size() == 2) {
        if (data[1] != fw::ERASE_GUARD) {
            answer(Bytes { 0x00, fw::NOT_ERASED });
            return;
        }
        ++m_erases;
        m_flash.clear();
        // Checked after the flash is cleared: the fault loses only the answer, not the erase. The
        // per-page write counts also outlive an erase.
        if (m_faults.noEraseAnswer)
            return;
        answer(m_faults.eraseAnswer ? *m_faults.eraseAnswer : Bytes { 0x00, fw::ERASED }, m_eraseTimeMs);
        return;
    }

    if (cmd == fw::FLASH_PAGE_WRITE && data.size() == fw::PAGE_WRITE_BYTES && data[1] == 0x00) {
        const std::uint32_t pageIndex = std::uint32_t(data[2]) << 24 | std::uint32_t(data[3]) << 16
            | std::uint32_t(data[4]) << 8 | data[5];
        // A page that did not arrive whole and intact is not written and not answered, so the
        // host sends it again.
        if (!m_page.complete())
            return;
        m_flash[pageIndex] = m_page.data;
        ++m_flashWrites[pageIndex];
        // Emptied even when the answer is then withheld, so a host that retries must send the page
        // again from PAGE_BEGIN. That second write raises the page's count to 2.
        m_page = Page();
        if (m_faults.dropAllPageAnswers || m_faults.silentPages.count(pageIndex) != 0)
            return;
        // Used up one per written page, and not by pages that the two faults above already
        // silence.
        if (m_faults.dropPageAnswers > 0) {
            --m_faults.dropPageAnswers;
            return;
        }
        // The answer is a byte address, not the index: page 258 (bytes 00 00 01 02) gives 258 *
        // 256 = 66048, sent as 00 01 02 00.
        answer(fw::word(pageIndex * std::uint32_t(fw::PAGE_BYTES)));
        return;
    }
}

} // namespace ble::emu
