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

enum class OpenMode {
  kExisting,  // an existing store, for reading and recording
  kCreate,    // made (file and schema) when missing
  kReadOnly,  // an existing store, only read: nothing is written to it or beside it unless its
              // write-ahead log needs its index; a copy in a folder or on media that cannot
              // be written is read as it is
};

// Opens the store at `path` (a file path, never read as a URI).
Status OpenStore(const std::string& path, OpenMode mode, const Settings& settings,
                 std::unique_ptr<StoreBackend>* backend);

// The same, for reading and recording: `create` makes the store when missing.
inline Status OpenStore(const std::string& path, bool create, const Settings& settings,
                        std::unique_ptr<StoreBackend>* backend) {
  return OpenStore(path, create ? OpenMode::kCreate : OpenMode::kExisting, settings, backend);
}

// The file beside a store whose locked bytes claim its channels for their recorders.
std::string ClaimFilePath(const std::string& storePath);

}  // namespace Zel::DBI::Sqlite
