#pragma once

#include <cstdint>
#include <string>
#include <vector>

/// Overwriting buffers that held secret data (key material) before they are freed or reused.
namespace jtag::secret {

/// Zeroes every character the string's storage holds, its spare capacity included, then
/// empties it (the storage stays allocated).
void wipe(std::string &text);
/// The same for bytes.
void wipe(std::vector<std::uint8_t> &bytes);

/// Wipes a string when it goes out of scope, on every path out.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string &text)
        : m_text(text)
    {
    }
    ~WipeOnExit() { wipe(m_text); }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    std::string &m_text;
};

} // namespace jtag::secret
