#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace spiflash {

/// A raw flash image written beside its target and put in its place only when complete.
///
/// The side file is created exclusively and never through a link: "<target>.part", or
/// "<target>.part.N" when that name is taken. commit() syncs it, renames it over the target
/// (a link or file there is replaced, never written through) and syncs the folder.
class ImageFileWriter {
public:
    explicit ImageFileWriter(std::string target);
    ~ImageFileWriter();
    ImageFileWriter(const ImageFileWriter &) = delete;
    ImageFileWriter &operator=(const ImageFileWriter &) = delete;

    /// The side file's path; empty until the first append().
    const std::string &partialPath() const { return m_partial; }
    /// Appends @p bytes, creating the side file first.
    /// @throws vx::Error when it cannot be created or written
    void append(const std::vector<std::uint8_t> &bytes);
    /// Makes the image the target's. Nothing to do when nothing was appended.
    /// @throws vx::Error when the data, the rename or the folder cannot be made durable
    void commit();

private:
    void create();

    std::string m_target;
    std::string m_partial;
    int m_fd = -1;
};

} // namespace spiflash
