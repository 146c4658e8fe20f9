// The only file of the backend that talks to libftdi and libusb.

#include "jtag/libftdi/cable_libftdi.h"

#include "base/clock.h"
#include "base/errors.h"
#include "jtag/libftdi/device_table.h"
#include "jtag/libftdi/receive_queue.h"

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace ft {
namespace {

using namespace std::chrono_literals;

// Several transfers stay pending so the chip always has somewhere to put its data, even while
// one completed transfer waits for its callback.
constexpr int transfersInFlight = 4;
// The vendor driver's default in-transfer size.
constexpr std::size_t defaultTransferSize = 4096;
// Larger bulk-in transfers buy nothing: a transfer ends at the first short packet anyway.
constexpr std::size_t maxTransferSize = 16384;
// Cancelled transfers call back within milliseconds; this only bounds a wedged host controller.
constexpr vx::Clock::Duration stopLimit = 2s;
constexpr vx::Clock::Duration stopSlice = 50ms;
// Granularity of a read that waits for its bytes (read time-out above 0).
constexpr vx::Clock::Duration readSlice = 5ms;

// libftdi's return code of ftdi_usb_open_dev() when libusb_open() was refused for permissions.
constexpr int openPermissionDenied = -8;
// ... and when claiming the interface failed (another driver or program holds it).
constexpr int openClaimFailed = -5;

const char *transferStatusText(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return "completed";
    case LIBUSB_TRANSFER_ERROR:
        return "failed";
    case LIBUSB_TRANSFER_TIMED_OUT:
        return "timed out";
    case LIBUSB_TRANSFER_CANCELLED:
        return "was cancelled";
    case LIBUSB_TRANSFER_STALL:
        return "stalled";
    case LIBUSB_TRANSFER_NO_DEVICE:
        return "found no device";
    case LIBUSB_TRANSFER_OVERFLOW:
        return "overflowed";
    }
    return "ended with an unknown status";
}

timeval toTimeval(vx::Clock::Duration d)
{
    const auto us
        = std::chrono::duration_cast<std::chrono::microseconds>(std::max(d, vx::Clock::Duration::zero()));
    timeval tv {};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us.count() / 1000000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us.count() % 1000000);
    return tv;
}

struct FtdiFree {
    void operator()(ftdi_context *ctx) const { ftdi_free(ctx); }
};
using FtdiPtr = std::unique_ptr<ftdi_context, FtdiFree>;

struct DeviceListFree {
    void operator()(ftdi_device_list *list) const { ftdi_list_free2(list); }
};
using DeviceListPtr = std::unique_ptr<ftdi_device_list, DeviceListFree>;

/// The pending bulk-in transfers of one channel, each completed transfer emptied into the
/// channel's receive queue and submitted again. Callbacks run inside whatever libusb call
/// handles events on this thread (our pumps, and libftdi's synchronous transfers), so they
/// touch only the queue and this object, never libftdi, and never throw.
class InReader {
public:
    InReader(libusb_context *usb, libusb_device_handle *handle, unsigned char endpoint,
        std::size_t packetSize, ReceiveQueue &queue)
        : m_usb(usb)
        , m_handle(handle)
        , m_endpoint(endpoint)
        , m_packetSize(packetSize)
        , m_queue(queue)
    {
    }

    InReader(const InReader &) = delete;
    InReader &operator=(const InReader &) = delete;

    /// Frees the transfers; the owner has stopped them first (see stop()).
    ~InReader()
    {
        for (Slot &slot : m_slots)
            if (!slot.pending)
                libusb_free_transfer(slot.transfer);
    }

    /// Submits all transfers with @p transferSize bytes each.
    /// @return an empty text, or why submitting failed (nothing is left pending then)
    std::string start(std::size_t transferSize)
    {
        if (m_lost)
            return m_failure;
        m_slots.reserve(transfersInFlight);
        while (m_slots.size() < static_cast<std::size_t>(transfersInFlight)) {
            libusb_transfer *transfer = libusb_alloc_transfer(0);
            if (!transfer)
                return "out of memory for USB transfers";
            m_slots.push_back(Slot { transfer, {}, false, this });
        }
        m_running = true;
        for (Slot &slot : m_slots) {
            slot.buffer.assign(transferSize, 0);
            libusb_fill_bulk_transfer(slot.transfer, m_handle, m_endpoint, slot.buffer.data(),
                static_cast<int>(slot.buffer.size()), &InReader::onTransferDone, &slot,
                0 /* no time-out: the transfer is meant to stay pending */);
            if (!submit(slot)) {
                std::string why = m_failure;
                stop();
                return why;
            }
        }
        return {};
    }

    /// Cancels every pending transfer and handles events until each has called back.
    /// @return false when some are still pending after the limit (they must then be leaked)
    bool stop()
    {
        m_running = false;
        for (Slot &slot : m_slots)
            if (slot.pending)
                libusb_cancel_transfer(slot.transfer); // "not found" only means it already completed
        vx::SystemClock clock;
        const vx::Clock::Duration deadline = clock.now() + stopLimit;
        while (m_pending > 0 && clock.now() < deadline) {
            timeval tv = toTimeval(stopSlice);
            libusb_handle_events_timeout_completed(m_usb, &tv, nullptr);
        }
        return m_pending == 0;
    }

    /// @return whether the device is gone or a transfer failed; no more data will come
    bool lost() const { return m_lost; }
    const std::string &failure() const { return m_failure; }

private:
    struct Slot {
        libusb_transfer *transfer;
        std::vector<std::uint8_t> buffer;
        bool pending;
        InReader *reader;
    };

    static void LIBUSB_CALL onTransferDone(libusb_transfer *transfer)
    {
        Slot *slot = static_cast<Slot *>(transfer->user_data);
        slot->reader->transferDone(*slot);
    }

    void transferDone(Slot &slot) noexcept
    {
        slot.pending = false;
        --m_pending;
        libusb_transfer *t = slot.transfer;
        switch (t->status) {
        case LIBUSB_TRANSFER_COMPLETED:
        case LIBUSB_TRANSFER_TIMED_OUT: // bytes received before a time-out are still valid
            try {
                m_queue.addTransfer(
                    slot.buffer.data(), static_cast<std::size_t>(t->actual_length), m_packetSize);
            } catch (const std::exception &e) {
                markLost(e.what());
                return;
            }
            if (m_running)
                submit(slot);
            return;
        case LIBUSB_TRANSFER_CANCELLED:
            return;
        case LIBUSB_TRANSFER_NO_DEVICE:
            markLost("the cable was unplugged");
            return;
        case LIBUSB_TRANSFER_ERROR:
        case LIBUSB_TRANSFER_STALL:
        case LIBUSB_TRANSFER_OVERFLOW:
            break;
        }
        markLost((std::string("a bulk-in transfer ") + transferStatusText(t->status)).c_str());
    }

    bool submit(Slot &slot) noexcept
    {
        const int rc = libusb_submit_transfer(slot.transfer);
        if (rc == 0) {
            slot.pending = true;
            ++m_pending;
            return true;
        }
        markLost(rc == LIBUSB_ERROR_NO_DEVICE
                ? "the cable was unplugged"
                : (std::string("submitting a bulk-in transfer failed: ") + libusb_error_name(rc)).c_str());
        return false;
    }

    void markLost(const char *why) noexcept
    {
        m_running = false;
        if (m_lost)
            return;
        m_lost = true;
        try {
            m_failure = why;
        } catch (const std::bad_alloc &) {
            // No memory for the text: lost() still reports the failure, with a generic message.
        }
    }

    libusb_context *m_usb;
    libusb_device_handle *m_handle;
    unsigned char m_endpoint;
    std::size_t m_packetSize;
    ReceiveQueue &m_queue;
    std::vector<Slot> m_slots; // reserved once, so the Slot pointers given to libusb stay valid
    int m_pending = 0;
    bool m_running = false;
    bool m_lost = false;
    std::string m_failure;
};

/// One open channel.
class LibFtdiPort : public CablePort {
public:
    LibFtdiPort(FtdiPtr ctx, std::string name)
        : m_ctx(std::move(ctx))
        , m_name(std::move(name))
    {
        if (m_ctx->max_packet_size <= modemStatusSize)
            throw vx::CableError("open failed on " + m_name + ": bad USB packet size "
                + std::to_string(m_ctx->max_packet_size));
        m_reader = std::make_unique<InReader>(m_ctx->usb_ctx, m_ctx->usb_dev,
            static_cast<unsigned char>(m_ctx->out_ep), m_ctx->max_packet_size, m_queue);
        startReader("open");
    }

    ~LibFtdiPort() override
    {
        // A destructor has nobody to tell; close() reports the same failure to callers who ask.
        shutdown();
    }

    void resetDevice() override
    {
        withReaderStopped(
            "resetDevice", [this](ftdi_context *ctx) { check(ftdi_usb_reset(ctx), "resetDevice"); });
    }

    void setUSBParameters(std::uint32_t inTransferSize, std::uint32_t outTransferSize) override
    {
        withReaderStopped("setUSBParameters", [&](ftdi_context *ctx) {
            const std::size_t packet = ctx->max_packet_size;
            // Whole packets only, so no chunk but the last of a write ends in a short packet.
            const std::size_t out = std::max(packet, outTransferSize / packet * packet);
            check(ftdi_write_data_set_chunksize(ctx, static_cast<unsigned int>(out)), "setUSBParameters");
            const std::size_t in = std::min<std::size_t>(inTransferSize, maxTransferSize);
            m_transferSize = std::max(packet, in / packet * packet);
        });
    }

    void setChars(
        std::uint8_t eventChar, bool eventEnabled, std::uint8_t errorChar, bool errorEnabled) override
    {
        ftdi_context *ctx = liveContext("setChars");
        check(ftdi_set_event_char(ctx, eventChar, eventEnabled ? 1 : 0), "setChars");
        check(ftdi_set_error_char(ctx, errorChar, errorEnabled ? 1 : 0), "setChars");
    }

    void setTimeouts(std::uint32_t readTimeoutMs, std::uint32_t writeTimeoutMs) override
    {
        ftdi_context *ctx = liveContext("setTimeouts");
        // Reads are served from our own queue; libftdi's read time-out is never used.
        m_readTimeoutMs = readTimeoutMs;
        ctx->usb_write_timeout = static_cast<int>(std::min<std::uint32_t>(writeTimeoutMs, INT_MAX));
    }

    void setLatencyTimer(std::uint8_t ms) override
    {
        check(ftdi_set_latency_timer(liveContext("setLatencyTimer"), ms), "setLatencyTimer");
    }

    void setBitMode(std::uint8_t pinMask, std::uint8_t mode) override
    {
        if (mode == BITMODE_RESET) {
            // Whatever arrived before the reset belongs to the old mode.
            withReaderStopped("setBitMode",
                [&](ftdi_context *ctx) { check(ftdi_set_bitmode(ctx, pinMask, mode), "setBitMode"); });
            return;
        }
        check(ftdi_set_bitmode(liveContext("setBitMode"), pinMask, mode), "setBitMode");
    }

    std::size_t write(const std::uint8_t *data, std::size_t size) override
    {
        ftdi_context *ctx = liveContext("write");
        // libftdi's synchronous transfers handle libusb events while they wait, so the pending
        // reads keep emptying the chip during a long write and its output never fills up.
        constexpr std::size_t piece = 1u << 30;
        std::size_t done = 0;
        while (done < size) {
            const int n = static_cast<int>(std::min(size - done, piece));
            const int rc = ftdi_write_data(ctx, data + done, n);
            if (rc < 0) {
                throwIfLost("write");
                check(rc, "write");
            }
            done += static_cast<std::size_t>(rc);
            if (rc < n)
                break;
        }
        pumpEvents("write", vx::Clock::Duration::zero());
        return done;
    }

    std::size_t getQueueStatus() override
    {
        liveContext("getQueueStatus");
        pumpEvents("getQueueStatus", vx::Clock::Duration::zero());
        throwIfLost("getQueueStatus");
        return m_queue.size();
    }

    std::vector<std::uint8_t> read(std::size_t count) override
    {
        liveContext("read");
        const auto pump = [this](vx::Clock::Duration slice) {
            pumpEvents("read", slice);
            return !m_reader->lost();
        };
        std::vector<std::uint8_t> bytes = readArrived(
            m_queue, count, m_clock, std::chrono::milliseconds(m_readTimeoutMs), readSlice, pump);
        // A lost cable fails the read, as every other call, whatever had arrived before.
        throwIfLost("read");
        return bytes;
    }

    void close() override
    {
        const std::string failure = shutdown();
        if (!failure.empty())
            throw vx::CableError(failure);
    }

private:
    ftdi_context *liveContext(const char *call)
    {
        if (!m_ctx)
            throw vx::CableError(std::string(call) + " failed on " + m_name + ": the cable is closed");
        return m_ctx.get();
    }

    void check(int rc, const char *call)
    {
        if (rc < 0)
            throw vx::CableError(
                std::string(call) + " failed on " + m_name + ": " + ftdi_get_error_string(m_ctx.get()));
    }

    void throwIfLost(const char *call)
    {
        if (m_reader && m_reader->lost())
            throw vx::CableError(
                std::string(call) + " failed on " + m_name + ": cable lost: " + m_reader->failure());
    }

    void pumpEvents(const char *call, vx::Clock::Duration limit)
    {
        timeval tv = toTimeval(limit);
        const int rc = libusb_handle_events_timeout_completed(m_ctx->usb_ctx, &tv, nullptr);
        if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED)
            throw vx::CableError(std::string(call) + " failed on " + m_name
                + ": handling USB events: " + libusb_error_name(rc));
    }

    void startReader(const char *call)
    {
        const std::string failure = m_reader->start(m_transferSize);
        if (!failure.empty())
            throw vx::CableError(
                std::string(call) + " failed on " + m_name + ": starting the reader: " + failure);
    }

    void stopReader(const char *call)
    {
        if (m_reader->stop())
            return;
        // Transfers still pending point into the reader; it must outlive them, so it is leaked.
        m_reader.release();
        throw vx::CableError(std::string(call) + " failed on " + m_name + ": bulk-in transfers did not stop");
    }

    /// Runs a call that changes what the chip sends with the reader stopped, then empties the
    /// queue and starts the reader again, whether the call failed or not.
    template <typename Call> void withReaderStopped(const char *call, Call &&body)
    {
        ftdi_context *ctx = liveContext(call);
        throwIfLost(call);
        stopReader(call);
        std::string failure;
        try {
            body(ctx);
        } catch (const vx::CableError &e) {
            failure = e.what();
        }
        m_queue.clear();
        try {
            startReader(call);
        } catch (const vx::CableError &e) {
            throw vx::CableError(failure.empty() ? std::string(e.what()) : failure + "; then " + e.what());
        }
        if (!failure.empty())
            throw vx::CableError(failure);
    }

    /// Stops the reader and closes the device.
    /// @return an empty text, or what failed
    std::string shutdown()
    {
        if (!m_ctx)
            return {};
        if (m_reader && !m_reader->stop()) {
            // libusb still owns transfers that point into the reader and the context: keep both.
            m_reader.release();
            m_ctx.release();
            return "close failed on " + m_name + ": bulk-in transfers did not stop";
        }
        const bool alreadyLost = m_reader && m_reader->lost();
        m_reader.reset();
        m_queue.clear();
        const int rc = ftdi_usb_close(m_ctx.get());
        std::string failure;
        // Releasing the interface of a lost device fails; the device is
        // closed all the same, and the loss was reported by the call that met it.
        if (rc < 0 && !alreadyLost)
            failure = "close failed on " + m_name + ": " + ftdi_get_error_string(m_ctx.get());
        m_ctx.reset();
        return failure;
    }

    FtdiPtr m_ctx;
    std::string m_name;
    ReceiveQueue m_queue; // declared before the reader, which fills it
    std::unique_ptr<InReader> m_reader;
    std::size_t m_transferSize = defaultTransferSize;
    std::uint32_t m_readTimeoutMs = 0; // 0: a read returns at once with what has arrived
    vx::SystemClock m_clock; // libusb waits in real time, so the read limit does too
};

} // namespace

std::unique_ptr<CablePort> LibFtdiAccess::open(int index)
{
    FtdiPtr ctx(ftdi_new());
    if (!ctx)
        throw vx::CableError("open failed: libftdi could not start libusb");

    std::vector<DeviceListPtr> lists;
    std::vector<UsbChip> chips;
    std::vector<libusb_device *> devices;
    for (std::uint16_t productId : cableProductIds) {
        ftdi_device_list *list = nullptr;
        const int rc = ftdi_usb_find_all(ctx.get(), &list, ftdiVendorId, productId);
        lists.emplace_back(list);
        if (rc < 0)
            throw vx::CableError(
                std::string("open failed: listing USB devices: ") + ftdi_get_error_string(ctx.get()));
        for (ftdi_device_list *entry = list; entry; entry = entry->next) {
            chips.push_back(UsbChip {
                libusb_get_bus_number(entry->dev), libusb_get_device_address(entry->dev), productId });
            devices.push_back(entry->dev);
        }
    }

    const std::optional<DeviceSlot> slot = slotForIndex(chips, index);
    if (!slot) {
        const std::size_t found = deviceSlots(chips).size();
        throw vx::CableError("open failed: no FTDI cable with device index " + std::to_string(index) + " ("
            + (found == 0 ? std::string("no FT2232H or FT232H found")
                          : std::to_string(found) + " devices found")
            + ")");
    }
    const std::string name = describeSlot(chips[slot->chip], slot->channel);

    // The channel must be chosen before opening; an open context refuses to change it.
    if (ftdi_set_interface(ctx.get(), slot->channel == 0 ? INTERFACE_A : INTERFACE_B) < 0)
        throw vx::CableError("open failed on " + name + ": " + ftdi_get_error_string(ctx.get()));

    const int rc = ftdi_usb_open_dev(ctx.get(), devices[slot->chip]);
    if (rc == openPermissionDenied)
        throw vx::CableError("open failed: the user lacks access to the USB device " + name + " ("
            + ftdi_get_error_string(ctx.get())
            + "); install the udev rule 99-ftdi-jtag.rules, join its group, then replug the cable");
    if (rc == openClaimFailed)
        throw vx::CableError("open failed: " + name + " is in use by another program or driver ("
            + ftdi_get_error_string(ctx.get()) + ")");
    if (rc < 0)
        throw vx::CableError("open failed on " + name + ": " + ftdi_get_error_string(ctx.get()));

    // The open device holds its own reference; the lists may go now.
    lists.clear();
    return std::make_unique<LibFtdiPort>(std::move(ctx), name);
}

} // namespace ft
