#include "spiflash/image_file.h"

#include "base/errors.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace spiflash {

namespace {

/// Side names tried after "<target>.part" before giving up.
constexpr int kMaxSideNames = 1000;
constexpr mode_t kImageMode = 0666; // narrowed by the umask, as any new file

std::string errnoText()
{
    return std::strerror(errno);
}

std::string folderOf(const std::string &path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

ImageFileWriter::ImageFileWriter(std::string target)
    : m_target(std::move(target))
{
}

ImageFileWriter::~ImageFileWriter()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void ImageFileWriter::create()
{
    const std::string base = m_target + ".part";
    for (int n = 0; n < kMaxSideNames; ++n) {
        const std::string name = n == 0 ? base : base + "." + std::to_string(n);
        // Exclusive: an existing file or link of that name is never opened.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kImageMode);
        if (fd >= 0) {
            m_fd = fd;
            m_partial = name;
            return;
        }
        if (errno != EEXIST)
            throw vx::Error("cannot create the flash image " + name + ": " + errnoText());
    }
    throw vx::Error("cannot create the flash image beside " + m_target + ": " + std::to_string(kMaxSideNames)
        + " side names are taken");
}

void ImageFileWriter::append(const std::vector<std::uint8_t> &bytes)
{
    if (m_fd < 0)
        create();
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw vx::Error("cannot write the flash image " + m_partial + ": " + errnoText());
        }
        done += static_cast<std::size_t>(n);
    }
}

void ImageFileWriter::commit()
{
    if (m_fd < 0)
        return;
    if (::fsync(m_fd) != 0)
        throw vx::Error("cannot write the flash image " + m_partial + " to disk: " + errnoText());
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        throw vx::Error("cannot write the flash image " + m_partial + ": " + errnoText());
    if (std::rename(m_partial.c_str(), m_target.c_str()) != 0)
        throw vx::Error("cannot rename " + m_partial + " to " + m_target + ": " + errnoText());
    const std::string folder = folderOf(m_target);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        throw vx::Error("cannot open the folder " + folder + " to make the rename durable: " + errnoText());
    // A file system that cannot sync a folder (EINVAL) keeps its renames by other means.
    const bool synced = ::fsync(dir) == 0 || errno == EINVAL;
    const std::string why = synced ? std::string() : errnoText();
    ::close(dir);
    if (!synced)
        throw vx::Error("cannot make the rename to " + m_target + " durable: " + why);
}

} // namespace spiflash
