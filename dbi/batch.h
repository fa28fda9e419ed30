// The rows of one fetched batch: integer columns per record, and each record's data block in a
// block of its own, which the first referenced read hands over to the caller without a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dbi/bookmark.h"
#include "dbi/data_block.h"
#include "dbi/query_ast.h"

namespace Zel::DBI {

// One record: the six integer columns, which of the seven columns are missing, its data block.
struct Record {
  int64_t values[kIntegerColumnCount];  // indexed by Column
  uint8_t missing = 0;                  // bit c: column c has no value
  uint32_t blobLength = 0;
  // The stored bytes of SampleData, or null once handed over (a later read fetches them again).
  PooledBytes blob;
};

struct Batch {
  std::vector<Column> columns;  // column number of the reads -> table column
  std::vector<Record> records;
  size_t blobBytes = 0;  // bytes of the records' data blocks
  uint32_t status = 0;   // the accept status of the batch

  void Reset(const std::vector<Column>& newColumns) {
    columns = newColumns;
    records.clear();
    blobBytes = 0;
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
