// ZelServer_GetChannelSummaries: per-channel figures of a store (times, counts, bytes, gaps)
// for hosts, from one ordered pass over the table through the backend's read session.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "dbi/api_guard.h"
#include "dbi/handle_table.h"
#include "dbi/server.h"
#include "dbi/store.h"
#include "dbi/store_backend.h"
#include "outside/zel_dbi.h"

using namespace Zel::DBI;

namespace {

// The row of the summary scan: SampleId, ChannelID, Mediaclass, Time, DifferentialType and,
// in place of BackLink, the length of SampleData, so that no data block is read.
enum SummaryColumn : size_t {
  kId = 0,
  kChannel = 1,
  kMediaclass = 2,
  kTime = 3,
  kDifferential = 4,
  kLength = 5,
};

// Ordered as the index on (ChannelID, Mediaclass, Time, SampleId), so the backend walks the
// index instead of sorting; other media classes are skipped while visiting.
CompiledQuery SummaryScan(const SqlDialect& dialect) {
  const auto q = [&](const char* name) { return dialect.Quote(name); };
  CompiledQuery query;
  query.sql = "SELECT " + q("SampleId") + ", " + q("ChannelID") + ", " + q("Mediaclass") + ", " +
              q("Time") + ", " + q("DifferentialType") + ", length(" + q("SampleData") + ") FROM " +
              q("Samples") + " ORDER BY " + q("ChannelID") + ", " + q("Mediaclass") + ", " +
              q("Time") + ", " + q("SampleId");
  return query;
}

// Adds one row to the summary of its channel (the rows of a channel arrive in time order).
void Accumulate(const RowCursor& row, uint32_t gapThresholdMs, ZelChannelSummary* summary) {
  const int64_t id = row.Integer(kId);
  const auto time = static_cast<uint64_t>(row.Integer(kTime));
  const bool keyFrame = row.Integer(kDifferential) == 0;
  if (summary->samples == 0) {
    summary->firstTime = time;
    summary->firstSampleId = id;
    summary->lastSampleId = id;
  } else {
    const uint64_t pause = time - summary->lastTime;  // never negative: rows come in time order
    if (pause > gapThresholdMs) {
      ++summary->gaps;
      summary->gapMilliseconds += pause;
      if (pause > summary->longestGapMilliseconds) {
        summary->longestGapMilliseconds = pause;
        summary->longestGapStart = summary->lastTime;
      }
    }
  }
  summary->lastTime = time;
  ++summary->samples;
  summary->bytes += static_cast<uint64_t>(std::max<int64_t>(0, row.Integer(kLength)));
  summary->firstSampleId = std::min(summary->firstSampleId, id);
  summary->lastSampleId = std::max(summary->lastSampleId, id);
  if (keyFrame) {
    ++summary->keyFrames;
    if (summary->firstKeyFrameId == 0 || id < summary->firstKeyFrameId) {
      summary->firstKeyFrameId = id;
    }
    summary->lastKeyFrameId = std::max(summary->lastKeyFrameId, id);
  }
}

Status Summarize(Store& store, uint32_t gapThresholdMs, std::vector<ZelChannelSummary>* out) {
  // A session of its own, so that a long scan does not hold up the store's shared reads.
  std::unique_ptr<ReadSession> session;
  ZEL_DBI_RETURN_IF_ERROR(store.backend().OpenReadSession(&session));
  return session->Select(SummaryScan(store.dialect()), [&](const RowCursor& row) {
    if (row.Integer(kMediaclass) != 0) return true;
    const int64_t channel = row.Integer(kChannel);
    if (out->empty() || out->back().channelId != channel) {
      ZelChannelSummary fresh{};
      fresh.channelId = channel;
      out->push_back(fresh);
    }
    Accumulate(row, gapThresholdMs, &out->back());
    return true;
  });
}

}  // namespace

extern "C" {

ZEL_EXPORT uint8_t ZelServer_GetChannelSummaries(uint64_t server, uint32_t gapThresholdMs,
                                                 ZelChannelSummary* summaries, uint32_t capacity,
                                                 uint32_t* count) {
  return RunExported("ZelServer_GetChannelSummaries", [&] {
    if (count == nullptr) return NullArgument("count");
    if (summaries == nullptr && capacity > 0) return NullArgument("summaries");
    std::shared_ptr<Server> object;
    ZEL_DBI_RETURN_IF_ERROR(HandleTable::Instance().Get(server, &object));
    std::vector<ZelChannelSummary> found;
    ZEL_DBI_RETURN_IF_ERROR(Summarize(*object->store(), gapThresholdMs, &found));
    std::copy_n(found.begin(), std::min<size_t>(capacity, found.size()), summaries);
    *count = static_cast<uint32_t>(found.size());
    return Status::Ok();
  });
}

}  // extern "C"
