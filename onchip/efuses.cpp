#include "onchip/efuses.h"

#include "base/errors.h"
#include "base/hex.h"
#include "jtag/bit_text.h"
#include "jtag/instrctions.h"
#include "jtag/wipe.h"

namespace {

using instrctions::JTAG;

// Characters of UTF-8 text: every byte but the continuation bytes starts one.
std::size_t characterCount(const std::string &text)
{
    std::size_t n = 0;
    for (const char c : text) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    }
    return n;
}

// The texts name the rule only: neither the key nor any character of it.
void requireKey(const std::string &key)
{
    const std::size_t characters = characterCount(key);
    if (characters != EFuses::kKeyDigits)
        throw vx::ValueError("a fuse key must be exactly 32 hexadecimal digits, not "
            + std::to_string(characters) + " characters");
    for (char c : key) {
        if (vx::hex::digitValue(c) < 0)
            throw vx::ValueError(
                "a fuse key must be exactly 32 hexadecimal digits: it holds another character");
    }
}

// The key's 16 bytes in reverse order, each most significant bit first: shifted with each
// 8-character group last character first, key bit 0 goes in first and key bit 127 last.
std::string keyShiftBits(const std::string &key)
{
    std::string bits;
    bits.reserve(8 * (EFuses::kKeyDigits / 2)); // no reallocation leaves a copy behind
    for (std::size_t k = EFuses::kKeyDigits / 2; k-- > 0;) {
        const int value = vx::hex::digitValue(key[2 * k]) << 4 | vx::hex::digitValue(key[2 * k + 1]);
        for (int b = 7; b >= 0; --b)
            bits.push_back((value >> b) & 1 ? '1' : '0');
    }
    return bits;
}

// Two adjacent set fuses among three count as set: 110, 011 and 111.
bool fuseGroupSet(const std::string &bits, std::size_t from)
{
    return bits.compare(from, 2, "11") == 0 || bits.compare(from + 1, 2, "11") == 0;
}

} // namespace

EFuses::EFuses(QObject *parent)
    : Base_JTAG_Mode(parent)
{
}

void EFuses::requireCable() const
{
    if (!isOpen())
        throw vx::CableError("no cable is open");
}

void EFuses::beginFuseWrite(const std::string &program)
{
    writeInst(JTAG::ISC_ENABLE);
    writeInst(JTAG::E_PROGRAM_EFUSE);
    writeInst(program);
    moveTAPState(TAP::IDLE, TAP::DRSHIFT);
}

void EFuses::finishFuseWrite(const std::string &data, double seconds)
{
    // With devices between TDI and the FPGA, one zero per device follows the data and
    // carries the exit, so that the data lands in the FPGA's register.
    write_with_chain(data, false, true);
    moveTAPState(TAP::DREXIT1, TAP::IDLE);
    clock().sleepSeconds(seconds);
}

void EFuses::programPattern(const std::string &program, const std::string &pattern)
{
    requireCable();
    beginFuseWrite(program);
    finishFuseWrite(jtag::bits::hexToBits(pattern), kFuseProgramWait);
    // The state is read as the device expects after a fuse write; it is not evaluated.
    readWithInstrction(kFuseBits / 8, std::string(), 1, JTAG::E_READ_STATE);
    writeInst(JTAG::READ_ID_CODE);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    writeInst(JTAG::ISC_NOOP);
}

std::string EFuses::readFuses(const std::string &instruction, double seconds)
{
    requireCable();
    writeInst(JTAG::ISC_ENABLE);
    writeInst(instruction);
    clock().sleepSeconds(seconds);
    const SecretScope secret(*this);
    return read(kFuseBits);
}

FuseState EFuses::isLocked()
{
    FuseState state;
    state.bits = readFuses(JTAG::E_READ_MFG_DATA, kMfgReadWait);
    writeInst(JTAG::ISC_DISABLE);
    state.isLock = fuseGroupSet(state.bits, 0);
    state.isKey2 = fuseGroupSet(state.bits, 3);
    return state;
}

void EFuses::setEFUSE_Key(const std::string &key_user_defined, bool key2)
{
    requireKey(key_user_defined);
    requireCable();
    beginFuseWrite(key2 ? JTAG::E_PROGRAM_KEY2 : JTAG::E_PROGRAM_KEY);
    {
        const SecretScope secret(*this);
        std::string data = keyShiftBits(key_user_defined);
        const jtag::secret::WipeOnExit wipeData(data);
        finishFuseWrite(data, kKeyProgramWait);
    }
    writeInst(JTAG::READ_ID_CODE);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::READ_ID_CODE);
    if (key2)
        setKey2_sel();
    closeDevice();
}

RegisterRead EFuses::getEFUSE_Key()
{
    RegisterRead key;
    key.second = readFuses(JTAG::E_READ_KEY, kKeyReadWait);
    key.first = jtag::bits::bitsToHex(key.second, kFuseBits / 8);
    writeInst(JTAG::ISC_DISABLE);
    writeInst(JTAG::ISC_NOOP);
    return key;
}

void EFuses::lockEFUSE()
{
    programPattern(JTAG::E_PROGRAME_KEY_SECUIRITY, kLockPattern);
}

void EFuses::setKey2_sel()
{
    programPattern(JTAG::E_PROGRAM_MFG_DATA, kKey2SelectPattern);
}
