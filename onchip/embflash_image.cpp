// EMBFlash_Program: a whole configuration image with its boot pattern and user-flash rows.

#include "onchip/embflash_program.h"

#include "base/errors.h"
#include "base/hex.h"
#include "bitstream/fs_file.h"
#include "bitstream/user_flash_file.h"
#include "catalogue/flash_kinds.h"
#include "jtag/instrctions.h"
#include "jtag/status_codes.h"

#include <QFileInfo>

namespace {

using instrctions::JTAG;

const std::string kErasedText = "FF";
const std::string kZeroText = "00";

/// The four byte texts of a pattern written as "56 58 31 50".
/// @throws vx::ValueError for anything else
std::vector<std::string> patternBytes(const std::string &pattern)
{
    std::vector<std::string> out;
    std::string digits;
    for (char c : pattern) {
        if (c == ' ')
            continue;
        digits.push_back(c);
    }
    const bitstream::ByteList bytes = bitstream::ByteList::fromHex(digits);
    if (bytes.size() != EMBFlash_Program::kBytesPerWord)
        throw vx::ValueError("a boot pattern has four bytes, not '" + pattern + "'");
    return bytes.toTexts();
}

} // namespace

struct EMBFlash_Program::ImageInput {
    /// The working image: the boot pattern, the file's bytes, FF to a whole row.
    std::vector<std::string> image;
    /// User-flash rows by absolute row, when a file was given.
    std::optional<bitstream::UserFlashRowMap> userRows;
};

EMBFlash_Program::ImageInput EMBFlash_Program::readImageInput(const std::string &bitStreamFile,
    const vx::Device &device, bool ef_info, bool verify, bool mcu, const std::string &uflashfilename)
{
    ImageInput in;
    const bitstream::ByteList file = bitstream::FsFile::contents(bitStreamFile);
    if (!uflashfilename.empty()) {
        // Read whatever the device: a file that cannot be parsed is refused before any row.
        const QFileInfo info(QString::fromStdString(uflashfilename));
        if (info.isDir())
            throw vx::FileFormatError(uflashfilename, 0, "is a folder, not a user-flash file");
        if (!info.isFile())
            throw vx::FileFormatError(uflashfilename, 0, "user-flash file not found");
        bitstream::UserFlashFile reader(uflashfilename);
        in.userRows = reader.contents();
    }

    std::optional<std::string> pattern;
    const vx::FlashKind *kind = vx::findFlashKind(eflash);
    if (!mcu && kind) {
        const bool readFirst
            = kind->read_pattern == vx::ReadPatternUse::InImage && backgroundProgramming == 0 && verify;
        pattern = readFirst ? device.embflash_read_pattern : device.embflash_autoboot_pattern;
    }
    if (pattern)
        in.image = patternBytes(*pattern);
    in.image.reserve(in.image.size() + static_cast<std::size_t>(file.size()) + kBytesPerRow);
    for (int i = 0; i < file.size(); ++i)
        in.image.push_back(bitstream::byteText(file.byteAt(i)));
    // The pattern pushes the image's last bytes past its last whole row: they get a row too.
    while (in.image.size() % kBytesPerRow != 0)
        in.image.push_back(kErasedText);

    if (device.embflash_type) {
        const long long rows = static_cast<long long>(in.image.size() / kBytesPerRow);
        const long long room = ef_info ? device.info_x_address_count.value_or(0) : kMainArrayRows;
        if (rows > room) {
            throw vx::FileFormatError(bitStreamFile, 0,
                "image of " + std::to_string(rows) + " rows does not fit the " + std::to_string(room)
                    + " rows of the " + (ef_info ? "information area" : "embedded flash"));
        }
    }
    return in;
}

// Writes the read pattern followed by zeros into row 0, restarts the device so that the pattern
// takes effect, and only then erases. The restart has to come between the two, and the caller must
// not program unless the result is true, because programming cannot set a cleared bit back to 1.
bool EMBFlash_Program::zovavVerifyPreparation(const vx::Device &device, const std::string &deviceID)
{
    std::vector<std::string> row = patternBytes(device.embflash_read_pattern.value_or(""));
    row.resize(kBytesPerRow, kZeroText);
    writeInst(JTAG::ISC_ENABLE);
    jtag_ef_prog_one_X(row, 0, false);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    restart();
    clock().sleepSeconds(kPrepareResetPauseSeconds);
    readIDCode();
    readIDCode();
    const bool erased = ef_erase(deviceID);
    clock().sleepSeconds(kPrepareErasePauseSeconds);
    return erased;
}

void EMBFlash_Program::programUserFlashRows(
    const ImageInput &input, const std::string &deviceID, bool ef_info, int divisor, bool *stopped)
{
    *stopped = false;
    int first = 0;
    int last = -1;
    bool complement = false;
    const vx::DevicePtr part = vx::getDeviceByExactIdcode(deviceID);
    if (part && part->userflash_rows) {
        first = part->userflash_rows->first;
        last = part->userflash_rows->last;
        complement = part->userflash_complement;
    }
    const bitstream::UserFlashRowMap &map = *input.userRows;
    for (int i = first; i <= last; ++i) {
        if (stopThread().value_or(false)) {
            setErrorMsg(kTerminated);
            *stopped = true;
            return;
        }
        const auto row = map.find(i);
        if (row != map.end()) {
            const std::string &digits = row->second;
            std::vector<std::string> bytes;
            bytes.reserve(kBytesPerRow);
            for (std::size_t k = 0; k + 1 < digits.size() && bytes.size() < kBytesPerRow; k += 2) {
                const int v = vx::hex::byteValue(digits[k], digits[k + 1]);
                if (v < 0)
                    throw vx::ValueError("user-flash row " + std::to_string(i) + " holds a non-hex digit");
                bytes.push_back(bitstream::byteText(static_cast<std::uint8_t>(complement ? 0xFF - v : v)));
            }
            jtag_ef_prog_one_X(bytes, i, ef_info);
        }
        setProgress(kProgrammingRows, i * 100 / divisor);
    }
}

void EMBFlash_Program::backgroundEnding()
{
    // INTEST captures the pins and the path to Shift-IR updates the register with them, so
    // EXTEST takes over driving the pins at the levels they have.
    writeInst(JTAG::INTEST_INST, true, TAP::DRCAPTURE);
    sendDataByteBuffer.push_back(kCaptureToShiftIr);
    flushSendBuffer();
    const bool prefix = !bypass_prefix_insts.empty();
    for (const std::string &entry : bypass_suffix_insts)
        write(entry, false, false, std::string(), false, false);
    // All devices of the chain share one instruction scan. When prefix entries follow, EXTEST must
    // not end the scan, so the closing flags wait for the last entry; without them EXTEST itself
    // is last. Either way the TAP has to be in Exit1-IR for the move below.
    if (prefix) {
        write(std::string(), false, false, JTAG::EXTEST_INST, false, false);
        for (std::size_t i = 0; i < bypass_prefix_insts.size(); ++i) {
            const bool lastPiece = i + 1 == bypass_prefix_insts.size();
            write(bypass_prefix_insts[i], false, lastPiece, std::string(), false, lastPiece);
        }
    } else {
        write(std::string(), false, true, JTAG::EXTEST_INST, true, true);
    }
    moveTAPState(TAP::IREXIT1, TAP::IDLE);
    setMsg(kFinished);
}

void EMBFlash_Program::restart()
{
    writeInst(JTAG::REPROGRAM);
    writeInst(JTAG::ISC_NOOP);
}

bool EMBFlash_Program::verifyReported(const std::vector<std::string> &buf, bool ef_info,
    long long address_from, const std::string &passed, const std::string &failed)
{
    const bool ok = jtag_ef_verify(buf, ef_info, address_from);
    if (ok)
        setMsg(passed);
    else
        setErrorMsg(failed);
    return ok;
}

void EMBFlash_Program::normalEnding()
{
    restart();
    clock().sleepSeconds(kStatusPauseSeconds);
    const std::string status = readStatusRegister().first;
    setMsg(kStatusCode + status);
    // A missing done bit is reported but does not end the run: the user code and the finished
    // message follow in either case.
    if (!StatusCodes::hasDoneFinal(status))
        setErrorMsg(kNotWakesUp);
    setMsg(kUserCode + readUserCode().first);
    setMsg(kFinished);
}

void EMBFlash_Program::jtag_ef_prog(const std::string &bitStreamFile, const std::string &deviceID,
    bool ef_info, bool verify, bool mcu, const std::string &uflashfilename)
{
    // The catalogue answers every IDCODE, an unknown one with its record of no known kind.
    const vx::DevicePtr device = vx::getDeviceByIdcode(deviceID);
    if (!device)
        throw vx::ValueError("the catalogue has no record for IDCODE " + deviceID);
    eflash = device->embflash_type;
    const bool background = backgroundProgramming != 0;
    const vx::FlashKind *kind = vx::findFlashKind(eflash);
    // The read pattern heads the image: a restart before the verify, the autoboot word after.
    const bool readInImage = kind && kind->read_pattern == vx::ReadPatternUse::InImage;

    setProgress(kReadingBitStream, 1);
    ImageInput input;
    try {
        input = readImageInput(bitStreamFile, *device, ef_info, verify, mcu, uflashfilename);
    } catch (const vx::Error &e) {
        setErrorMsg(e.what());
        return;
    }
    const std::vector<std::string> &image = input.image;

    if (kind && kind->read_pattern == vx::ReadPatternUse::BeforeErase && verify) {
        if (!zovavVerifyPreparation(*device, deviceID)) {
            // Rows over an unerased flash would hold the AND of old and new data.
            setErrorMsg(kEraseFailed);
            return;
        }
    }

    setProgress(kProgramming, 1);
    const int rows = static_cast<int>(image.size() / kBytesPerRow);
    int divisor = rows;
    const vx::DevicePtr part = vx::getDeviceByExactIdcode(deviceID);
    if (part && part->progress_divisor > 0)
        divisor = part->progress_divisor;
    if (divisor < 1)
        divisor = 1;

    writeInst(JTAG::ISC_ENABLE);
    for (int x = 0; x < rows; ++x) {
        const auto from = image.begin() + static_cast<std::ptrdiff_t>(x) * kBytesPerRow;
        jtag_ef_prog_one_X(std::vector<std::string>(from, from + kBytesPerRow), x, ef_info);
        setProgress(kProgrammingRows, x * 100 / divisor);
    }
    if (input.userRows) {
        bool stopped = false;
        programUserFlashRows(input, deviceID, ef_info, divisor, &stopped);
        if (stopped)
            return;
    }
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    setProgress(kProgrammingRows, 100);

    if (mcu) {
        if (verify)
            verifyReported(image, ef_info, 0, kVerifySuccess, kVerifyFailed);
        else
            setMsg(kFinished);
        restart();
        return;
    }

    clock().sleepSeconds(kBeforeEndingPauseSeconds);
    if (verify) {
        if (readInImage && !background) {
            // The read pattern takes effect at a restart.
            setProgress(kPreparing, 1);
            restart();
            clock().sleepSeconds(kTsmcRestartPauseSeconds);
        }
        if (!verifyReported(image, ef_info, 0, kVerifySuccess, kVerifyFailed))
            return;
        if (readInImage && !background) {
            // The autoboot pattern only clears bits of the read pattern: no erase needed.
            writeInst(JTAG::ISC_ENABLE);
            jtag_ef_prog_one_X(patternBytes(device->embflash_autoboot_pattern.value_or("")), 0, ef_info);
            writeInst(JTAG::ISC_DISABLE);
        }
    } else {
        clock().sleepSeconds(kNoVerifyPauseSeconds);
    }

    if (background)
        backgroundEnding();
    else
        normalEnding();
}
