#pragma once

namespace bitstream {

/// Lets the catalogue's job records check a bitstream's IDCODE through FsFile::idcode().
/// Programs call it once at start-up, after the catalogue is set up.
void installIdcodeReader();

} // namespace bitstream
