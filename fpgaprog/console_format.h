#pragma once

#include <cstdint>
#include <string>
#include <utility>

/// Texts of the programmer's console lines. Pure functions: no I/O, no state.
namespace fpgaprog {

/// Rounds @p value to two decimal places: to the nearest such value, halfway cases to the
/// even last digit, judged on the exact binary value the double holds (0.125 gives 0.12,
/// 0.675 gives 0.68 because the double lies above the half).
double roundTwoDecimals(double value);

/// Progress percent of page @p addr out of @p pagesCount: addr / pagesCount rounded to two
/// decimals, times 100, truncated toward zero (0.29 gives 28, 0.57 gives 56).
/// @param pagesCount must be above 0
int progressPercent(long long addr, long long pagesCount);

/// Elapsed seconds as written by the "Time cost" line: rounded to two decimals, then the
/// shortest text that reads back as the same double, always with a decimal point
/// (12.3, 12.34, 7.0, 0.0).
std::string elapsedText(double seconds);

/// "0x" and lower-case hex digits without leading zeros ("0x0", "0x12c").
std::string hexNumber(std::uint64_t value);

/// A register read as the console shows it: ('0000281B', '0000...1011').
std::string pairText(const std::pair<std::string, std::string> &pair);

/// Reads @p bits as a base-2 number and writes it as upper-case hex digits without prefix
/// and without leading zeros (zero gives "0"), as the JEDEC ID check compares it.
/// @throws vx::ValueError for an empty text or one with a character other than 0 and 1
std::string jedecIdText(const std::string &bits);

} // namespace fpgaprog
