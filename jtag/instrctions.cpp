/*
 * Expands an instruction's hex text to bits through the shared base_transform converter.
 */
#include "jtag/instrctions.h"

#include "catalogue/base_transform.h"

namespace instrctions {

std::string JTAG::binaryInst(const std::string &data)
{
    return base_transform::hex2bin(data);
}

} // namespace instrctions
