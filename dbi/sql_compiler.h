// Compiles a fetch (the data set's condition, the fetch's condition, the kind, the bookmark and
// the row limit) into one parameterized select of a backend's dialect. Values never enter the
// SQL text: they become parameters, so the text depends on the shape of the fetch alone and its
// prepared statement can be cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbi/bookmark.h"
#include "dbi/query_ast.h"
#include "dbi/sql_dialect.h"

namespace Zel::DBI {

// Fetch kinds, as ZelDataPacket_FetchW numbers them.
enum class FetchKind : int32_t {
  kOnward = 0,    // after the bookmark, ascending
  kBackward = 1,  // before the bookmark, descending
  kFirst = 2,     // the first matches, ascending
  kLast = 3,      // the last match and those before it, descending
};

inline bool IsDescending(FetchKind kind) {
  return kind == FetchKind::kBackward || kind == FetchKind::kLast;
}

struct FetchShape {
  const Condition* dataSetCondition = nullptr;  // may be null
  const Condition* fetchCondition = nullptr;    // may be null
  FetchKind kind = FetchKind::kFirst;
  std::optional<RowPosition> bookmark;  // kinds 0 and 1; none: from the start / the end
  uint32_t limit = 1;                   // most rows the select returns
  uint32_t offset = 0;                  // rows passed over before the first one returned
  bool withBlob = true;                 // select SampleData as well
  // Select only SampleId, ChannelID and Time (the position of each row), which the indexes
  // hold: a cheap look at where the next rows are.
  bool positionsOnly = false;
};

// A select whose result columns are SampleId, ChannelID, Mediaclass, Time, DifferentialType,
// BackLink and, with a blob, SampleData (or its length, in a dialect that reads blobs apart), in
// that order; with positionsOnly, SampleId, ChannelID and Time.
struct CompiledQuery {
  std::string sql;
  std::vector<int64_t> params;  // bound to placeholders 1..n
};

CompiledQuery CompileFetch(const FetchShape& shape, const SqlDialect& dialect);

// The channel that an equality term of either condition pins, if any.
std::optional<int64_t> PinnedChannel(const Condition* a, const Condition* b);

}  // namespace Zel::DBI
