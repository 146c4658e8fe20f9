// Times the bitstream readers on large generated images, and the bit/hex conversions on texts
// of the same size, and prints the figures.
//
//   bench_bitstream [--mib N]   N MiB of .fs text and an N MiB image (default 8)

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <QFileInfo>
#include <QTemporaryDir>

#include "base/errors.h"
#include "bitstream/fs_file.h"
#include "catalogue/base_transform.h"
#include "support/bitstream_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes per data line: one configuration frame of the largest part.
constexpr int LINE_BYTES = 692;

double timeIt(const std::function<void()> &run)
{
    const auto start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string writeImage(const QTemporaryDir &dir, const char *name, std::size_t imageBytes)
{
    testsupport::BitstreamRecipe recipe;
    recipe.payload = testsupport::patternBytes(imageBytes, 99);
    recipe.bytesPerLine = LINE_BYTES;
    const QString path = testsupport::writeFs(dir.path(), QString::fromLatin1(name), recipe);
    return path.toStdString();
}

void report(const char *what, std::size_t fileBytes, int entries, double seconds)
{
    std::printf("%-34s %9.1f MiB file %10d entries %8.3f s %8.1f MiB/s\n", what, fileBytes / 1048576.0,
        entries, seconds, fileBytes / 1048576.0 / seconds);
}

} // namespace

int main(int argc, char **argv)
{
    std::size_t mib = 8;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--mib") == 0)
            mib = static_cast<std::size_t>(std::stoul(argv[i + 1]));
    }
    try {
        QTemporaryDir dir;
        if (!dir.isValid()) {
            std::fprintf(stderr, "no temporary folder\n");
            return 1;
        }
        const std::size_t mibBytes = mib * 1024 * 1024;
        // An .fs file of N MiB (an image of about N/8 MiB) and an .fs holding an N MiB image.
        const std::string smallFs = writeImage(dir, "text.fs", mibBytes / 8);
        const std::string bigFs = writeImage(dir, "image.fs", mibBytes);
        const QString binPath = dir.filePath(QStringLiteral("image.bin"));
        testsupport::writeFile(binPath, QByteArray(static_cast<int>(mibBytes), '\x5A'));

        for (const std::string &path : { smallFs, bigFs }) {
            const auto size = static_cast<std::size_t>(QFileInfo(QString::fromStdString(path)).size());
            int entries = 0;
            double s = timeIt([&] { entries = bitstream::FsFile::contents(path).size(); });
            report("FsFile::contents (.fs)", size, entries, s);
            std::size_t lines = 0;
            s = timeIt([&] { lines = bitstream::FsFile::readlines(path).size(); });
            report("FsFile::readlines (.fs)", size, static_cast<int>(lines), s);
            s = timeIt([&] {
                bitstream::FsFile f(path);
                entries = static_cast<int>(f.lines().size());
            });
            report("FsFile constructor (.fs)", size, entries, s);
        }
        int entries = 0;
        const double s = timeIt([&] { entries = bitstream::FsFile::contents(binPath.toStdString()).size(); });
        report("FsFile::contents (.bin)", mibBytes, entries, s);

        // Whole scan chains and pages go through bin2hex and hex2bin; both must stay linear.
        const bitstream::ByteList image = bitstream::FsFile::contents(binPath.toStdString());
        const std::string hex = image.hexText();
        std::string bits;
        double t = timeIt([&] { bits = base_transform::hex2bin(hex); });
        report("hex2bin (one text)", hex.size(), static_cast<int>(bits.size()), t);
        std::string back;
        t = timeIt([&] { back = base_transform::bin2hex(bits); });
        report("bin2hex (one text)", bits.size(), static_cast<int>(back.size()), t);
        if (back != hex) {
            std::fprintf(stderr, "bin2hex(hex2bin(x)) differs from x\n");
            return 1;
        }
    } catch (const vx::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
