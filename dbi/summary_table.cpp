// The channel summary tables: their statements (one text for both backends, placeholders in the
// backend's form), keeping them on append, checking and rebuilding them, and reading a summary.
#include "dbi/summary_table.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <string>

#include "dbi/failure_hook.h"
#include "dbi/sql_statement.h"
#include "platform/no_destructor.h"

namespace Zel::DBI {
namespace {

// Keeps one row of counts per channel and a list of its long pauses, and answers summary requests
// from them while they match the samples. Writers call in after their insert or delete, in the
// same transaction: a conditional UPDATE adjusts the row only if it still ends or begins where
// expected, and when it changes nothing the channel is recounted. Readers compare the row with the
// channel's first and last pictures and scan the samples when they differ. KeepSummaryOnAppend
// needs the tables to exist already, whereas pruning looks for them first.
constexpr const char* kCreateSummaries =
    "CREATE TABLE IF NOT EXISTS \"ChannelSummaries\"("
    "\"ChannelID\" bigint PRIMARY KEY, \"Samples\" bigint NOT NULL,"
    " \"KeyFrames\" bigint NOT NULL, \"Bytes\" bigint NOT NULL,"
    " \"FirstSampleId\" bigint NOT NULL, \"LastSampleId\" bigint NOT NULL)";
// One pause per channel and start time is enough: of several pictures with the same Time, only the
// last in SampleId order can be followed by a pause above zero.
constexpr const char* kCreateGaps =
    "CREATE TABLE IF NOT EXISTS \"ChannelGaps\"("
    "\"ChannelID\" bigint NOT NULL, \"Start\" bigint NOT NULL, \"Milliseconds\" bigint NOT NULL,"
    " PRIMARY KEY(\"ChannelID\", \"Start\"))";

// $1 channel, $2 key frame (0/1), $3 bytes, $4 new SampleId, $5 the channel's previous newest.
constexpr const char* kAddSample =
    "UPDATE \"ChannelSummaries\" SET \"Samples\" = \"Samples\" + 1,"
    " \"KeyFrames\" = \"KeyFrames\" + $2, \"Bytes\" = \"Bytes\" + $3, \"LastSampleId\" = $4"
    " WHERE \"ChannelID\" = $1 AND \"LastSampleId\" = $5 AND \"Samples\" > 0";
constexpr const char* kAddGap =
    "INSERT INTO \"ChannelGaps\"(\"ChannelID\", \"Start\", \"Milliseconds\") VALUES ($1, $2, $3)";

constexpr const char* kDropGaps = "DELETE FROM \"ChannelGaps\" WHERE \"ChannelID\" = $1";
constexpr const char* kDropSummary = "DELETE FROM \"ChannelSummaries\" WHERE \"ChannelID\" = $1";
// $1 channel, $2 samples, $3 key frames, $4 bytes gone, $5 the new head, $6 the old head.
constexpr const char* kRemoveHead =
    "UPDATE \"ChannelSummaries\" SET \"Samples\" = \"Samples\" - $2,"
    " \"KeyFrames\" = \"KeyFrames\" - $3, \"Bytes\" = \"Bytes\" - $4, \"FirstSampleId\" = $5"
    " WHERE \"ChannelID\" = $1 AND \"FirstSampleId\" = $6 AND \"Samples\" > $2";
// Strictly before the new head: a pause that starts at the head lies between two remaining
// pictures and stays, while the pause that led up to the head has lost its first picture and goes.
constexpr const char* kDropGapsBefore =
    "DELETE FROM \"ChannelGaps\" WHERE \"ChannelID\" = $1 AND \"Start\" < $2";
// $1 channel, $2 threshold.
constexpr const char* kCountGaps =
    "INSERT INTO \"ChannelGaps\"(\"ChannelID\", \"Start\", \"Milliseconds\")"
    " SELECT $1, \"Previous\", \"Time\" - \"Previous\" FROM (SELECT \"Time\","
    " lag(\"Time\") OVER (ORDER BY \"Time\", \"SampleId\") AS \"Previous\" FROM \"Samples\""
    " WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = 0) AS \"Steps\""
    " WHERE \"Time\" - \"Previous\" > $2";

// ReadCounts takes these columns by position, so the order here and there must change together.
constexpr const char* kSummaryRow =
    "SELECT \"Samples\", \"KeyFrames\", \"Bytes\", \"FirstSampleId\", \"LastSampleId\""
    " FROM \"ChannelSummaries\" WHERE \"ChannelID\" = $1";
// Count, total, longest, start of the longest (the earliest among equals) above $2.
constexpr const char* kGapFigures =
    "SELECT count(*), CAST(coalesce(sum(\"Milliseconds\"), 0) AS bigint),"
    " coalesce(max(\"Milliseconds\"), 0),"
    " coalesce((SELECT \"Start\" FROM \"ChannelGaps\" WHERE \"ChannelID\" = $1"
    " AND \"Milliseconds\" > $2 ORDER BY \"Milliseconds\" DESC, \"Start\" LIMIT 1), 0)"
    " FROM \"ChannelGaps\" WHERE \"ChannelID\" = $1 AND \"Milliseconds\" > $2";
// Each step finds the next channel above the last one through the time index.
constexpr const char* kChannels =
    "WITH RECURSIVE \"Channels\"(\"Id\") AS (SELECT min(\"ChannelID\") FROM \"Samples\""
    " UNION ALL SELECT (SELECT min(\"ChannelID\") FROM \"Samples\""
    " WHERE \"ChannelID\" > \"Channels\".\"Id\") FROM \"Channels\""
    " WHERE \"Channels\".\"Id\" IS NOT NULL)"
    " SELECT \"Id\" FROM \"Channels\" WHERE \"Id\" IS NOT NULL";
// A channel's pictures in time order with the length of each, for counting without the tables.
constexpr const char* kChannelRows =
    "SELECT \"SampleId\", \"Time\", \"DifferentialType\", length(\"SampleData\") FROM \"Samples\""
    " WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = 0 ORDER BY \"Time\", \"SampleId\"";

// Channel $1's pictures (media class 0) are in the order of Time, then SampleId: its oldest and
// newest picture, and its oldest and newest key frame, are found by that one order. The
// `column` of one of them, as a subquery.
enum class End { kOldest, kNewest };
// Every subquery uses the same $1, so a statement built from several of them still binds one
// channel. SampleId settles equal times: with rows (Time 100, id 7) and (Time 100, id 9), the
// oldest is 7 and the newest 9. Without a matching row the subquery is NULL. The column name goes
// into the text unbound, so pass fixed names only.
std::string EndOfChannel(const char* column, End end, bool keyFrame = false) {
  return std::string("(SELECT \"") + column +
         "\" FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = 0" +
         (keyFrame ? " AND \"DifferentialType\" = 0" : "") +
         (end == End::kOldest ? " ORDER BY \"Time\", \"SampleId\" LIMIT 1)"
                              : " ORDER BY \"Time\" DESC, \"SampleId\" DESC LIMIT 1)");
}

// $1 channel.
const std::string& CountSummarySql() {
  // An aggregate without GROUP BY yields a row even over no samples; the HAVING clause suppresses
  // it, so that a channel without pictures gets no summary row.
  static Platform::NoDestructor<const std::string> text(
      "INSERT INTO \"ChannelSummaries\"(\"ChannelID\", \"Samples\", \"KeyFrames\", \"Bytes\","
      " \"FirstSampleId\", \"LastSampleId\")"
      " SELECT $1, count(*),"
      " CAST(coalesce(sum(CASE WHEN \"DifferentialType\" = 0 THEN 1 ELSE 0 END), 0) AS bigint),"
      " CAST(coalesce(sum(length(\"SampleData\")), 0) AS bigint),"
      " coalesce(" +
      EndOfChannel("SampleId", End::kOldest) + ", 0), coalesce(" +
      EndOfChannel("SampleId", End::kNewest) +
      ", 0) FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = 0"
      " HAVING count(*) > 0");
  return text.get();
}

// Head id, head time, tail id, tail time, first and last key frame id of channel $1.
const std::string& EndsSql() {
  // ReadEnds reads these six columns by position. With no FROM clause the select yields one row
  // even for a channel without pictures, all of its columns then NULL.
  static Platform::NoDestructor<const std::string> text(
      "SELECT " + EndOfChannel("SampleId", End::kOldest) + ", " +
      EndOfChannel("Time", End::kOldest) + ", " + EndOfChannel("SampleId", End::kNewest) + ", " +
      EndOfChannel("Time", End::kNewest) + ", " +
      EndOfChannel("SampleId", End::kOldest, /*keyFrame=*/true) + ", " +
      EndOfChannel("SampleId", End::kNewest, /*keyFrame=*/true));
  return text.get();
}

// The key frame ids stay 0 when the channel has pictures but no key frame among them; Current
// relies on 0 meaning none.
struct Ends {
  bool any = false;
  int64_t headId = 0;
  uint64_t headTime = 0;
  int64_t tailId = 0;
  uint64_t tailTime = 0;
  int64_t firstKeyId = 0;
  int64_t lastKeyId = 0;
};

// Reads the one row that `query` yields into `read`; nothing when it yields none.
Status ReadOneRow(RowSource& source, const CompiledQuery& query,
                  const std::function<void(const RowCursor& row)>& read) {
  // Returning false stops the select after the first row. When there is no row, `read` is not
  // called and the caller's variables keep their initial values.
  return source.Select(query, [&](const RowCursor& row) {
    read(row);
    return false;
  });
}

Status ReadEnds(RowSource& source, const SqlDialect& dialect, int64_t channelId, Ends* ends) {
  return ReadOneRow(source, Statement(dialect, EndsSql().c_str(), {channelId}),
                    [&](const RowCursor& row) {
                      // The row arrives in any case, so a null head id is the sign of a channel
                      // without pictures.
                      ends->any = !row.IsNull(0);
                      ends->headId = row.Integer(0);
                      ends->headTime = static_cast<uint64_t>(row.Integer(1));
                      ends->tailId = row.Integer(2);
                      ends->tailTime = static_cast<uint64_t>(row.Integer(3));
                      ends->firstKeyId = row.Integer(4);
                      ends->lastKeyId = row.Integer(5);
                    });
}

// `present` tells a missing summary row from one whose counts are zero.
struct Counts {
  bool present = false;
  int64_t samples = 0;
  int64_t keyFrames = 0;
  int64_t bytes = 0;
  int64_t firstId = 0;
  int64_t lastId = 0;
};

Status ReadCounts(RowSource& source, const SqlDialect& dialect, int64_t channelId, Counts* counts) {
  return ReadOneRow(source, Statement(dialect, kSummaryRow, {channelId}),
                    [&](const RowCursor& row) {
                      counts->present = true;
                      counts->samples = row.Integer(0);
                      counts->keyFrames = row.Integer(1);
                      counts->bytes = row.Integer(2);
                      counts->firstId = row.Integer(3);
                      counts->lastId = row.Integer(4);
                    });
}

// A row is current when it ends where the channel's rows end; a channel without pictures needs
// none.
bool Current(const Ends& ends, const Counts& counts) {
  // A leftover row is accepted here only if it counts no samples; otherwise the channel is stale
  // and a rebuild removes the row.
  if (!ends.any) return !counts.present || counts.samples == 0;
  // Counts that no store can hold are damage, whatever the ends say.
  const bool possible = counts.samples > 0 && counts.keyFrames >= 0 &&
                        counts.keyFrames <= counts.samples && counts.bytes >= counts.samples &&
                        (counts.keyFrames > 0) == (ends.firstKeyId != 0);
  // Both ends must match. A row reaching from id 5 to 90 is stale once the newest picture is 93
  // (an append that was not counted) or the oldest is 12 (a deletion that was not counted).
  return counts.present && possible && counts.firstId == ends.headId &&
         counts.lastId == ends.tailId;
}

// Adds one row of kChannelRows (rows arrive in time order).
void Accumulate(const RowCursor& row, uint32_t gapThresholdMs, ZelChannelSummary* summary) {
  // The subtraction below is unsigned and needs ascending times, as the ORDER BY of kChannelRows
  // gives them; an earlier time after a later one would wrap to a huge pause.
  const auto time = static_cast<uint64_t>(row.Integer(1));
  // The first picture has no predecessor; measured from the initial lastTime of 0 it would count
  // as a pause.
  if (summary->samples > 0) {
    const uint64_t pause = time - summary->lastTime;
    if (pause > gapThresholdMs) {
      ++summary->gaps;
      summary->gapMilliseconds += pause;
      // Strictly longer, so the earliest of equal pauses wins, as in kGapFigures. With a threshold
      // of 1000 and times 0, 3000, 3040 and 6040, the pauses are 3000, 40 and 3000: two gaps, 6000
      // in total, the longest 3000 starting at 0.
      if (pause > summary->longestGapMilliseconds) {
        summary->longestGapMilliseconds = pause;
        summary->longestGapStart = summary->lastTime;
      }
    }
  }
  summary->lastTime = time;
  ++summary->samples;
  if (row.Integer(2) == 0) ++summary->keyFrames;
  // A missing length reads as 0 and adds nothing; the clamp keeps a negative value from becoming a
  // huge unsigned one.
  summary->bytes += static_cast<uint64_t>(std::max<int64_t>(0, row.Integer(3)));
}

// Counts, key frames, bytes and gaps from the channel's rows, one ordered pass.
Status CountRows(RowSource& source, const SqlDialect& dialect, int64_t channelId,
                 uint32_t gapThresholdMs, ZelChannelSummary* summary) {
  // Counting starts from a zeroed summary because Accumulate uses samples and lastTime as its
  // running state, and the caller's lastTime already holds the channel's end. A select that fails
  // midway also leaves `summary` untouched.
  ZelChannelSummary counted{};
  ZEL_DBI_RETURN_IF_ERROR(
      source.Select(Statement(dialect, kChannelRows, {channelId}), [&](const RowCursor& row) {
        Accumulate(row, gapThresholdMs, &counted);
        return true;
      }));
  // Only the counted figures are copied; the channel id, the end times and the ids that the caller
  // filled in stay.
  summary->samples = counted.samples;
  summary->keyFrames = counted.keyFrames;
  summary->bytes = counted.bytes;
  summary->gaps = counted.gaps;
  summary->gapMilliseconds = counted.gapMilliseconds;
  summary->longestGapMilliseconds = counted.longestGapMilliseconds;
  summary->longestGapStart = counted.longestGapStart;
  return Status::Ok();
}

// Gives complete figures only for thresholds of at least kKeptGapThresholdMs, since shorter pauses
// have no rows; the caller checks that. The query is an aggregate, so a channel without gaps still
// yields a row, of zeros.
Status ReadGaps(RowSource& source, const SqlDialect& dialect, int64_t channelId,
                uint32_t gapThresholdMs, ZelChannelSummary* summary) {
  return ReadOneRow(source, Statement(dialect, kGapFigures, {channelId, int64_t{gapThresholdMs}}),
                    [&](const RowCursor& row) {
                      summary->gaps = static_cast<uint64_t>(row.Integer(0));
                      summary->gapMilliseconds = static_cast<uint64_t>(row.Integer(1));
                      summary->longestGapMilliseconds = static_cast<uint64_t>(row.Integer(2));
                      summary->longestGapStart = static_cast<uint64_t>(row.Integer(3));
                    });
}

}  // namespace

Status CreateSummaryTables(SqlRunner& runner, const SqlDialect& dialect) {
  ZEL_DBI_RETURN_IF_ERROR(runner.Run(Statement(dialect, kCreateSummaries), nullptr));
  return runner.Run(Statement(dialect, kCreateGaps), nullptr);
}

Status SummaryTablesPresent(RowSource& source, const SqlDialect& dialect, bool* present) {
  *present = false;
  // The query counts the tables it finds, so a store with just one of the two is treated as having
  // none.
  return ReadOneRow(source, Statement(dialect, dialect.summaryTablesSql),
                    [&](const RowCursor& row) { *present = row.Integer(0) == 2; });
}

// Tries the cheap update first. With the row and `tail` both ending at id 90, a key frame of 500
// bytes stored as id 91 adds 1 to Samples, 1 to KeyFrames and 500 to Bytes, and moves LastSampleId
// to 91. If the row ended at 88, the update matches nothing and the channel is recounted.
Status KeepSummaryOnAppend(SqlRunner& runner, const SqlDialect& dialect, const NewSample& sample,
                           const ChannelTail& tail, int64_t sampleId) {
  if (sample.mediaclass != 0) return Status::Ok();
  // For tests: a recorder that stops between its sample and its summary.
  if (ConsumeFailure("ChannelSummaries.Keep")) {
    return Status(StatusCode::kInjectedFault, "injected failure of the channel summary update");
  }
  if (tail.hasSamples) {
    int64_t changed = 0;
    ZEL_DBI_RETURN_IF_ERROR(runner.Run(
        Statement(dialect, kAddSample,
                  {sample.channelId, sample.differentialType == 0 ? 1 : 0,
                   static_cast<int64_t>(sample.data.size()), sampleId, tail.newestSampleId}),
        &changed));
    if (changed == 1) {
      // The limit is the one kCountGaps applies: a pause of exactly the threshold is not kept, so
      // appending and recounting give the same gap rows.
      const int64_t pause = sample.time - tail.newestTime;
      if (pause <= static_cast<int64_t>(kKeptGapThresholdMs)) return Status::Ok();
      return runner.Run(Statement(dialect, kAddGap, {sample.channelId, tail.newestTime, pause}),
                        nullptr);
    }
  }
  // Reached for a channel's first sample and for a missing or stale row. The new sample is already
  // in Samples, so the recount includes it and it must not be added again.
  return RebuildChannelSummary(runner, dialect, sample.channelId);
}

// The old rows go first because the inserts are plain and would collide with them on the primary
// keys. The four statements belong in one transaction, or a reader could meet counts without their
// gaps. A channel without pictures ends up with neither kind of row.
Status RebuildChannelSummary(SqlRunner& runner, const SqlDialect& dialect, int64_t channelId) {
  ZEL_DBI_RETURN_IF_ERROR(runner.Run(Statement(dialect, kDropGaps, {channelId}), nullptr));
  ZEL_DBI_RETURN_IF_ERROR(runner.Run(Statement(dialect, kDropSummary, {channelId}), nullptr));
  ZEL_DBI_RETURN_IF_ERROR(
      runner.Run(Statement(dialect, CountSummarySql().c_str(), {channelId}), nullptr));
  return runner.Run(Statement(dialect, kCountGaps, {channelId, int64_t{kKeptGapThresholdMs}}),
                    nullptr);
}

Status KeepSummaryOnPrune(SqlRunner& runner, const SqlDialect& dialect, const PrunedRange& pruned) {
  bool present = false;
  ZEL_DBI_RETURN_IF_ERROR(SummaryTablesPresent(runner, dialect, &present));
  if (!present) return Status::Ok();
  // Nothing remains to count, so both kinds of row are dropped without a scan.
  if (!pruned.headLeft) {
    ZEL_DBI_RETURN_IF_ERROR(runner.Run(Statement(dialect, kDropGaps, {pruned.channelId}), nullptr));
    return runner.Run(Statement(dialect, kDropSummary, {pruned.channelId}), nullptr);
  }
  int64_t changed = 0;
  // With a row of 40 samples starting at id 5, pruning 10 of them so that id 15 becomes the head
  // leaves 30 samples starting at 15. The update also demands more samples than were deleted: a
  // row that counts 10 or fewer while a head is left cannot be right and is recounted.
  ZEL_DBI_RETURN_IF_ERROR(runner.Run(Statement(dialect, kRemoveHead,
                                               {pruned.channelId, pruned.samples, pruned.keyFrames,
                                                pruned.bytes, pruned.newHeadId, pruned.oldHeadId}),
                                     &changed));
  // A row that did not begin at the old head was stale already: counted afresh.
  if (changed == 0) return RebuildChannelSummary(runner, dialect, pruned.channelId);
  return runner.Run(Statement(dialect, kDropGapsBefore, {pruned.channelId, pruned.newHeadTime}),
                    nullptr);
}

// Appends to `stale` without clearing it. Channels come from Samples, so a summary row whose
// channel has no samples at all is not looked at; a channel holding only other media classes
// passes when it has no row.
Status FindStaleSummaries(RowSource& source, const SqlDialect& dialect,
                          std::vector<int64_t>* stale) {
  std::vector<int64_t> channels;
  ZEL_DBI_RETURN_IF_ERROR(ListChannels(source, dialect, &channels));
  for (const int64_t channel : channels) {
    Ends ends;
    Counts counts;
    ZEL_DBI_RETURN_IF_ERROR(ReadEnds(source, dialect, channel, &ends));
    ZEL_DBI_RETURN_IF_ERROR(ReadCounts(source, dialect, channel, &counts));
    if (!Current(ends, counts)) stale->push_back(channel);
  }
  return Status::Ok();
}

// The tables must come first, since the search for stale rows reads them. Just after they are
// made, each channel with pictures lacks its row and is therefore counted.
Status RepairSummaries(SqlRunner& runner, const SqlDialect& dialect) {
  ZEL_DBI_RETURN_IF_ERROR(CreateSummaryTables(runner, dialect));
  std::vector<int64_t> stale;
  ZEL_DBI_RETURN_IF_ERROR(FindStaleSummaries(runner, dialect, &stale));
  for (const int64_t channel : stale) {
    ZEL_DBI_RETURN_IF_ERROR(RebuildChannelSummary(runner, dialect, channel));
  }
  return Status::Ok();
}

bool PrepareSummariesOnOpen(RowSource& source, const SqlDialect& dialect, bool create,
                            const std::function<Status()>& repair) {
  bool present = false;
  if (!SummaryTablesPresent(source, dialect, &present).ok()) return false;
  if (!present && !create) return false;
  std::vector<int64_t> stale;
  // A failed search is handled like a stale row: `repair` gets its chance instead of the open
  // giving up.
  if (present && FindStaleSummaries(source, dialect, &stale).ok() && stale.empty()) return true;
  // When the repair fails, tables that were there before still count as kept, because
  // ReadChannelSummary checks a row before using it. Without earlier tables the answer is false.
  return repair().ok() || present;
}

// Appends to `channels`. For channels 2 and 7 the recursion yields 2, then 7, then NULL, which
// ends it and is filtered out; an empty store yields NULL at once and so no channel.
Status ListChannels(RowSource& source, const SqlDialect& dialect, std::vector<int64_t>* channels) {
  return source.Select(Statement(dialect, kChannels), [&](const RowCursor& row) {
    channels->push_back(row.Integer(0));
    return true;
  });
}

Status ReadChannelSummary(RowSource& source, const SqlDialect& dialect, bool tablesPresent,
                          int64_t channelId, uint32_t gapThresholdMs, ZelChannelSummary* summary,
                          bool* found) {
  Ends ends;
  ZEL_DBI_RETURN_IF_ERROR(ReadEnds(source, dialect, channelId, &ends));
  *found = ends.any;
  if (!ends.any) return Status::Ok();
  // Built apart and copied out at the end, so a read that fails halfway leaves the caller's
  // summary as it was.
  ZelChannelSummary made{};
  made.channelId = channelId;
  made.firstTime = ends.headTime;
  made.lastTime = ends.tailTime;
  made.firstSampleId = ends.headId;
  made.lastSampleId = ends.tailId;
  made.firstKeyFrameId = ends.firstKeyId;
  made.lastKeyFrameId = ends.lastKeyId;
  Counts counts;
  if (tablesPresent) ZEL_DBI_RETURN_IF_ERROR(ReadCounts(source, dialect, channelId, &counts));
  // The stored gap rows can be filtered for a higher threshold but hold nothing about pauses at or
  // below the kept one, so a lower threshold needs the scan even when the row is current.
  if (tablesPresent && Current(ends, counts) && gapThresholdMs >= kKeptGapThresholdMs) {
    made.samples = static_cast<uint64_t>(counts.samples);
    made.keyFrames = static_cast<uint64_t>(counts.keyFrames);
    made.bytes = static_cast<uint64_t>(counts.bytes);
    ZEL_DBI_RETURN_IF_ERROR(ReadGaps(source, dialect, channelId, gapThresholdMs, &made));
  } else {
    ZEL_DBI_RETURN_IF_ERROR(CountRows(source, dialect, channelId, gapThresholdMs, &made));
  }
  *summary = made;
  return Status::Ok();
}

}  // namespace Zel::DBI
