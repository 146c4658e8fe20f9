#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

/// How a cable index counts devices: every channel of a multi-channel chip is one device,
/// so an FT2232H gives two (channel A, then B) and an FT232H one. Kept free of libusb so the
/// counting can be tested from plain chip lists.
namespace ft {

constexpr std::uint16_t ftdiVendorId = 0x0403;
constexpr std::uint16_t ft2232hProductId = 0x6010;
constexpr std::uint16_t ft232hProductId = 0x6014;

/// The product ids the backend looks for, in the order they are searched.
constexpr std::uint16_t cableProductIds[] = { ft2232hProductId, ft232hProductId };

/// One FTDI chip found on the bus.
struct UsbChip {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t productId = 0;
};

/// One countable device: a channel of a chip.
struct DeviceSlot {
    std::size_t chip = 0; ///< position in the chip list given to deviceSlots()
    int channel = 0; ///< 0 for channel A, 1 for channel B
};

/// @param productId USB product id of an FTDI chip
/// @return the number of MPSSE channels it offers as separate devices; 0 for ids this backend
///         does not drive
int channelCount(std::uint16_t productId);

/// Lists the devices in index order: chips by bus number, then address; within a chip,
/// channel A before channel B. Chips with unknown product ids add nothing.
/// @param chips the chips found, in any order
/// @return one slot per device; slot N is device index N
std::vector<DeviceSlot> deviceSlots(const std::vector<UsbChip> &chips);

/// @return the slot of device @p index, or no value when the list is shorter
std::optional<DeviceSlot> slotForIndex(const std::vector<UsbChip> &chips, int index);

/// @return e.g. "FT2232H channel B (0403:6010, bus 001 address 007)"
std::string describeSlot(const UsbChip &chip, int channel);

} // namespace ft
