/*
 * Checks how chips found on USB become numbered device slots, one per channel, ordered by bus and
 * then by address. Plain chip lists stand in for the bus search, so no hardware is needed. A slot
 * names its chip by position in the list it was built from, so slots from differently ordered
 * lists can't be compared directly. Index lookup is checked against the same numbering.
 */
#include "jtag/libftdi/device_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ft::DeviceSlot;
using ft::UsbChip;

constexpr std::uint16_t ft2232h = ft::ft2232hProductId;
constexpr std::uint16_t ft232h = ft::ft232hProductId;
constexpr std::uint16_t ft232r = 0x6001; // an FTDI chip without MPSSE

struct CountCase {
    const char *name;
    std::vector<UsbChip> chips; // in the order the bus search found them
    std::vector<std::pair<std::size_t, int>> slots; // (chip position, channel) per device index
};

// In the bus case the chip at position 1 takes device indices 0 and 1 because it is on bus 1,
// although its address 20 is higher than the other chip's.
const CountCase countCases[] = {
    { "nothing attached", {}, {} },
    { "one FT232H", { { 1, 4, ft232h } }, { { 0, 0 } } },
    { "one FT2232H gives channel A then B", { { 1, 4, ft2232h } }, { { 0, 0 }, { 0, 1 } } },
    { "two FT2232H by address", { { 1, 9, ft2232h }, { 1, 3, ft2232h } },
        { { 1, 0 }, { 1, 1 }, { 0, 0 }, { 0, 1 } } },
    { "FT232H at a lower address comes before an FT2232H found first",
        { { 1, 7, ft2232h }, { 1, 2, ft232h } }, { { 1, 0 }, { 0, 0 }, { 0, 1 } } },
    { "bus number before address", { { 2, 1, ft232h }, { 1, 20, ft2232h } },
        { { 1, 0 }, { 1, 1 }, { 0, 0 } } },
    { "chips without MPSSE add no device", { { 1, 1, ft232r }, { 1, 2, ft232h }, { 1, 3, 0x1234 } },
        { { 1, 0 } } },
};

TEST(DeviceTable, CountsEveryChannelInBusOrder)
{
    for (const CountCase &c : countCases) {
        SCOPED_TRACE(c.name);
        const std::vector<DeviceSlot> slots = ft::deviceSlots(c.chips);
        // Ends the test on unequal lengths, since the loop indexes both lists with one i.
        ASSERT_EQ(slots.size(), c.slots.size());
        for (std::size_t i = 0; i < slots.size(); ++i) {
            SCOPED_TRACE("device index " + std::to_string(i));
            EXPECT_EQ(slots[i].chip, c.slots[i].first);
            EXPECT_EQ(slots[i].channel, c.slots[i].second);
        }
    }
}

TEST(DeviceTable, OrderDoesNotDependOnSearchOrder)
{
    const std::vector<UsbChip> one = { { 1, 5, ft2232h }, { 3, 2, ft232h }, { 1, 8, ft232h } };
    const std::vector<UsbChip> other = { one[2], one[0], one[1] };
    // Swaps the chip position, which changes with the search order, for the chip's place on the
    // bus. USB addresses stay below 128, so the factor 256 keeps buses apart: both lists give
    // (261, 0), (261, 1), (264, 0), (770, 0).
    const auto key = [](const std::vector<UsbChip> &chips) {
        std::vector<std::pair<int, int>> out; // (address + 256 * bus, channel)
        for (const DeviceSlot &s : ft::deviceSlots(chips))
            out.emplace_back(chips[s.chip].address + 256 * chips[s.chip].bus, s.channel);
        return out;
    };
    EXPECT_EQ(key(one), key(other));
}

TEST(DeviceTable, IndexOutsideTheListHasNoSlot)
{
    const std::vector<UsbChip> chips = { { 1, 4, ft2232h }, { 1, 6, ft232h } };
    // The FT2232H takes indices 0 and 1 and the FT232H index 2, so -1 and 3 lie just outside. Rows
    // with found false leave chip and channel unchecked.
    struct {
        int index;
        bool found;
        std::size_t chip;
        int channel;
    } const cases[] = { { -1, false, 0, 0 }, { 0, true, 0, 0 }, { 1, true, 0, 1 }, { 2, true, 1, 0 },
        { 3, false, 0, 0 } };
    for (const auto &c : cases) {
        SCOPED_TRACE("index " + std::to_string(c.index));
        const auto slot = ft::slotForIndex(chips, c.index);
        ASSERT_EQ(slot.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(slot->chip, c.chip);
            EXPECT_EQ(slot->channel, c.channel);
        }
    }
    EXPECT_FALSE(ft::slotForIndex({}, 0).has_value());
}

TEST(DeviceTable, ChannelCounts)
{
    EXPECT_EQ(ft::channelCount(ft2232h), 2);
    EXPECT_EQ(ft::channelCount(ft232h), 1);
    EXPECT_EQ(ft::channelCount(ft232r), 0);
}

TEST(DeviceTable, DescribesChipChannelAndPlace)
{
    EXPECT_EQ(ft::describeSlot({ 1, 7, ft2232h }, 1), "FT2232H channel B (0403:6010, bus 001 address 007)");
    EXPECT_EQ(ft::describeSlot({ 12, 110, ft232h }, 0), "FT232H channel A (0403:6014, bus 012 address 110)");
}

} // namespace
