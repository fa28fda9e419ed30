// The --settings file as the program checks it before the component reads it: a regular file
// of a sane size whose every line parses; anything else is a usage error naming the fault.
#pragma once

#include <cstdint>
#include <string>

namespace Zelstream {

// The largest settings file read.
inline constexpr uint64_t kSettingsFileLimit = 1 << 20;

// Fails with a CommandError (exit 2) when `path` is missing, is not a regular file (a folder,
// a device such as /dev/zero, a pipe, which is never opened), is larger than the limit, or has
// a line that does not parse (the first such line is named, with its text).
void CheckSettingsFile(const std::string& path);

}  // namespace Zelstream
