/*
 * Turns the "key = value" text of a board file into a BoardSetup. parseBoardFile() splits each
 * line and looks the key up in the setters() table, whose entry converts the value and stores it.
 * The converters know nothing of files: they throw Bad with what they expected, and
 * parseBoardFile() adds file name, line, key and value. Rules that span several keys are checked
 * after the last line, so the order of keys in the file does not matter. A key that is absent
 * leaves the default of BoardSetup in place.
 */
#include "fpgaprog/board_file.h"

#include "base/errors.h"

#include <QFile>

#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

namespace fpgaprog {

namespace {

// Also removes the carriage return that std::getline leaves on lines ending in CR LF. The cast is
// needed because std::isspace is undefined for negative char values.
std::string trimmed(const std::string &s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b])))
        ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1])))
        --e;
    return s.substr(b, e - b);
}

// Carries only the reason a value was refused. It must not leave parseBoardFile(), which rethrows
// it as a vx::FileFormatError.
struct Bad {
    std::string what;
};

long long wholeNumber(const std::string &v, long long lo, long long hi)
{
    // Twelve digits fit easily in a long long, so std::stoll cannot throw out_of_range, which the
    // handler for Bad would not catch. Signs are refused by the digit check, leading zeros pass.
    if (v.empty() || v.size() > 12)
        throw Bad { "expected a whole number" };
    for (char c : v) {
        if (c < '0' || c > '9')
            throw Bad { "expected a whole number" };
    }
    const long long n = std::stoll(v);
    if (n < lo || n > hi)
        throw Bad { "expected a number from " + std::to_string(lo) + " to " + std::to_string(hi) };
    return n;
}

std::uint32_t hexCode(const std::string &v, std::size_t digits)
{
    // The exact length and the digit check come first because std::stoul alone would take a sign,
    // leading blanks or a "0x" prefix. The callers ask for 2, 6 or 8 digits, so the result fits in
    // 32 bits.
    if (v.size() != digits)
        throw Bad { "expected " + std::to_string(digits) + " hex digits" };
    for (char c : v) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            throw Bad { "expected " + std::to_string(digits) + " hex digits" };
    }
    return static_cast<std::uint32_t>(std::stoul(v, nullptr, 16));
}

// The words are case sensitive: "yes" is accepted, "Yes" is refused.
bool flag(const std::string &v)
{
    if (v == "true" || v == "yes" || v == "on" || v == "1")
        return true;
    if (v == "false" || v == "no" || v == "off" || v == "0")
        return false;
    throw Bad { "expected true or false" };
}

std::vector<long long> numberList(const std::string &v, long long lo, long long hi)
{
    // Commas and blanks separate alike and may repeat: "4, 6,,8" gives 4, 6, 8. An empty value
    // gives an empty list, not an error.
    std::string spaced = v;
    for (char &c : spaced) {
        if (c == ',')
            c = ' ';
    }
    std::istringstream in(spaced);
    std::vector<long long> out;
    std::string word;
    while (in >> word)
        out.push_back(wholeNumber(word, lo, hi));
    return out;
}

/// Status register 1 bits the protection key sets (BP2-BP0, TB, SEC), and of register 2 (CMP).
constexpr std::uint32_t kProtectBits1 = 0x7C;
constexpr std::uint32_t kProtectBits2 = 0x40;
// Bits 4 to 2 of register 1, a subset of kProtectBits1; bits 6 and 5 stay clear.
constexpr std::uint32_t kProtectAll = 0x1C;

/// "none", "all", or status register 1 in hex, optionally followed by status register 2.
std::pair<std::uint8_t, std::uint8_t> protection(const std::string &v)
{
    if (v == "none")
        return { 0, 0 };
    if (v == "all")
        return { static_cast<std::uint8_t>(kProtectAll), 0 };
    std::istringstream in(v);
    std::string first;
    std::string second;
    std::string rest;
    in >> first >> second >> rest;
    // One message serves each way the value can be wrong. "1C 40" gives the pair 0x1C, 0x40 and
    // "1C" gives 0x1C, 0; "80" is refused because bit 7 lies outside 7C, and so is a third word.
    const std::string form = "expected none, all, or status register 1 in two hex digits (bits 7C) with "
                             "optionally status register 2 (bit 40)";
    if (!rest.empty())
        throw Bad { form };
    std::uint32_t sr1 = 0;
    std::uint32_t sr2 = 0;
    try {
        sr1 = hexCode(first, 2);
        sr2 = second.empty() ? 0 : hexCode(second, 2);
    } catch (const Bad &) {
        // Replaces the narrower text from hexCode(), which would not mention none, all or the
        // second register.
        throw Bad { form };
    }
    if ((sr1 & ~kProtectBits1) != 0 || (sr2 & ~kProtectBits2) != 0)
        throw Bad { form };
    return { static_cast<std::uint8_t>(sr1), static_cast<std::uint8_t>(sr2) };
}

/// The models of the emulator's table, then "none": "A, B or none".
std::string flashChoices()
{
    std::string out;
    for (const emu::SpiFlashModel &model : emu::kSpiFlashModels)
        out.append(model.name).append(", ");
    // Overwrites the ", " after the last model, which relies on the table holding at least one.
    out.replace(out.size() - 2, 2, " or none");
    return out;
}

std::string path(const std::string &v)
{
    if (v.empty())
        throw Bad { "expected a file path" };
    return v;
}

using Setter = std::function<void(BoardSetup &, const std::string &)>;

// Built on the first call and shared afterwards. The checks at the end of parseBoardFile() repeat
// some of these key names as text, so a renamed key must be changed there too. List keys append to
// their vector rather than replace it; a key is applied once, as parseBoardFile() refuses repeats.
const std::map<std::string, Setter> &setters()
{
    static const std::map<std::string, Setter> table = {
        { "chain.before",
            [](BoardSetup &s, const std::string &v) {
                for (long long n : numberList(v, 2, 32))
                    s.before.push_back(static_cast<int>(n));
            } },
        { "chain.after",
            [](BoardSetup &s, const std::string &v) {
                for (long long n : numberList(v, 2, 32))
                    s.after.push_back(static_cast<int>(n));
            } },
        { "device",
            [](BoardSetup &s, const std::string &v) {
                if (v.empty())
                    throw Bad { "expected a device name" };
                s.device = v;
            } },
        { "idcode", [](BoardSetup &s, const std::string &v) { s.idcode = hexCode(v, 8); } },
        { "cable.index",
            [](BoardSetup &s, const std::string &v) {
                s.cableIndex = static_cast<int>(wholeNumber(v, 0, 15));
            } },
        { "flash",
            [](BoardSetup &s, const std::string &v) {
                if (v == "none") {
                    s.flash = FlashModel::None;
                    return;
                }
                const emu::SpiFlashModel *model = emu::findSpiFlashModel(v);
                if (!model)
                    throw Bad { "expected " + flashChoices() };
                s.flash = FlashModel { model->name };
            } },
        { "flash.id", [](BoardSetup &s, const std::string &v) { s.flashId = hexCode(v, 6); } },
        { "flash.size",
            [](BoardSetup &s, const std::string &v) {
                s.flashSizeMbit = static_cast<int>(wholeNumber(v, 1, 1024));
            } },
        { "flash.load", [](BoardSetup &s, const std::string &v) { s.flashLoad = path(v); } },
        { "flash.protect",
            [](BoardSetup &s, const std::string &v) {
                std::tie(s.protectStatus1, s.protectStatus2) = protection(v);
            } },
        { "fault.open",
            [](BoardSetup &s, const std::string &v) {
                s.failOpen = static_cast<int>(wholeNumber(v, 1, 1000));
            } },
        { "fault.usercode", [](BoardSetup &s, const std::string &v) { s.usercode = hexCode(v, 8); } },
        { "fault.busy", [](BoardSetup &s, const std::string &v) { s.flashStaysBusy = flag(v); } },
        { "fault.id_from",
            [](BoardSetup &s, const std::string &v) {
                s.wrongIdFrom = static_cast<int>(wholeNumber(v, 1, 1000));
            } },
        { "fault.id", [](BoardSetup &s, const std::string &v) { s.wrongId = hexCode(v, 6); } },
        { "fault.flip",
            [](BoardSetup &s, const std::string &v) {
                // The upper limit, 2147483647, has ten digits and so stays within the length
                // wholeNumber() accepts.
                for (long long n : numberList(v, 0, std::numeric_limits<int>::max()))
                    s.flipPages.push_back(n);
            } },
        { "trace", [](BoardSetup &s, const std::string &v) { s.trace = path(v); } },
        { "dump", [](BoardSetup &s, const std::string &v) { s.dump = path(v); } },
    };
    return table;
}

} // namespace

BoardSetup parseBoardFile(const std::string &text, const std::string &fileName)
{
    BoardSetup setup;
    std::set<std::string> seen;
    std::istringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        ++lineNo;
        const std::size_t hash = raw.find('#');
        // The cut is at the first '#' wherever it stands, so a value such as a path cannot contain
        // one.
        const std::string content = trimmed(hash == std::string::npos ? raw : raw.substr(0, hash));
        if (content.empty())
            continue;
        // Only the first '=' separates: "dump = a=b.bin" yields the key "dump" and the value
        // "a=b.bin".
        const std::size_t eq = content.find('=');
        if (eq == std::string::npos)
            throw vx::FileFormatError(fileName, lineNo, "expected 'key = value'");
        const std::string key = trimmed(content.substr(0, eq));
        const std::string value = trimmed(content.substr(eq + 1));
        const auto it = setters().find(key);
        if (it == setters().end())
            throw vx::FileFormatError(fileName, lineNo, "unknown key '" + key + "'");
        if (!seen.insert(key).second)
            throw vx::FileFormatError(fileName, lineNo, "key '" + key + "' given twice");
        // With "cable.index = 20" the error reads "cable.index: '20': expected a number from 0 to
        // 15".
        try {
            it->second(setup, value);
        } catch (const Bad &bad) {
            throw vx::FileFormatError(fileName, lineNo, key + ": '" + value + "': " + bad.what);
        }
    }
    if (setup.flash == FlashModel::None) {
        for (const char *key : { "flash.id", "flash.size", "flash.load", "flash.protect", "fault.busy",
                 "fault.id_from", "fault.flip", "dump" }) {
            if (seen.count(key))
                throw vx::FileFormatError(fileName, 0, std::string(key) + " needs a flash (flash = none)");
        }
    }
    // The key takes 1 to 1000, so a given number is never zero and passes this test. The reverse
    // is allowed: fault.id may stand alone.
    if (setup.wrongIdFrom && !seen.count("fault.id"))
        throw vx::FileFormatError(fileName, 0, "fault.id_from needs fault.id");
    return setup;
}

BoardSetup readBoardFile(const std::string &path)
{
    QFile file(QString::fromStdString(path));
    // A missing file means the default board; one that exists but cannot be opened is an error, so
    // its settings are not silently dropped.
    if (!file.exists())
        return BoardSetup {};
    if (!file.open(QIODevice::ReadOnly))
        throw vx::FileFormatError(path, 0, "cannot read: " + file.errorString().toStdString());
    const QByteArray data = file.readAll();
    return parseBoardFile(data.toStdString(), path);
}

} // namespace fpgaprog
