// Reads the connection text of ZelServer_Open: which backend, which store, whether to create it.
#pragma once

#include <string>
#include <string_view>

#include "dbi/status.h"

namespace Zel::DBI {

struct StoreAddress {
  enum class Backend { kSqlite, kPostgres };
  Backend backend = Backend::kSqlite;
  std::string location;   // SQLite: the file path; PostgreSQL: the whole connection text
  bool create = false;    // SQLite: make the store when it is missing (PostgreSQL reads its own)
  bool readOnly = false;  // SQLite: only read it
};

// "PATH" and "sqlite:PATH": an existing SQLite store; "sqlite:PATH?create": made when missing;
// "sqlite:PATH?readonly": an existing store, only read; "postgresql://..." or "postgres://..."
// (a libpq URI), "postgresql:KEYWORD=VALUE ..." (libpq keyword pairs): a PostgreSQL store.
// Prefixes and suffixes are read whatever their case. A plain PATH is a file path whatever it
// holds (no suffix is read from it), and every SQLite path is made absolute, so that SQLite
// never reads a text of the caller as a URI with parameters.
Status ParseConnectionText(std::string_view text, StoreAddress* address);

}  // namespace Zel::DBI
