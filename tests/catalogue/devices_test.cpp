/*
 * Compares the device catalogue with a separate copy of its rows, then checks the lookups by
 * IDCODE and by name, the grouping by family, the packages and the list of known IDs. Order in the
 * table carries meaning: several devices share an IDCODE, and a lookup for one device returns the
 * first match. A miss by IDCODE falls back to an all-zero row, while a miss by name gives a null
 * pointer. Expected lists are therefore compared in order, not as sets.
 */
#include "catalogue/devices.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <optional>
#include <string>
#include <vector>

namespace {

// Rows are filled by position, and six neighbouring fields are plain int, so two swapped numbers
// compile and show up only as a mismatch.
struct Row {
    std::string name;
    std::string idcode;
    std::string family;
    int addrLength;
    int addrCount;
    int ebr;
    int bsdl;
    int efuse;
    // No value and 0 are different: the VX2H rows have none, the two general JTAG rows have 0.
    std::optional<int> infoX;
    std::optional<std::string> kind;
    std::optional<std::string> autoboot;
    std::optional<std::string> read;
    std::optional<vx::FlashType> userflash;
};

const std::optional<std::string> none;
const std::string AB = "56 58 31 50";
const std::string RD = "F6 F8 3F 5F";
const std::string RZ = "06 08 30 50";

// The rows are built on the first call and shared after that. As the call comes from a running
// test, the texts AB, RD and RZ at file level are already constructed.
const std::vector<Row> &expectedRows()
{
    // Rows stand in catalogue order, since they are compared by index. Near twins are not copies:
    // VX1PS-2C and VX1PSR-2C share an IDCODE, but their userflash has 128 in one and 2 in the
    // other.
    static const std::vector<Row> rows {
        { "VX2H-55", "0000281B", "VX2H", 5536, 2038, 1280, 1208, 128, std::nullopt, none, none, none,
            std::nullopt },
        { "VX2H-18", "0000081B", "VX2H", 3376, 1342, 768, 760, 128, std::nullopt, none, none, none,
            std::nullopt },
        { "VX2HR-18", "0000081B", "VX2HR", 3376, 1342, 768, 760, 128, std::nullopt, none, none, none,
            std::nullopt },
        { "VX1PZ-1", "0100681B", "VX1PZ", 1216, 274, 256, 88, 0, 4, "TSMC", AB, RD,
            vx::FlashType { 767, 2, -1, 1 } },
        { "VX1P-1", "0900281B", "VX1P", 1216, 274, 256, 232, 0, 4, "ZOVAV", AB, RZ,
            vx::FlashType { 336, 2, 1, 0 } },
        { "VX1P-1S", "0900381B", "VX1P", 1216, 274, 256, 80, 0, 4, "ZOVAV", AB, RZ,
            vx::FlashType { 336, 2, 1, 0 } },
        { "VX1PS-2", "0300081B", "VX1PS", 1216, 370, 256, 196, 0, 8, "SMIC", AB, RD,
            vx::FlashType { 767, 128, 1, 1 } },
        { "VX1PSR-2", "0300081B", "VX1PSR", 1216, 370, 256, 196, 0, 8, "SMIC", AB, RD,
            vx::FlashType { 767, 128, 1, 1 } },
        { "VX1PS-2C", "0300181B", "VX1PS", 1216, 370, 256, 196, 0, 8, "SMIC", AB, RD,
            vx::FlashType { 767, 128, 1, 1 } },
        { "VX1PSR-2C", "0300181B", "VX1PSR", 1216, 370, 256, 196, 0, 8, "SMIC", AB, RD,
            vx::FlashType { 767, 2, 1, 1 } },
        { "VX1PSE-2C", "0300181B", "VX1PSE", 1216, 370, 256, 196, 0, 8, "SMIC", AB, RD,
            vx::FlashType { 767, 2, 1, 1 } },
        { "VX1P-2", "0100181B", "VX1P", 2296, 494, 256, 428, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 896, 128, -1, 1 } },
        { "VX1P-2B", "1100181B", "VX1P", 2296, 494, 256, 428, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 896, 128, -1, 1 } },
        { "VX1P-4B", "1100381B", "VX1P", 2296, 494, 256, 428, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 896, 128, -1, 1 } },
        { "VX1PR-4B", "1100381B", "VX1PR", 2296, 494, 256, 428, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 896, 128, -1, 1 } },
        { "VX1PRF-4B", "1100381B", "VX1PRF", 2296, 494, 256, 428, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 896, 128, -1, 1 } },
        { "VX1P-4", "0100381B", "VX1P", 2296, 494, 256, 428, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 896, 128, -1, 1 } },
        { "VX1PR-4", "0100381B", "VX1PR", 2296, 494, 256, 428, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 896, 128, -1, 1 } },
        { "VX1P-6", "1100481B", "VX1P", 2836, 712, 512, 544, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 767, 2, -1, 1 } },
        { "VX1P-9", "1100581B", "VX1P", 2836, 712, 512, 544, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 767, 2, -1, 1 } },
        { "VX1PR-9", "1100581B", "VX1PR", 2836, 712, 512, 544, 0, 8, "TSMC", AB, RD,
            vx::FlashType { 767, 2, -1, 1 } },
        { "JTAG_NOP", "00000000", "General JTAG Device", 0, 0, 0, 0, 0, 0, none, none, none, std::nullopt },
        { "EM9304", "200444B1", "General JTAG Device", 0, 0, 0, 0, 0, 0, none, none, none, std::nullopt },
    };
    return rows;
}

// Keeps the order of the list and reads through each pointer, so the list must hold no null entry.
std::vector<std::string> names(const std::vector<vx::DevicePtr> &list)
{
    std::vector<std::string> out;
    for (const auto &d : list)
        out.push_back(d->device_name);
    return out;
}

} // namespace

TEST(DeviceCatalogue, AllRowsFieldByFieldInTableOrder)
{
    const auto &table = vx::devices();
    const auto &rows = expectedRows();
    // Must stop the test on failure, because the loop runs over the expected rows and indexes
    // table with the same number.
    ASSERT_EQ(table.size(), 23u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const vx::Device &d = *table[i];
        SCOPED_TRACE("row " + std::to_string(i + 1) + " " + r.name);
        EXPECT_EQ(d.device_name, r.name);
        EXPECT_EQ(d.idcode, r.idcode);
        EXPECT_EQ(d.family_name, r.family);
        EXPECT_EQ(d.addr_length, r.addrLength);
        EXPECT_EQ(d.addr_count, r.addrCount);
        EXPECT_EQ(d.ebr_addr_count, r.ebr);
        EXPECT_EQ(d.bsdl_length, r.bsdl);
        EXPECT_EQ(d.efuse_length, r.efuse);
        EXPECT_EQ(d.info_x_address_count, r.infoX);
        EXPECT_EQ(d.embflash_type, r.kind);
        EXPECT_EQ(d.embflash_autoboot_pattern, r.autoboot);
        EXPECT_EQ(d.embflash_read_pattern, r.read);
        EXPECT_EQ(d.userflash, r.userflash);
    }
}

TEST(DeviceCatalogue, RowsUseTheNamedConstants)
{
    // VX1PRF-4B has no ID of its own here; it answers with the one it shares with VX1PR-4B.
    EXPECT_EQ(vx::getDeviceByName(vx::VX1PRF_4B)->idcode, vx::VX1PR_4B_ID);
    EXPECT_EQ(vx::getDeviceByIdcode(vx::VX2H_55_ID)->device_name, vx::VX2H_55);
    EXPECT_EQ(vx::getDeviceByName(vx::EM9304)->family_name, vx::GENERAL_JTAG_DEVICE);
    EXPECT_EQ(vx::EM_DEVICE, "EM Device");
    EXPECT_EQ(vx::EFlash::TSMC, "TSMC");
    EXPECT_EQ(vx::EFlash::SMIC, "SMIC");
    EXPECT_EQ(vx::EFlash::ZOVAV, "ZOVAV");
    EXPECT_EQ(vx::ALL, "All");
    EXPECT_EQ(vx::UBGA332, "UBGA332");
    EXPECT_EQ(vx::QFN48, "QFN48");
}

TEST(DeviceCatalogue, ReadPatternsDeriveFromTheAutobootPattern)
{
    // "VX1P" in ASCII; low nibbles of the first two bytes and high nibbles of the last two,
    // or the opposite nibbles set.
    const unsigned char vx1p[4] = { 'V', 'X', '1', 'P' };
    // Four hex pairs, three blanks and the closing null take 12 bytes, so 16 are enough.
    char autoboot[16], zovav[16], other[16];
    std::snprintf(autoboot, sizeof autoboot, "%02X %02X %02X %02X", vx1p[0], vx1p[1], vx1p[2], vx1p[3]);
    // The characters are 56 58 31 50 in hex. Masking clears the high nibble of the first two and
    // the low nibble of the last two, which gives 06 08 30 50.
    std::snprintf(zovav, sizeof zovav, "%02X %02X %02X %02X", vx1p[0] & 0x0F, vx1p[1] & 0x0F, vx1p[2] & 0xF0,
        vx1p[3] & 0xF0);
    // Here the same nibbles are set to F instead of cleared: 56 becomes F6, 58 becomes F8, 31
    // becomes 3F and 50 becomes 5F.
    std::snprintf(other, sizeof other, "%02X %02X %02X %02X", vx1p[0] | 0xF0, vx1p[1] | 0xF0, vx1p[2] | 0x0F,
        vx1p[3] | 0x0F);
    EXPECT_EQ(AB, autoboot);
    EXPECT_EQ(RZ, zovav);
    EXPECT_EQ(RD, other);
}

// Letter case is ignored, but otherwise the whole text must match: blanks, a 0x prefix, a
// shortened ID or two IDs run together all miss.
TEST(DeviceCatalogue, IdcodeLookups)
{
    // first is the device from the single lookup, all the result of the list lookup. Only the list
    // tells a miss from a hit on "00000000": both give JTAG_NOP as first, but the miss leaves all
    // empty.
    struct Case {
        std::string idcode;
        std::string first;
        std::vector<std::string> all;
    };
    const Case cases[] = {
        { "0000281B", "VX2H-55", { "VX2H-55" } },
        { "0000281b", "VX2H-55", { "VX2H-55" } },
        { "1100381B", "VX1P-4B", { "VX1P-4B", "VX1PR-4B", "VX1PRF-4B" } },
        { "0000081B", "VX2H-18", { "VX2H-18", "VX2HR-18" } },
        { "0300081B", "VX1PS-2", { "VX1PS-2", "VX1PSR-2" } },
        { "0300181B", "VX1PS-2C", { "VX1PS-2C", "VX1PSR-2C", "VX1PSE-2C" } },
        { "0100381B", "VX1P-4", { "VX1P-4", "VX1PR-4" } },
        { "1100581B", "VX1P-9", { "VX1P-9", "VX1PR-9" } },
        { "200444b1", "EM9304", { "EM9304" } },
        { "00000000", "JTAG_NOP", { "JTAG_NOP" } },
        // misses fall back to JTAG_NOP and give an empty list
        { "12345678", "JTAG_NOP", {} },
        { "", "JTAG_NOP", {} },
        { " 0000281B", "JTAG_NOP", {} },
        { "0000281B ", "JTAG_NOP", {} },
        { "0x0000281B", "JTAG_NOP", {} },
        { "0000281B0000081B", "JTAG_NOP", {} },
        { "281B", "JTAG_NOP", {} },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.idcode + "'");
        const vx::DevicePtr d = vx::getDeviceByIdcode(c.idcode);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->device_name, c.first);
        EXPECT_EQ(names(vx::getDevicesByIdcode(c.idcode)), c.all);
    }
}

// Three devices share 0300181B, and the IDCODE gives the first of them, VX1PS-2C. The differing
// userflash of VX1PSE-2C can be reached only through its name or the list lookup.
TEST(DeviceCatalogue, SharedIdcodeGivesTheBasePartsUserflash)
{
    EXPECT_EQ(vx::getDeviceByIdcode("0300181B")->userflash, (vx::FlashType { 767, 128, 1, 1 }));
    EXPECT_EQ(vx::getDeviceByName("VX1PSE-2C")->userflash, (vx::FlashType { 767, 2, 1, 1 }));
}

TEST(DeviceCatalogue, FallbackIsTheLastAllZeroRowAndNoneWithoutOne)
{
    // Only the ID and the name matter to this test; the numeric and flash fields are left as
    // Device sets them.
    auto row = [](const std::string &name, const std::string &id) {
        vx::Device d;
        d.idcode = id;
        d.family_name = "F";
        d.device_name = name;
        return std::make_shared<const vx::Device>(d);
    };
    const std::vector<vx::DevicePtr> twoZero { row("A", "00000000"), row("B", "11111111"),
        row("C", "00000000") };
    // A miss takes the last all-zero row, C. Asking for "00000000" itself is a hit and takes the
    // first one, A, so the search for a match has to come before the fallback.
    EXPECT_EQ(vx::getDeviceByIdcode(twoZero, "22222222")->device_name, "C");
    EXPECT_EQ(vx::getDeviceByIdcode(twoZero, "00000000")->device_name, "A");
    const std::vector<vx::DevicePtr> noZero { row("B", "11111111") };
    // With no all-zero row there is nothing to fall back on, so a caller that passes its own table
    // must expect null.
    EXPECT_EQ(vx::getDeviceByIdcode(noZero, "22222222"), nullptr);
    EXPECT_TRUE(vx::getDevicesByIdcode(noZero, "22222222").empty());
}

// The two lookups treat case differently: getDeviceByName ignores it, getIdcodeByName does not.
// "vx1pr-4b" therefore finds the device but gives "00000000" as its ID. Both need the full name,
// so a family name, a package suffix or a trailing blank misses.
TEST(DeviceCatalogue, NameLookups)
{
    struct Case {
        std::string name;
        std::optional<std::string> byName;
        std::string idcode;
    };
    const Case cases[] = {
        { "VX1PR-4B", "VX1PR-4B", "1100381B" },
        { "vx1pr-4b", "VX1PR-4B", "00000000" },
        { "Vx2h-55", "VX2H-55", "00000000" },
        { "JTAG_NOP", "JTAG_NOP", "00000000" },
        { "jtag_nop", "JTAG_NOP", "00000000" },
        { "EM9304", "EM9304", "200444B1" },
        { "em9304", "EM9304", "00000000" },
        { "VX1P", std::nullopt, "00000000" },
        { "General JTAG Device", std::nullopt, "00000000" },
        { "VX1P-4B-LQ144", std::nullopt, "00000000" },
        { "VX1P-4B ", std::nullopt, "00000000" },
        { "", std::nullopt, "00000000" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("'" + c.name + "'");
        const vx::DevicePtr d = vx::getDeviceByName(c.name);
        if (c.byName) {
            ASSERT_TRUE(d);
            EXPECT_EQ(d->device_name, *c.byName);
        } else {
            EXPECT_EQ(d, nullptr);
        }
        // "00000000" is the answer for a miss and also the real ID of JTAG_NOP, so this result
        // alone cannot tell the two apart.
        EXPECT_EQ(vx::getIdcodeByName(c.name), c.idcode);
    }
    for (const Row &r : expectedRows())
        EXPECT_EQ(vx::getIdcodeByName(r.name), r.idcode) << r.name;
}

// Pointers are compared here, not fields: a lookup has to hand out the record held in the table,
// not an equal copy.
TEST(DeviceCatalogue, LookupsShareTheTableRecords)
{
    EXPECT_EQ(vx::getDeviceByIdcode("0000281B"), vx::devices()[0]);
    EXPECT_EQ(vx::getDeviceByName("vx2h-55"), vx::devices()[0]);
}

// The families come in an order of their own, with the general JTAG devices first, although those
// rows end the table. Within a family the devices keep table order.
TEST(DeviceCatalogue, FamiliesDict)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected {
        { "General JTAG Device", { "JTAG_NOP", "EM9304" } },
        { "VX1P", { "VX1P-1", "VX1P-1S", "VX1P-2", "VX1P-2B", "VX1P-4B", "VX1P-4", "VX1P-6", "VX1P-9" } },
        { "VX1PZ", { "VX1PZ-1" } },
        { "VX1PS", { "VX1PS-2", "VX1PS-2C" } },
        { "VX1PSR", { "VX1PSR-2", "VX1PSR-2C" } },
        { "VX1PSE", { "VX1PSE-2C" } },
        { "VX1PRF", { "VX1PRF-4B" } },
        { "VX1PR", { "VX1PR-4B", "VX1PR-4", "VX1PR-9" } },
        { "VX2H", { "VX2H-55", "VX2H-18" } },
        { "VX2HR", { "VX2HR-18" } },
    };
    EXPECT_EQ(vx::familiesDict(), expected);
}

TEST(DeviceCatalogue, Packages)
{
    // The two lists differ in more than one size: WLCSP72 stands before QFN32 in big, while
    // WLCSP30 stands after it in small, and the comparison is sensitive to order.
    const std::vector<std::string> big { "All", "PBGA256", "MBGA160", "LQFP144", "LQFP100", "WLCSP72",
        "QFN32" };
    const std::vector<std::string> small { "All", "PBGA204", "MBGA160", "LQFP144", "LQFP100", "QFN32",
        "WLCSP30" };
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected {
        { "JTAG_NOP", { "All" } },
        { "VX1PR-4B", big },
        { "VX1P-4B", big },
        { "VX1PRF-4B", big },
        { "VX1PR-4", big },
        { "VX1P-4", big },
        { "VX1P-2", big },
        { "VX1P-1", small },
        { "VX1PSE-2C", small },
        { "VX1PSR-2C", small },
        { "VX1PS-2C", small },
        { "VX1P-1S", small },
        { "VX2H-55", { "All", "PBGA1156", "PBGA484" } },
        { "VX1PZ-1", { "All", "QFN32", "WLCSP30" } },
        { "VX2H-18", { "All", "PBGA484", "PBGA256", "LQFP144" } },
        { "VX2HR-18", { "All", "QFN88", "LQFP144" } },
    };
    EXPECT_EQ(vx::packages(), expected);
    // Not every device has a package row. VX1P-9 is in the catalogue but not here, so code that
    // looks up packages must cope with a missing name.
    for (const auto &row : vx::packages())
        EXPECT_NE(row.first, "VX1P-9");
}

// An ID shared by several devices is listed once, and the all-zero one of JTAG_NOP is left out,
// which makes 14 IDs from 23 rows. Their order is neither that of the table nor numeric.
TEST(DeviceCatalogue, KnownDeviceIds)
{
    const std::vector<std::string> expected { "0100681B", "0900281B", "0900381B", "0100181B", "1100181B",
        "0300081B", "0300181B", "0100381B", "1100381B", "1100481B", "1100581B", "0000081B", "0000281B",
        "200444B1" };
    EXPECT_EQ(vx::known_device_ids(), expected);
}
