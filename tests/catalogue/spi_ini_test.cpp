#include "base/errors.h"
#include "catalogue/exflash.h"
#include "catalogue/ini_file.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <string>
#include <vector>

namespace {

using Records = std::vector<std::pair<std::string, vx::ExFlashPtr>>;

Records parse(const std::string &text)
{
    return vx::ExFlashes::parse(text, "spi.ini");
}

std::vector<std::string> names(const Records &r)
{
    std::vector<std::string> out;
    for (const auto &e : r)
        out.push_back(e.first);
    return out;
}

// Lists the fields in the order of ExFlash_cells, so tests can pick one by index: 0 is vendor, 1
// device, 3 size and 8 cmd_read_id.
std::vector<std::string> fields(const vx::ExFlash &f)
{
    return { f.vendor, f.device, f.idcode, f.size, f.cmd_bulk_erase, f.cmd_write_enable, f.cmd_write_disable,
        f.cmd_page_program, f.cmd_read_id, f.cmd_read_status, f.cmd_read_data, f.cmd_block_erase,
        f.cmd_sector_erase };
}

const std::vector<std::string> defaults { "Generic", "000000", "000000", "65532", "C7", "06", "04", "02",
    "9F", "05", "03", "1B", "20" };

// The file is opened without text translation, so line ends are written as given. The QFile closes
// when the function returns, which puts the content on disk before load reads it.
void writeFile(const QString &path, const std::string &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.data(), static_cast<qint64>(text.size()));
}

// The catalogue is static and would otherwise carry records from one test into the next.
class SpiCatalogue : public ::testing::Test {
protected:
    void SetUp() override { vx::ExFlashes::resetForTests(); }
    void TearDown() override { vx::ExFlashes::resetForTests(); }
};

} // namespace

TEST(SpiIni, FieldNamesAndFileOptions)
{
    const std::vector<std::string> cells(
        vx::ExFlashes::ExFlash_cells.begin(), vx::ExFlashes::ExFlash_cells.end());
    EXPECT_EQ(cells,
        (std::vector<std::string> { "vendor", "device", "idcode", "size", "cmd_bulk_erase",
            "cmd_write_enable", "cmd_write_disable", "cmd_page_program", "cmd_read_id", "cmd_read_status",
            "cmd_read_data", "cmd_block_erase", "cmd_sector_erase" }));
    std::vector<std::string> options, defs;
    for (const auto &o : vx::ExFlashes::fileOptions) {
        options.emplace_back(o.first);
        defs.emplace_back(o.second);
    }
    // These are the names used in the file. They match the record's fields by position, not by
    // name: chip_erase fills cmd_bulk_erase, and block_erase_32k fills cmd_block_erase.
    EXPECT_EQ(options,
        (std::vector<std::string> { "vendor", "device", "idcode", "size", "chip_erase", "write_en",
            "write_dis", "page_program", "read_id", "read_status", "read", "block_erase_32k",
            "sector_erase" }));
    EXPECT_EQ(defs, defaults);
    // The defaults exist both in fileOptions and in the record's own initial values; the two have
    // to agree.
    EXPECT_EQ(fields(vx::ExFlash {}), defaults);
    EXPECT_EQ(vx::ExFlashes::spi_db, "data/spi/spi.ini");
}

TEST(SpiIni, OneSectionWithSizeOnly)
{
    const Records r = parse("[Winbond W25Q64FW]\nsize = 64\n");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].first, "Winbond W25Q64FW");
    std::vector<std::string> expected = defaults;
    expected[3] = "64";
    EXPECT_EQ(fields(*r[0].second), expected);
}

TEST(SpiIni, ParsingRules)
{
    // field is an index into the result of fields().
    struct Case {
        const char *what;
        std::string text;
        std::string section;
        std::size_t field;
        std::string expected;
    };
    // References are resolved for the section being read, even when the value comes from DEFAULT:
    // "X-%(size)s" with size 8 in [A] gives "X-8". They also nest: a is "1", b becomes "12" and
    // vendor "123". Option names ignore case, in references as well, whereas section names do not,
    // so [Default] is an ordinary section. An option that no field uses is never expanded, which
    // is why its lone percent sign does no harm.
    const Case cases[] = {
        { "DEFAULT after the sections serves them", "[A]\n[B]\nread_id=AB\n[DEFAULT]\nread_id = AB\n", "A", 8,
            "AB" },
        { "own option beats DEFAULT", "[A]\nread_id = 9B\n[DEFAULT]\nread_id = AB\n", "A", 8, "9B" },
        { "empty value is empty, not the default", "[A]\nread_id =\n", "A", 8, "" },
        { "option names ignore case", "[A]\nRead_ID = 11\n", "A", 8, "11" },
        { "field names are not option names", "[A]\ncmd_read_id = 11\n", "A", 8, "9F" },
        { "semicolon after a value is kept", "[A]\nvendor = Acme ; a note\n", "A", 0, "Acme ; a note" },
        { "colon as delimiter", "[A]\nsize: 128\n", "A", 3, "128" },
        { "first delimiter splits", "[A]\nvendor = a=b:c\n", "A", 0, "a=b:c" },
        { "blanks around name and value", "[A]\n   size   =   16   \n", "A", 3, "16" },
        { "continuation lines", "[A]\nvendor = one\n  two\n\tthree\n", "A", 0, "one\ntwo\nthree" },
        { "comments and blank lines", "# c\n; c\n\n[A]\n  # c\n; vendor = x\n\nvendor = y\n", "A", 0, "y" },
        { "text after the closing bracket", "[A] trailing ]\nsize = 2\n", "A", 3, "2" },
        { "reference in the same section", "[A]\nvendor = Win\ndevice = %(vendor)s-1\n", "A", 1, "Win-1" },
        { "reference into DEFAULT", "[DEFAULT]\nbase = 25Q\n[A]\ndevice = W%(BASE)s64\n", "A", 1, "W25Q64" },
        { "DEFAULT value refers to the section", "[DEFAULT]\ndevice = X-%(size)s\n[A]\nsize = 8\n", "A", 1,
            "X-8" },
        { "double percent", "[A]\nvendor = 100%%\n", "A", 0, "100%" },
        { "nested references", "[A]\na = 1\nb = %(a)s2\nvendor = %(b)s3\n", "A", 0, "123" },
        { "percent in an ignored option is not checked", "[A]\nnote = 50%\nsize = 4\n", "A", 3, "4" },
        { "Default is an ordinary section", "[Default]\nsize = 1\n", "Default", 3, "1" },
        { "CRLF line ends", "[A]\r\nsize = 32\r\n", "A", 3, "32" },
        { "inner blanks of a section name kept", "[ A  B ]\nsize = 5\n", " A  B ", 3, "5" },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Records r = parse(c.text);
        const vx::ExFlash *rec = nullptr;
        for (const auto &e : r) {
            if (e.first == c.section)
                rec = e.second.get();
        }
        // Fatal, because the record is dereferenced next. rec points into r, so r has to stay
        // alive until the comparison is done.
        ASSERT_NE(rec, nullptr);
        EXPECT_EQ(fields(*rec)[c.field], c.expected);
    }
}

TEST(SpiIni, SectionWithoutOptionsIsAllDefaults)
{
    const Records r = parse("[Empty]\n");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(fields(*r[0].second), defaults);
}

TEST(SpiIni, OnlyDefaultGivesNoRecords)
{
    // DEFAULT only supplies values to other sections and yields no record itself.
    EXPECT_TRUE(parse("[DEFAULT]\nsize = 8\n").empty());
    EXPECT_TRUE(parse("").empty());
    EXPECT_TRUE(parse("# only a comment\n\n").empty());
}

TEST(SpiIni, SectionOrderIsKept)
{
    // The names are deliberately unsorted, so a sorted container would be noticed. The extra
    // parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(names(parse("[Z]\n[DEFAULT]\n[A]\n[M]\n")), (std::vector<std::string> { "Z", "A", "M" }));
}

TEST(SpiIni, MalformedFilesNameFileAndLine)
{
    struct Case {
        const char *what;
        std::string text;
        int line;
    };
    const Case cases[] = {
        { "text before the first section", "# fine\nsize = 1\n[A]\n", 2 },
        { "section twice", "[A]\n[B]\n[A]\n", 3 },
        { "DEFAULT twice", "[DEFAULT]\n[A]\n[DEFAULT]\n", 3 },
        { "option twice (case-insensitive)", "[A]\nsize = 1\nSIZE = 2\n", 3 },
        { "line of no known kind", "[A]\nsize = 1\njust words\n", 3 },
        { "option without a name", "[A]\n= 5\n", 2 },
        { "empty section name", "[A]\n[]\n", 2 },
        { "unclosed bracket is no header", "[A]\n[B\n", 2 },
        { "lone percent", "[A]\nvendor = 50%\n", 2 },
        { "percent without parenthesis", "[A]\n\nvendor = %x\n", 3 },
        { "reference without s", "[A]\nvendor = %(size)\nsize = 1\n", 2 },
        { "reference to a missing option", "[A]\ndevice = %(nothing)s\n", 2 },
        { "bad reference in DEFAULT", "[DEFAULT]\nread = %(nope)s\n[A]\n", 2 },
        { "self reference nests too deep", "[A]\nvendor = %(vendor)s\n", 2 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parse(c.text);
            // Reached only if parse accepts the text; it is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error";
        } catch (const vx::FileFormatError &e) {
            EXPECT_EQ(e.file(), "spi.ini");
            EXPECT_EQ(e.line(), c.line) << e.what();
            // The message has to begin with file and line, for example "spi.ini:3: ".
            EXPECT_EQ(std::string(e.what()).rfind("spi.ini:" + std::to_string(c.line) + ": ", 0), 0u)
                << e.what();
        }
    }
}

TEST(SpiIni, ReferencesNestAtMostTenDeep)
{
    // v1 -> v2 -> ... : ten values that hold a reference resolve, eleven do not.
    auto chain = [](int withReference) {
        // For 2 this builds v1 = %(v2)s, v2 = %(v3)s, v3 = end and vendor = %(v1)s, so vendor adds
        // one more value with a reference to the number asked for.
        std::string text = "[A]\n";
        for (int i = 1; i <= withReference; ++i)
            text += "v" + std::to_string(i) + " = %(v" + std::to_string(i + 1) + ")s\n";
        text += "v" + std::to_string(withReference + 1) + " = end\n";
        text += "vendor = %(v1)s\n";
        return text;
    };
    // vendor itself is the first level.
    EXPECT_EQ(parse(chain(9))[0].second->vendor, "end");
    // Ten links and vendor make eleven levels, one too many. The same limit ends a value that
    // refers to itself.
    EXPECT_THROW(parse(chain(10)), vx::FileFormatError);
}

TEST_F(SpiCatalogue, LoadAndGet)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("spi.ini");
    writeFile(path, "[Winbond W25Q64FW]\nidcode = EF6017\nsize = 64\n[Other]\n");
    vx::ExFlashes::load(path.toStdString());
    const vx::ExFlashPtr w = vx::ExFlashes::get("Winbond W25Q64FW");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->idcode, "EF6017");
    EXPECT_EQ(w->size, "64");
    // A name has to match exactly: other case, a trailing blank or only the beginning of a name
    // finds nothing.
    EXPECT_EQ(vx::ExFlashes::get("winbond w25q64fw"), nullptr);
    EXPECT_EQ(vx::ExFlashes::get("Winbond W25Q64FW "), nullptr);
    EXPECT_EQ(vx::ExFlashes::get("Winbond"), nullptr);
    EXPECT_EQ(vx::spiFlashes(), (std::vector<std::string> { "Winbond W25Q64FW", "Other" }));
    // Records stay valid for holders after a reset.
    vx::ExFlashes::resetForTests();
    // The caller's pointer shares ownership, so emptying the catalogue does not destroy the
    // record.
    EXPECT_EQ(w->idcode, "EF6017");
    EXPECT_TRUE(vx::spiFlashes().empty());
}

TEST_F(SpiCatalogue, MissingFileOrFolderGivesEmptyCatalogue)
{
    QTemporaryDir dir;
    // A file that is absent counts as an empty catalogue and not as an error, unlike one that is
    // malformed.
    vx::ExFlashes::load(dir.filePath("absent.ini").toStdString());
    EXPECT_TRUE(vx::ExFlashes::exFlashes().empty());
    // A folder with a matching name exists but cannot be read as a file; it is treated like an
    // absent one.
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.ini"));
    vx::ExFlashes::load(dir.filePath("folder.ini").toStdString());
    EXPECT_TRUE(vx::ExFlashes::exFlashes().empty());
}

TEST_F(SpiCatalogue, FailedLoadLeavesCatalogueUnchanged)
{
    QTemporaryDir dir;
    const QString good = dir.filePath("good.ini");
    const QString bad = dir.filePath("bad.ini");
    writeFile(good, "[A]\n");
    writeFile(bad, "[A]\n[A]\n");
    vx::ExFlashes::load(good.toStdString());
    try {
        vx::ExFlashes::load(bad.toStdString());
        FAIL() << "no error";
    } catch (const vx::FileFormatError &e) {
        // load reports the path it was given, not just the file name.
        EXPECT_EQ(e.file(), bad.toStdString());
        EXPECT_EQ(e.line(), 2);
    }
    EXPECT_EQ(vx::spiFlashes(), std::vector<std::string> { "A" });
}

TEST_F(SpiCatalogue, ShippedCatalogueHoldsTheMainProgramsFlash)
{
    // SHIPPED_SPI_INI has to be defined as a path when this file is compiled. spi_db is a relative
    // path and would depend on the working directory.
    vx::ExFlashes::load(SHIPPED_SPI_INI);
    const vx::ExFlashPtr w = vx::ExFlashes::get("Winbond W25Q64FW");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->idcode, "EF6017");
    EXPECT_EQ(w->size, "64");
    EXPECT_EQ(w->cmd_read_id, "9F");
    EXPECT_EQ(w->cmd_page_program, "02");
    EXPECT_EQ(w->cmd_bulk_erase, "C7");
    ASSERT_TRUE(vx::ExFlashes::get("Winbond W25Q64")); // the front end's default flash name
    // The lookups above have already proved that the catalogue is not empty, so this loop cannot
    // pass without checking something.
    for (const auto &e : vx::ExFlashes::exFlashes()) {
        SCOPED_TRACE(e.first);
        EXPECT_EQ(e.second->idcode.size(), 6u);
        EXPECT_FALSE(e.second->size.empty());
    }
}

TEST(IniFile, CfGetFallsBackToDefaultThenToTheGivenValue)
{
    // x exists only in DEFAULT and y only in A, so each source of a value can be told apart.
    const vx::IniFile ini = vx::IniFile::parse("[DEFAULT]\nx = d\n[A]\ny = a\n", "f.ini");
    EXPECT_EQ(ini.cf_get("A", "y", "z"), "a");
    EXPECT_EQ(ini.cf_get("A", "x", "z"), "d");
    EXPECT_EQ(ini.cf_get("A", "w", "z"), "z");
    EXPECT_EQ(ini.cf_get("A", "Y", "z"), "a");
    EXPECT_EQ(ini.sections(), std::vector<std::string> { "A" });
    EXPECT_EQ(ini.rawValue("A", "y"), std::optional<std::string>("a"));
    // rawValue looks in the named section alone, so a value from DEFAULT is not found here
    // although cf_get returns it.
    EXPECT_EQ(ini.rawValue("A", "x"), std::nullopt);
}
