// Files that hold device secrets: owner-only from the start, replaced in one step, and fresh
// names that never land on an earlier file.

#include "base/errors.h"
#include "onchip/private_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// A file that cannot be opened gives the same empty array as an empty file, so the tests compare
// with contents that are not empty.
QByteArray contentsOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat st { };
    // lstat looks at the entry itself, so a link would show its own mode and not that of its
    // target. The mask drops the file type, and 0 stands for a path that does not exist.
    return ::lstat(path.toLocal8Bit().constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

void write(const QString &path, const std::vector<std::uint8_t> &bytes)
{
    onchip::writePrivateFile(path.toStdString(), bytes.data(), bytes.size());
}

TEST(PrivateFile, IsOwnerOnlyWhateverTheUmaskAndReplacesAnOlderFileWhole)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("ac.bin");
    // With no umask, a file keeps the mode it was created with, so 0600 has to come from the
    // writer. The umask belongs to the whole process and is put back right after the write.
    const mode_t oldMask = ::umask(0);
    write(path, { 1, 2, 3 });
    ::umask(oldMask);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(contentsOf(path), QByteArray("\x01\x02\x03", 3));

    // An older file open to everyone: the new one is a new file with the owner's rights only.
    QFile::setPermissions(path,
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther | QFileDevice::WriteOther
            | QFileDevice::ReadGroup);
    // One byte over three: a file rewritten in place without being cut would still end in the old
    // bytes.
    write(path, { 9 });
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(contentsOf(path), QByteArray("\x09", 1));
    // Hidden entries are listed as well, so a leftover temporary file whose name starts with a dot
    // would be found.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { "ac.bin" })
        << "no temporary file left behind";
}

TEST(PrivateFile, LinkAtThePathIsReplacedNotFollowed)
{
    QTemporaryDir dir;
    const QString target = dir.filePath("elsewhere.bin");
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.write("keep");
    t.close();
    const QString link = dir.filePath("ac.bin");
    ASSERT_TRUE(QFile::link(target, link));
    write(link, { 7, 7 });
    // The target keeps its bytes because the link itself is replaced by a regular file.
    EXPECT_EQ(contentsOf(target), QByteArray("keep"));
    EXPECT_FALSE(QFileInfo(link).isSymLink());
    EXPECT_EQ(contentsOf(link), QByteArray("\x07\x07", 2));
}

TEST(PrivateFile, FolderThatDoesNotExistIsAnErrorNamingThePath)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath("no/such/ac.bin").toStdString();
    try {
        write(QString::fromStdString(path), { 1 });
        FAIL() << "no error";
    } catch (const vx::Error &e) {
        // The path in the message must be the one the caller gave.
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

TEST(PrivateFile, NewFileTakesTheFirstFreeNumberAndNeverReplacesAnything)
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    const std::vector<std::uint8_t> one { 1 };
    const std::vector<std::uint8_t> two { 2, 2 };
    // Numbers start at 1 and the chosen path is returned, since the caller cannot know it
    // beforehand.
    EXPECT_EQ(onchip::writeNewPrivateFile(folder, "ac-backup", ".bin", one.data(), one.size()),
        folder + "/ac-backup-1.bin");
    // A dangling link holds its name too.
    ASSERT_TRUE(QFile::link(dir.filePath("gone"), dir.filePath("ac-backup-2.bin")));
    const std::string third
        = onchip::writeNewPrivateFile(folder, "ac-backup", ".bin", two.data(), two.size());
    EXPECT_EQ(third, folder + "/ac-backup-3.bin");
    EXPECT_EQ(contentsOf(dir.filePath("ac-backup-1.bin")), QByteArray("\x01", 1));
    // Writing through the link at number 2 would have created this file.
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("gone")));
    EXPECT_EQ(contentsOf(QString::fromStdString(third)), QByteArray("\x02\x02", 2));
    EXPECT_EQ(modeOf(QString::fromStdString(third)), 0600u);
    // Qt lists a link without a target only with QDir::System, and the link is one of the three
    // entries.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 3)
        << "the two files and the link, no temporary file";
    // A missing folder is an error and is not created.
    EXPECT_THROW(
        onchip::writeNewPrivateFile(folder + "/none", "x", ".bin", one.data(), one.size()), vx::Error);
}

TEST(PrivateFile, NewestNumberedFileIsTheLastWrittenOfThatName)
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    EXPECT_EQ(onchip::newestNumberedFile(folder, "ac-backup", ".bin"), std::nullopt);
    // Names of no number, and a folder, are no backups.
    for (const char *name :
        { "ac-backup-.bin", "ac-backup-x.bin", "ac-backup-0.bin", "ac-backup-1.binx", "AC-BACKUP-7.BIN" }) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().mkpath(dir.filePath("ac-backup-9.bin")));
    EXPECT_EQ(onchip::newestNumberedFile(folder, "ac-backup", ".bin"), std::nullopt);

    const std::vector<std::uint8_t> one { 1 };
    for (int n = 0; n < 3; ++n)
        onchip::writeNewPrivateFile(folder, "ac-backup", ".bin", one.data(), one.size());
    const QDateTime base = QDateTime::currentDateTime();
    auto touch = [&](const char *name, int seconds) {
        QFile f(dir.filePath(name));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(base.addSecs(seconds), QFileDevice::FileModificationTime));
    };
    touch("ac-backup-1.bin", 0);
    touch("ac-backup-2.bin", 0);
    touch("ac-backup-3.bin", -10);
    EXPECT_EQ(onchip::newestNumberedFile(folder, "ac-backup", ".bin"), folder + "/ac-backup-2.bin")
        << "of two written at once, the higher number";
    touch("ac-backup-1.bin", 5);
    EXPECT_EQ(onchip::newestNumberedFile(folder, "ac-backup", ".bin"), folder + "/ac-backup-1.bin");
}

} // namespace
