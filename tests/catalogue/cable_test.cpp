/*
 * Checks the cable record, the clock table behind its frequency text, the JSON store that keeps
 * one cable per file, and the choice of cables made from a stored one. Store tests share a fixture
 * that moves the process into a temporary folder, because store paths are relative to the current
 * one. Data runs from a `vx::Cable` through `save_to_local` to a `.uidb` file and back through
 * `read_from_local`; `loadSavedCable` then puts the result into module-wide values. Those values
 * and the current folder are process state, so the fixture resets both around each of its tests.
 */
#include "base/errors.h"
#include "catalogue/cable.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cmath>
#include <string>

namespace {

/// Runs a test inside a fresh temporary folder (the store path is relative).
class CableStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to write
        // into the folder the run was started from.
        ASSERT_TRUE(m_dir.isValid());
        m_old = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
        // The selected cable and the cable list outlive a single test, so they are cleared before
        // and after each one.
        vx::resetCablesForTests();
    }
    void TearDown() override
    {
        // Leaving the folder comes first: `m_dir` deletes it when the fixture is destroyed, and
        // some platforms refuse to remove the current folder of a running process.
        QDir::setCurrent(m_old);
        vx::resetCablesForTests();
    }
    // `mkpath` also succeeds when the folder already exists, so this can be called repeatedly. The
    // assertion returns from this helper alone, not from the calling test.
    void makeStoreFolder() { ASSERT_TRUE(QDir(m_dir.path()).mkpath("data/output")); }
    void writeStore(const std::string &name, const std::string &text)
    {
        makeStoreFolder();
        // WriteOnly truncates, so each call replaces the previous text of the same store. The
        // destructor closes and flushes the file before the caller reads it back.
        QFile f(QString::fromStdString("data/output/" + name + ".uidb"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), static_cast<qint64>(text.size()));
    }

    QTemporaryDir m_dir;
    QString m_old;
};

// Wraps the given fields in a valid header. The header already ends in a comma, so `body` must
// start with a field and must not end with a comma.
std::string storeText(const std::string &body)
{
    return "{\"format\": \"fpgaprog-uidb\", \"version\": 1, \"type\": \"Cable\", \"handle\": null, " + body
        + "}";
}

const std::string goodFields
    = "\"index\": 1, \"location\": 7, \"frequency\": \"15MHz\", \"name\": \"my cable\", "
      "\"type_cable\": \"Digilent USB Device\"";

} // namespace

TEST(ClockTable, ClockTable)
{
    struct Case {
        std::string key;
        std::string high;
        std::string low;
        double tckHz;
    };
    const Case cases[] = {
        { "30MHz", "00", "00", 30e6 },
        { "15MHz", "00", "01", 15e6 },
        { "10MHz", "00", "02", 10e6 },
        { "2.5MHz", "00", "0B", 2.5e6 },
        { "2MHz", "00", "0E", 2e6 },
        { "1.5MHz", "00", "13", 1.5e6 },
        { "0.75MHz", "00", "27", 750e3 },
        { "0.9MHz", "00", "20", 909090.909 },
        { "0.1MHz", "01", "2B", 100e3 },
        { "0.02MHz", "05", "DB", 20e3 },
    };
    // The size check catches an entry added to the table without a row here; the loop alone would
    // not notice it.
    EXPECT_EQ(vx::Frequency::FREQ_MAP().size(), 10u);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const auto f = vx::Frequency::get(c.key);
        ASSERT_TRUE(f);
        EXPECT_EQ(*f, (vx::Freq { c.key, c.high, c.low }));
        // High and low are hex bytes of one 16-bit divisor, and the clock is 60 MHz / (2 * (1 +
        // divisor)). For "0.1MHz", "01" and "2B" join to 0x012B = 299, giving 60 MHz / 600 = 100
        // kHz. "0.9MHz" is only a rounded name: 0x20 = 32 gives 60 MHz / 66, about 909091 Hz.
        const int divisor = std::stoi(f->hight_value + f->low_value, nullptr, 16);
        EXPECT_NEAR(60e6 / (2.0 * (1 + divisor)), c.tckHz, 1.0);
    }
    EXPECT_EQ(vx::Frequency::_30M, "30MHz");
    EXPECT_EQ(vx::Frequency::_15M, "15MHz");
    EXPECT_EQ(vx::Frequency::_10M, "10MHz");
    EXPECT_EQ(vx::Frequency::_2_5M, "2.5MHz");
    EXPECT_EQ(vx::Frequency::_2M, "2MHz");
    EXPECT_EQ(vx::Frequency::_1_5M, "1.5MHz");
    EXPECT_EQ(vx::Frequency::_900K, "0.9MHz");
    EXPECT_EQ(vx::Frequency::_750K, "0.75MHz");
    EXPECT_EQ(vx::Frequency::_100K, "0.1MHz");
    EXPECT_EQ(vx::Frequency::_20K, "0.02MHz");
}

// Keys are matched as text, not as numbers: "0.90MHz" means the same clock as "0.9MHz" and is
// still not found. Blanks and letter case count too.
TEST(ClockTable, OnlyExactKeys)
{
    for (const char *text : { "15 MHz", "15mhz", "1MHz", "", " 15MHz", "15MHz ", "0.90MHz" })
        EXPECT_FALSE(vx::Frequency::get(text)) << text;
}

TEST(CableRecord, Defaults)
{
    const vx::Cable c;
    EXPECT_EQ(c.handle, nullptr);
    EXPECT_EQ(c.index, 0);
    EXPECT_EQ(c.location, 0);
    EXPECT_EQ(c.frequency, "2MHz");
    EXPECT_EQ(c.type_cable, "Quarnel USB Cable(FT2CH)");
    // A cable without a name of its own gets kind/index/channel, here with index 0 and channel A.
    EXPECT_EQ(c.name, "Quarnel USB Cable(FT2CH)/0/A");
    EXPECT_EQ(c.toString(), "Quarnel USB Cable(FT2CH)");
    EXPECT_EQ(vx::Cable::type_FTDI, "Quarnel USB Cable(FT2CH)");
    EXPECT_EQ(vx::Cable::type_LPT, "Parallel Port(LPT)");
    EXPECT_EQ(vx::Cable::type_Digilent, "Digilent USB Device");
}

TEST(CableRecord, NamesAndArguments)
{
    vx::CableArgs a;
    a.index = 3;
    a.channel = "B";
    EXPECT_EQ(vx::Cable(a).name, "Quarnel USB Cable(FT2CH)/3/B");
    // An empty name counts as no name, so the generated one is used again.
    a.name = "";
    EXPECT_EQ(vx::Cable(a).name, "Quarnel USB Cable(FT2CH)/3/B");
    a.name = "bench";
    EXPECT_EQ(vx::Cable(a).name, "bench");

    const vx::Cable p(0, vx::Frequency::_15M);
    EXPECT_EQ(p.frequency, "15MHz");
    // The positional order is index, frequency, location, kind. The channel cannot be given this
    // way here, so the generated name ends in the default A.
    const vx::Cable lpt(2, "whatever", 5, vx::Cable::type_LPT);
    EXPECT_EQ(lpt.name, "Parallel Port(LPT)/2/A");
    EXPECT_EQ(lpt.frequency, "whatever"); // no check against the clock table
    EXPECT_EQ(lpt.location, 5);
    EXPECT_EQ(lpt.toString(), "Parallel Port(LPT)");
}

// A store name becomes part of a path, so separators, dots, blanks and non-ASCII letters are
// refused, as is a name of 65 characters. A bad name throws in every function that takes one, even
// in reading, where an absent store is no error.
TEST(LocalStore, NamesAreChecked)
{
    for (const char *ok : { "cable", "a", "A-b_9", "cable-2" }) {
        EXPECT_TRUE(vx::isValidStoreName(ok)) << ok;
        EXPECT_EQ(vx::localStorePath(ok), std::string("./data/output/") + ok + ".uidb");
    }
    for (const char *bad : { "", "../cable", "a/b", "a.b", "a b", "ca\\ble", "é", ".", "..", "x\n" }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vx::isValidStoreName(bad));
        EXPECT_THROW(vx::localStorePath(bad), vx::ValueError);
        EXPECT_THROW(vx::read_from_local(bad), vx::ValueError);
        EXPECT_THROW(vx::save_to_local(bad, vx::Cable()), vx::ValueError);
    }
    EXPECT_FALSE(vx::isValidStoreName(std::string(65, 'a')));
}

TEST_F(CableStore, RoundTripKeepsAllFields)
{
    makeStoreFolder();
    vx::CableArgs a;
    a.index = 4;
    a.location = 0x2131;
    a.frequency = vx::Frequency::_30M;
    a.type_cable = vx::Cable::type_LPT;
    // Quotes must be escaped in JSON, so this name shows that escaping on save is undone on load.
    a.name = "kept \"as\" is / 100%";
    const vx::Cable c(a);
    vx::save_to_local("cable", c);
    EXPECT_TRUE(QFileInfo("data/output/cable.uidb").isFile());
    const auto back = vx::read_from_local("cable");
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c);
    EXPECT_EQ(back->name, "kept \"as\" is / 100%");
    EXPECT_EQ(back->handle, nullptr);
    // A second save replaces the whole file and leaves no temporary beside it.
    vx::save_to_local("cable", vx::Cable());
    EXPECT_EQ(*vx::read_from_local("cable"), vx::Cable());
    // Hidden files are listed as well, so a leftover temporary with a leading dot would also fail
    // this check.
    EXPECT_EQ(QDir("data/output").entryList(QDir::Files | QDir::Hidden), QStringList { "cable.uidb" });
}

// A missing folder, a missing file and a folder that bears the store's name all count as absent.
// Absence gives the caller's default, or `nullopt` when none is passed, and does not throw.
TEST_F(CableStore, AbsentGivesTheGivenDefault)
{
    EXPECT_EQ(vx::read_from_local("cable"), std::nullopt);
    makeStoreFolder();
    EXPECT_EQ(vx::read_from_local("cable"), std::nullopt);
    // Index 9 sets this cable apart from a default one, so a match proves that the argument itself
    // came back.
    const vx::Cable fallback(9);
    EXPECT_EQ(vx::read_from_local("cable", fallback), fallback);
    ASSERT_TRUE(QDir().mkpath("data/output/folder.uidb"));
    EXPECT_EQ(vx::read_from_local("folder", fallback), fallback);
}

TEST_F(CableStore, SaveNeedsTheFolderAndAStorableCable)
{
    // Saving does not create the output folder; the caller has to provide it.
    EXPECT_THROW(vx::save_to_local("cable", vx::Cable()), vx::Error);
    makeStoreFolder();
    EXPECT_THROW(vx::save_to_local("cable", vx::Cable(0, "2MHz", 0, "Serial Thing")), vx::ValueError);
    EXPECT_THROW(vx::save_to_local("cable", vx::Cable(-1)), vx::ValueError);
    // The constructor accepts any frequency text, but saving does not. Refusing it here keeps a
    // store from being written that reading would reject. The last check shows that the refused
    // saves leave no file behind.
    EXPECT_THROW(vx::save_to_local("cable", vx::Cable(0, "7MHz")), vx::ValueError);
    EXPECT_FALSE(QFileInfo("data/output/cable.uidb").exists());
}

// Each case has one defect and must raise `FileFormatError`; a damaged store is never treated as
// an absent one.
TEST_F(CableStore, MalformedStoresAreRefused)
{
    struct Case {
        const char *what;
        std::string text;
    };
    // The truncated text stops after 40 characters, right behind the version number, so its object
    // is never closed. The oversized one is valid JSON followed by 70000 blanks, which JSON
    // allows, so only its length can get it refused.
    const Case cases[] = {
        { "empty file", "" },
        { "not JSON", "\x80\x03}q\x00(X" },
        { "truncated", storeText(goodFields).substr(0, 40) },
        { "top level is a list", "[1, 2]" },
        { "wrong format",
            "{\"format\": \"pickle\", \"version\": 1, \"type\": \"Cable\", \"handle\": null, " + goodFields
                + "}" },
        { "wrong version",
            "{\"format\": \"fpgaprog-uidb\", \"version\": 2, \"type\": \"Cable\", \"handle\": null, "
                + goodFields + "}" },
        { "not a cable",
            "{\"format\": \"fpgaprog-uidb\", \"version\": 1, \"type\": \"Other\", \"handle\": null, "
                + goodFields + "}" },
        { "handle set",
            "{\"format\": \"fpgaprog-uidb\", \"version\": 1, \"type\": \"Cable\", \"handle\": 5, "
                + goodFields + "}" },
        { "unknown field", storeText(goodFields + ", \"channel\": \"A\"") },
        { "missing field",
            storeText("\"index\": 1, \"location\": 7, \"frequency\": \"15MHz\", \"name\": \"n\"") },
        { "index is text",
            storeText("\"index\": \"1\", \"location\": 7, \"frequency\": \"15MHz\", \"name\": \"n\", "
                      "\"type_cable\": \"Digilent USB Device\"") },
        { "index fraction",
            storeText("\"index\": 1.5, \"location\": 7, \"frequency\": \"15MHz\", \"name\": \"n\", "
                      "\"type_cable\": \"Digilent USB Device\"") },
        { "index negative",
            storeText("\"index\": -1, \"location\": 7, \"frequency\": \"15MHz\", \"name\": \"n\", "
                      "\"type_cable\": \"Digilent USB Device\"") },
        { "index too large",
            storeText("\"index\": 1e12, \"location\": 7, \"frequency\": \"15MHz\", \"name\": \"n\", "
                      "\"type_cable\": \"Digilent USB Device\"") },
        { "location negative",
            storeText("\"index\": 1, \"location\": -7, \"frequency\": \"15MHz\", \"name\": \"n\", "
                      "\"type_cable\": \"Digilent USB Device\"") },
        { "frequency not a clock",
            storeText("\"index\": 1, \"location\": 7, \"frequency\": \"7MHz\", \"name\": \"n\", "
                      "\"type_cable\": \"Digilent USB Device\"") },
        { "frequency a number",
            storeText("\"index\": 1, \"location\": 7, \"frequency\": 15, \"name\": \"n\", \"type_cable\": "
                      "\"Digilent USB Device\"") },
        { "name an object",
            storeText("\"index\": 1, \"location\": 7, \"frequency\": \"15MHz\", \"name\": {}, "
                      "\"type_cable\": \"Digilent USB Device\"") },
        { "name with control characters",
            storeText("\"index\": 1, \"location\": 7, \"frequency\": \"15MHz\", \"name\": \"a\\u0001\", "
                      "\"type_cable\": \"Digilent USB Device\"") },
        { "unknown kind",
            storeText("\"index\": 1, \"location\": 7, \"frequency\": \"15MHz\", \"name\": \"n\", "
                      "\"type_cable\": \"Serial Thing\"") },
        { "oversized", storeText(goodFields) + std::string(70000, ' ') },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeStore("cable", c.text);
        // Written out instead of `EXPECT_THROW` because the path carried by the exception is
        // checked too.
        try {
            vx::read_from_local("cable");
            ADD_FAILURE() << "no error";
        } catch (const vx::FileFormatError &e) {
            EXPECT_EQ(e.file(), "./data/output/cable.uidb");
        }
        // Loading at module level passes the error on and does not fall back to the default cable.
        EXPECT_THROW(vx::loadSavedCable(), vx::FileFormatError);
    }
    // The unchanged good fields must load. This shows that the cases above fail through their own
    // defect and not through the shared header or fields.
    writeStore("cable", storeText(goodFields));
    const auto ok = vx::read_from_local("cable");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "my cable");
    EXPECT_EQ(ok->index, 1);
    EXPECT_EQ(ok->location, 7);
}

TEST_F(CableStore, JsonSyntaxErrorNamesTheLine)
{
    writeStore("cable", "{\n\"format\": \"fpgaprog-uidb\",\n\"version\": 1,,\n}");
    try {
        vx::read_from_local("cable");
        FAIL() << "no error";
    } catch (const vx::FileFormatError &e) {
        EXPECT_EQ(e.line(), 3) << e.what();
    }
}

// Comparisons with a star look at the cable's fields; those without one check that the selected
// cable is the entry in the list.
TEST(CableChoice, ChoiceFromTheStoredCable)
{
    {
        const vx::CableSetup s = vx::chooseCables(std::nullopt);
        EXPECT_EQ(*s.cable, vx::Cable());
        ASSERT_EQ(s.cables.size(), 1u);
        EXPECT_EQ(s.cables[0], s.cable);
    }
    {
        // A parallel-port cable is added behind the default one and selected, so the list has two
        // entries.
        const vx::Cable lpt(1, "2MHz", 0, vx::Cable::type_LPT, std::string("old lpt"));
        const vx::CableSetup s = vx::chooseCables(lpt);
        EXPECT_EQ(*s.cable, lpt);
        ASSERT_EQ(s.cables.size(), 2u);
        EXPECT_EQ(*s.cables[0], vx::Cable());
        EXPECT_EQ(s.cables[1], s.cable);
    }
    // A stored cable of either USB kind takes the place of the default one, so the list keeps a
    // single entry.
    for (const std::string &kind : { vx::Cable::type_FTDI, vx::Cable::type_Digilent }) {
        const vx::Cable stored(2, "15MHz", 3, kind, std::string("stored"));
        const vx::CableSetup s = vx::chooseCables(stored);
        EXPECT_EQ(*s.cable, stored);
        ASSERT_EQ(s.cables.size(), 1u);
        EXPECT_EQ(s.cables[0], s.cable);
    }
    {
        // A kind that is none of the three known ones is ignored, and the default cable is
        // selected as if nothing had been stored.
        const vx::Cable other(2, "15MHz", 3, "Serial Thing", std::string("stored"));
        const vx::CableSetup s = vx::chooseCables(other);
        EXPECT_EQ(*s.cable, vx::Cable());
        ASSERT_EQ(s.cables.size(), 1u);
        EXPECT_EQ(s.cables[0], s.cable);
    }
}

TEST_F(CableStore, LoadSavedCableSetsTheModuleValues)
{
    // No store folder exists yet, so this first load takes the absent path and must still set both
    // module values.
    vx::loadSavedCable();
    EXPECT_EQ(*vx::cable(), vx::Cable());
    ASSERT_EQ(vx::cables().size(), 1u);
    EXPECT_EQ(vx::cables()[0], vx::cable());

    makeStoreFolder();
    // `restored` takes its text arguments in another order than the constructor: frequency, then
    // name, then kind.
    const vx::Cable lpt = vx::Cable::restored(1, 0, "2MHz", "restored name kept", vx::Cable::type_LPT);
    vx::save_to_local("cable", lpt);
    vx::loadSavedCable();
    EXPECT_EQ(*vx::cable(), lpt);
    EXPECT_EQ(vx::cable()->name, "restored name kept");
    ASSERT_EQ(vx::cables().size(), 2u);
    EXPECT_EQ(*vx::cables()[0], vx::Cable());
    EXPECT_EQ(vx::cables()[1], vx::cable());
}
