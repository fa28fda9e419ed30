// The plain SQLite loop that the store benchmarks compare the library with: the store's file
// opened read-only with the library's read settings, and one select of a channel's pictures in
// time order, each row's SampleId and sample as the library reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace Zel::Bench {

class PlainChannelRows {
 public:
  // Opens the store at `path` and prepares the select of channel `channel`'s pictures; throws
  // std::runtime_error when the file does not open.
  PlainChannelRows(const std::string& path, int64_t channel);
  ~PlainChannelRows();
  PlainChannelRows(const PlainChannelRows&) = delete;
  PlainChannelRows& operator=(const PlainChannelRows&) = delete;

  // Steps to the next row; false after the last one, and the select starts again.
  bool Next();
  // The row's SampleId and its sample, valid until the next step.
  int64_t sampleId() const;
  const uint8_t* sample() const;
  size_t sampleLength() const;
  // Copies the row's sample into `buffer` (grown as needed) and adds its last byte and the
  // SampleId to *checksum, so that the copy is not optimised away.
  void CopyInto(std::vector<uint8_t>& buffer, uint64_t* checksum) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace Zel::Bench
