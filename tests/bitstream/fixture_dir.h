#pragma once

#include <string>

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "support/bitstream_writer.h"

/// A private folder per test case, so cases may run in parallel processes.
class FixtureDir {
public:
    FixtureDir() { EXPECT_TRUE(m_dir.isValid()); }

    /// Writes @p bytes as @p name. @return the path.
    std::string write(const std::string &name, const QByteArray &bytes) const
    {
        const QString path = m_dir.filePath(QString::fromStdString(name));
        testsupport::writeFile(path, bytes);
        return path.toStdString();
    }
    std::string path(const std::string &name) const
    {
        return m_dir.filePath(QString::fromStdString(name)).toStdString();
    }

private:
    QTemporaryDir m_dir;
};

inline QByteArray lines(std::initializer_list<const char *> ls, const char *eol = "\n")
{
    QByteArray out;
    for (const char *l : ls) {
        out += l;
        out += eol;
    }
    return out;
}
