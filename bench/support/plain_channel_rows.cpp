// The plain SQLite reader of one channel.
#include "bench/support/plain_channel_rows.h"

#include <cstring>
#include <stdexcept>

#include <sqlite3.h>

namespace Zel::Bench {

PlainChannelRows::PlainChannelRows(const std::string& path, int64_t channel) {
  // NOMUTEX leaves the connection without SQLite's own lock, so one object must not be used by two
  // threads at once.
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the destructor doesn't run
    // after a throwing constructor.
    sqlite3_close(db_);
    throw std::runtime_error("cannot open the store " + path);
  }
  // The same read settings as the library's read connections.
  sqlite3_exec(db_, "PRAGMA mmap_size=2147418112; PRAGMA cache_size=-16384;", nullptr, nullptr,
               nullptr);
  // The channel written into the text, as a hand-written query has it.
  const std::string select =
      "SELECT SampleId, ChannelID, Mediaclass, Time, DifferentialType, BackLink, SampleData"
      " FROM Samples WHERE ChannelID = " +
      std::to_string(channel) + " AND Mediaclass = 0 ORDER BY Time, SampleId";
  sqlite3_prepare_v2(db_, select.c_str(), -1, &statement_, nullptr);
}

PlainChannelRows::~PlainChannelRows() {
  // The statement goes first: sqlite3_close refuses to close a connection that still has one.
  sqlite3_finalize(statement_);
  sqlite3_close(db_);
}

bool PlainChannelRows::Next() {
  if (sqlite3_step(statement_) == SQLITE_ROW) return true;
  // Rewinds the select, so the call after a false one steps to the first row again.
  sqlite3_reset(statement_);
  return false;
}

int64_t PlainChannelRows::sampleId() const { return sqlite3_column_int64(statement_, 0); }

// The bytes belong to SQLite and last only until the next step or reset.
const uint8_t* PlainChannelRows::sample() const {
  return static_cast<const uint8_t*>(sqlite3_column_blob(statement_, 6));
}

size_t PlainChannelRows::sampleLength() const {
  return static_cast<size_t>(sqlite3_column_bytes(statement_, 6));
}

// Adds to the caller's running `checksum`: last byte 7 of sample 12 adds 19.
void PlainChannelRows::CopyInto(std::vector<uint8_t>& buffer, uint64_t* checksum) const {
  const uint8_t* blob = sample();
  const size_t length = sampleLength();
  // Grows only: after 9000 bytes, a 500-byte sample leaves the size at 9000.
  if (buffer.size() < length) buffer.resize(length);
  std::memcpy(buffer.data(), blob, length);
  *checksum += buffer[length - 1] + static_cast<uint64_t>(sampleId());
}

}  // namespace Zel::Bench
