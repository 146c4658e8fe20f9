/*
 * Supplies the backend that drives real cables through libftdi on system time; backend_emu.cpp
 * defines the same makeBackend(), so a program links just one of them.
 */
#include "fpgaprog/program_main.h"

#include "jtag/ft_binding.h"
#include "jtag/libftdi/cable_libftdi.h"

namespace fpgaprog {

namespace {

/// Real FT2232H/FT232H cables on real time.
class LibFtdiBackend : public Backend {
public:
    void bind() override { ft::bindAccess(std::make_unique<ft::LibFtdiAccess>()); }
    vx::Clock &clock() override { return m_clock; }

private:
    vx::SystemClock m_clock;
};

} // namespace

std::unique_ptr<Backend> makeBackend()
{
    return std::make_unique<LibFtdiBackend>();
}

} // namespace fpgaprog
