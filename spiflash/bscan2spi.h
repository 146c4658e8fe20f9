#pragma once

#include "jtag/base_jtag_mode.h"

#include <string>
#include <utility>

/// Reaches the SPI NOR flash behind the FPGA through eight boundary-scan cells selected by
/// SCAN_2_SPI, with no design in the FPGA: every SPI clock is two DR scans of that short
/// chain, every bit read one more scan with read-back.
///
/// Chain texts are 8 characters, character 0 the cell nearest TDO:
/// 50A control/data (SPI clock), 50B control/data (chip select, active low),
/// 51A control/data (flash data input), 51B control/data (flash data output).
/// A control cell at 0 makes the FPGA drive the pin.
class Bscan2spi : public Base_JTAG_Mode {
public:
    /// Bits shifted by one bridge read scan: the eight cells and the read-back tail.
    static constexpr int kReadScanBits = 28;

    explicit Bscan2spi(QObject *parent = nullptr);

    /// Queues one SPI clock: a clock-low scan, then a clock-high scan with the same levels.
    /// Nothing is flushed.
    /// @param do_ "0" or "1": the data-output cell (1 leaves the pin to the flash)
    /// @param di "0" or "1": the level on the flash's data input
    /// @param cs "0" or "1": chip select (0 selects the flash)
    /// @throws vx::ValueError for any other text (nothing queued)
    void pjtag_bscan_to_spi_one_bit(const std::string &do_, const std::string &di, const std::string &cs);

    /// Queues two clocks with chip select high.
    void pjtag_bscan_to_spi_set_CS_hight();

    /// Queues one clock per bit of @p one_byte, most significant first, chip select low.
    /// @param one_byte hex text, normally two digits (each digit gives four clocks)
    /// @throws vx::ValueError for an empty or non-hexadecimal text (nothing queued)
    void pjtag_bscan_to_spi_one_byte(const std::string &one_byte);

    /// The same as pjtag_bscan_to_spi_one_byte(), for an op code.
    void pjtag_bscan_to_spi_inst(const std::string &inst);

    /// Reads the flash's JEDEC ID through the bridge (read-ID op code of spi), then leaves
    /// the bridge with ISC_DISABLE and ISC_NOOP. Chip select stays low.
    /// @return (6 upper-case hex digits, the 24 bits in the order read)
    /// @throws vx::ValueError without a selected flash, after the bridge entry and the
    ///         chip-select clocks were queued; vx::CableError from the reads
    std::pair<std::string, std::string> pjtag_bscan_read_spi_id();

protected:
    /// TAP reset, ISC_ENABLE, SCAN_2_SPI; each sent at once.
    void bridgeEntry();
    /// One SPI clock with chip select low and data 0, then one read scan.
    /// @return the flash's data-output level sampled after the rising edge
    bool bridgeReadBit();

private:
    void queueScan(char clock, char cs, char di, char do_);
};
