/*
 * Cross-checks the device catalogue against the flash-kind table and the per-device facts that
 * flash operations depend on. Most tests walk all devices and name the current one through
 * `SCOPED_TRACE`, so a broken catalogue row can be found from the failure text. Together they tie
 * three things: a device's flash type to its kind, its facts to its IDCODE, and its row numbers to
 * their ranges.
 */
#include "catalogue/devices.h"
#include "catalogue/flash_kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Compares only the facts that rows with one IDCODE must share; names and other columns may
// differ. A new fact has to be added here to be covered.
bool sameFacts(const vx::Device &a, const vx::Device &b)
{
    return a.userflash_rows == b.userflash_rows && a.userflash_complement == b.userflash_complement
        && a.progress_divisor == b.progress_divisor && a.blanked_sram_rows == b.blanked_sram_rows
        && a.sram_row_offset == b.sram_row_offset && a.early_bit == b.early_bit
        && a.flash_loader == b.flash_loader && a.second_flash_rows == b.second_flash_rows
        && a.ac_rows == b.ac_rows;
}

} // namespace

TEST(FlashKinds, EveryEmbeddedFlashOfTheCatalogueHasItsRow)
{
    for (const vx::DevicePtr &d : vx::devices()) {
        SCOPED_TRACE(d->device_name);
        const vx::FlashKind *kind = vx::findFlashKind(d->embflash_type);
        // Works in both directions: a named flash type must have a kind, and a device without one
        // must get null.
        EXPECT_EQ(kind != nullptr, d->embflash_type.has_value());
        if (kind) {
            EXPECT_EQ(kind->name, *d->embflash_type);
        }
    }
    EXPECT_EQ(vx::findFlashKind(std::string("tsmc")), nullptr);
    EXPECT_EQ(vx::findFlashKind(std::nullopt), nullptr);
}

TEST(FlashKinds, OneRowPerName)
{
    const auto &kinds = vx::flashKinds();
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        for (std::size_t j = i + 1; j < kinds.size(); ++j)
            EXPECT_NE(kinds[i].name, kinds[j].name);
    }
}

TEST(DeviceFacts, ExactIdcodeLookupNeitherUpperCasesNorFallsBack)
{
    EXPECT_EQ(vx::getDeviceByExactIdcode("0000081B")->device_name, vx::VX2H_18);
    EXPECT_EQ(vx::getDeviceByExactIdcode("1100381B")->device_name, vx::VX1P_4B);
    // The lookup is case-sensitive, so a lower-case digit misses the row that "0000081B" finds.
    EXPECT_EQ(vx::getDeviceByExactIdcode("0000081b"), nullptr);
    EXPECT_EQ(vx::getDeviceByExactIdcode("12345678"), nullptr);
    EXPECT_EQ(vx::getDeviceByExactIdcode(""), nullptr);
}

TEST(DeviceFacts, RowsOfOneIdcodeShareThem)
{
    // Readers find the facts by IDCODE, so only the first row of an IDCODE is ever read: a fact
    // set on a variant alone would never take effect.
    for (const vx::DevicePtr &d : vx::devices()) {
        SCOPED_TRACE(d->device_name);
        EXPECT_TRUE(sameFacts(*d, *vx::getDeviceByExactIdcode(d->idcode)));
    }
}

TEST(DeviceFacts, EmbeddedFlashRowsLieInTheFlash)
{
    for (const vx::DevicePtr &d : vx::devices()) {
        SCOPED_TRACE(d->device_name);
        if (!d->embflash_type) {
            // Without embedded flash, all three row facts must be unset.
            EXPECT_FALSE(d->userflash_rows || d->ac_rows || d->second_flash_rows != 0);
            continue;
        }
        for (const auto &span : { d->userflash_rows, d->ac_rows }) {
            if (!span)
                continue;
            EXPECT_LE(0, span->first);
            EXPECT_LE(span->first, span->last);
            // `last` is inclusive, so row 1023 is the highest one allowed.
            EXPECT_LT(span->last, 1024);
        }
        // The progress of the user-flash rows stays below 100 percent until the run's end.
        if (d->userflash_rows) {
            EXPECT_GT(d->progress_divisor, d->userflash_rows->last);
        }
    }
}

TEST(DeviceFacts, BlankedSramRowsAreConfigurationRows)
{
    for (const vx::DevicePtr &d : vx::devices()) {
        SCOPED_TRACE(d->device_name);
        for (int row : d->blanked_sram_rows) {
            EXPECT_LE(0, row);
            // Valid rows run from 0 to `addr_count + ebr_addr_count - 1`.
            EXPECT_LT(row, d->addr_count + d->ebr_addr_count);
        }
    }
}
