// Reads a PostgreSQL connection text (a libpq URI, or "postgresql:" followed by libpq keyword
// pairs): whether to create the schema, the libpq parameters with the library's defaults, the
// store's name for messages (never with the password), a key that is equal for texts naming the
// same store, and the secrets that must be scrubbed from every text the library shows.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dbi/status.h"

namespace Zel::DBI::Postgres {

// What to connect with, read from one connection text.
struct ConnectionParameters {
  std::vector<std::pair<std::string, std::string>> options;  // libpq keyword, value (non-empty)
  bool create = false;               // "?create" / "&create": make the schema when missing
  std::string displayName;           // postgresql://user@host:port/db, no password
  std::string key;                   // the same for texts that name the same store
  std::vector<std::string> secrets;  // passwords as given, longest first
  int connectTimeoutSeconds = 0;     // the time-out every connect attempt keeps to
};

// Default connect time-out when the text sets none (libpq's own default is no limit).
inline constexpr int kDefaultConnectTimeoutSeconds = 5;

// Reads `text`; a text that libpq cannot read fails with kInvalidArgument, its message scrubbed.
Status ParseConnectionText(std::string_view text, ConnectionParameters* parameters);

// `text` with every secret replaced by "*****".
std::string Scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace Zel::DBI::Postgres
