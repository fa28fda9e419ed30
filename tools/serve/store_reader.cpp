// Store reads for the server: summaries, scans of a time range in batches, single lookups.
#include "tools/serve/store_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "tools/serve/position_text.h"
#include "tools/zelstream/library_handle.h"
#include "tools/zelstream/store_connection.h"

namespace ZelServe {
namespace {

// Rows per fetch of a scan: few round trips, small packets.
constexpr uint32_t kScanBatch = 512;
// The message that Fetch throws names this wait as 30 s, so the two must change together.
constexpr uint32_t kAcceptTimeoutMs = 30000;

[[noreturn]] void ThrowStoreError() { throw std::runtime_error(Zelstream::LastStoreError()); }

// The library reports failure as 0. The error text is fetched at once, before another library call
// is made.
void Check(uint8_t status) {
  if (status == 0) ThrowStoreError();
}

// A data set on one channel's pictures with the columns a scan reads, and a packet.
class ChannelQuery {
 public:
  // The order matters: the data set is opened before its fields are looked up, and Row and Format
  // later read by the column numbers found here. Mediaclass=0 and the channel are fixed in the
  // query, so the conditions given to Fetch only narrow it further.
  ChannelQuery(uint64_t server, int64_t channelId, bool withData) {
    const std::string columns = withData ? "*" : "SampleId, Time, DifferentialType";
    const std::u16string sql = Widen("select " + columns + " from Samples with Samples.ChannelID=" +
                                     std::to_string(channelId) + " and Samples.Mediaclass=0");
    Check(ZelServer_CreateDataSet(server, dataSet_.out()));
    Check(ZelDataSet_OpenSqlW(dataSet_.get(), sql.c_str(), 0));
    Find(id_, u"SampleId");
    Find(time_, u"Time");
    Find(type_, u"DifferentialType");
    // Without withData the column is not selected and data_ stays unset, so Format may be called
    // only on a query made with it.
    if (withData) Find(data_, u"SampleData");
    Check(ZelServer_CreateDataPacket(server, packet_.out()));
  }

  // Fetches one batch; returns the number of rows.
  uint32_t Fetch(const std::string& condition, int32_t kind, uint32_t maxRecords,
                 const std::vector<uint8_t>& bookmark) {
    const FetchRequest request{sizeof(FetchRequest), maxRecords, 0, {0, 0, 0}, 0, 1};
    HANDLE ready = nullptr;
    // The fetch is only started here; Accept below waits for its rows. An empty bookmark goes as
    // length 0 and a null pointer.
    Check(ZelDataPacket_FetchA(packet_.get(), dataSet_.get(), &ready, condition.c_str(), kind,
                               &request, static_cast<uint32_t>(bookmark.size()),
                               bookmark.empty() ? nullptr : bookmark.data()));
    ZelAcceptResult result{};
    uint8_t accepted = 0;
    Check(ZelDataPacket_Accept(packet_.get(), &result, &accepted, kAcceptTimeoutMs));
    if (!accepted) throw std::runtime_error("the store did not answer within 30 s");
    // An aborted fetch counts as no rows, which Scan takes as the end and One as not found.
    return result.status == kZelAcceptAborted ? 0 : result.count;
  }

  // The index must be below the count that the latest Fetch returned, since the next Fetch reuses
  // the same packet.
  SampleRow Row(uint32_t index) const {
    SampleRow row;
    uint8_t present = 0;
    uint32_t type = 0;
    Check(ZelDataPacket_AsInt64(packet_.get(), index, id_.columnNumber, &row.sampleId, &present));
    Check(ZelDataPacket_AsDateTime(packet_.get(), index, time_.columnNumber, &row.time, &present));
    Check(ZelDataPacket_AsDWord(packet_.get(), index, type_.columnNumber, &type, &present));
    row.time &= Zelstream::kLatestStoreTime;
    // The same test as the DifferentialType=0 conditions in RangeCondition and
    // StoreReader::Format; they must agree on what a key frame is.
    row.keyFrame = type == 0;
    return row;
  }

  // The sample header and picture description of a row (the query must have its data).
  std::optional<ChannelFormat> Format(uint32_t index) const {
    ZelBlob blob{};
    uint8_t present = 0;
    Check(ZelDataPacket_AsBlob(packet_.get(), index, data_.columnNumber, 1, &blob, &present));
    // No value means there are no bytes to read, so the caller gets no format.
    if (!present || blob.data == nullptr) return std::nullopt;
    std::optional<ChannelFormat> format;
    // Both structures must fit before they are copied; a shorter blob gives no format but still
    // reaches the release below.
    if (blob.length >= sizeof(SampleHeader) + sizeof(PictureInfo)) {
      SampleHeader header{};
      PictureInfo picture{};
      // Copied with memcpy because the blob's bytes need not be aligned for these structures.
      std::memcpy(&header, blob.data, sizeof header);
      std::memcpy(&picture, blob.data + sizeof header, sizeof picture);
      format = ChannelFormat{header.codecType, picture.width, picture.height};
    }
    // The reference is given back only after the needed fields were copied out, as blob.data must
    // not be read afterwards.
    ZelDBI_ReleaseReference(blob.data);
    return format;
  }

  std::vector<uint8_t> BatchBookmark() const {
    std::vector<uint8_t> bookmark;
    // The lambda captures nothing so that it can serve as a C callback; the vector travels through
    // the target pointer. It copies the bytes, so the bookmark stays usable when the packet is
    // filled again.
    Check(ZelDataPacket_Bookmark(
        packet_.get(), kZelBatchBookmark,
        [](void* target, const void* bytes, uint32_t length) {
          auto* out = static_cast<std::vector<uint8_t>*>(target);
          const auto* begin = static_cast<const uint8_t*>(bytes);
          out->assign(begin, begin + length);
        },
        &bookmark));
    return bookmark;
  }

 private:
  void Find(FieldDescriptor& field, const char16_t* name) {
    field.structSize = sizeof(FieldDescriptor);
    Check(ZelDataSet_FindField(dataSet_.get(), &field, u"Samples", name, 0));
  }

  // Members are destroyed in reverse order, so the packet's handle goes before that of the data
  // set it was filled from.
  Zelstream::LibraryHandle dataSet_{ZelDataSet_Destroy};
  Zelstream::LibraryHandle packet_{ZelDataPacket_Destroy};
  FieldDescriptor id_{}, time_{}, type_{}, data_{};
};

// The store's time texts name years up to 9999.
constexpr StoreTime kLatestNamedTime = 265046774399999ULL;  // 9999-12-31T23:59:59.999Z

// Both ends are inclusive. They are clamped first because the text form cannot name a later year;
// an open end such as the largest StoreTime therefore becomes the last millisecond of 9999.
std::string RangeCondition(StoreTime from, StoreTime to, bool keyFramesOnly) {
  from = std::min(from, kLatestNamedTime);
  to = std::min(to, kLatestNamedTime);
  std::string condition = "UTC(Samples.Time) >= " + Zelstream::SqlTimeText(from) +
                          " and UTC(Samples.Time) <= " + Zelstream::SqlTimeText(to);
  if (keyFramesOnly) condition += " and Samples.DifferentialType=0";
  return condition;
}

}  // namespace

std::vector<ZelChannelSummary> StoreReader::Channels() const {
  uint32_t count = 0;
  // With no buffer this call only asks for the number of channels.
  Check(ZelServer_GetChannelSummaries(server_, Zelstream::kGapThresholdMs, nullptr, 0, &count));
  // A recorder may add a channel between the two calls.
  std::vector<ZelChannelSummary> summaries(count + 8);
  Check(ZelServer_GetChannelSummaries(server_, Zelstream::kGapThresholdMs, summaries.data(),
                                      static_cast<uint32_t>(summaries.size()), &count));
  // With 3 channels counted first there is room for 11. If the second call reports 4, the list
  // shrinks to 4; if it reports 20, the 11 that fit are kept.
  summaries.resize(std::min<size_t>(count, summaries.size()));
  return summaries;
}

// An unknown channel is an empty result, while a failed call throws through Check.
std::optional<ZelChannelSummary> StoreReader::Channel(int64_t channelId) const {
  ZelChannelSummary summary{};
  uint8_t found = 0;
  Check(ZelServer_GetChannelSummary(server_, channelId, Zelstream::kGapThresholdMs, &summary,
                                    &found));
  if (!found) return std::nullopt;
  return summary;
}

// Reads the range in batches, each continuing from the bookmark of the one before, so memory use
// does not grow with the range. `each` runs between fetches, and a slow one holds the query open.
void StoreReader::Scan(int64_t channelId, StoreTime from, StoreTime to, bool keyFramesOnly,
                       const std::function<bool(const SampleRow&)>& each) const {
  if (to < from) return;
  ChannelQuery query(server_, channelId, false);
  const std::string condition = RangeCondition(from, to, keyFramesOnly);
  std::vector<uint8_t> bookmark;
  int32_t kind = kZelFetchFirst;
  while (true) {
    const uint32_t count = query.Fetch(condition, kind, kScanBatch, bookmark);
    for (uint32_t i = 0; i < count; ++i) {
      if (!each(query.Row(i))) return;
    }
    // A short batch is the last one. With exactly 1024 rows, two full batches are followed by a
    // third fetch that returns 0 and ends the loop.
    if (count < kScanBatch) return;
    // Taken before the next Fetch, which refills the packet that the bookmark is read from.
    bookmark = query.BatchBookmark();
    kind = kZelFetchOnward;
  }
}

std::vector<Run> StoreReader::Runs(int64_t channelId, StoreTime from, StoreTime to,
                                   uint32_t gapMs) const {
  std::vector<Run> runs;
  Scan(channelId, from, to, false, [&](const SampleRow& row) {
    // A pause equal to the gap still belongs to the run. With gapMs 2000 and times 0, 1000, 3000
    // and 5001, the runs are 0..3000 and 5001..5001.
    if (runs.empty() || row.time > runs.back().last + gapMs) {
      runs.push_back(Run{row.time, row.time});
    } else {
      // Rows come in SampleId order, so a time may be earlier than the one before; the maximum
      // keeps the run's end from moving back.
      runs.back().last = std::max(runs.back().last, row.time);
    }
    return true;
  });
  return runs;
}

// Reads every key frame of the range before thinning, since the spacing needs the full count;
// `max` limits the result, not the reading.
std::vector<SampleRow> StoreReader::KeyFrames(int64_t channelId, StoreTime from, StoreTime to,
                                              size_t max, size_t* total) const {
  std::vector<SampleRow> all;
  Scan(channelId, from, to, true, [&](const SampleRow& row) {
    all.push_back(row);
    return true;
  });
  // Set before the early returns, so a caller can pass max 0 to get only the count.
  if (total != nullptr) *total = all.size();
  if (max == 0) return {};
  if (all.size() <= max) return all;
  // Eleven key frames with max 4 give the indexes 0, 3, 6 and 10: i * 10 / 3, rounded down.
  std::vector<SampleRow> thinned;
  thinned.reserve(max);
  // Must come before the loop, whose divisor max - 1 would be 0.
  if (max == 1) return {all.front()};
  // Evenly spaced indexes from the first to the last.
  for (size_t i = 0; i < max; ++i) thinned.push_back(all[i * (all.size() - 1) / (max - 1)]);
  return thinned;
}

// Empty both when the channel has no key frame and when its newest one is too short to describe a
// picture.
std::optional<ChannelFormat> StoreReader::Format(int64_t channelId) const {
  ChannelQuery query(server_, channelId, true);
  if (query.Fetch("Samples.DifferentialType=0", kZelFetchLast, 1, {}) == 0) return std::nullopt;
  return query.Format(0);
}

// The kind picks which end of the matching rows is returned, so the nearest neighbour needs the
// right pairing: "greater than" with the first row, "less than" with the last. With ids 10, 12 and
// 15, After(12) gives 15 and Before(12) gives 10.
std::optional<SampleRow> StoreReader::One(int64_t channelId, const std::string& condition,
                                          int32_t kind) const {
  ChannelQuery query(server_, channelId, false);
  if (query.Fetch(condition, kind, 1, {}) == 0) return std::nullopt;
  return query.Row(0);
}

std::optional<SampleRow> StoreReader::Sample(int64_t channelId, int64_t sampleId) const {
  return One(channelId, "Samples.SampleId=" + std::to_string(sampleId), kZelFetchFirst);
}

std::optional<SampleRow> StoreReader::After(int64_t channelId, int64_t sampleId) const {
  return One(channelId, "Samples.SampleId>" + std::to_string(sampleId), kZelFetchFirst);
}

std::optional<SampleRow> StoreReader::Before(int64_t channelId, int64_t sampleId) const {
  return One(channelId, "Samples.SampleId<" + std::to_string(sampleId), kZelFetchLast);
}

// Empty when the channel's first picture is later than `time`.
std::optional<SampleRow> StoreReader::AtOrBefore(int64_t channelId, StoreTime time) const {
  return One(channelId,
             "UTC(Samples.Time) <= " + Zelstream::SqlTimeText(std::min(time, kLatestNamedTime)),
             kZelFetchLast);
}

}  // namespace ZelServe
