/*
 * Turns the chips found on the bus into a flat numbering of channels that does not depend on
 * discovery order. slotForIndex() rebuilds the full list through deviceSlots() on every call. A
 * slot refers back into the caller's chip list by position, so it is valid only with that same
 * list.
 */
#include "jtag/libftdi/device_table.h"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <tuple>

namespace ft {

int channelCount(std::uint16_t productId)
{
    switch (productId) {
    case ft2232hProductId:
        return 2;
    case ft232hProductId:
        return 1;
    default:
        return 0;
    }
}

std::vector<DeviceSlot> deviceSlots(const std::vector<UsbChip> &chips)
{
    // Positions are sorted instead of chips, so each slot keeps the caller's numbering. An FT232H
    // on bus 2 listed before an FT2232H on bus 1 gives {1, 0}, {1, 1}, {0, 0}.
    std::vector<std::size_t> order(chips.size());
    std::iota(order.begin(), order.end(), std::size_t { 0 });
    // Stable, so two entries for the same bus and address (never seen on a real bus) keep
    // the order they were found in.
    std::stable_sort(order.begin(), order.end(), [&chips](std::size_t a, std::size_t b) {
        return std::tie(chips[a].bus, chips[a].address) < std::tie(chips[b].bus, chips[b].address);
    });

    std::vector<DeviceSlot> slots;
    for (std::size_t chip : order) {
        const int channels = channelCount(chips[chip].productId);
        for (int channel = 0; channel < channels; ++channel)
            slots.push_back(DeviceSlot { chip, channel });
    }
    return slots;
}

std::optional<DeviceSlot> slotForIndex(const std::vector<UsbChip> &chips, int index)
{
    // Must come before the cast below, which would turn -1 into a huge position.
    if (index < 0)
        return std::nullopt;
    const std::vector<DeviceSlot> slots = deviceSlots(chips);
    if (static_cast<std::size_t>(index) >= slots.size())
        return std::nullopt;
    return slots[static_cast<std::size_t>(index)];
}

std::string describeSlot(const UsbChip &chip, int channel)
{
    const char *name = chip.productId == ft2232hProductId ? "FT2232H"
        : chip.productId == ft232hProductId               ? "FT232H"
                                                          : "FTDI chip";
    char text[96];
    std::snprintf(text, sizeof text, "%s channel %c (%04x:%04x, bus %03u address %03u)", name,
        static_cast<char>('A' + channel), static_cast<unsigned>(ftdiVendorId),
        static_cast<unsigned>(chip.productId), static_cast<unsigned>(chip.bus),
        static_cast<unsigned>(chip.address));
    return text;
}

} // namespace ft
