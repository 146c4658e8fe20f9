#include "onchip/private_file.h"

#include "base/errors.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace onchip {

namespace {

/// Names tried by writeNewPrivateFile() before it gives up.
constexpr int kMaxNumberedNames = 100000;

[[noreturn]] void fail(const std::string &path, const char *what, const std::string &reason)
{
    throw vx::Error(path + ": " + what + (reason.empty() ? std::string() : ": " + reason));
}

/// A complete, synced, owner-only temporary file in @p folder holding the bytes; @p path
/// names the file it is for in errors.
void writeTemporary(QTemporaryFile &temp, const QString &folder, const QString &name, const std::string &path,
    const std::uint8_t *data, std::size_t size)
{
    // Beside the target, so that it takes the name on the same file system. QTemporaryFile
    // creates it exclusively, readable and writable by its owner only.
    temp.setFileTemplate(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX"));
    if (!temp.open())
        fail(path, "cannot be created", temp.errorString().toStdString());
    if (!temp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail(path, "cannot be made private", temp.errorString().toStdString());
    if (temp.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size))
            != static_cast<qint64>(size)
        || !temp.flush())
        fail(path, "cannot be written", temp.errorString().toStdString());
    // On the disk before it takes the name: the file may be the only copy of what it holds.
    if (::fsync(temp.handle()) != 0)
        fail(path, "cannot be written", std::strerror(errno));
}

/// Puts the folder's entries on the disk: a name just given or taken survives a power loss.
void syncFolder(const QString &folder, const std::string &path)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail(path, "cannot be synced", std::strerror(errno));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0)
        fail(path, "cannot be synced", std::strerror(error));
}

std::string numberedName(const std::string &folder, const std::string &stem, const std::string &suffix, int n)
{
    const std::string name = stem + "-" + std::to_string(n) + suffix;
    return folder.empty() ? name : folder + "/" + name;
}

} // namespace

void writePrivateFile(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    const QFileInfo info(QString::fromStdString(path));
    QTemporaryFile temp;
    writeTemporary(temp, info.absolutePath(), info.fileName(), path, data, size);
    // rename() replaces whatever has the name, a symbolic link included, in one step.
    if (std::rename(
            QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(info.filePath()).constData())
        != 0)
        fail(path, "cannot be written", std::strerror(errno));
    temp.setAutoRemove(false);
    syncFolder(info.absolutePath(), path);
}

std::string writeNewPrivateFile(const std::string &folder, const std::string &stem, const std::string &suffix,
    const std::uint8_t *data, std::size_t size)
{
    const QString dir = folder.empty() ? QStringLiteral(".") : QString::fromStdString(folder);
    const std::string first = numberedName(folder, stem, suffix, 1);
    QTemporaryFile temp;
    writeTemporary(temp, dir, QString::fromStdString(stem + suffix), first, data, size);
    const QByteArray tempName = QFile::encodeName(temp.fileName());
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        const std::string path = numberedName(folder, stem, suffix, n);
        const QByteArray encoded = QFile::encodeName(QString::fromStdString(path));
        // link() takes the name only while it is free, so nothing is ever replaced.
        if (::link(tempName.constData(), encoded.constData()) == 0) {
            // The temporary name goes first, so that one sync makes both changes last.
            temp.remove();
            try {
                syncFolder(dir, path);
            } catch (...) {
                ::unlink(encoded.constData());
                throw;
            }
            return path;
        }
        if (errno != EEXIST)
            fail(path, "cannot be written", std::strerror(errno));
    }
    fail(first, "cannot be written",
        "every name up to number " + std::to_string(kMaxNumberedNames) + " is taken");
}

std::optional<std::string> newestNumberedFile(
    const std::string &folder, const std::string &stem, const std::string &suffix)
{
    const QDir dir(folder.empty() ? QStringLiteral(".") : QString::fromStdString(folder));
    const QString prefix = QString::fromStdString(stem + "-");
    const QString ending = QString::fromStdString(suffix);
    std::optional<std::string> newest;
    QDateTime newestTime;
    int newestNumber = 0;
    for (const QFileInfo &info :
        dir.entryInfoList({ prefix + "*" + ending }, QDir::Files | QDir::CaseSensitive)) {
        const QString name = info.fileName();
        const QString digits = name.mid(prefix.size(), name.size() - prefix.size() - ending.size());
        bool isNumber = !digits.isEmpty();
        for (const QChar c : digits)
            isNumber = isNumber && c >= '0' && c <= '9';
        const int n = isNumber ? digits.toInt(&isNumber) : 0;
        if (!isNumber || n < 1)
            continue;
        // The last written; of two written at once, the higher number.
        const QDateTime time = info.lastModified();
        if (!newest || time > newestTime || (time == newestTime && n > newestNumber)) {
            newest = numberedName(folder, stem, suffix, n);
            newestTime = time;
            newestNumber = n;
        }
    }
    return newest;
}

} // namespace onchip
