#pragma once

#include "jtag/base_jtag_mode.h"

#include <string>

/// The fuse state read back by EFuses::isLocked().
struct FuseState {
    /// The key-2-select fuses are set: the device uses key 2.
    bool isKey2 = false;
    /// The lock fuses are set.
    bool isLock = false;
    /// The 128-character read-back: its last character is the first bit out of TDO.
    std::string bits;
};

/// Read and write EFuses: programs and reads the FPGA's security fuses over JTAG, a 128-bit
/// security key in key slot 1 or 2, the lock fuses and the key-2-select fuses.
///
/// Every operation needs an open cable and, but for setEFUSE_Key(), leaves it open with the
/// TAP in Run-Test/Idle. None reports a message or progress, none polls for a stop request,
/// and none checks the fuses after programming. Fuses are never cleared.
///
/// The key is the caller's alone: it reaches no message, no error text and no record of this
/// object, and the buffers that carried it here are overwritten before they are freed.
class EFuses : public Base_JTAG_Mode {
public:
    /// Digits of a key text.
    static constexpr std::size_t kKeyDigits = 32;
    /// Bits of every fuse register.
    static constexpr int kFuseBits = 128;
    /// Lock pattern: 120 zero bits, then 0,0,0,0,0,1,1,1 shifted.
    static inline const std::string kLockPattern = "000000000000000000000000000000E0";
    /// Key-2-select pattern: 120 zero bits, then 0,0,1,1,1,0,0,0 shifted.
    static inline const std::string kKey2SelectPattern = "0000000000000000000000000000001C";
    /// Fixed waits, in seconds: after the key shift, after a lock or key-2-select shift,
    /// before the manufacturing-data read and before the key read.
    static constexpr double kKeyProgramWait = 0.8;
    static constexpr double kFuseProgramWait = 0.5;
    static constexpr double kMfgReadWait = 0.5;
    static constexpr double kKeyReadWait = 0.1;

    explicit EFuses(QObject *parent = nullptr);

    /// Reads the manufacturing-data fuses.
    /// @return isKey2 and isLock each set when two adjacent of their three fuses read 1
    ///         (characters 3 to 5 and 0 to 2 of bits), and the read-back itself
    /// @throws vx::CableError without an open cable (nothing sent), or from the cable
    FuseState isLocked();

    /// Programs a key into key slot 1 (or 2, followed by the whole key-2-select sequence),
    /// then closes the cable: the object needs open_device() before its next operation.
    /// The key goes in least significant bit first: the low bit of the last digit first,
    /// the top bit of the first digit last.
    /// @param key_user_defined exactly 32 hexadecimal digits (either case), the first most
    ///        significant
    /// @param key2 program key slot 2 and select it
    /// @throws vx::ValueError for any other key text, before anything is sent (the cable
    ///         stays open); vx::CableError without an open cable (nothing sent), or from the
    ///         cable
    void setEFUSE_Key(const std::string &key_user_defined, bool key2 = false);

    /// Reads the key register.
    /// @return 32 upper-case hex digits and the 128-character bit text they are made of, the
    ///         top bit of the first digit being the last bit out of TDO
    /// @throws vx::CableError without an open cable (nothing sent), or from the cable
    RegisterRead getEFUSE_Key();

    /// Programs the lock fuses.
    /// @throws vx::CableError without an open cable (nothing sent), or from the cable
    void lockEFUSE();

    /// Programs the key-2-select fuses.
    /// @throws vx::CableError without an open cable (nothing sent), or from the cable
    void setKey2_sel();

private:
    void requireCable() const;
    /// Loads the program instruction @p program after ISC_ENABLE and E_PROGRAM_EFUSE, and
    /// enters Shift-DR.
    void beginFuseWrite(const std::string &program);
    /// Shifts @p data (128 bits, each 8-character group last character first), updates the
    /// register and waits @p seconds.
    void finishFuseWrite(const std::string &data, double seconds);
    /// ISC_ENABLE, @p instruction, a pause of @p seconds, and the 128-bit read, its
    /// buffers wiped.
    std::string readFuses(const std::string &instruction, double seconds);
    /// The lock and key-2-select sequence.
    void programPattern(const std::string &program, const std::string &pattern);
};
