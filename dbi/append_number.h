// Appending a number to a text without a string of its own: the fetch plans write their SQL
// and keys for every batch.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace Zel::DBI {

// Appends `prefix` and the decimal digits of `value` to `text`.
inline void AppendNumber(char prefix, int64_t value, std::string* text) {
  char digits[24];
  digits[0] = prefix;
  char* end = std::to_chars(digits + 1, digits + sizeof digits, value).ptr;
  text->append(digits, static_cast<size_t>(end - digits));
}

}  // namespace Zel::DBI
