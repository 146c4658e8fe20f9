#include "fpgaprog/program_main.h"

#include "fpgaprog/board_file.h"
#include "fpgaprog/emulated_board.h"
#include "jtag/ft_binding.h"

namespace fpgaprog {

namespace {

/// The emulated board described by "fpgaprog-emu.board" beside the executable (the default
/// board without one), on virtual time.
class EmulatedBackend : public Backend {
public:
    void bind() override
    {
        m_board = std::make_unique<EmulatedBoard>(readBoardFile(kBoardFileName));
        ft::bindAccess(m_board->access());
    }
    vx::Clock &clock() override { return m_board->clock(); }
    void finish() override { m_board->finish(); }

private:
    std::unique_ptr<EmulatedBoard> m_board;
};

} // namespace

std::unique_ptr<Backend> makeBackend()
{
    return std::make_unique<EmulatedBackend>();
}

} // namespace fpgaprog
