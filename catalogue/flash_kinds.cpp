#include "catalogue/flash_kinds.h"

#include "catalogue/devices.h"

namespace vx {

const std::vector<FlashKind> &flashKinds()
{
    using E = EraseForm;
    using R = ReadPatternUse;
    // name, erase, read pattern, word wait, row wait, row wait with page erase, erase pulse
    static const std::vector<FlashKind> table {
        { EFlash::TSMC, E::Tsmc, R::InImage, 13000, 6000, 6000, 150000000 },
        { EFlash::SMIC, E::Smic, R::Unused, 30000, 0, 0, 110300000 },
        { EFlash::ZOVAV, E::Zovav, R::BeforeErase, 0, 2400000, 9300000, 9500000 },
    };
    return table;
}

const FlashKind *findFlashKind(const std::optional<std::string> &name)
{
    if (!name)
        return nullptr;
    for (const FlashKind &kind : flashKinds()) {
        if (kind.name == *name)
            return &kind;
    }
    return nullptr;
}

} // namespace vx
