#include "catalogue/exflash.h"

#include "base/errors.h"
#include "catalogue/ini_file.h"

#include <QFileInfo>

#include <mutex>

namespace vx {

bool ExFlash::operator==(const ExFlash &o) const
{
    return vendor == o.vendor && device == o.device && idcode == o.idcode && size == o.size
        && cmd_bulk_erase == o.cmd_bulk_erase && cmd_write_enable == o.cmd_write_enable
        && cmd_write_disable == o.cmd_write_disable && cmd_page_program == o.cmd_page_program
        && cmd_read_id == o.cmd_read_id && cmd_read_status == o.cmd_read_status
        && cmd_read_data == o.cmd_read_data && cmd_block_erase == o.cmd_block_erase
        && cmd_sector_erase == o.cmd_sector_erase;
}

const std::array<const char *, 13> ExFlashes::ExFlash_cells = {
    "vendor",
    "device",
    "idcode",
    "size",
    "cmd_bulk_erase",
    "cmd_write_enable",
    "cmd_write_disable",
    "cmd_page_program",
    "cmd_read_id",
    "cmd_read_status",
    "cmd_read_data",
    "cmd_block_erase",
    "cmd_sector_erase",
};

// Entry i supplies the key and accompanying text for the i-th ExFlash field. buildRecords fills
// the fields by position, so reordering entries here would put a command into the wrong field.
const std::array<std::pair<const char *, const char *>, 13> ExFlashes::fileOptions = { {
    { "vendor", "Generic" },
    { "device", "000000" },
    { "idcode", "000000" },
    { "size", "65532" },
    { "chip_erase", "C7" },
    { "write_en", "06" },
    { "write_dis", "04" },
    { "page_program", "02" },
    { "read_id", "9F" },
    { "read_status", "05" },
    { "read", "03" },
    { "block_erase_32k", "1B" },
    { "sector_erase", "20" },
} };

namespace {

using Catalogue = std::vector<std::pair<std::string, ExFlashPtr>>;

// Guards g_catalogue; each access to it takes this lock.
std::mutex g_mutex;
Catalogue g_catalogue;

Catalogue buildRecords(const IniFile &ini)
{
    Catalogue records;
    for (const std::string &section : ini.sections()) {
        // Thirteen lookups in field order, so that a faulty reference is reported for the
        // first field that has one.
        std::array<std::string, 13> v;
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = ini.cf_get(section, ExFlashes::fileOptions[i].first, ExFlashes::fileOptions[i].second);
        // The texts are stored as cf_get returns them, with no number conversion at this point.
        auto rec = std::make_shared<const ExFlash>(
            ExFlash { v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12] });
        records.emplace_back(section, std::move(rec));
    }
    return records;
}

} // namespace

ExFlashPtr ExFlashes::get(const std::string &name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Names are compared exactly, including case, and the first match wins.
    for (const auto &entry : g_catalogue) {
        if (entry.first == name)
            return entry.second;
    }
    return nullptr;
}

std::vector<std::pair<std::string, ExFlashPtr>> ExFlashes::exFlashes()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The copy is made before the lock is released, so callers can iterate over it while another
    // thread loads.
    return g_catalogue;
}

std::vector<std::pair<std::string, ExFlashPtr>> ExFlashes::parse(
    const std::string &text, const std::string &fileName)
{
    return buildRecords(IniFile::parse(text, fileName));
}

void ExFlashes::load(const std::string &path)
{
    // Records are built before locking, so an exception while reading leaves the old catalogue in
    // place and readers are not held up by file access. If the file does not exist, the empty list
    // still replaces the old contents.
    Catalogue records;
    if (QFileInfo::exists(QString::fromStdString(path)))
        records = buildRecords(IniFile::load(path));
    std::lock_guard<std::mutex> lock(g_mutex);
    g_catalogue = std::move(records);
}

void ExFlashes::resetForTests()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_catalogue.clear();
}

std::vector<std::string> spiFlashes()
{
    std::vector<std::string> names;
    // Loops over a snapshot, so the mutex is not held while the names are collected.
    for (const auto &entry : ExFlashes::exFlashes())
        names.push_back(entry.first);
    return names;
}

} // namespace vx
