// Retention in steps: each step, in one write transaction, finds the channel's oldest groups,
// takes those the limits condemn (at most a handful), deletes them and keeps the summary row.
#include "dbi/retention.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include "dbi/sql_statement.h"
#include "dbi/summary_table.h"

namespace Zel::DBI {
namespace {

constexpr uint32_t kDefaultGroupsPerTransaction = 16;
// The pause between two steps, in which recorders take their turn.
constexpr std::chrono::milliseconds kTurn{2};

// A place in a channel's (Time, SampleId) order.
struct Position {
  int64_t time = 0;
  int64_t id = 0;
  bool operator==(const Position&) const = default;
};
constexpr Position kBeforeAll{std::numeric_limits<int64_t>::min(),
                              std::numeric_limits<int64_t>::min()};
constexpr Position kAfterAll{std::numeric_limits<int64_t>::max(),
                             std::numeric_limits<int64_t>::max()};

// $1 channel, ($2, $3) the place to look from.
constexpr const char* kHead =
    "SELECT \"SampleId\", \"Time\" FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = 0"
    " AND (\"Time\" > $2 OR (\"Time\" = $2 AND \"SampleId\" >= $3))"
    " ORDER BY \"Time\", \"SampleId\" LIMIT 1";
// Key frames after ($2, $3), at most $4.
constexpr const char* kKeysAfter =
    "SELECT \"SampleId\", \"Time\" FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = 0"
    " AND \"DifferentialType\" = 0 AND (\"Time\" > $2 OR (\"Time\" = $2 AND \"SampleId\" > $3))"
    " ORDER BY \"Time\", \"SampleId\" LIMIT $4";
// Rows, key frames and bytes from ($2, $3) up to, not including, ($4, $5).
constexpr const char* kRangeFigures =
    "SELECT count(*),"
    " CAST(coalesce(sum(CASE WHEN \"DifferentialType\" = 0 THEN 1 ELSE 0 END), 0) AS bigint),"
    " CAST(coalesce(sum(length(\"SampleData\")), 0) AS bigint)"
    " FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = 0"
    " AND (\"Time\" > $2 OR (\"Time\" = $2 AND \"SampleId\" >= $3))"
    " AND (\"Time\" < $4 OR (\"Time\" = $4 AND \"SampleId\" < $5))";
constexpr const char* kDeleteRange =
    "DELETE FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = 0"
    " AND (\"Time\" > $2 OR (\"Time\" = $2 AND \"SampleId\" >= $3))"
    " AND (\"Time\" < $4 OR (\"Time\" = $4 AND \"SampleId\" < $5))";
constexpr const char* kStoreNewest = "SELECT max(\"SampleId\") FROM \"Samples\"";
constexpr const char* kChannelNewest =
    "SELECT \"SampleId\" FROM \"Samples\" WHERE \"ChannelID\" = $1 AND \"Mediaclass\" = 0"
    " ORDER BY \"Time\" DESC, \"SampleId\" DESC LIMIT 1";

struct Figures {
  int64_t samples = 0;
  int64_t keyFrames = 0;
  int64_t bytes = 0;
};

// What still may go, shared by the steps of one request.
struct Limits {
  uint64_t olderThan = 0;
  uint64_t maxBytes = 0;
  uint64_t bytesToFree = 0;  // still to free; counts down
  uint32_t groups = kDefaultGroupsPerTransaction;
  bool dryRun = false;
};

// What one step took.
struct StepResult {
  Figures gone;
  Position cut;  // the first place kept; kAfterAll when the channel went whole
  bool headLeft = false;
  Position newHead;
};

Status SelectPositions(RowSource& source, const CompiledQuery& query,
                       std::vector<Position>* positions) {
  return source.Select(query, [&](const RowCursor& row) {
    positions->push_back(Position{row.Integer(1), row.Integer(0)});
    return true;
  });
}

Status SelectInteger(RowSource& source, const CompiledQuery& query, bool* found, int64_t* value) {
  *found = false;
  return source.Select(query, [&](const RowCursor& row) {
    *found = !row.IsNull(0);
    *value = row.Integer(0);
    return false;
  });
}

Status RangeFigures(RowSource& source, const SqlDialect& dialect, int64_t channel, Position from,
                    Position to, Figures* figures) {
  return source.Select(
      Statement(dialect, kRangeFigures, {channel, from.time, from.id, to.time, to.id}),
      [&](const RowCursor& row) {
        figures->samples = row.Integer(0);
        figures->keyFrames = row.Integer(1);
        figures->bytes = row.Integer(2);
        return false;
      });
}

// The channel's bytes now (less what a dry run has taken so far).
Status ChannelBytes(SqlRunner& runner, const SqlDialect& dialect, int64_t channel, int64_t* bytes) {
  bool present = false;
  ZEL_DBI_RETURN_IF_ERROR(SummaryTablesPresent(runner, dialect, &present));
  ZelChannelSummary summary{};
  bool found = false;
  ZEL_DBI_RETURN_IF_ERROR(
      ReadChannelSummary(runner, dialect, present, channel, kKeptGapThresholdMs, &summary, &found));
  *bytes = found ? static_cast<int64_t>(summary.bytes) : 0;
  return Status::Ok();
}

// One step on `channel` from `from` (the channel's head, or in a dry run the place the last
// step stopped at). `takenBefore` is what earlier steps of a dry run took of this channel.
Status Step(SqlRunner& runner, const SqlDialect& dialect, int64_t channel, Position from,
            int64_t takenBefore, const Limits& limits, StepResult* result) {
  *result = StepResult{};
  std::vector<Position> head;
  ZEL_DBI_RETURN_IF_ERROR(
      SelectPositions(runner, Statement(dialect, kHead, {channel, from.time, from.id}), &head));
  if (head.empty()) return Status::Ok();
  // Group i runs from bounds[i] to bounds[i + 1]; rows before the first key frame (a channel
  // damaged elsewhere) make a group of their own.
  std::vector<Position> bounds{head.front()};
  ZEL_DBI_RETURN_IF_ERROR(SelectPositions(
      runner,
      Statement(dialect, kKeysAfter,
                {channel, head.front().time, head.front().id, int64_t{limits.groups} + 1}),
      &bounds));
  const bool lastGroupSeen = bounds.size() < size_t{limits.groups} + 2;
  int64_t channelBytes = 0;
  if (limits.maxBytes > 0) {
    ZEL_DBI_RETURN_IF_ERROR(ChannelBytes(runner, dialect, channel, &channelBytes));
    channelBytes -= takenBefore;
  }

  auto condemned = [&](const Position& start, const Figures& gone) {
    if (limits.olderThan > 0 && static_cast<uint64_t>(start.time) < limits.olderThan) return true;
    if (limits.maxBytes > 0 && static_cast<uint64_t>(channelBytes - gone.bytes) > limits.maxBytes)
      return true;
    return limits.bytesToFree > static_cast<uint64_t>(gone.bytes);
  };
  Position cut = head.front();
  size_t taken = 0;
  for (; taken + 1 < bounds.size() && taken < limits.groups; ++taken) {
    if (!condemned(bounds[taken], result->gone)) break;
    Figures group;
    ZEL_DBI_RETURN_IF_ERROR(
        RangeFigures(runner, dialect, channel, bounds[taken], bounds[taken + 1], &group));
    result->gone.samples += group.samples;
    result->gone.keyFrames += group.keyFrames;
    result->gone.bytes += group.bytes;
    cut = bounds[taken + 1];
  }
  // The channel's newest group goes only by age, and never while it holds the store's newest
  // sample (SQLite draws the next SampleId from the largest one, which must not come again).
  const bool reachedLast = taken + 1 == bounds.size() && lastGroupSeen;
  if (reachedLast && taken < limits.groups && limits.olderThan > 0 &&
      static_cast<uint64_t>(bounds[taken].time) < limits.olderThan) {
    bool found = false;
    int64_t storeNewest = 0, channelNewest = 0;
    ZEL_DBI_RETURN_IF_ERROR(
        SelectInteger(runner, Statement(dialect, kStoreNewest), &found, &storeNewest));
    ZEL_DBI_RETURN_IF_ERROR(SelectInteger(runner, Statement(dialect, kChannelNewest, {channel}),
                                          &found, &channelNewest));
    if (channelNewest != storeNewest) {
      Figures group;
      ZEL_DBI_RETURN_IF_ERROR(
          RangeFigures(runner, dialect, channel, bounds[taken], kAfterAll, &group));
      result->gone.samples += group.samples;
      result->gone.keyFrames += group.keyFrames;
      result->gone.bytes += group.bytes;
      cut = kAfterAll;
    }
  }
  result->cut = cut;
  if (result->gone.samples == 0) return Status::Ok();
  result->headLeft = !(cut == kAfterAll);
  result->newHead = cut;
  if (limits.dryRun) return Status::Ok();
  ZEL_DBI_RETURN_IF_ERROR(
      runner.Run(Statement(dialect, kDeleteRange,
                           {channel, head.front().time, head.front().id, cut.time, cut.id}),
                 nullptr));
  PrunedRange pruned;
  pruned.channelId = channel;
  pruned.samples = result->gone.samples;
  pruned.keyFrames = result->gone.keyFrames;
  pruned.bytes = result->gone.bytes;
  pruned.oldHeadId = head.front().id;
  pruned.headLeft = result->headLeft;
  pruned.newHeadId = cut.id;
  pruned.newHeadTime = cut.time;
  return KeepSummaryOnPrune(runner, dialect, pruned);
}

// Prunes one channel in steps; the state of a dry run lives in `from` and `takenBefore`.
class ChannelPruner {
 public:
  ChannelPruner(StoreBackend& backend, int64_t channel, ZelPruneReport& report)
      : backend_(backend), channel_(channel), report_(report) {}

  // One step; *progress false when it took nothing.
  Status StepOnce(Limits& limits, bool* progress) {
    StepResult result;
    const Status status = backend_.InWriteTransaction([&](SqlRunner& runner) {
      return Step(runner, backend_.Dialect(), channel_, from_, takenBefore_, limits, &result);
    });
    ZEL_DBI_RETURN_IF_ERROR(status);
    *progress = result.gone.samples > 0;
    // A recorder of this process waiting for the write lock gets it before the next step.
    if (*progress && !limits.dryRun) std::this_thread::sleep_for(kTurn);
    if (!*progress) return Status::Ok();
    if (!touched_) ++report_.channels;
    touched_ = true;
    report_.samples += static_cast<uint64_t>(result.gone.samples);
    report_.keyFrames += static_cast<uint64_t>(result.gone.keyFrames);
    report_.bytes += static_cast<uint64_t>(result.gone.bytes);
    if (!limits.dryRun) ++report_.transactions;
    const uint64_t freed = static_cast<uint64_t>(result.gone.bytes);
    limits.bytesToFree = limits.bytesToFree > freed ? limits.bytesToFree - freed : 0;
    if (limits.dryRun) {
      from_ = result.cut;
      takenBefore_ += result.gone.bytes;
    }
    finished_ = !result.headLeft;
    oldestLeft_ = result.headLeft ? static_cast<uint64_t>(result.newHead.time) : 0;
    return Status::Ok();
  }

  Status Run(Limits& limits) {
    bool progress = true;
    while (progress && !finished_) ZEL_DBI_RETURN_IF_ERROR(StepOnce(limits, &progress));
    return Status::Ok();
  }

  bool touched() const { return touched_; }
  bool finished() const { return finished_; }
  uint64_t oldestLeft() const { return oldestLeft_; }
  Position from() const { return from_; }

 private:
  StoreBackend& backend_;
  const int64_t channel_;
  ZelPruneReport& report_;
  Position from_ = kBeforeAll;
  int64_t takenBefore_ = 0;
  bool touched_ = false;
  bool finished_ = false;
  uint64_t oldestLeft_ = 0;
};

Status Channels(StoreBackend& backend, std::vector<int64_t>* channels) {
  return backend.InWriteTransaction(
      [&](SqlRunner& runner) { return ListChannels(runner, backend.Dialect(), channels); });
}

// The oldest picture left at `from` in each pruner's channel, for choosing where to free next.
Status HeadTime(StoreBackend& backend, int64_t channel, Position from, bool* any, int64_t* time) {
  return backend.InWriteTransaction([&](SqlRunner& runner) {
    std::vector<Position> head;
    ZEL_DBI_RETURN_IF_ERROR(SelectPositions(
        runner, Statement(backend.Dialect(), kHead, {channel, from.time, from.id}), &head));
    *any = !head.empty();
    if (*any) *time = head.front().time;
    return Status::Ok();
  });
}

}  // namespace

Status Prune(StoreBackend& backend, const ZelPruneRequest& request, ZelPruneReport* report) {
  Limits limits;
  limits.olderThan = request.olderThan;
  limits.maxBytes = request.maxBytes;
  limits.groups = request.groupsPerTransaction == 0 ? kDefaultGroupsPerTransaction
                                                    : request.groupsPerTransaction;
  limits.dryRun = request.dryRun != 0;
  std::vector<int64_t> channels;
  if (request.channelId != 0) {
    channels.push_back(request.channelId);
  } else {
    ZEL_DBI_RETURN_IF_ERROR(Channels(backend, &channels));
  }
  std::map<int64_t, ChannelPruner> pruners;
  for (const int64_t channel : channels) pruners.try_emplace(channel, backend, channel, *report);

  // By age and size, channel by channel.
  if (limits.olderThan > 0 || limits.maxBytes > 0) {
    for (auto& [channel, pruner] : pruners) ZEL_DBI_RETURN_IF_ERROR(pruner.Run(limits));
  }
  // Then bytes to free, always from the channel whose oldest picture is the oldest.
  limits.olderThan = 0;
  limits.maxBytes = 0;
  uint64_t freed = report->bytes;
  limits.bytesToFree = request.bytesToFree > freed ? request.bytesToFree - freed : 0;
  std::vector<int64_t> candidates = channels;
  while (limits.bytesToFree > 0 && !candidates.empty()) {
    int64_t oldestChannel = 0, oldestTime = 0;
    bool chosen = false;
    for (const int64_t channel : candidates) {
      bool any = false;
      int64_t time = 0;
      ZEL_DBI_RETURN_IF_ERROR(HeadTime(backend, channel, pruners.at(channel).from(), &any, &time));
      if (any && (!chosen || time < oldestTime)) {
        chosen = true;
        oldestChannel = channel;
        oldestTime = time;
      }
    }
    if (!chosen) break;
    // One group at a time, so that the next choice looks at the heads again.
    Limits one = limits;
    one.groups = 1;
    bool progress = false;
    ZEL_DBI_RETURN_IF_ERROR(pruners.at(oldestChannel).StepOnce(one, &progress));
    limits.bytesToFree = one.bytesToFree;
    if (!progress) std::erase(candidates, oldestChannel);
  }
  for (const auto& [channel, pruner] : pruners) {
    if (!pruner.touched() || pruner.oldestLeft() == 0) continue;
    if (report->oldestLeft == 0 || pruner.oldestLeft() < report->oldestLeft) {
      report->oldestLeft = pruner.oldestLeft();
    }
  }
  return Status::Ok();
}

}  // namespace Zel::DBI
