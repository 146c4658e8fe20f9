#pragma once

#include "base/clock.h"
#include "base/errors.h"
#include "catalogue/cable.h"
#include "catalogue/devices.h"
#include "catalogue/exflash.h"
#include "catalogue/messages.h"
#include "jtag/cable_connection.h"
#include "jtag/instrctions.h"
#include "jtag/mpsse.h"
#include "jtag/tap.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/// Register read result: (hex text, bit text). 8 hex digits per device, the device nearest
/// TDO last; the bit text's rightmost character is the first bit that left TDO.
using RegisterRead = std::pair<std::string, std::string>;

/// The programming object: one cable connection with its send buffer, the JTAG chain around
/// the target FPGA, and the reporting of a long operation. Every programming class derives
/// from it.
///
/// Data (bit texts, hex texts) is queued as hex-text pieces in sendDataByteBuffer and turned
/// into bytes only at a flush; one flush is one cable write. Waits and deadlines go through
/// an injectable clock.
///
/// Errors: cable failures that are not messages throw vx::CableError; bad arguments throw
/// vx::ValueError, before anything is queued where the check can be made up front.
class Base_JTAG_Mode : public QObject {
    Q_OBJECT

public:
    /// Default deadline of every wait for answer bytes.
    static constexpr std::chrono::seconds kDefaultReadTimeout { 5 };
    /// Pause between queue-status queries that found the answer incomplete.
    static constexpr std::chrono::microseconds kDefaultPollInterval { 10 };
    /// Devices between the target and TDO that a read-back can pass: its 20-bit tail
    /// guarantees real TDO data for at most this many.
    static constexpr int kMaxSuffixDevicesOnRead = 12;
    /// The read tail shifted after the data of every DR read-back.
    static inline const std::string kReadTail = "00000000000000000000";
    /// Data bytes one MPSSE byte command carries at most.
    static constexpr std::size_t kMaxCommandBytes = mpsse::kMaxCommandBytes;
    /// Longest bit text one write() shifts: a full byte command and a full final group.
    static constexpr std::size_t kMaxShiftBits = 8 * kMaxCommandBytes + 8;

    explicit Base_JTAG_Mode(QObject *parent = nullptr);
    ~Base_JTAG_Mode() override;

    // ---- clock and deadlines ----

    /// Uses @p clock (not owned; nullptr: vx::defaultClock() at each use) for every wait.
    void setClock(vx::Clock *clock) { m_clock = clock; }
    vx::Clock &clock() const { return m_clock ? *m_clock : vx::defaultClock(); }
    /// Deadline of each wait for answer bytes (default kDefaultReadTimeout).
    void setReadTimeout(vx::Clock::Duration timeout) { m_readTimeout = timeout; }
    vx::Clock::Duration readTimeout() const { return m_readTimeout; }
    void setPollInterval(vx::Clock::Duration interval) { m_pollInterval = interval; }
    vx::Clock::Duration pollInterval() const { return m_pollInterval; }

    // ---- state, reporting, stop polling ----

    /// Polls the process-wide QuitQueue without waiting.
    /// @return false when it is empty; true when the item taken was the stop request;
    ///         no value for any other item (it is consumed)
    std::optional<bool> stopThread();

    /// Chooses the SPI flash record and the FPGA record, and the first flash page to use.
    /// @param flash_name exact catalogue name; an unknown name leaves spi with no value
    /// @param fpga_deviceID IDCODE hex text
    /// @param spi_start_address "0x" and six hex digits of a byte address: the page is the
    ///        address / 256. A text without "0x" drops only its last two digits ("010000": 256).
    /// @throws vx::ValueError when nothing is left to convert or the rest is not hexadecimal;
    ///         spi and _device are set already, spi_start_address keeps its value
    void setSpiFlash(const std::string &flash_name, const std::string &fpga_deviceID,
        const std::string &spi_start_address);

    /// Emits msgChanged with a level-0 record of @p msg_text and @p msg_mask.
    void setMsg(const std::string &msg_text, int msg_mask = 0);
    void setMsg(long long msg_number, int msg_mask = 0);
    /// Emits msgChanged with a level-2 record of @p msg_text and mask 0.
    void setErrorMsg(const std::string &msg_text);
    void setErrorMsg(long long msg_number);
    /// Emits progressChanged with @p text and @p value.
    void setProgress(const std::string &text, int value);
    void setProgress(long long number, int value);

    // ---- cable connection, send buffer, TAP moves ----

    /// Opens the cable through the bound access layer and sets up its MPSSE engine; the TAP
    /// ends in Run-Test/Idle.
    /// @param prefix_bypass_lst instruction bit texts of the devices between TDI and the target
    /// @param suffix_bypass_lst instruction bit texts of the devices between the target and TDO
    /// @param cable the cable; no value: a default Cable() (index 0, 2 MHz, FTDI kind)
    /// @return true when open and set up; false after "Cable open failed", and false when a
    ///         set-up write was lost ("Cable lost!")
    /// @throws vx::ValueError for a clock text the clock table lacks (before any cable call);
    ///         vx::CableError when a set-up call fails
    bool open_device(const std::vector<std::string> &prefix_bypass_lst = {},
        const std::vector<std::string> &suffix_bypass_lst = {},
        const std::optional<vx::Cable> &cable = std::nullopt);

    /// From any state to Run-Test/Idle through Test-Logic-Reset, sent at once.
    void jtag_reset();

    /// Drives pin 0 of the high GPIO byte low, flushes and closes; handle has no value after.
    /// @throws vx::CableError when the close fails (handle keeps the connection)
    void closeDevice();

    /// Queues the TMS pieces that take the TAP from @p src to @p dst.
    /// @throws vx::ValueError for a pair the move table lacks (nothing queued)
    void moveTAPState(int src, int dst, bool send_at_once = true);

    /// Sends the whole send buffer in one write and empties it. A failed or short write emits
    /// "Cable lost!" and sets cableLost(); it does not throw.
    void flushSendBuffer();
    /// Replaces the send buffer by the send-immediate command and flushes it.
    void flushFTDIBuffer();

    /// @return whether a flush failed since the last open_device (sticky).
    bool cableLost() const { return m_cableLost; }
    /// @return the reason of the last "Cable open failed" or "Cable lost!" (empty if none).
    const std::string &lastCableError() const { return m_lastCableError; }
    /// @return whether a cable is open.
    bool isOpen() const { return static_cast<bool>(handle); }

    // ---- MPSSE shift engine ----

    /// Shifts a bit text through Shift-DR or Shift-IR.
    /// @param in_bits bit text (ignored when @p in_bytes is not empty)
    /// @param msb false: LSB-first order; true: MSB-first order
    /// @param tms_up true: the final bit leaves for Exit1-xR
    /// @param in_bytes hex text that replaces @p in_bits when not empty
    /// @param read_out use the read-back commands
    /// @param send_at_once flush at the end (and read back when @p read_out)
    /// @return the read-back bit text (8 * (whole bytes + 1) characters) when @p read_out and
    ///         @p send_at_once; no value otherwise
    /// @throws vx::ValueError before anything is queued: an empty or non-binary text, more
    ///         whole bytes than one command carries, read-back at once without @p tms_up;
    ///         vx::CableError when the answer does not arrive within the deadline
    std::optional<std::string> write(const std::string &in_bits, bool msb = false, bool tms_up = true,
        const std::string &in_bytes = std::string(), bool read_out = true, bool send_at_once = true);

    /// DR shift with the TMS exit and no read-back that also pushes the data past the prefix
    /// devices' bypass registers. Shift-DR to Exit1-DR.
    /// @throws vx::ValueError as write()
    void write_with_chain(const std::string &in_bits, bool msb = false, bool send_at_once = true);

    // ---- IR and DR scans, reads, Run-Test/Idle waits ----

    /// writeIR of an instruction hex text.
    void writeInst(const std::string &inst, bool send_at_once = true, int gotoState = TAP::IDLE);

    /// Instruction scan across the chain, from Run-Test/Idle to @p gotoState (TAP::IDLE,
    /// TAP::DRCAPTURE or TAP::DRSHIFT).
    /// @throws vx::ValueError when neither text is given, for an instruction longer than
    ///         kMaxShiftBits, or for another @p gotoState (all before anything is queued)
    void writeIR(const std::string &in_bits = std::string(), const std::string &in_bytes = std::string(),
        bool send_at_once = true, int gotoState = TAP::IDLE);

    /// Data scan from and back to Run-Test/Idle.
    /// @return with @p read_out and @p send_at_once, the target's n register bits (n the data
    ///         length), the bit nearest TDO rightmost; no value without @p read_out
    /// @throws vx::ValueError before anything is queued: no data; read-back not sent at once;
    ///         more than kMaxSuffixDevicesOnRead suffix devices on a read-back; data (with
    ///         the read tail) longer than kMaxShiftBits
    std::optional<std::string> writeDR(const std::string &in_bits = std::string(),
        const std::string &in_bytes = std::string(), bool read_out = true, bool send_at_once = true);

    /// @return the target's @p bits_count data-register bits (zeros are shifted in).
    /// @throws vx::ValueError for a count below 1, and as writeDR()
    std::string read(int bits_count);

    /// Queues a wait of at least @p ns in Run-Test/Idle: ns / period / 8 zero bytes.
    /// @param one_cycle_time TCK period in ns; 0: the cable's period_tck
    /// @throws vx::ValueError for a negative time (nothing queued)
    void run_test(double ns, double one_cycle_time = 0, bool send_at_once = false);
    /// As run_test() but ns / period zero bytes (about eight times the time asked for).
    void loop_in_RTI(double ns, double one_cycle_time = 0, bool send_at_once = false);

    // ---- register reads and checksums ----

    /// Loads one instruction into every device read and reads the register it selects.
    /// @param read_bytes_count_per_dev register bytes per device
    /// @param inst_bits instruction bit text (used when @p inst_hex is empty)
    /// @param dev_count devices read together
    /// @param inst_hex instruction hex text
    /// @throws vx::ValueError when no instruction is given
    RegisterRead readWithInstrction(int read_bytes_count_per_dev,
        const std::string &inst_bits = std::string(), int dev_count = 1,
        const std::string &inst_hex = std::string());
    RegisterRead readIDCode(int dev_count = 1);
    RegisterRead readUserCode(int dev_count = 1);
    RegisterRead readStatusRegister(int dev_count = 1);

    /// @return (sumA + sumB) mod 65536 as 4 upper-case hex digits
    /// @throws vx::ValueError for a text that is not hexadecimal
    static std::string sumAB(const std::string &sumA, const std::string &sumB);
    /// @return the 16-bit sum of the 4-digit words of @p data_bytes (zero-filled on the right);
    ///         a single word is returned unchanged
    /// @throws vx::ValueError for an empty or non-hexadecimal text
    static std::string sumBytes(const std::string &data_bytes);
    static std::string chain_bin2hex(const std::string &bits);
    static std::string chain_hex2bin(const std::string &bytess);

    // ---- SRAM ----

    /// Clears the configuration SRAM (eight instructions with a 6 ms wait, then 0.1 s pause).
    void reconfigSRAM();

    /// Reads the configuration SRAM row by row. Each row is stored reversed (its first
    /// character the first bit out of TDO), known unstable rows are blanked, and the mask
    /// file "./data/devices/{device_name}.msk" is applied when present.
    /// @param deviceID IDCODE hex text
    /// @param ebr include the block-RAM rows
    /// @param addr_count a non-zero count replaces the device's row count
    /// @param isc_enabled the caller entered ISC mode and leaves it itself
    /// @param stopped set to whether a stop request ended the read early (the rows read so far
    ///        are returned); also kept as lastReadStopped()
    /// @throws vx::FileFormatError for a mask file too short for the rows read
    std::vector<std::string> readSRAM(const std::string &deviceID, bool ebr = true,
        std::optional<int> addr_count = std::nullopt, bool isc_enabled = false, bool *stopped = nullptr);
    /// @return whether the last readSRAM() was ended by a stop request.
    bool lastReadStopped() const { return m_lastReadStopped; }

    // ---- manufacturing Iref word ----

    /// Sets the fixed guard bits around the Iref code (never logged).
    /// @throws vx::ValueError unless @p head is 14 and @p tail 13 binary digits
    void setIrefGuardBits(const std::string &head, const std::string &tail);
    /// Writes the 32-bit Iref word (head, @p in_bits, tail) under JTAG_MFG_INST.
    /// @throws vx::ValueError without configured guard bits, or unless @p in_bits is 5 binary
    ///         digits (nothing sent)
    void mfgWriteIref(const std::string &in_bits);

    // ---- boundary scan ----

    /// Reads the selected data register, then shifts @p bits_stream into it.
    /// @param bits_stream cells from the TDI end (first) to the TDO end (last), 1 to
    ///        kMaxShiftBits - 20 bits (the read of the old content carries the read tail)
    /// @return the register content before, as read()
    /// @throws vx::ValueError for an empty, non-binary or too long stream (nothing sent)
    std::string bscan(const std::string &bits_stream);
    /// @return the boundary-scan register captured under INTEST_INST (@p length cells)
    std::string readBSDL(int length);
    /// Shifts @p chain into the boundary-scan register, then selects EXTEST_INST.
    void writeBSDL(const std::string &chain);

Q_SIGNALS:
    void progressChanged(const QString &text, int value);
    void msgChanged(const vx::MsgData &msg, int mask);

public:
    // Attributes that the programming classes use directly.

    /// The open cable, or null.
    std::unique_ptr<jtag::CableConnection> handle;
    /// Hex-text pieces of MPSSE commands and data, in wire order; blanks allowed.
    std::vector<std::string> sendDataByteBuffer;
    vx::ExFlashPtr spi;
    std::optional<std::string> eflash;
    vx::DevicePtr _device;
    std::vector<std::string> bypass_prefix_insts;
    std::vector<std::string> bypass_suffix_insts;
    int spi_start_address = 0;
    std::string ftdi_type;
    int location = 0;
    int channel = 0;
    std::string frequency;
    int period_tck = 0;

protected:
    /// While one is alive, the buffers of this object that carried shift data (send-buffer
    /// pieces, the bytes of each write, read-back answers and bit texts) are overwritten
    /// before they are freed: for key material. Scopes nest.
    class SecretScope {
    public:
        explicit SecretScope(Base_JTAG_Mode &mode)
            : m_mode(mode)
            , m_was(mode.m_secretData)
        {
            mode.m_secretData = true;
        }
        ~SecretScope() { m_mode.m_secretData = m_was; }
        SecretScope(const SecretScope &) = delete;
        SecretScope &operator=(const SecretScope &) = delete;

    private:
        Base_JTAG_Mode &m_mode;
        bool m_was;
    };

    /// Hands @p put the fields of one MPSSE byte command, in wire order: @p opcode, the length
    /// of the bytes in @p digits (low byte first), and @p digits itself as given (two hex
    /// digits a byte). write() queues each field as a piece (queuePiece()); the fast paths
    /// that send many scans a row put them into pieces of their own.
    /// @throws vx::ValueError for an odd number of digits, or none, or more than 65536 bytes
    template <class Put, class Digits> static void byteShift(Put &&put, std::uint8_t opcode, Digits &&digits)
    {
        if (digits.size() % 2 != 0)
            throw vx::ValueError("a byte command takes whole bytes of hex digits");
        const mpsse::Text head = mpsse::text(mpsse::byteShift(opcode, digits.size() / 2));
        put(std::string_view(head.digits, 2));
        put(std::string_view(head.digits + 2, 2));
        put(std::string_view(head.digits + 4, 2));
        put(std::forward<Digits>(digits));
    }
    /// @return a sink for byteShift() and the texts around it that copies each to @p at and
    ///         moves @p at on: for a piece sized up front.
    static auto copyTo(char *&at)
    {
        return [&at](std::string_view field) {
            std::memcpy(at, field.data(), field.size());
            at += field.size();
        };
    }
    /// @return a sink for byteShift() that queues each field as a piece of its own.
    auto queuePiece()
    {
        return
            [this](auto &&field) { sendDataByteBuffer.emplace_back(std::forward<decltype(field)>(field)); };
    }
    /// Queues @p command one piece per byte, as write() queues its commands.
    void queueCommand(const mpsse::Command &command);

    /// Reads and drops the answer bytes that have arrived (one query, one read).
    /// @throws vx::CableError without a cable or from the cable
    void dropStaleData();
    /// Waits for the answer of the commands just flushed (the last @p count owed bytes).
    /// @throws vx::CableError without a cable, at the deadline, or from the cable
    std::vector<std::uint8_t> readAnswer(std::size_t count);

private:
    void appendWait(long long bytes);
    void emitCableError(const std::string &text, const std::string &reason);

    vx::Clock *m_clock = nullptr;
    vx::Clock::Duration m_readTimeout = kDefaultReadTimeout;
    vx::Clock::Duration m_pollInterval = kDefaultPollInterval;
    /// The bytes of the last flush, kept so that a flush allocates nothing once warm.
    std::vector<std::uint8_t> m_flushBytes;
    bool m_cableLost = false;
    std::string m_lastCableError;
    bool m_lastReadStopped = false;
    bool m_secretData = false;
    std::optional<std::string> m_irefHead;
    std::optional<std::string> m_irefTail;
};
