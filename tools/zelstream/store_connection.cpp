// Opening stores, reading channel summaries and the host's sample lookups, through the
// recording store library's C interface.
#include "tools/zelstream/store_connection.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "tools/zelstream/command_error.h"
#include "tools/zelstream/library_handle.h"
#include "tools/zelstream/store_text.h"

namespace Zelstream {
namespace {

// The library's texts are UTF-16; ours are ASCII (numbers, names and quoted times).
std::u16string Widen(const std::string& text) { return std::u16string(text.begin(), text.end()); }

std::string Narrow(const char16_t* text) {
  std::string narrow;
  for (; text != nullptr && *text != 0; ++text) {
    narrow.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  }
  return narrow;
}

}  // namespace

std::string LastStoreError() {
  ZelDBIError error{};
  if (!ZelDBIGetLastError(&error)) return "the recording store library reported no reason";
  // The record's detail names the library's function, which is no news to a user.
  return Narrow(error.description);
}

std::string ConnectionText(const std::string& store, bool create) {
  const std::optional<std::filesystem::path> file = StoreFile(store);
  if (!file) return store;
  // The suffix is always there, so that a path that itself ends in one stays whole.
  return "sqlite:" + file->string() + (create ? "?create" : "?readonly");
}

bool StoreConnection::Exists(const std::string& store) {
  const std::optional<std::filesystem::path> file = StoreFile(store);
  if (!file) return true;
  std::error_code error;
  return std::filesystem::exists(*file, error);
}

StoreConnection StoreConnection::OpenExisting(const std::string& store) {
  uint64_t server = 0;
  if (!ZelServer_Open(ConnectionText(store, false).c_str(), &server)) Fail(LastStoreError());
  return StoreConnection(server, StoreDisplayText(store));
}

StoreConnection StoreConnection::OpenOrCreate(const std::string& store) {
  uint64_t server = 0;
  if (!ZelServer_Open(ConnectionText(store, true).c_str(), &server)) Fail(LastStoreError());
  return StoreConnection(server, StoreDisplayText(store));
}

StoreConnection::StoreConnection(StoreConnection&& other) noexcept
    : server_(std::exchange(other.server_, 0)), name_(std::move(other.name_)) {}

StoreConnection::~StoreConnection() {
  if (server_ != 0) ZelServer_Destroy(server_);
}

std::vector<ZelChannelSummary> StoreConnection::Channels() const {
  uint32_t count = 0;
  if (!ZelServer_GetChannelSummaries(server_, kGapThresholdMs, nullptr, 0, &count)) {
    Fail(LastStoreError());
  }
  // A recorder of another process may add a channel between the two calls; room for a few
  // more keeps the second call complete.
  std::vector<ZelChannelSummary> summaries(count + 8);
  if (!ZelServer_GetChannelSummaries(server_, kGapThresholdMs, summaries.data(),
                                     static_cast<uint32_t>(summaries.size()), &count)) {
    Fail(LastStoreError());
  }
  summaries.resize(std::min<size_t>(count, summaries.size()));
  return summaries;
}

std::optional<ZelChannelSummary> StoreConnection::Channel(int64_t channelId) const {
  ZelChannelSummary summary{};
  uint8_t found = 0;
  if (!ZelServer_GetChannelSummary(server_, channelId, kGapThresholdMs, &summary, &found)) {
    Fail(LastStoreError());
  }
  if (found == 0) return std::nullopt;
  return summary;
}

ZelChannelSummary StoreConnection::RequireChannel(int64_t channelId) const {
  if (const std::optional<ZelChannelSummary> summary = Channel(channelId)) return *summary;
  // Only the message names the other channels.
  std::string names;
  for (const ZelChannelSummary& summary : Channels()) {
    names += (names.empty() ? "" : ", ") + std::to_string(summary.channelId);
  }
  Fail("channel " + std::to_string(channelId) + " has no recording in store '" + name_ + "' (" +
       (names.empty() ? std::string("the store holds none") : "channels: " + names) + ")");
}

std::optional<SampleAt> StoreConnection::FetchOne(int64_t channelId, const std::string& condition,
                                                  int32_t kind) const {
  LibraryHandle dataSet(ZelDataSet_Destroy);
  LibraryHandle packet(ZelDataPacket_Destroy);
  const std::u16string query =
      Widen("select * from Samples with Samples.ChannelID=" + std::to_string(channelId) +
            " and Samples.Mediaclass=0");
  FieldDescriptor idField{};
  FieldDescriptor timeField{};
  idField.structSize = timeField.structSize = sizeof(FieldDescriptor);
  if (!ZelServer_CreateDataSet(server_, dataSet.out()) ||
      !ZelDataSet_OpenSqlW(dataSet.get(), query.c_str(), 0) ||
      !ZelDataSet_FindField(dataSet.get(), &idField, u"Samples", u"SampleId", 0) ||
      !ZelDataSet_FindField(dataSet.get(), &timeField, u"Samples", u"Time", 0) ||
      !ZelServer_CreateDataPacket(server_, packet.out())) {
    Fail(LastStoreError());
  }
  // One row, and no waiting for rows that might still be recorded.
  const FetchRequest request{sizeof(FetchRequest), 1, 0, {0, 0, 0}, 0, 1};
  HANDLE ready = nullptr;
  ZelAcceptResult result{};
  uint8_t accepted = 0;
  constexpr uint32_t kAcceptTimeoutMs = 30000;
  if (!ZelDataPacket_FetchA(packet.get(), dataSet.get(), &ready, condition.c_str(), kind, &request,
                            0, nullptr) ||
      !ZelDataPacket_Accept(packet.get(), &result, &accepted, kAcceptTimeoutMs)) {
    Fail(LastStoreError());
  }
  if (!accepted) Fail("the store did not answer within 30 s");
  if (result.count == 0) return std::nullopt;
  SampleAt found;
  uint8_t present = 0;
  if (!ZelDataPacket_AsInt64(packet.get(), 0, idField.columnNumber, &found.sampleId, &present) ||
      !ZelDataPacket_AsDateTime(packet.get(), 0, timeField.columnNumber, &found.time, &present)) {
    Fail(LastStoreError());
  }
  found.time &= kLatestStoreTime;
  return found;
}

std::optional<SampleAt> StoreConnection::LastSampleAtOrBefore(int64_t channelId,
                                                              StoreTime time) const {
  return FetchOne(channelId, "UTC(Samples.Time) <= " + SqlTimeText(time), kZelFetchLast);
}

std::optional<SampleAt> StoreConnection::FirstSampleInRange(int64_t channelId, StoreTime from,
                                                            StoreTime to) const {
  return FetchOne(
      channelId,
      "UTC(Samples.Time) >= " + SqlTimeText(from) + " and UTC(Samples.Time) < " + SqlTimeText(to),
      kZelFetchFirst);
}

}  // namespace Zelstream
