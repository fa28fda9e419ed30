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
namespace {

// A select over one channel's samples (the given columns) and the packet its batches come in.
class ChannelQuery {
 public:
  // The query fixes the channel and the columns once; the condition that moves from batch to batch
  // is left to Fetch, so one data set serves the whole listing.
  ChannelQuery(uint64_t server, int64_t channel, const char* columns) {
    const std::string query = std::string("select ") + columns +
                              " from Samples with Samples.ChannelID=" + std::to_string(channel) +
                              " and Samples.Mediaclass=0";
    // Widening character by character is right only for ASCII, which holds for the fixed text, the
    // digits of the channel and the column names passed in this file.
    const std::u16string wide(query.begin(), query.end());
    if (!ZelServer_CreateDataSet(server, dataSet_.out()) ||
        !ZelDataSet_OpenSqlW(dataSet_.get(), wide.c_str(), 0) ||
        !ZelServer_CreateDataPacket(server, packet_.out())) {
      Fail(LastStoreError());
    }
  }

  // Fetches up to `batch` rows matching `condition` and waits for them; the row count.
  uint32_t Fetch(const std::string& condition, int32_t kind, uint32_t batch) {
    const FetchRequest request{sizeof(FetchRequest), batch, 0, {0, 0, 0}, 0, 1};
    HANDLE ready = nullptr;
    ZelAcceptResult result{};
    uint8_t accepted = 0;
    if (!ZelDataPacket_FetchA(packet_.get(), dataSet_.get(), &ready, condition.c_str(), kind,
                              &request, 0, nullptr) ||
        !ZelDataPacket_Accept(packet_.get(), &result, &accepted, 30000)) {
      Fail(LastStoreError());
    }
    // Accept can succeed without an answer having come within its 30000 ms; that case has its own
    // message because there is no store error to quote.
    if (!accepted) Fail("the store did not answer within 30 s");
    return result.count;
  }

  // Every Fetch uses this same packet, so the rows of a batch have to be read before the next
  // Fetch.
  uint64_t packet() const { return packet_.get(); }

 private:
  LibraryHandle dataSet_{ZelDataSet_Destroy};
  LibraryHandle packet_{ZelDataPacket_Destroy};
};

}  // namespace

// Pages through the range by asking each time for ids above the last one seen. With 2500 samples
// the batches hold 1000, 1000 and 500, and the short one ends the loop; with exactly 2000 a third,
// empty batch does. The limit is tested between batches only, so a limit of 1500 can return 2000
// samples.
std::vector<RecordedSample> RecordedSamples(uint64_t server, int64_t channel, StoreTime from,
                                            StoreTime to, size_t limit) {
  constexpr uint32_t kBatch = 1000;
  ChannelQuery query(server, channel, "SampleId, Time, DifferentialType");
  std::vector<RecordedSample> samples;
  int64_t after = 0;
  while (samples.size() < limit) {
    const std::string condition = "UTC(Samples.Time) >= " + SqlTimeText(from) +
                                  " and UTC(Samples.Time) <= " + SqlTimeText(to) +
                                  " and Samples.SampleId > " + std::to_string(after);
    const uint32_t count = query.Fetch(condition, kZelFetchFirst, kBatch);
    const uint64_t packet = query.packet();
    for (uint32_t row = 0; row < count; ++row) {
      RecordedSample sample;
      int64_t kind = 0;
      uint8_t present = 0;
      // The column numbers follow the select list above: 0 is SampleId, 1 is Time and 2 is
      // DifferentialType. A change to that list has to be made here too.
      if (!ZelDataPacket_AsInt64(packet, row, 0, &sample.sampleId, &present) ||
          !ZelDataPacket_AsInt64(packet, row, 2, &kind, &present)) {
        Fail(LastStoreError());
      }
      // A stored time that is no time marks a damaged sample: it is listed at no time.
      if (!ZelDataPacket_AsDateTime(packet, row, 1, &sample.time, &present)) sample.time = 0;
      sample.keyFrame = kind == 0;
      // The last row's id becomes the lower bound of the next batch, which relies on rows arriving
      // in ascending SampleId order; otherwise samples would be skipped or listed twice.
      after = sample.sampleId;
      samples.push_back(sample);
    }
    if (count < kBatch) break;
  }
  return samples;
}

// Each key frame is compared with the latest run only, so a format that returns later opens a new
// run: 1920x1080, 1920x1080, 1280x720, 1920x1080 give three runs. A run keeps the id and time of
// its first key frame.
std::vector<FormatRun> KeyFrameFormats(uint64_t server, int64_t channel, bool newestOnly,
                                       size_t limit, bool* complete) {
  constexpr uint32_t kBatch = 64;
  ChannelQuery query(server, channel, "SampleId, Time, SampleData");
  std::vector<FormatRun> runs;
  size_t read = 0;
  int64_t after = 0;
  *complete = true;
  while (true) {
    const std::string condition =
        "Samples.DifferentialType=0 and Samples.SampleId > " + std::to_string(after);
    // For the newest format a single row from the end of the channel is enough, and the loop stops
    // after it.
    const uint32_t batch = newestOnly ? 1 : kBatch;
    const uint32_t count =
        query.Fetch(condition, newestOnly ? kZelFetchLast : kZelFetchFirst, batch);
    const uint64_t packet = query.packet();
    for (uint32_t row = 0; row < count; ++row) {
      FormatRun format;
      uint8_t present = 0;
      ZelBlob blob{};
      if (!ZelDataPacket_AsInt64(packet, row, 0, &format.firstSampleId, &present) ||
          !ZelDataPacket_AsBlob(packet, row, 2, 1, &blob, &present)) {
        Fail(LastStoreError());
      }
      if (!ZelDataPacket_AsDateTime(packet, row, 1, &format.first, &present)) {
        format.first = 0;  // a stored time that is no time
      }
      after = format.firstSampleId;
      // The two structures lie one behind the other at the start of the blob, so it must be long
      // enough for both before either is copied. A shorter or absent blob leaves the format as it
      // was constructed, and it is still compared as a format of its own.
      if (blob.data != nullptr && blob.length >= sizeof(SampleHeader) + sizeof(PictureInfo)) {
        SampleHeader header{};
        PictureInfo picture{};
        std::memcpy(&header, blob.data, sizeof header);
        std::memcpy(&picture, blob.data + sizeof header, sizeof picture);
        format.codecType = header.codecType;
        format.width = picture.width;
        format.height = picture.height;
      }
      // Released only after the header and picture information were copied out, and for short
      // blobs as well, so each row gives back its reference.
      if (blob.data != nullptr) ZelDBI_ReleaseReference(blob.data);
      if (runs.empty() || runs.back().codecType != format.codecType ||
          runs.back().width != format.width || runs.back().height != format.height) {
        runs.push_back(format);
      }
    }
    read += count;
    if (newestOnly || count < batch) break;
    // Tested after the short batch, so a channel that ends there counts as complete even when the
    // limit was reached. With a limit of 100, reading stops after two full batches, at 128 key
    // frames.
    if (read >= limit) {
      *complete = false;
      break;
    }
  }
  return runs;
}

}  // namespace Zelstream
