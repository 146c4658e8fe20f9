#pragma once

#include <string>

/// Tests on the FPGA's status register value (hex text, as readStatusRegister() returns it).
/// Never instantiated.
class StatusCodes {
public:
    StatusCodes() = delete;

    /// @param statuscode status register as hex text of any length, either letter case
    /// @return whether bit 12 (0x1000) is set
    /// @throws vx::ValueError when @p statuscode is not a hexadecimal number
    static bool hasVld(const std::string &statuscode);
    /// @return whether bit 16 (0x10000, power-on reset) is set
    /// @throws vx::ValueError when @p statuscode is not a hexadecimal number
    static bool hasPOR(const std::string &statuscode);
    /// @return whether bit 13 (0x2000, configuration done) is set
    /// @throws vx::ValueError when @p statuscode is not a hexadecimal number
    static bool hasDoneFinal(const std::string &statuscode);

    /// @return bit @p k of the value of @p statuscode, bit 0 least significant
    /// @throws vx::ValueError when @p statuscode is not a non-negative hexadecimal number
    static bool bit(const std::string &statuscode, int k);
};
