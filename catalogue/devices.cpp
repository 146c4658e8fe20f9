#include "catalogue/devices.h"

#include <algorithm>
#include <cctype>

namespace vx {

namespace {

// Changes ASCII letters only, whatever the locale: "1100581b" becomes "1100581B", while digits and
// hyphens pass through.
std::string upper(std::string text)
{
    for (char &c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// The four bytes of "VX1P", the autoboot pattern of every part with embedded flash.
const char *const AUTOBOOT = "56 58 31 50";
// Low nibbles of the first two bytes, high nibbles of the last two.
const char *const READ_ZOVAV = "06 08 30 50";
// High nibbles of the first two bytes set, low nibbles of the last two.
const char *const READ_DEFAULT = "F6 F8 3F 5F";

/// Sets the facts a part has beyond its geometry (the fields after userflash).
using Facts = void (*)(Device &);

void noFacts(Device &)
{
}

// Facts of the parts behind one IDCODE or two; every row of such an IDCODE takes them.
void vx2h55Facts(Device &d)
{
    d.blanked_sram_rows = { 1092, 1093 };
    d.early_bit = true;
    d.flash_loader = true;
}

void vx2h18Facts(Device &d)
{
    d.blanked_sram_rows = { 682, 683 };
    d.early_bit = true;
    d.flash_loader = true;
}

void vx1p1Facts(Device &d)
{
    d.userflash_rows = RowSpan { 336, 383 };
    d.progress_divisor = 384;
}

void vx1p4Facts(Device &d)
{
    d.userflash_rows = RowSpan { 896, 1023 };
    d.userflash_complement = true;
    d.progress_divisor = 1024;
}

void vx1ps2cFacts(Device &d)
{
    d.second_flash_rows = 1024;
    d.ac_rows = RowSpan { 508, 511 };
}

void vx1p69Facts(Device &d)
{
    d.sram_row_offset = 4;
}

/// The record of the thirteen catalogue fields in their order, with @p facts set on it.
DevicePtr row(const std::string &id, const std::string &family, const std::string &name, int addrLength,
    int addrCount, int ebr, const std::optional<std::string> &kind,
    const std::optional<std::string> &autoboot, const std::optional<std::string> &readPattern, int bsdl,
    int efuse, std::optional<int> infoX, std::optional<FlashType> userflash, Facts facts)
{
    Device d;
    d.idcode = id;
    d.family_name = family;
    d.device_name = name;
    d.addr_length = addrLength;
    d.addr_count = addrCount;
    d.ebr_addr_count = ebr;
    d.embflash_type = kind;
    d.embflash_autoboot_pattern = autoboot;
    d.embflash_read_pattern = readPattern;
    d.bsdl_length = bsdl;
    d.efuse_length = efuse;
    d.info_x_address_count = infoX;
    d.userflash = userflash;
    facts(d);
    return std::make_shared<const Device>(std::move(d));
}

DevicePtr general(const std::string &name, const std::string &id)
{
    return row(id, GENERAL_JTAG_DEVICE, name, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0,
        std::nullopt, noFacts);
}

DevicePtr vx2h(const std::string &id, const std::string &family, const std::string &name, int addrLength,
    int addrCount, int ebr, int bsdl, Facts facts)
{
    return row(id, family, name, addrLength, addrCount, ebr, std::nullopt, std::nullopt, std::nullopt, bsdl,
        128, std::nullopt, std::nullopt, facts);
}

DevicePtr vx1p(const std::string &id, const std::string &family, const std::string &name, int addrLength,
    int addrCount, int ebr, const std::string &kind, const char *readPattern, int bsdl, int infoX,
    FlashType userflash, Facts facts = noFacts)
{
    return row(id, family, name, addrLength, addrCount, ebr, kind, std::string(AUTOBOOT),
        std::string(readPattern), bsdl, 0, infoX, userflash, facts);
}

std::vector<DevicePtr> buildDevices()
{
    const FlashType uf1pz { 767, 2, -1, 1 };
    const FlashType ufZovav { 336, 2, 1, 0 };
    const FlashType ufSmic128 { 767, 128, 1, 1 };
    const FlashType ufSmic2 { 767, 2, 1, 1 };
    const FlashType uf4 { 896, 128, -1, 1 };
    const FlashType uf9 { 767, 2, -1, 1 };
    return {
        vx2h(VX2H_55_ID, VX2H, VX2H_55, 5536, 2038, 1280, 1208, vx2h55Facts),
        vx2h(VX2H_18_ID, VX2H, VX2H_18, 3376, 1342, 768, 760, vx2h18Facts),
        vx2h(VX2HR_18_ID, VX2HR, VX2HR_18, 3376, 1342, 768, 760, vx2h18Facts),
        vx1p(VX1PZ_1_ID, VX1PZ, VX1PZ_1, 1216, 274, 256, EFlash::TSMC, READ_DEFAULT, 88, 4, uf1pz),
        vx1p(VX1P_1_ID, VX1P, VX1P_1, 1216, 274, 256, EFlash::ZOVAV, READ_ZOVAV, 232, 4, ufZovav, vx1p1Facts),
        vx1p(
            VX1P_1S_ID, VX1P, VX1P_1S, 1216, 274, 256, EFlash::ZOVAV, READ_ZOVAV, 80, 4, ufZovav, vx1p1Facts),
        vx1p(VX1PS_2_ID, VX1PS, VX1PS_2, 1216, 370, 256, EFlash::SMIC, READ_DEFAULT, 196, 8, ufSmic128),
        vx1p(VX1PS_2_ID, VX1PSR, VX1PSR_2, 1216, 370, 256, EFlash::SMIC, READ_DEFAULT, 196, 8, ufSmic128),
        vx1p(VX1PS_2C_ID, VX1PS, VX1PS_2C, 1216, 370, 256, EFlash::SMIC, READ_DEFAULT, 196, 8, ufSmic128,
            vx1ps2cFacts),
        vx1p(VX1PS_2C_ID, VX1PSR, VX1PSR_2C, 1216, 370, 256, EFlash::SMIC, READ_DEFAULT, 196, 8, ufSmic2,
            vx1ps2cFacts),
        vx1p(VX1PS_2C_ID, VX1PSE, VX1PSE_2C, 1216, 370, 256, EFlash::SMIC, READ_DEFAULT, 196, 8, ufSmic2,
            vx1ps2cFacts),
        vx1p(VX1P_2_ID, VX1P, VX1P_2, 2296, 494, 256, EFlash::TSMC, READ_DEFAULT, 428, 8, uf4),
        vx1p(VX1P_2B_ID, VX1P, VX1P_2B, 2296, 494, 256, EFlash::TSMC, READ_DEFAULT, 428, 8, uf4),
        vx1p(VX1P_4B_ID, VX1P, VX1P_4B, 2296, 494, 256, EFlash::TSMC, READ_DEFAULT, 428, 8, uf4, vx1p4Facts),
        vx1p(VX1PR_4B_ID, VX1PR, VX1PR_4B, 2296, 494, 256, EFlash::TSMC, READ_DEFAULT, 428, 8, uf4,
            vx1p4Facts),
        vx1p(VX1PR_4B_ID, VX1PRF, VX1PRF_4B, 2296, 494, 256, EFlash::TSMC, READ_DEFAULT, 428, 8, uf4,
            vx1p4Facts),
        vx1p(VX1P_4_ID, VX1P, VX1P_4, 2296, 494, 256, EFlash::TSMC, READ_DEFAULT, 428, 8, uf4, vx1p4Facts),
        vx1p(VX1PR_4_ID, VX1PR, VX1PR_4, 2296, 494, 256, EFlash::TSMC, READ_DEFAULT, 428, 8, uf4, vx1p4Facts),
        vx1p(VX1P_6_ID, VX1P, VX1P_6, 2836, 712, 512, EFlash::TSMC, READ_DEFAULT, 544, 8, uf9, vx1p69Facts),
        vx1p(VX1P_9_ID, VX1P, VX1P_9, 2836, 712, 512, EFlash::TSMC, READ_DEFAULT, 544, 8, uf9, vx1p69Facts),
        vx1p(VX1P_9_ID, VX1PR, VX1PR_9, 2836, 712, 512, EFlash::TSMC, READ_DEFAULT, 544, 8, uf9, vx1p69Facts),
        general(JTAG_NOP, JTAG_NOP_ID),
        general(EM9304, EM9304_ID),
    };
}

} // namespace

const std::vector<DevicePtr> &devices()
{
    // A local static is initialised once even when several threads arrive together, so no lock is
    // needed here.
    static const std::vector<DevicePtr> table = buildDevices();
    return table;
}

const std::vector<std::pair<std::string, std::vector<std::string>>> &familiesDict()
{
    // Names keep their table order inside a family: VX1PR yields VX1PR-4B, VX1PR-4, VX1PR-9. A row
    // whose family is absent from the list below would not appear in the result.
    static const auto dict = [] {
        std::vector<std::pair<std::string, std::vector<std::string>>> d;
        for (const std::string &family :
            { GENERAL_JTAG_DEVICE, VX1P, VX1PZ, VX1PS, VX1PSR, VX1PSE, VX1PRF, VX1PR, VX2H, VX2HR }) {
            std::vector<std::string> names;
            for (const DevicePtr &dev : devices()) {
                if (dev->family_name == family)
                    names.push_back(dev->device_name);
            }
            d.emplace_back(family, std::move(names));
        }
        return d;
    }();
    return dict;
}

const std::vector<std::pair<std::string, std::vector<std::string>>> &packages()
{
    // Some devices have no entry, VX1P-9 and EM9304 among them, so a search by device name here
    // can come up empty.
    static const auto table = [] {
        const std::vector<std::string> big { ALL, PBGA256, MBGA160, LQFP144, LQFP100, WLCSP72, QFN32 };
        const std::vector<std::string> small { ALL, PBGA204, MBGA160, LQFP144, LQFP100, QFN32, WLCSP30 };
        std::vector<std::pair<std::string, std::vector<std::string>>> t;
        t.emplace_back(JTAG_NOP, std::vector<std::string> { ALL });
        for (const std::string &name : { VX1PR_4B, VX1P_4B, VX1PRF_4B, VX1PR_4, VX1P_4, VX1P_2 })
            t.emplace_back(name, big);
        for (const std::string &name : { VX1P_1, VX1PSE_2C, VX1PSR_2C, VX1PS_2C, VX1P_1S })
            t.emplace_back(name, small);
        t.emplace_back(VX2H_55, std::vector<std::string> { ALL, PBGA1156, PBGA484 });
        t.emplace_back(VX1PZ_1, std::vector<std::string> { ALL, QFN32, WLCSP30 });
        t.emplace_back(VX2H_18, std::vector<std::string> { ALL, PBGA484, PBGA256, LQFP144 });
        t.emplace_back(VX2HR_18, std::vector<std::string> { ALL, QFN88, LQFP144 });
        return t;
    }();
    return table;
}

const std::vector<std::string> &known_device_ids()
{
    // Codes shared by several parts are listed once, and JTAG_NOP_ID is left out, so the fallback
    // row's code does not count as known.
    static const std::vector<std::string> ids { VX1PZ_1_ID, VX1P_1_ID, VX1P_1S_ID, VX1P_2_ID, VX1P_2B_ID,
        VX1PS_2_ID, VX1PS_2C_ID, VX1P_4_ID, VX1P_4B_ID, VX1P_6_ID, VX1P_9_ID, VX2H_18_ID, VX2H_55_ID,
        EM9304_ID };
    return ids;
}

std::vector<DevicePtr> getDevicesByIdcode(const std::vector<DevicePtr> &table, const std::string &idcode)
{
    const std::string wanted = upper(idcode);
    std::vector<DevicePtr> found;
    for (const DevicePtr &dev : table) {
        if (dev->idcode == wanted)
            found.push_back(dev);
    }
    return found;
}

DevicePtr getDeviceByIdcode(const std::vector<DevicePtr> &table, const std::string &idcode)
{
    const std::string wanted = upper(idcode);
    // Stays null until a JTAG_NOP_ID row is seen, so a table with neither a match nor such a row
    // gives null. The scan goes on past that row because a real match may follow it.
    DevicePtr fallback;
    for (const DevicePtr &dev : table) {
        if (dev->idcode == wanted)
            return dev;
        if (dev->idcode == JTAG_NOP_ID)
            fallback = dev; // a later such row replaces an earlier one
    }
    return fallback;
}

DevicePtr getDeviceByName(const std::vector<DevicePtr> &table, const std::string &devName)
{
    // Only the argument is upper-cased, so a table row with lower-case letters in its name could
    // not be found.
    const std::string wanted = upper(devName);
    for (const DevicePtr &dev : table) {
        if (dev->device_name == wanted)
            return dev;
    }
    return nullptr;
}

std::vector<DevicePtr> getDevicesByIdcode(const std::string &idcode)
{
    return getDevicesByIdcode(devices(), idcode);
}

DevicePtr getDeviceByIdcode(const std::string &idcode)
{
    return getDeviceByIdcode(devices(), idcode);
}

DevicePtr getDeviceByName(const std::string &devName)
{
    return getDeviceByName(devices(), devName);
}

DevicePtr getDeviceByExactIdcode(const std::string &idcode)
{
    for (const DevicePtr &dev : devices()) {
        if (dev->idcode == idcode)
            return dev;
    }
    return nullptr;
}

std::string getIdcodeByName(const std::string &devName)
{
    // Keyed lookup: exactly as passed, not upper-cased.
    for (const DevicePtr &dev : devices()) {
        if (dev->device_name == devName)
            return dev->idcode;
    }
    // An unknown name and JTAG_NOP itself give the same result. "vx1p-9" also ends here, although
    // getDeviceByName would find its row.
    return JTAG_NOP_ID;
}

} // namespace vx
