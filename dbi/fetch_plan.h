// What one fetch asks of the store: the compiled select, how many records, the accept status
// rules, and whether an empty answer may wait for new rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbi/bookmark.h"
#include "dbi/query_ast.h"
#include "dbi/sql_compiler.h"

namespace Zel::DBI {

// Records of a fetch whose request leaves the number to the library.
inline constexpr uint32_t kDefaultFetchRecords = 64;
// The most records one fetch delivers, whatever the request asks.
inline constexpr uint32_t kMaxFetchRecords = 100000;
// A batch stops taking records once its data blocks exceed this many bytes.
inline constexpr size_t kBatchByteBudget = 64u << 20;

// What a fetch was asked for; kept in its plan so that the batch after it can be planned.
struct FetchInputs {
  Condition dataSetCondition;
  Condition fetchCondition;
  std::vector<Column> columns;
  FetchKind kind = FetchKind::kFirst;
  uint32_t maxRecords = 0;
  uint32_t minTransferTimeoutMs = 0;
  std::optional<RowPosition> bookmark;
};

struct FetchPlan {
  CompiledQuery query;
  FetchKind kind = FetchKind::kFirst;
  uint32_t wanted = 1;         // most records of the batch
  bool probesPastEnd = false;  // the select asks one row more, to see whether matches remain
  bool withBlob = true;
  std::vector<Column> columns;  // the record's column numbering
  uint32_t minTransferTimeoutMs = 0;
  // Whether rows recorded later could match: never for rows before a bookmark; otherwise while
  // the conditions' upper SampleId bound lies beyond the newest row and their upper time bound
  // is not yet past.
  bool newRowsMayMatch = true;
  std::optional<int64_t> sampleIdCeiling;
  std::optional<int64_t> timeCeiling;
  // Kinds 0 and 1, batches of two records or more: the positions (SampleId, ChannelID, Time) of
  // the last row this fetch delivers and of the row after it, from the indexes: where the batch
  // after it starts, known before the batch itself is read. The rows before are passed over
  // inside the store (OFFSET), not handed out one by one.
  CompiledQuery probe;
  FetchInputs inputs;    // what the plan was made from
  std::string key;       // equal for plans that select the same rows: the read-ahead's key
  std::string affinity;  // equal for the fetches of one data set's query: run by one worker
};

FetchPlan MakeFetchPlan(const FetchInputs& inputs, const SqlDialect& dialect);

// The plan of the batch that follows a batch of `plan` ending at `last` (same direction and
// conditions, from that record, without waiting for new rows).
FetchPlan NextPlan(const FetchPlan& plan, const RowPosition& last, const SqlDialect& dialect);

// True when a row appended after `newestSampleId` could still match, at store time `now`.
bool NewRowsCouldMatch(const FetchPlan& plan, int64_t newestSampleId, uint64_t now);

// The accept status of a batch of `count` records; `exhausted`: the select found no match past
// the batch.
uint32_t BatchStatus(FetchKind kind, size_t count, bool exhausted);

}  // namespace Zel::DBI
