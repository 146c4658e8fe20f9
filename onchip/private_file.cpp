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

void writePrivateFile(const std::string &path, const std::uint8_t *data, std::size_t size)
{
    const QString name = QString::fromStdString(path);
    const QFileInfo info(name);
    // Beside the target, so that the rename stays on one file system. QTemporaryFile creates
    // it exclusively, readable and writable by its owner only.
    QTemporaryFile temp(
        info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    auto fail = [&](const char *what, const std::string &reason) {
        throw vx::Error(path + ": " + what + (reason.empty() ? std::string() : ": " + reason));
    };
    if (!temp.open())
        fail("cannot be created", temp.errorString().toStdString());
    if (!temp.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail("cannot be made private", temp.errorString().toStdString());
    if (temp.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size))
            != static_cast<qint64>(size)
        || !temp.flush())
        fail("cannot be written", temp.errorString().toStdString());
    // On the disk before it takes the name: the file may be the only copy of what it holds.
    if (::fsync(temp.handle()) != 0)
        fail("cannot be written", std::strerror(errno));
    // rename() replaces whatever has the name, a symbolic link included, in one step.
    if (std::rename(QFile::encodeName(temp.fileName()).constData(), QFile::encodeName(name).constData()) != 0)
        fail("cannot be written", std::strerror(errno));
    temp.setAutoRemove(false);
}

std::string unusedFileName(const std::string &folder, const std::string &stem, const std::string &suffix)
{
    const QDir dir(folder.empty() ? QStringLiteral(".") : QString::fromStdString(folder));
    for (int n = 1;; ++n) {
        const std::string name = stem + "-" + std::to_string(n) + suffix;
        const QString full = dir.filePath(QString::fromStdString(name));
        // A dangling link counts as taken: exists() follows it.
        if (!QFileInfo::exists(full) && !QFileInfo(full).isSymLink())
            return folder.empty() ? name : full.toStdString();
    }
}

} // namespace onchip
