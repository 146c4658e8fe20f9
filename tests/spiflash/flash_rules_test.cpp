// The shared flash rules: the W25Q protection table, what stops an operation, and the bytes an
// image's first and last sector keep.

#include "catalogue/exflash.h"
#include "spiflash/flash_rules.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rules = spiflash;

namespace {

// 8 MiB, the size of a 64 Mbit part; 1/64 of it is 0x20000 bytes.
constexpr std::uint64_t k8M = 0x800000;

// A status pair and the byte range it protects on a part of the given size. The end is exclusive,
// and first equal to end means that nothing is protected.
struct TableCase {
    const char *name;
    std::uint64_t size;
    std::uint8_t sr1;
    std::uint8_t sr2;
    std::uint64_t first;
    std::uint64_t end;
};

TEST(FlashRules, TheW25qProtectionTable)
{
    // Bits 0x1C of sr1 hold a number n that doubles the area: 1 gives 1/64 of the part, 6 (0x18)
    // gives 32 times that, 0x400000, and 7 gives everything. Bit 0x20 moves the area to the
    // bottom. Bit 0x40 counts in 4 KiB sectors up to 32 KiB, so 0x58 starts at 0x7F8000. Bit 0x40
    // of sr2 swaps the area for its complement. On the smallest part 1/64 would be 0x800 bytes,
    // which is raised to a 64 KiB block.
    const TableCase cases[] = {
        { "none", k8M, 0x00, 0, 0, 0 },
        { "upper 1/64", k8M, 0x04, 0, 0x7E0000, k8M },
        { "upper half", k8M, 0x18, 0, 0x400000, k8M },
        { "lower 1/64", k8M, 0x24, 0, 0, 0x20000 },
        { "lower quarter", k8M, 0x34, 0, 0, 0x200000 },
        { "all", k8M, 0x1C, 0, 0, k8M },
        { "top sector", k8M, 0x44, 0, 0x7FF000, k8M },
        { "bottom 8 KiB", k8M, 0x68, 0, 0, 0x2000 },
        { "sectors stop at 32 KiB", k8M, 0x58, 0, 0x7F8000, k8M },
        { "complement of upper 1/64", k8M, 0x04, 0x40, 0, 0x7E0000 },
        { "complement of the bottom sector", k8M, 0x64, 0x40, 0x1000, k8M },
        { "complement of none is all", k8M, 0x00, 0x40, 0, k8M },
        { "32 Mbit: one 64 KiB block", 0x400000, 0x04, 0, 0x3F0000, 0x400000 },
        { "small parts: never less than a block", 0x20000, 0x04, 0, 0x10000, 0x20000 },
    };
    for (const TableCase &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [first, end] = rules::w25qProtectedBytes(c.size, rules::ProtectionStatus { c.sr1, c.sr2 });
        // An empty range may sit at any address, so just its emptiness is compared.
        if (c.first == c.end) {
            EXPECT_EQ(first, end);
        } else {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(end, c.end);
        }
    }
}

struct RefusalCase {
    const char *name;
    const char *vendor; ///< null: no record
    const char *mbit;
    std::uint8_t sr1;
    std::uint64_t first;
    std::uint64_t end;
    const char *text; ///< empty: not refused
};

TEST(FlashRules, WhatTheProtectionBitsRefuse)
{
    // With 0x24 the first 0x20000 bytes are protected: a range starting there passes, one starting
    // at 0x1F000 does not. The messages print inclusive ends, hence 0x1ffff and 0x20fff. Where the
    // table is not known, one block-protect bit refuses any non-empty range, while bit 0x20 alone
    // refuses nothing.
    const RefusalCase cases[] = {
        { "Winbond, outside the area", "Winbond", "64", 0x24, 0x20000, 0x21000, "" },
        { "Winbond, overlapping it", "Winbond", "64", 0x24, 0x1F000, 0x21000,
            "op: the SPI flash protects bytes 0x0 to 0x1ffff (status registers 1 and 2: 24 00), and this "
            "would "
            "erase or program bytes 0x1f000 to 0x20fff: nothing was erased; the protection must be cleared "
            "first" },
        { "Winbond, TB alone guards nothing", "Winbond", "64", 0x20, 0, k8M, "" },
        { "another vendor, TB alone", "GigaDevice", "64", 0x20, 0, k8M, "" },
        { "another vendor, a block-protect bit", "GigaDevice", "64", 0x10, 0, 0x1000,
            "op: block-protect bits of the SPI flash are set (status registers 1 and 2: 10 00) and the "
            "protection table of vendor 'GigaDevice' is not known: the protection must be cleared first; "
            "nothing was erased" },
        { "a larger Winbond part has another table", "Winbond", "256", 0x04, 0, 0x1000,
            "op: block-protect bits of the SPI flash are set (status registers 1 and 2: 04 00) and the "
            "protection table of vendor 'Winbond' is not known" },
        { "no record", nullptr, nullptr, 0x08, 0, 0x1000,
            "op: block-protect bits of the SPI flash are set (status registers 1 and 2: 08 00) and the "
            "protection table of this flash is not known" },
        { "nothing to erase", "GigaDevice", "64", 0x1C, 0x1000, 0x1000, "" },
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<vx::ExFlash> record;
        if (c.vendor) {
            record = std::make_shared<vx::ExFlash>();
            record->vendor = c.vendor;
            record->size = c.mbit;
        }
        const std::string got = rules::protectionRefusal(
            record.get(), rules::ProtectionStatus { c.sr1, 0 }, c.first, c.end, "op");
        // The expected text is a prefix. An empty prefix matches every string, so the next check
        // is what catches an unexpected refusal.
        EXPECT_EQ(got.rfind(c.text, 0), 0u) << got;
        EXPECT_EQ(got.empty(), std::string(c.text).empty()) << got;
    }
}

TEST(FlashRules, TheLatchShowsAnIgnoredWrite)
{
    EXPECT_EQ(rules::latchRefusal("op", "page program at 0x500", 0x00), "");
    EXPECT_EQ(rules::latchRefusal("op", "page program at 0x500", 0x7C), "")
        << "protection bits alone say nothing";
    // Bit 0x02 is the write-enable latch, which the flash clears once it has carried out a write.
    // 0x26 has it set; 0x7C does not.
    EXPECT_EQ(rules::latchRefusal("op", "page program at 0x500", 0x26),
        "op: the SPI flash ignored the page program at 0x500: its write-enable latch is still set after it "
        "(status 26)");
}

TEST(FlashRules, TheErasedSpanIsTheWholeSectorsAround)
{
    using Span = std::pair<std::uint64_t, std::uint64_t>;
    // Start rounds down and end rounds up to 4 KiB, so the two bytes 0x0FFF and 0x1000 cost two
    // whole sectors.
    EXPECT_EQ(rules::erasedSpan(0x1000, 0x3000), (Span { 0x1000, 0x3000 }));
    EXPECT_EQ(rules::erasedSpan(0x1000, 0x3001), (Span { 0x1000, 0x4000 })) << "one byte past a sector";
    EXPECT_EQ(rules::erasedSpan(0x0FFF, 0x1001), (Span { 0, 0x2000 }));
}

TEST(FlashRules, KeptBytesOfThePartlyCoveredSectors)
{
    using Range = rules::KeptBytes::Range;
    auto ranges = [](const rules::KeptBytes &k) {
        std::vector<std::pair<std::uint64_t, std::size_t>> out;
        for (const Range &r : k.ranges())
            out.emplace_back(r.address, r.count);
        return out;
    };
    using Ranges = std::vector<std::pair<std::uint64_t, std::size_t>>;
    // Kept ranges are the parts of the erased sectors before and after the image. For 0x500 to
    // 0x700 these are 0x500 bytes from 0 and 0x900 bytes from 0x700 up to 0x1000. An empty image
    // erases nothing and so keeps nothing, even in the middle of a sector.
    EXPECT_EQ(ranges(rules::KeptBytes(0x500, 0x700)), (Ranges { { 0, 0x500 }, { 0x700, 0x900 } }));
    EXPECT_EQ(ranges(rules::KeptBytes(0x1000, 0x3000)), Ranges {}) << "whole sectors keep nothing";
    EXPECT_EQ(ranges(rules::KeptBytes(0x1000, 0x112C)), (Ranges { { 0x112C, 0xED4 } }));
    EXPECT_EQ(ranges(rules::KeptBytes(0x1F00, 0x2100)), (Ranges { { 0x1000, 0xF00 }, { 0x2100, 0xF00 } }));
    EXPECT_EQ(ranges(rules::KeptBytes(0x100, 0x100)), Ranges {});

    // Page 1 of sector 0 holds kept bytes after a short image; pages 2-15 hold FF but page 3.
    rules::KeptBytes kept(0, 0x12C);
    // The image starts on a sector boundary, so its one kept range is the tail from 0x12C to
    // 0x1000. Index 0 here is address 0x12C, which is page 1, offset 0x2C.
    std::vector<std::uint8_t> held(0x1000 - 0x12C, 0xFF);
    held[0] = 0x11;
    held[0x300 - 0x12C] = 0x33;
    kept.keep(0, held);
    std::vector<std::uint8_t> page(256, 0xFF);
    kept.overlay(1, page.data());
    // Offset 0x2B is the image's last byte in this page, and the overlay must leave it as it was.
    EXPECT_EQ(page[0x2B], 0xFF);
    EXPECT_EQ(page[0x2C], 0x11);
    const auto restore = kept.pagesToRestore(0);
    ASSERT_EQ(restore.size(), 1u) << "the image's own page 1 and the all-FF pages are left out";
    EXPECT_EQ(restore[0].first, 3);
    EXPECT_EQ(restore[0].second[0], 0x33);
    EXPECT_TRUE(kept.pagesToRestore(1).empty());
}

TEST(FlashRules, AnImageFitsWholeOrIsRefused)
{
    vx::ExFlash record;
    // 1 Mbit is 131072 bytes, or 512 pages of 256. From page 511 one page fits, but 257 bytes
    // round up to two pages and reach page 512, which does not exist.
    record.size = "1"; // 512 pages
    EXPECT_NO_THROW(rules::requireImage(&record, 0, 512 * 256, 3, "op"));
    EXPECT_NO_THROW(rules::requireImage(&record, 511, 256, 3, "op"));
    EXPECT_THROW(rules::requireImage(&record, 511, 257, 3, "op"), vx::ValueError)
        << "a short last part counts";
    EXPECT_THROW(rules::requireImage(&record, 0, 513 * 256, 3, "op"), vx::ValueError);
    EXPECT_EQ(rules::imagePages(0), 0);
    EXPECT_EQ(rules::imagePages(300), 2);
}

} // namespace
