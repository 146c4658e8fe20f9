#pragma once

#include "../support/prog_bench.h"

namespace jtagtest {

using progtest::bitText;
using progtest::hexBytes;

/// The bare programming object on an emulated cable.
class JtagBench : public progtest::ProgBench<Base_JTAG_Mode> {
protected:
    Base_JTAG_Mode &jtag = dev;
};

} // namespace jtagtest
