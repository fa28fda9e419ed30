// Listing a channel's samples in batches along SampleId.
#include "tools/zelstream/sample_times.h"

#include <cstring>
#include <string>

#include "outside/sample_records.h"
#include "outside/zel_dbi.h"
#include "tools/zelstream/command_error.h"
#include "tools/zelstream/library_handle.h"
#include "tools/zelstream/store_connection.h"

namespace Zelstream {

std::vector<RecordedSample> RecordedSamples(uint64_t server, int64_t channel, StoreTime from,
                                            StoreTime to, size_t limit) {
  constexpr uint32_t kBatch = 1000;
  LibraryHandle dataSet(ZelDataSet_Destroy);
  LibraryHandle packet(ZelDataPacket_Destroy);
  const std::string query =
      "select SampleId, Time, DifferentialType from Samples with "
      "Samples.ChannelID=" +
      std::to_string(channel) + " and Samples.Mediaclass=0";
  const std::u16string wide(query.begin(), query.end());
  if (!ZelServer_CreateDataSet(server, dataSet.out()) ||
      !ZelDataSet_OpenSqlW(dataSet.get(), wide.c_str(), 0) ||
      !ZelServer_CreateDataPacket(server, packet.out())) {
    Fail(LastStoreError());
  }
  std::vector<RecordedSample> samples;
  int64_t after = 0;
  while (samples.size() < limit) {
    const std::string condition = "UTC(Samples.Time) >= " + SqlTimeText(from) +
                                  " and UTC(Samples.Time) <= " + SqlTimeText(to) +
                                  " and Samples.SampleId > " + std::to_string(after);
    const FetchRequest request{sizeof(FetchRequest), kBatch, 0, {0, 0, 0}, 0, 1};
    HANDLE ready = nullptr;
    ZelAcceptResult result{};
    uint8_t accepted = 0;
    if (!ZelDataPacket_FetchA(packet.get(), dataSet.get(), &ready, condition.c_str(),
                              kZelFetchFirst, &request, 0, nullptr) ||
        !ZelDataPacket_Accept(packet.get(), &result, &accepted, 30000)) {
      Fail(LastStoreError());
    }
    if (!accepted) Fail("the store did not answer within 30 s");
    for (uint32_t row = 0; row < result.count; ++row) {
      RecordedSample sample;
      int64_t kind = 0;
      uint8_t present = 0;
      if (!ZelDataPacket_AsInt64(packet.get(), row, 0, &sample.sampleId, &present) ||
          !ZelDataPacket_AsInt64(packet.get(), row, 2, &kind, &present)) {
        Fail(LastStoreError());
      }
      // A stored time that is no time marks a damaged sample: it is listed at no time.
      if (!ZelDataPacket_AsDateTime(packet.get(), row, 1, &sample.time, &present)) sample.time = 0;
      sample.keyFrame = kind == 0;
      after = sample.sampleId;
      samples.push_back(sample);
    }
    if (result.count < kBatch) break;
  }
  return samples;
}

std::vector<FormatRun> KeyFrameFormats(uint64_t server, int64_t channel, bool newestOnly,
                                       size_t limit, bool* complete) {
  constexpr uint32_t kBatch = 64;
  LibraryHandle dataSet(ZelDataSet_Destroy);
  LibraryHandle packet(ZelDataPacket_Destroy);
  const std::string query =
      "select SampleId, Time, SampleData from Samples with "
      "Samples.ChannelID=" +
      std::to_string(channel) + " and Samples.Mediaclass=0";
  const std::u16string wide(query.begin(), query.end());
  if (!ZelServer_CreateDataSet(server, dataSet.out()) ||
      !ZelDataSet_OpenSqlW(dataSet.get(), wide.c_str(), 0) ||
      !ZelServer_CreateDataPacket(server, packet.out())) {
    Fail(LastStoreError());
  }
  std::vector<FormatRun> runs;
  size_t read = 0;
  int64_t after = 0;
  *complete = true;
  while (true) {
    const std::string condition =
        "Samples.DifferentialType=0 and Samples.SampleId > " + std::to_string(after);
    const uint32_t batch = newestOnly ? 1 : kBatch;
    const FetchRequest request{sizeof(FetchRequest), batch, 0, {0, 0, 0}, 0, 1};
    HANDLE ready = nullptr;
    ZelAcceptResult result{};
    uint8_t accepted = 0;
    if (!ZelDataPacket_FetchA(packet.get(), dataSet.get(), &ready, condition.c_str(),
                              newestOnly ? kZelFetchLast : kZelFetchFirst, &request, 0, nullptr) ||
        !ZelDataPacket_Accept(packet.get(), &result, &accepted, 30000)) {
      Fail(LastStoreError());
    }
    if (!accepted) Fail("the store did not answer within 30 s");
    for (uint32_t row = 0; row < result.count; ++row) {
      FormatRun format;
      uint8_t present = 0;
      ZelBlob blob{};
      if (!ZelDataPacket_AsInt64(packet.get(), row, 0, &format.firstSampleId, &present) ||
          !ZelDataPacket_AsBlob(packet.get(), row, 2, 1, &blob, &present)) {
        Fail(LastStoreError());
      }
      if (!ZelDataPacket_AsDateTime(packet.get(), row, 1, &format.first, &present)) {
        format.first = 0;  // a stored time that is no time
      }
      after = format.firstSampleId;
      if (blob.data != nullptr && blob.length >= sizeof(SampleHeader) + sizeof(PictureInfo)) {
        SampleHeader header{};
        PictureInfo picture{};
        std::memcpy(&header, blob.data, sizeof header);
        std::memcpy(&picture, blob.data + sizeof header, sizeof picture);
        format.codecType = header.codecType;
        format.width = picture.width;
        format.height = picture.height;
      }
      if (blob.data != nullptr) ZelDBI_ReleaseReference(blob.data);
      if (runs.empty() || runs.back().codecType != format.codecType ||
          runs.back().width != format.width || runs.back().height != format.height) {
        runs.push_back(format);
      }
    }
    read += result.count;
    if (newestOnly || result.count < batch) break;
    if (read >= limit) {
      *complete = false;
      break;
    }
  }
  return runs;
}

}  // namespace Zelstream
