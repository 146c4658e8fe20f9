#pragma once

namespace bitstream {

/// Lets the catalogue's job records (vx::Operation::checkFile) check a bitstream's IDCODE
/// through FsFile::idcode(). Neither program checks job records, so neither installs it; a host
/// that does calls it once, after the catalogue is set up.
void installIdcodeReader();

} // namespace bitstream
