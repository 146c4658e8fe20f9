#pragma once

#include <string>

namespace bitstream {

/// @return whether @p path ends with @p ending, letter for letter: the readers and their callers
/// tell file kinds by the ending alone.
bool endsWith(const std::string &path, const char *ending);

} // namespace bitstream
