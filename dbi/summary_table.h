// The channel summary tables of a store: per channel the counts, key frames and bytes of its
// pictures and its pauses, kept by the recorder in the transaction of each sample, so that a
// channel's summary is read from two small rows and the index ends instead of every sample.
//
//   ChannelSummaries(ChannelID PK, Samples, KeyFrames, Bytes, FirstSampleId, LastSampleId)
//   ChannelGaps(ChannelID, Start, Milliseconds; PK (ChannelID, Start))
//
// Only media class 0 is counted. FirstSampleId and LastSampleId are the SampleIds of the
// channel's first and last row in (Time, SampleId) order when the row was written: a reader
// compares them with the index ends and counts the channel's rows itself when they differ (rows
// written by a program that does not keep the tables, or removed behind their back). A gap row
// is a pause longer than kKeptGapThresholdMs after the sample at Start.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "dbi/sql_compiler.h"
#include "dbi/sql_dialect.h"
#include "dbi/status.h"
#include "dbi/store_backend.h"
#include "outside/zel_dbi.h"

namespace Zel::DBI {

// Pauses longer than this are kept as gap rows; a summary asked for a smaller threshold is
// counted from the channel's rows.
inline constexpr uint32_t kKeptGapThresholdMs = kZelSummaryGapThresholdMs;

// Runs the writing statements of the summary code on a backend's write connection, inside the
// transaction the backend holds.
class SqlRunner : public RowSource {
 public:
  // Runs a statement without rows; *changed (when not null) gets the rows it changed.
  virtual Status Run(const CompiledQuery& statement, int64_t* changed) = 0;

 protected:
  ~SqlRunner() = default;
};

// Makes the two tables when missing (inside the caller's write transaction).
Status CreateSummaryTables(SqlRunner& runner, const SqlDialect& dialect);
// Whether the store holds both tables.
Status SummaryTablesPresent(RowSource& source, const SqlDialect& dialect, bool* present);

// Recorder, inside the append's transaction, after the insert of `sampleId`: adds the sample to
// its channel's row, or counts the channel afresh when the row is missing or does not end at the
// channel's previous newest sample (`tail`).
Status KeepSummaryOnAppend(SqlRunner& runner, const SqlDialect& dialect, const NewSample& sample,
                           const ChannelTail& tail, int64_t sampleId);
// The oldest pictures of a channel that retention deleted in the caller's transaction.
struct PrunedRange {
  int64_t channelId = 0;
  int64_t samples = 0;    // rows deleted
  int64_t keyFrames = 0;  // of which key frames
  int64_t bytes = 0;      // their SampleData bytes
  int64_t oldHeadId = 0;  // the channel's first row before
  bool headLeft = false;  // the channel still holds rows
  int64_t newHeadId = 0;  // its first row now
  int64_t newHeadTime = 0;
};
// Retention, inside the delete's transaction: takes the deleted rows off the channel's row and
// its pauses before the new head, or counts the channel afresh when its row was stale.
Status KeepSummaryOnPrune(SqlRunner& runner, const SqlDialect& dialect, const PrunedRange& pruned);
// Counts `channelId` from its rows into fresh summary and gap rows.
Status RebuildChannelSummary(SqlRunner& runner, const SqlDialect& dialect, int64_t channelId);

// The channels whose summary row does not match their rows' index ends (or is missing).
Status FindStaleSummaries(RowSource& source, const SqlDialect& dialect,
                          std::vector<int64_t>* stale);
// Inside the caller's write transaction: makes the tables when missing and counts every channel
// whose row is stale. Run when a store opens and when its first recorder begins.
Status RepairSummaries(SqlRunner& runner, const SqlDialect& dialect);
// When a store opens: whether it keeps channel summaries, after `repair` (the backend's write
// transaction around RepairSummaries) made them (`create`) or mended stale rows; nothing is
// written when every row is current. A store that cannot be written (a read-only file) is left
// as it is: its readers check each row against the indexes and count a stale channel themselves.
bool PrepareSummariesOnOpen(RowSource& source, const SqlDialect& dialect, bool create,
                            const std::function<Status()>& repair);

// The channels of the store that hold any sample, ascending (a skip scan of the time index).
Status ListChannels(RowSource& source, const SqlDialect& dialect, std::vector<int64_t>* channels);
// One channel's summary: its ends from the indexes, its counts from its row when the row is
// current (`tablesPresent`), else from its samples. *found false when it has no picture.
Status ReadChannelSummary(RowSource& source, const SqlDialect& dialect, bool tablesPresent,
                          int64_t channelId, uint32_t gapThresholdMs, ZelChannelSummary* summary,
                          bool* found);

}  // namespace Zel::DBI
