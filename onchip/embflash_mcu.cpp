// EMBFlash_Program: the AC, CSR and firmware rows of the MCU-family part (VX1PS-2C).
//
// The AC rows hold the device's authentication code. Their bytes reach no message; the lists
// this file keeps them in are overwritten before they are freed, and so are the shift buffers
// that carry them (SecretScope). A run that erases the flash keeps them in a private backup
// file from the moment they are read until they have been written back and verified.

#include "onchip/embflash_program.h"

#include "base/errors.h"
#include "bitstream/arm_fw_file.h"
#include "bitstream/file_name.h"
#include "bitstream/fs_file.h"
#include "jtag/instrctions.h"
#include "jtag/wipe.h"
#include "onchip/private_file.h"

#include <QFile>

#include <algorithm>

namespace {

using bitstream::ByteList;
using instrctions::JTAG;

const std::string kErasedText = "FF";

void wipe(std::vector<std::string> &texts)
{
    // clear() on its own would free the texts with their characters still in memory, so each
    // string is overwritten first.
    for (std::string &t : texts)
        jtag::secret::wipe(t);
    texts.clear();
}

void wipe(ByteList &list)
{
    jtag::secret::wipe(list.bytes());
}

/// Wipes a list when it goes out of scope, on every path out.
template <class List> class WipeOnExit {
public:
    explicit WipeOnExit(List &list)
        : m_list(list)
    {
    }
    // The guard keeps a reference only, so it has to be declared after its list: locals are
    // destroyed in reverse order, and the list must still exist when this runs.
    ~WipeOnExit() { wipe(m_list); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    List &m_list;
};

/// The byte texts of the first @p count entries of @p list (fewer when it is shorter).
std::vector<std::string> textsOf(const ByteList &list, int count)
{
    std::vector<std::string> out;
    // Room for the final size up front keeps the vector from reallocating, which would free a
    // block that still holds byte texts. The clamp turns a negative count into 0 before the cast.
    out.reserve(static_cast<std::size_t>(std::max(0, std::min(count, list.size()))));
    for (int i = 0; i < count && i < list.size(); ++i)
        out.push_back(bitstream::byteText(list.byteAt(i)));
    return out;
}

/// The byte texts of entries [from, from + count) of @p texts (fewer at its end).
std::vector<std::string> slice(const std::vector<std::string> &texts, std::size_t from, std::size_t count)
{
    // Both ends are clamped: of 10 texts, from 8 with count 4 gives entries 8 and 9, and from 12
    // gives an empty list.
    const std::size_t begin = std::min(from, texts.size());
    const std::size_t end = std::min(from + count, texts.size());
    return std::vector<std::string>(
        texts.begin() + static_cast<std::ptrdiff_t>(begin), texts.begin() + static_cast<std::ptrdiff_t>(end));
}

/// Reverses every group of four bytes: a word most significant byte first becomes the
/// little-endian word of an AC image .bin, and back.
void reverseWords(std::vector<std::string> &texts)
{
    // 12 34 56 78 becomes 78 56 34 12, and a second pass restores it. An incomplete group at the
    // end is left as it is.
    for (std::size_t at = 0; at + EMBFlash_Program::kBytesPerWord <= texts.size();
         at += EMBFlash_Program::kBytesPerWord)
        std::reverse(texts.begin() + static_cast<std::ptrdiff_t>(at),
            texts.begin() + static_cast<std::ptrdiff_t>(at + EMBFlash_Program::kBytesPerWord));
}

std::string rowsText(int bytes)
{
    return std::to_string(bytes / EMBFlash_Program::kBytesPerRow) + " rows";
}

/// Refuses a file that holds fewer than @p need bytes of its own: the reader's fill would
/// stand in for the rest of the rows.
/// @param held the bytes the file gives, counted before any fill
void requireBytes(
    const std::string &path, const std::string &what, const std::string &rows, int held, int need)
{
    if (held == 0)
        throw vx::FileFormatError(path, 0, what + " holds no data");
    if (held < need) {
        throw vx::FileFormatError(path, 0,
            what + " of " + std::to_string(held) + " bytes: the " + rows + " need " + std::to_string(need)
                + " bytes");
    }
}

} // namespace

void EMBFlash_Program::setMcuFlashKind()
{
    const vx::DevicePtr device = vx::getDeviceByIdcode(vx::VX1PS_2C_ID);
    eflash = device ? device->embflash_type : std::nullopt;
}

// ---- input files ----

ByteList EMBFlash_Program::readAcFile(const std::string &path)
{
    if (!bitstream::endsWith(path, ".bin") && !bitstream::endsWith(path, ".ini"))
        throw vx::FileFormatError(path, 0, "an AC image is a .bin or .ini file");
    int held = 0;
    ByteList list = bitstream::ArmFwFile::contents(path, &held);
    try {
        requireBytes(path, "AC image", "AC rows", held, kAcBytes);
    } catch (...) {
        wipe(list);
        throw;
    }
    return list;
}

ByteList EMBFlash_Program::readCsrFile(const std::string &path)
{
    if (bitstream::endsWith(path, ".bin")) {
        // Raw: the bitstream reader would force bytes 20 and 21 to FF.
        const bitstream::ACBinFile file(path);
        requireBytes(path, "CSR file", "CSR rows", file.size(), kCsrBytes);
        return file.hexContentsFilled();
    }
    if (!bitstream::endsWith(path, ".fs"))
        throw vx::FileFormatError(path, 0, "a CSR file is a .bin or .fs file");
    int held = 0;
    ByteList list = bitstream::FsFile::contents(path, &held);
    // The preamble in front of a .fs file's bytes is part of its image, not a fill.
    requireBytes(path, "CSR file", "CSR rows", held, kCsrBytes - bitstream::FS_PREAMBLE_LENGTH);
    return list;
}

ByteList EMBFlash_Program::readFirmwareFile(const std::string &path)
{
    if (!bitstream::endsWith(path, ".bin") && !bitstream::endsWith(path, ".ini"))
        throw vx::FileFormatError(path, 0, "firmware is a .bin or .ini file");
    ByteList list = bitstream::ArmFwFile::contents(path);
    if (list.isEmpty())
        throw vx::FileFormatError(path, 0, "firmware file holds no bytes");
    // One more row of FF ends the firmware.
    list.append(ByteList(kBytesPerRow, bitstream::FILL_BYTE));
    if (list.pageCount() > kCsrFirstRow) {
        throw vx::FileFormatError(path, 0,
            "firmware of " + rowsText(list.size())
                + " with its closing row does not fit below the CSR rows at row "
                + std::to_string(kCsrFirstRow));
    }
    return list;
}

// ---- rows ----

bool EMBFlash_Program::programAcRows(
    const ByteList &ac, bool readable, bool verify, const std::optional<ByteList> &rowZero)
{
    const SecretScope secret(*this);
    setMcuFlashKind();
    setProgress(kProgrammingAc, 1);
    writeInst(JTAG::ISC_ENABLE);
    if (readable) {
        // All other bytes of the row are FF, which programming leaves unchanged, so only the
        // marker word can alter row 0.
        ByteList marker(kBytesPerRow, bitstream::FILL_BYTE);
        const ByteList pattern = ByteList::fromHex(kMarkerPattern);
        for (int k = 0; k < kBytesPerWord; ++k)
            marker.setByte(kMarkerWord * kBytesPerWord + k, pattern.byteAt(k));
        jtag_ef_prog_one_X(marker.toTexts(), 0);
        // Programming only clears bits: row 0 then holds the marker over what it held.
        ByteList expected = marker;
        if (rowZero) {
            // An old byte F0 under a marker byte 3C is expected to read 30, while under FF it
            // keeps F0. Without rowZero the row counts as erased and the marker alone is expected.
            for (int i = 0; i < kBytesPerRow && i < rowZero->size(); ++i)
                expected.setByte(i, static_cast<std::uint8_t>(expected.byteAt(i) & rowZero->byteAt(i)));
        }
        jtag_ef_verify(expected.toTexts(), false, 0);
    }
    // A longer list is accepted, and only its first kAcBytes entries are used.
    std::vector<std::string> rows = textsOf(ac, kAcBytes);
    const WipeOnExit<std::vector<std::string>> wipeRows(rows);
    for (int k = 0; k < kAcRows; ++k) {
        std::vector<std::string> row = slice(rows, static_cast<std::size_t>(k) * kBytesPerRow, kBytesPerRow);
        // slice() copies the bytes, so this copy needs a guard of its own besides the one on rows.
        const WipeOnExit<std::vector<std::string>> wipeRow(row);
        jtag_ef_prog_one_X(row, kAcFirstRow + k);
    }
    // Stays false when no verify was asked for, so false means not proven rather than failed;
    // restoreAcRows() therefore always asks for one.
    bool verified = false;
    if (verify)
        verified = verifyReported(rows, false, kAcFirstRow, kAcVerified, kAcVerifyFailed);
    else
        setMsg(kAcFinished);
    restart();
    return verified;
}

void EMBFlash_Program::programCsrRows(const ByteList &csr, bool verify)
{
    setProgress(kProgrammingCsr, 1);
    writeInst(JTAG::ISC_ENABLE);
    const std::vector<std::string> rows = textsOf(csr, kCsrBytes);
    for (int k = 0; k < kCsrRows; ++k)
        jtag_ef_prog_one_X(
            slice(rows, static_cast<std::size_t>(k) * kBytesPerRow, kBytesPerRow), kCsrFirstRow + k);
    if (verify)
        verifyReported(rows, false, kCsrFirstRow, kCsrVerified, kCsrVerifyFailed);
    else
        setMsg(kCsrFinished);
    // There is no restart here. Under withSavedAcRows() it comes from programAcRows(), or from the
    // branch without security, once the CSR rows are in.
    writeInst(JTAG::ISC_NOOP);
}

std::vector<std::string> EMBFlash_Program::readAcRows()
{
    const SecretScope secret(*this);
    // Only the expected data of the word reads.
    const std::vector<std::string> placeholder(kBytesPerRow, kErasedText);
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::JTAG_EF_2ND_ENABLE);
    writeInst(JTAG::JTAG_EF_READ);
    loop_in_RTI(kReadModeWaitNs);
    jtag_ef_prog_write_one_X_address(0);
    flushSendBuffer();
    jtag_ef_read_one_X(placeholder);
    writeInst(JTAG::JTAG_EF_2ND_DISABLE);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);

    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::JTAG_EF_2ND_ENABLE);
    writeInst(JTAG::JTAG_EF_READ);
    // The address is sent once. The loop sends none, so it relies on each read moving on to the
    // next row, and the rows have to be read in order and without gaps.
    jtag_ef_prog_write_one_X_address(kAcFirstRow);
    flushSendBuffer();
    std::vector<std::string> result;
    result.reserve(kAcBytes);
    for (int k = 0; k < kAcRows; ++k) {
        std::vector<std::string> row = jtag_ef_read_one_X(placeholder);
        const WipeOnExit<std::vector<std::string>> wipeRow(row);
        result.insert(result.end(), row.begin(), row.end());
    }
    writeInst(JTAG::JTAG_EF_2ND_DISABLE);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    // No guard covers this list, since it has to outlive the call: whoever receives it must wipe
    // it.
    return result;
}

// ---- AC rows ----

void EMBFlash_Program::jtag_ef_prog_acbin(const std::optional<std::string> &acbinfilename,
    const std::optional<std::vector<std::string>> &acbuf, bool readable, bool verify)
{
    setMcuFlashKind();
    ByteList ac;
    const WipeOnExit<ByteList> wipeAc(ac);
    // A non-empty list takes precedence over the file; an empty one counts as not given.
    if (acbuf && !acbuf->empty()) {
        ac = ByteList::fromTexts(*acbuf);
        if (ac.size() < kAcBytes) {
            setErrorMsg("AC data of " + std::to_string(acbuf->size()) + " bytes: the AC rows need "
                + std::to_string(kAcBytes) + " bytes");
            return;
        }
    } else {
        if (!acbinfilename || acbinfilename->empty()) {
            setErrorMsg("No AC data: neither a list nor an AC image file given");
            return;
        }
        try {
            ac = readAcFile(*acbinfilename);
        } catch (const vx::Error &e) {
            setErrorMsg(e.what());
            return;
        }
    }
    programAcRows(ac, readable, verify, std::nullopt);
}

std::vector<std::string> EMBFlash_Program::jtag_ef_read_acbin(
    const std::optional<std::string> &output, bool revert)
{
    std::vector<std::string> result = readAcRows();
    if (revert)
        reverseWords(result);
    if (output && !output->empty()) {
        ByteList bytes;
        const WipeOnExit<ByteList> wipeBytes(bytes);
        try {
            bytes = ByteList::fromTexts(result);
            onchip::writePrivateFile(*output, bytes.data(), static_cast<std::size_t>(bytes.size()));
        } catch (...) {
            // On success the caller gets this list, so it has no guard and the failure path has to
            // wipe it by hand.
            wipe(result);
            throw;
        }
    }
    return result;
}

// ---- CSR and firmware ----

void EMBFlash_Program::restoreAcRows(const ByteList &saved, const std::string &backup, bool readable,
    const std::optional<ByteList> &rowZero, bool rethrow)
{
    // Rows that read blank have no backup: there is nothing to keep.
    auto keep = [&]() {
        if (backup.empty())
            return;
        m_acBackupFile = backup;
        setErrorMsg(kAcKeptIn + backup);
    };
    bool verified = false;
    try {
        verified = programAcRows(saved, readable, true, rowZero);
    } catch (...) {
        keep();
        if (rethrow)
            throw;
        return;
    }
    if (!verified) {
        keep();
        return;
    }
    if (!backup.empty())
        QFile::remove(QString::fromStdString(backup));
}

std::optional<bool> EMBFlash_Program::withSavedAcRows(bool security, bool readable,
    const std::function<void()> &body, const std::function<std::optional<ByteList>()> &rowZero)
{
    m_acBackupFile.clear();
    ByteList saved;
    const WipeOnExit<ByteList> wipeSaved(saved);
    std::string backup;
    if (security) {
        std::vector<std::string> rows = readAcRows();
        const WipeOnExit<std::vector<std::string>> wipeRows(rows);
        saved = ByteList::fromTexts(rows);
        if (allErased(rows)) {
            // Blank AC rows with a backup beside them are most likely rows an earlier run
            // erased and could not write back: erasing again would only lose sight of them.
            const std::optional<std::string> newest
                = onchip::newestNumberedFile(ac_backup_folder, kAcBackupStem, kAcBackupSuffix);
            if (newest) {
                setErrorMsg(kAcBlankProgramBack + *newest);
                return false;
            }
            setMsg(kAcReadBlank);
        } else {
            // The backup has the layout of an AC image .bin: it can be programmed back as it is.
            reverseWords(rows);
            ByteList file = ByteList::fromTexts(rows);
            const WipeOnExit<ByteList> wipeFile(file);
            try {
                backup = onchip::writeNewPrivateFile(ac_backup_folder, kAcBackupStem, kAcBackupSuffix,
                    file.data(), static_cast<std::size_t>(file.size()));
            } catch (const vx::Error &e) {
                // Nothing is erased without a copy of the AC rows.
                setErrorMsg(e.what());
                return false;
            }
            setMsg(kAcSavedIn + backup);
        }
    }

    bool erased = false;
    try {
        erased = ef_erase(vx::VX1PS_2C_ID, true);
        if (erased)
            body();
    } catch (...) {
        if (security)
            restoreAcRows(saved, backup, readable, rowZero(), false);
        throw;
    }
    if (!erased) {
        setErrorMsg(kEraseFailed);
        // What the failed erase left of the AC rows is unknown; writing them again only
        // clears bits they already have clear. Row 0 may still hold the old firmware: no
        // marker row over it.
        if (security)
            restoreAcRows(saved, backup, false, std::nullopt, true);
        setErrorMsg(kQuit);
        return false;
    }
    if (security) {
        restoreAcRows(saved, backup, readable, rowZero(), true);
    } else {
        writeInst(JTAG::ISC_DISABLE);
        writeInst(JTAG::ISC_NOOP);
        restart();
    }
    return std::nullopt;
}

// Erases nothing, and programming only clears bits, so the CSR rows must be in the erased state
// beforehand. jtag_ef_prog_csrbin_standalone() erases first.
void EMBFlash_Program::jtag_ef_prog_csrbin(const std::string &csrbinfilename, bool verify)
{
    setMcuFlashKind();
    ByteList csr;
    try {
        csr = readCsrFile(csrbinfilename);
    } catch (const vx::Error &e) {
        setErrorMsg(e.what());
        return;
    }
    programCsrRows(csr, verify);
}

std::optional<bool> EMBFlash_Program::jtag_ef_prog_csrbin_standalone(
    const std::string &csrbinfilename, bool security, bool readable)
{
    setMcuFlashKind();
    setProgress(kProgrammingCsrUpdate, 1);
    ByteList csr;
    try {
        csr = readCsrFile(csrbinfilename);
    } catch (const vx::Error &e) {
        setErrorMsg(e.what());
        return false;
    }
    // The update puts nothing in row 0, so the marker is expected over erased bytes. The lambda
    // may refer to the local csr because it runs before this call returns.
    return withSavedAcRows(
        security, readable, [&]() { programCsrRows(csr, true); }, []() { return std::optional<ByteList>(); });
}

std::optional<bool> EMBFlash_Program::jtag_ef_prog_mcubin(const std::string &mcubinfilname, bool security,
    bool verify, bool readable, const std::optional<std::string> &csrbinfilename)
{
    setMcuFlashKind();
    setProgress(kProgrammingFirmware, 1);
    const bool withCsr = csrbinfilename && !csrbinfilename->empty();
    ByteList firmware;
    ByteList csr;
    try {
        // Both files are read and checked before the erase, so a bad CSR file cannot cost the
        // device its firmware.
        firmware = readFirmwareFile(mcubinfilname);
        if (withCsr)
            csr = readCsrFile(*csrbinfilename);
    } catch (const vx::Error &e) {
        setErrorMsg(e.what());
        return false;
    }

    bool rowZeroWritten = false;
    auto body = [&]() {
        const std::vector<std::string> rows = firmware.toTexts();
        const int n = firmware.pageCount();
        for (int i = 0; i < n; ++i) {
            // Set before the write: if that throws half-way, row 0 may already hold firmware bits,
            // and the marker check must allow for them.
            rowZeroWritten = true;
            jtag_ef_prog_one_X(slice(rows, static_cast<std::size_t>(i) * kBytesPerRow, kBytesPerRow), i);
            setProgress(kProgrammingRows, i * 100 / n);
        }
        if (verify)
            verifyReported(rows, false, 0, kFirmwareVerified, kFirmwareVerifyFailed);
        // The CSR rows are verified even when verify is off for the firmware, and a firmware
        // mismatch does not keep them from being written.
        if (withCsr)
            programCsrRows(csr, true);
    };
    auto rowZero = [&]() {
        return rowZeroWritten ? std::optional<ByteList>(firmware.mid(0, kBytesPerRow))
                              : std::optional<ByteList>();
    };
    return withSavedAcRows(security, readable, body, rowZero);
}
