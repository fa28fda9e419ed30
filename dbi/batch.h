// The rows of one fetched batch: integer columns per record and the data blocks of all records
// in one arena, reused from batch to batch so that a steady fetch allocates nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dbi/bookmark.h"
#include "dbi/query_ast.h"

namespace Zel::DBI {

// A growable byte buffer that keeps its storage when cleared.
class ByteArena {
 public:
  // Appends a copy of `bytes`; returns its offset.
  size_t Append(std::span<const uint8_t> bytes);
  const uint8_t* At(size_t offset) const { return data_.get() + offset; }
  size_t size() const { return size_; }
  void Clear() { size_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// One record: the six integer columns, which of the seven columns are missing, its data block.
struct Record {
  int64_t values[kIntegerColumnCount];  // indexed by Column
  uint8_t missing = 0;                  // bit c: column c has no value
  uint32_t blobLength = 0;
  size_t blobOffset = 0;
};

struct Batch {
  std::vector<Column> columns;  // column number of the reads -> table column
  std::vector<Record> records;
  ByteArena blobs;
  uint32_t status = 0;  // the accept status of the batch

  void Reset(const std::vector<Column>& newColumns) {
    columns = newColumns;
    records.clear();
    blobs.Clear();
    status = 0;
  }
  RowPosition PositionOf(size_t index) const {
    const Record& record = records[index];
    return RowPosition{record.values[static_cast<size_t>(Column::kSampleId)],
                       record.values[static_cast<size_t>(Column::kChannelID)],
                       record.values[static_cast<size_t>(Column::kTime)]};
  }
};

}  // namespace Zel::DBI
