/*
 * Gives the catalogue a callback that parses the named bitstream anew at each call.
 */
#include "bitstream/catalogue_hook.h"

#include "bitstream/fs_file.h"
#include "catalogue/frontend.h"

namespace bitstream {

void installIdcodeReader()
{
    vx::setBitstreamIdcodeReader([](const std::string &path) { return FsFile(path).idcode(); });
}

} // namespace bitstream
