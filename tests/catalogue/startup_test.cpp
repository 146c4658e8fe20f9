#include "catalogue/startup.h"

#include "base/errors.h"
#include "catalogue/cable.h"
#include "catalogue/exflash.h"
#include "catalogue/messages.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// Creates the parent folders, then replaces any earlier content. A relative path is taken from the
// current folder. A failed ASSERT returns from this helper only, so the calling test is marked as
// failed but goes on.
void writeFile(const QString &path, const QByteArray &text)
{
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

struct ProgramRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end and collects its output. An exitCode of -1 means that it did not start
// or did not finish within 30 seconds, and -2 that it crashed, so neither can be confused with the
// 0 and 1 that the probe returns.
ProgramRun runProgram(const QString &program, const QString &workingFolder)
{
    QProcess p;
    p.setProgram(program);
    p.setWorkingDirectory(workingFolder);
    p.start();
    ProgramRun r;
    if (!p.waitForFinished(30000)) {
        p.kill();
        // Waits for the killed child to be gone before p is destroyed; the result keeps its -1.
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

/// A temporary tree: app/ holds a copy of the probe with its own data, elsewhere/ is the
/// folder the probe is started from, and holds decoy data of its own.
class StartupProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_app = m_dir.filePath("app");
        m_elsewhere = m_dir.filePath("elsewhere");
        ASSERT_TRUE(QDir().mkpath(m_app));
        ASSERT_TRUE(QDir().mkpath(m_elsewhere));
        m_probe = m_app + "/startup_probe";
        ASSERT_TRUE(QFile::copy(QString::fromLatin1(STARTUP_PROBE), m_probe));
        QFile::setPermissions(m_probe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Two sections, so a probe that reads the wrong folder gives itself away with spi=2 and
        // first=Decoy A.
        writeFile(m_elsewhere + "/data/spi/spi.ini", "[Decoy A]\n[Decoy B]\n");
        writeFile(m_elsewhere + "/startup_probe.ini", "");
    }

    QTemporaryDir m_dir;
    QString m_app;
    QString m_elsewhere;
    QString m_probe;
};

} // namespace

TEST_F(StartupProbe, LoadsTheDataBesideTheExecutable)
{
    // The [DEFAULT] section is not counted as a flash, so these two sections must give spi=1.
    writeFile(m_app + "/data/spi/spi.ini", "[DEFAULT]\nsize = 64\n[Winbond W25Q64FW]\nidcode = EF6017\n");
    // Started by a relative path from a third folder.
    const ProgramRun r = runProgram("../app/startup_probe", m_elsewhere);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The temporary path may itself contain links, while the probe prints the resolved folder.
    const QString canonicalApp = QFileInfo(m_app).canonicalFilePath();
    EXPECT_EQ(r.out.toStdString(),
        "folder=" + canonicalApp.toStdString()
            + "|spi=1|first=Winbond W25Q64FW|cable=Quarnel USB Cable(FT2CH)/0/A\n");
}

TEST_F(StartupProbe, ArgvZeroDoesNotChooseTheDataFolder)
{
    writeFile(m_app + "/data/spi/spi.ini", "[Real]\n");
    // A link in the decoy folder: the command word names the decoy folder, the running file
    // lives in app/.
    ASSERT_EQ(::symlink(m_probe.toLocal8Bit().constData(),
                  (m_elsewhere + "/startup_probe").toLocal8Bit().constData()),
        0);
    const ProgramRun r = runProgram("./startup_probe", m_elsewhere);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_NE(r.out.indexOf("|spi=1|first=Real|"), -1) << r.out.toStdString();
}

// The decoy file is still present in the working folder, so spi=0 also shows that there is no
// fallback to it. The probe prints "-" when the list is empty.
TEST_F(StartupProbe, NoDataGivesAnEmptyCatalogueAndADefaultCable)
{
    const ProgramRun r = runProgram(m_probe, m_elsewhere);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_NE(r.out.indexOf("|spi=0|first=-|cable=Quarnel USB Cable(FT2CH)/0/A"), -1) << r.out.toStdString();
}

TEST_F(StartupProbe, SavedCableIsRestored)
{
    writeFile(m_app + "/data/output/cable.uidb",
        "{\"format\": \"fpgaprog-uidb\", \"version\": 1, \"type\": \"Cable\", \"handle\": null, \"index\": "
        "1, "
        "\"location\": 0, \"frequency\": \"15MHz\", \"name\": \"bench cable\", \"type_cable\": "
        "\"Digilent USB Device\"}");
    const ProgramRun r = runProgram(m_probe, m_elsewhere);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    // The newline right after the name makes sure that nothing is appended to the stored name.
    EXPECT_NE(r.out.indexOf("|cable=bench cable\n"), -1) << r.out.toStdString();
}

TEST_F(StartupProbe, MalformedSpiIniEndsWithStatusOneAndNoOutput)
{
    // The duplicate [A] stands on the third line, which is the line number the error text must
    // carry.
    writeFile(m_app + "/data/spi/spi.ini", "[A]\nsize = 1\n[A]\n");
    const ProgramRun r = runProgram(m_probe, m_elsewhere);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
    EXPECT_NE(r.err.indexOf("data/spi/spi.ini:3"), -1) << r.err.toStdString();
}

TEST_F(StartupProbe, MalformedStoreEndsWithStatusOneAndNoOutput)
{
    // The flash list is valid here, so the failure can only come from the cable store: first bytes
    // that are not JSON, then a header without its fields, then a complete record with an unknown
    // cable type.
    writeFile(m_app + "/data/spi/spi.ini", "[A]\n");
    for (const QByteArray &store :
        { QByteArray("\x80\x04\x95 pickled"), QByteArray("{\"format\": \"fpgaprog-uidb\"}"),
            QByteArray("{\"format\": \"fpgaprog-uidb\", \"version\": 1, \"type\": \"Cable\", "
                       "\"handle\": null, \"index\": 0, \"location\": 0, \"frequency\": "
                       "\"2MHz\", \"name\": \"n\", \"type_cable\": \"Serial Thing\"}") }) {
        SCOPED_TRACE(store.toStdString());
        writeFile(m_app + "/data/output/cable.uidb", store);
        const ProgramRun r = runProgram(m_probe, m_elsewhere);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
        EXPECT_NE(r.err.indexOf("cable.uidb"), -1) << r.err.toStdString();
    }
}

// In-process start-up.

class CatalogueStartup : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_old = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(m_dir.path()));
        vx::resetForTests();
    }
    void TearDown() override
    {
        vx::resetForTests();
        // The current folder has to leave m_dir before that member is destroyed and its tree
        // removed.
        QDir::setCurrent(m_old);
    }
    QTemporaryDir m_dir;
    QString m_old;
};

TEST_F(CatalogueStartup, InitialiseLoadsAndResets)
{
    writeFile("data/spi/spi.ini", "[Winbond W25Q64FW]\nsize = 64\n");
    EXPECT_FALSE(vx::isInitialised());
    vx::initialise();
    EXPECT_TRUE(vx::isInitialised());
    ASSERT_TRUE(vx::ExFlashes::get("Winbond W25Q64FW"));
    // Leaves something in the queue so that the reset below can be seen to empty it.
    vx::QuitQueue().put(vx::STOP_REQUEST);

    // A second call does nothing, even when the file changed.
    writeFile("data/spi/spi.ini", "[Other]\n");
    vx::initialise();
    EXPECT_TRUE(vx::ExFlashes::get("Winbond W25Q64FW"));

    vx::resetForTests();
    EXPECT_FALSE(vx::isInitialised());
    EXPECT_TRUE(vx::spiFlashes().empty());
    EXPECT_TRUE(vx::QuitQueue().empty());
    vx::initialise();
    EXPECT_EQ(vx::spiFlashes(), std::vector<std::string> { "Other" });
}

TEST_F(CatalogueStartup, FailedInitialiseCanBeRepeated)
{
    writeFile("data/spi/spi.ini", "[A]\n");
    // The flash list is good and the store is not: after the exception nothing of the good part
    // may remain visible.
    writeFile("data/output/cable.uidb", "not json");
    EXPECT_THROW(vx::initialise(), vx::FileFormatError);
    EXPECT_FALSE(vx::isInitialised());
    EXPECT_TRUE(vx::spiFlashes().empty());
    QFile::remove("data/output/cable.uidb");
    vx::initialise();
    EXPECT_TRUE(vx::isInitialised());
    EXPECT_EQ(vx::spiFlashes(), std::vector<std::string> { "A" });
}

TEST(ExecutableFolder, IsTheTestExecutablesFolder)
{
    const QString old = QDir::currentPath();
    const std::string folder = vx::useExecutableFolderAsWorkingFolder();
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate the text, so the string is built from the returned length.
    const std::string exe(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(vx::ABSPATH(), exe);
    EXPECT_EQ(folder, exe.substr(0, exe.rfind('/')));
    EXPECT_EQ(QDir::currentPath().toStdString(),
        QFileInfo(QString::fromStdString(folder)).canonicalFilePath().toStdString());
    QDir::setCurrent(old);
}
