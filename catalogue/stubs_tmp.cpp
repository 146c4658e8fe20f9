// Temporary bodies so that the headers link while the real ones are written.
#include "catalogue/base_transform.h"
#include "catalogue/errors.h"
#include "catalogue/vx.h"

namespace base_transform {
// Holds exactly 16 characters with no terminating zero, so it can be indexed by a digit value but
// not used as a C string.
const char base[16] = {'0','1','2','3','4','5','6','7','8','9','A','B','C','D','E','F'};
// Being [[noreturn]], it lets the functions below have a result type yet no return statement.
[[noreturn]] static void ni() { throw vx::Error("not implemented yet"); }
std::string bin2dec(const std::string &) { ni(); }
std::string hex2dec(const std::string &) { ni(); }
std::string dec2bin(const std::string &) { ni(); }
std::string dec2bin(std::uint64_t) { ni(); }
std::string dec2hex(const std::string &) { ni(); }
std::string dec2hex(std::uint64_t) { ni(); }
std::string hex2bin(const std::string &) { ni(); }
std::string bin2hex(const std::string &) { ni(); }
namespace detail { void throwNegative(const char *f, long long) { throw vx::ValueError(f); } }
}
