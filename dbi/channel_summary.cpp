// ZelServer_GetChannelSummaries and ZelServer_GetChannelSummary: per-channel figures of a store
// (times, counts, bytes, gaps) for hosts, from the channel summary table and the index ends.
#include <algorithm>
#include <memory>
#include <vector>

#include "dbi/api_guard.h"
#include "dbi/handle_table.h"
#include "dbi/server.h"
#include "dbi/store.h"
#include "dbi/summary_table.h"
#include "outside/zel_dbi.h"

using namespace Zel::DBI;

namespace {

// Reads within one shared read of the store's direct connection, so that the figures of every
// channel describe one state of the store.
Status Summarize(Store& store, const std::vector<int64_t>* only, uint32_t gapThresholdMs,
                 std::vector<ZelChannelSummary>* out) {
  const SqlDialect& dialect = store.dialect();
  return store.ReadNowTogether([&](ReadSession& session) {
    bool tablesPresent = false;
    ZEL_DBI_RETURN_IF_ERROR(SummaryTablesPresent(session, dialect, &tablesPresent));
    std::vector<int64_t> channels;
    if (only != nullptr) {
      channels = *only;
    } else {
      ZEL_DBI_RETURN_IF_ERROR(ListChannels(session, dialect, &channels));
    }
    for (const int64_t channel : channels) {
      ZelChannelSummary summary{};
      bool found = false;
      ZEL_DBI_RETURN_IF_ERROR(ReadChannelSummary(session, dialect, tablesPresent, channel,
                                                 gapThresholdMs, &summary, &found));
      if (found) out->push_back(summary);
    }
    return Status::Ok();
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
    std::shared_ptr<Store> store;
    ZEL_DBI_RETURN_IF_ERROR(StoreOfServer(server, &store));
    std::vector<ZelChannelSummary> found;
    ZEL_DBI_RETURN_IF_ERROR(Summarize(*store, nullptr, gapThresholdMs, &found));
    std::copy_n(found.begin(), std::min<size_t>(capacity, found.size()), summaries);
    *count = static_cast<uint32_t>(found.size());
    return Status::Ok();
  });
}

ZEL_EXPORT uint8_t ZelServer_GetChannelSummary(uint64_t server, int64_t channelId,
                                               uint32_t gapThresholdMs, ZelChannelSummary* summary,
                                               uint8_t* found) {
  return RunExported("ZelServer_GetChannelSummary", [&] {
    if (summary == nullptr) return NullArgument("summary");
    if (found == nullptr) return NullArgument("found");
    std::shared_ptr<Store> store;
    ZEL_DBI_RETURN_IF_ERROR(StoreOfServer(server, &store));
    const std::vector<int64_t> only{channelId};
    std::vector<ZelChannelSummary> read;
    ZEL_DBI_RETURN_IF_ERROR(Summarize(*store, &only, gapThresholdMs, &read));
    *found = read.empty() ? 0 : 1;
    if (!read.empty()) *summary = read.front();
    return Status::Ok();
  });
}

}  // extern "C"
