// Reading the recorder's limits as people write them: ages ("7d", "36h", "90s", "1d12h") and
// sizes ("50GB", "1.5GiB", "700MB", a bare number of bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Zel::Recording {

// Milliseconds; units d, h, m, s, ms, one or more parts, each a number with its unit.
std::optional<int64_t> ParseAge(std::string_view text);
// Bytes; units B, kB, MB, GB, TB (powers of 1000) and KiB, MiB, GiB, TiB (powers of 1024).
std::optional<uint64_t> ParseSize(std::string_view text);

// "7d", "2h30m", "45s", "0s": the shortest exact text for an age in milliseconds.
std::string AgeText(int64_t milliseconds);
// "1.5 GB", "700.0 MB", "12 B".
std::string SizeText(uint64_t bytes);

}  // namespace Zel::Recording
