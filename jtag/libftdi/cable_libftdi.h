#pragma once

#include "jtag/cable_port.h"

#include <memory>

namespace ft {

/// Real FT2232H/FT232H cables through libftdi1.
///
/// Device index N counts channels: each FT2232H gives two devices (channel A, then B), each
/// FT232H one, chips taken in USB bus/address order. Every open port keeps bulk-in transfers
/// pending and strips the modem-status bytes itself, so getQueueStatus() answers at once, as
/// the vendor's own driver does, instead of waiting a latency-timer period per empty poll.
///
/// A program binds it once: `ft::bindAccess(std::make_unique<ft::LibFtdiAccess>());`
class LibFtdiAccess : public CableAccess {
public:
    /// @param index device index, counted as above
    /// @return the open channel, as libftdi left it after opening (chip reset, 9600 baud)
    /// @throws vx::CableError when no such device exists, the user lacks access to the USB
    ///         device, or another driver or program holds it
    std::unique_ptr<CablePort> open(int index) override;
};

} // namespace ft
