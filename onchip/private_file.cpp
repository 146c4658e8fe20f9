#include "onchip/private_file.h"

#include "catalogue/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
}

std::string writeNewPrivateFile(const std::string &folder, const std::string &stem, const std::string &suffix,
    const std::uint8_t *data, std::size_t size)
{
    const QString dir = folder.empty() ? QStringLiteral(".") : QString::fromStdString(folder);
    const std::string first = (folder.empty() ? std::string() : folder + "/") + stem + "-1" + suffix;
    QTemporaryFile temp;
    writeTemporary(temp, dir, QString::fromStdString(stem + suffix), first, data, size);
    const QByteArray tempName = QFile::encodeName(temp.fileName());
    for (int n = 1; n <= kMaxNumberedNames; ++n) {
        const std::string name = stem + "-" + std::to_string(n) + suffix;
        const std::string path = folder.empty() ? name : folder + "/" + name;
        // link() takes the name only while it is free, so nothing is ever replaced; the
        // temporary name goes when temp does.
        if (::link(tempName.constData(), QFile::encodeName(QString::fromStdString(path)).constData()) == 0)
            return path;
        if (errno != EEXIST)
            fail(path, "cannot be written", std::strerror(errno));
    }
    fail(first, "cannot be written",
        "every name up to number " + std::to_string(kMaxNumberedNames) + " is taken");
}

} // namespace onchip
