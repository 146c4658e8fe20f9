#include "jtag/status_codes.h"

#include "base/errors.h"
#include "catalogue/base_transform.h"

bool StatusCodes::bit(const std::string &statuscode, int k)
{
    // hex2bin right-aligns the value, so bit k is k characters from the right.
    const std::string bits = base_transform::hex2bin(statuscode);
    if (k < 0)
        throw vx::ValueError("status bit index must not be negative");
    const std::size_t pos = static_cast<std::size_t>(k);
    // Bits beyond the text read as 0: with 8 digits, k = 12 gives false.
    if (pos >= bits.size())
        return false;
    return bits[bits.size() - 1 - pos] == '1';
}

bool StatusCodes::hasVld(const std::string &statuscode)
{
    return bit(statuscode, 12);
}

bool StatusCodes::hasDoneFinal(const std::string &statuscode)
{
    return bit(statuscode, 13);
}

bool StatusCodes::hasPOR(const std::string &statuscode)
{
    return bit(statuscode, 16);
}
