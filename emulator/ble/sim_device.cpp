#include "emulator/ble/sim_device.h"

#include "ble/ota_image.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace ble::emu {

using namespace ota;

namespace {

Bytes bigEndian32(std::uint32_t value)
{
    Bytes out;
    appendBigEndian32(out, value);
    return out;
}

} // namespace

SimDevice::SimDevice() = default;

void SimDevice::setNotifier(Notifier notifier)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_notifier = std::move(notifier);
}

bool SimDevice::write(const Bytes &data, bool withResponse)
{
    std::vector<Bytes> due;
    bool accepted = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_writes.push_back({ data, withResponse });
        if (withResponse && m_faults.refuseWrites) {
            accepted = false;
        } else {
            handle(data);
            due = takeDue();
        }
    }
    deliver(due);
    return accepted;
}

void SimDevice::advance(qint64 ms)
{
    std::vector<Bytes> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ms > 0)
            m_nowMs += ms;
        due = takeDue();
    }
    deliver(due);
}

void SimDevice::advanceTo(qint64 nowMs)
{
    std::vector<Bytes> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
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
    if (m_flash.empty())
        return {};
    const std::uint32_t last = m_flash.rbegin()->first;
    Bytes out(std::size_t(last + 1) * PAGE_SIZE, 0xFF);
    for (const auto &page : m_flash)
        std::copy(page.second.begin(), page.second.end(), out.begin() + std::size_t(page.first) * PAGE_SIZE);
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

void SimDevice::answer(const Bytes &value, qint64 extraDelayMs)
{
    if (m_faults.silent)
        return;
    m_pending.push_back({ m_nowMs + m_faults.answerDelayMs + extraDelayMs, value });
}

std::vector<Bytes> SimDevice::takeDue()
{
    std::vector<Bytes> due;
    // Stable: answers due at the same time keep the order in which they were made.
    std::stable_sort(m_pending.begin(), m_pending.end(),
        [](const Pending &a, const Pending &b) { return a.dueMs < b.dueMs; });
    while (!m_pending.empty() && m_pending.front().dueMs <= m_nowMs) {
        due.push_back(std::move(m_pending.front().value));
        m_pending.pop_front();
    }
    return due;
}

void SimDevice::deliver(const std::vector<Bytes> &values)
{
    if (values.empty())
        return;
    Notifier notifier;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        notifier = m_notifier;
    }
    if (!notifier)
        return;
    for (const Bytes &value : values) {
        try {
            notifier(value);
        } catch (const std::exception &e) {
            std::fprintf(stderr, "simulated device: notifier failed: %s\n", e.what());
        }
    }
}

void SimDevice::handle(const Bytes &data)
{
    if (data.empty())
        return;
    const std::uint8_t cmd = data[0];

    if (data.size() == 1) {
        switch (cmd) {
        case CMD_READ_ID_CODE:
            answer(bigEndian32(m_idCode));
            return;
        case CMD_READ_USER_CODE:
            answer(bigEndian32(m_userCode));
            return;
        case CMD_READ_STATUS_REGISTER:
            if (m_faults.statusAnswer)
                answer(*m_faults.statusAnswer);
            else if (m_sramConfigured)
                answer(Bytes(SRAM_DONE_STATUS.begin(), SRAM_DONE_STATUS.end()));
            else
                answer(bigEndian32(m_status));
            return;
        case CMD_REPROGRAM:
            ++m_reprograms;
            // Reloading from flash configures the device when the flash holds an image.
            m_sramConfigured = !m_flash.empty();
            answer(Bytes { CMD_REPROGRAM, 0x01 });
            return;
        case CMD_SRAM_ERASE:
            m_sramImage.clear();
            m_sramConfigured = false;
            answer(Bytes { CMD_SRAM_ERASE, 0x01 });
            return;
        case CMD_SRAM_BEGIN:
            m_sramSession = true;
            m_sramGood = true;
            m_sramGathering.clear();
            m_sramConfigured = false;
            return;
        case CMD_PAGE_BEGIN:
            m_page.begin();
            return;
        case CMD_SRAM_PAGE_END:
            if (m_sramSession && m_page.complete())
                m_sramGathering.insert(m_sramGathering.end(), m_page.data().begin(), m_page.data().end());
            else
                m_sramGood = false;
            m_page = PageAssembler();
            return;
        case CMD_SRAM_END: {
            const bool headerOk = m_sramGathering.size() >= sizeof OTA_IMAGE_HEADER
                && std::equal(
                    std::begin(OTA_IMAGE_HEADER), std::end(OTA_IMAGE_HEADER), m_sramGathering.begin());
            if (m_sramSession && m_sramGood && headerOk) {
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

    if (cmd == PACKET_HEAD_0 && data.size() == std::size_t(PACKET_SIZE)) {
        if (m_page.feed(data) == PageAssembler::Feed::BadCrc)
            ++m_crcErrors;
        return;
    }

    if (cmd == CMD_FLASH_ERASE && data.size() == 2) {
        if (data[1] != FLASH_ERASE_GUARD) {
            answer(Bytes { 0x00, 0xF0 });
            return;
        }
        ++m_erases;
        m_flash.clear();
        if (m_faults.noEraseAnswer)
            return;
        answer(m_faults.eraseAnswer ? *m_faults.eraseAnswer : Bytes { 0x00, FLASH_ERASED_ANSWER },
            m_eraseTimeMs);
        return;
    }

    if (cmd == CMD_FLASH_PAGE_WRITE && data.size() == std::size_t(FLASH_PAGE_WRITE_SIZE) && data[1] == 0x00) {
        const std::uint32_t pageIndex = readBigEndian32(data, 2);
        // A page that did not arrive whole and intact is not written and not answered, so the
        // host sends it again.
        if (!m_page.complete())
            return;
        m_flash[pageIndex] = m_page.data();
        ++m_flashWrites[pageIndex];
        m_page = PageAssembler();
        if (m_faults.dropAllPageAnswers || m_faults.silentPages.count(pageIndex) != 0)
            return;
        if (m_faults.dropPageAnswers > 0) {
            --m_faults.dropPageAnswers;
            return;
        }
        answer(bigEndian32(pageIndex * std::uint32_t(PAGE_SIZE)));
        return;
    }
}

} // namespace ble::emu
