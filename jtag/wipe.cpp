#include "jtag/wipe.h"

#include <cstddef>

namespace jtag::secret {

namespace {

// Volatile stores: the compiler may not drop them as dead writes before the free.
void zero(void *data, std::size_t size)
{
    volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

} // namespace

void wipe(std::string &text)
{
    // Growing to the capacity reaches the spare bytes without reallocating.
    text.resize(text.capacity());
    zero(text.data(), text.size());
    text.clear();
}

void wipe(std::vector<std::uint8_t> &bytes)
{
    bytes.resize(bytes.capacity());
    zero(bytes.data(), bytes.size());
    bytes.clear();
}

} // namespace jtag::secret
