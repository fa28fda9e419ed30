// The SQLite store backend: one database file in WAL mode holding the table Samples.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dbi/status.h"
#include "dbi/store_backend.h"

namespace Zel::DBI::Sqlite {

// Connection settings of the backend (defaults tuned for recorded video).
struct Settings {
  int pageSize = 4096;             // page size of stores the backend creates
  int64_t mmapBytes = 0x7fff0000;  // memory-mapped I/O of the read connections (SQLite's most)
  int cacheKibibytes = 16384;      // page cache per connection
  int busyTimeoutMs = 5000;        // waiting for another process's write lock
};

// Opens the store at `path`; with `create`, makes the file and the schema when missing.
Status OpenStore(const std::string& path, bool create, const Settings& settings,
                 std::unique_ptr<StoreBackend>* backend);

}  // namespace Zel::DBI::Sqlite
