// Fuzz target: a stored block as a sample. The component's reader check (CheckSampleBlock) and
// the recorder's check (CheckSample) on any bytes: no read outside the block, a frame reference
// that lies inside it, and every sample the recorder takes is one the reader accepts with the
// same header. A sample the recorder takes is written to a real store and read back through
// the component's ReadSample: the same bytes, a valid FrameRef, the block given back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "database/sample_query.h"
#include "dbi/civil_time.h"
#include "dbi/sample_check.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/store_support.h"
#include "outside/zel_dbi.h"

namespace {

using Zel::Fuzz::CurrentStoreCounts;
using Zel::Fuzz::LastStoreError;
using Zel::Fuzz::StoreCounts;

// Samples written before the store is made afresh, so that it stays small.
constexpr int kRowsPerStore = 2000;
constexpr uint32_t kAcceptTimeoutMs = 5000;
// Every sample goes to one channel, so that the store's state per channel does not grow.
constexpr int64_t kChannel = 1;

struct RoundTripStore {
  uint64_t server = 0;
  int generation = 0;
  int rows = 0;
  bool hasKeyFrame = false;  // the channel holds a key frame
  int64_t lastKeyFrame = 0;  // its newest key frame's SampleId
  uint64_t newestTime = 0;   // of the channel's newest sample
  StoreCounts baseline;

  void Open() {
    const auto file =
        Zel::Fuzz::ProcessTempDir() / ("samples-" + std::to_string(generation) + ".db");
    server = Zel::Fuzz::OpenStore(file);
    baseline = CurrentStoreCounts();
  }
  void Renew() {
    ZEL_FUZZ_CHECK(ZelServer_Destroy(server), LastStoreError());
    std::filesystem::remove(Zel::Fuzz::ProcessTempDir() /
                            ("samples-" + std::to_string(generation) + ".db"));
    ++generation;
    rows = 0;
    hasKeyFrame = false;
    lastKeyFrame = 0;
    newestTime = 0;
    Open();
  }
};

RoundTripStore& TheStore() {
  static RoundTripStore store = [] {
    RoundTripStore made;
    made.Open();
    return made;
  }();
  return store;
}

// Reads every byte the frame reference names, so that the sanitizer sees any stray pointer.
uint32_t Touch(const uint8_t* bytes, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = sum * 31 + bytes[i];
  return sum;
}

void CheckFrame(const FrameRef& frame, const uint8_t* block, size_t length, uint16_t headerLength,
                uint32_t sampleLength) {
  ZEL_FUZZ_CHECK(reinterpret_cast<const uint8_t*>(frame.header) == block, "header not the block");
  ZEL_FUZZ_CHECK(reinterpret_cast<const uint8_t*>(frame.picture) == block + kSampleHeaderSize,
                 "picture not at offset 24");
  ZEL_FUZZ_CHECK(frame.payload == block + headerLength, "payload not at headerLength");
  ZEL_FUZZ_CHECK(frame.payloadLength == sampleLength - headerLength, "payload length");
  ZEL_FUZZ_CHECK(headerLength + static_cast<size_t>(frame.payloadLength) <= length,
                 "payload beyond the block");
  PictureInfo picture;
  std::memcpy(&picture, frame.picture, sizeof picture);
  volatile uint32_t sink = Touch(frame.payload, frame.payloadLength) + picture.width;
  (void)sink;
}

// Writes the sample (its time moved up to the channel's newest when it is earlier, which the
// recorder refuses) and reads it back by its SampleId as the component does.
void RoundTrip(const uint8_t* checked, size_t size, const Zel::DBI::SampleFacts& facts) {
  RoundTripStore& store = TheStore();
  if (store.rows >= kRowsPerStore) store.Renew();
  std::vector<uint8_t> sample(checked, checked + size);
  uint64_t time = facts.time;
  if (time < store.newestTime) {
    time = store.newestTime;
    uint64_t stamp = 0;
    std::memcpy(&stamp, sample.data() + kSampleHeaderSize, sizeof stamp);
    stamp = (stamp & ~0xFFFFFFFFFFFFull) | time;
    std::memcpy(sample.data() + kSampleHeaderSize, &stamp, sizeof stamp);
  }
  uint64_t recorder = 0;
  ZEL_FUZZ_CHECK(ZelRecorder_Create(store.server, kChannel, &recorder), LastStoreError());
  int64_t sampleId = 0;
  const bool written =
      ZelRecorder_Write(recorder, sample.data(), static_cast<uint32_t>(size), &sampleId) != 0;
  ZEL_FUZZ_CHECK(ZelRecorder_Destroy(recorder), LastStoreError());
  // A differential picture needs a key frame before it, and no time may lie past the last one
  // the store can name; nothing else may refuse a checked sample that keeps the time order.
  const bool takeable =
      (facts.differentialType == 0 || store.hasKeyFrame) && time <= Zel::DBI::kLastNameableTime;
  ZEL_FUZZ_CHECK(written == takeable,
                 std::string("the recorder ") + (written ? "took" : "refused") +
                     " a checked sample of differential type " +
                     std::to_string(facts.differentialType) + ": " + LastStoreError());
  if (!written) return;
  ++store.rows;
  store.newestTime = time;
  store.hasKeyFrame = true;
  if (facts.differentialType == 0) store.lastKeyFrame = sampleId;

  uint64_t set = 0;
  uint64_t packet = 0;
  ZEL_FUZZ_CHECK(ZelServer_CreateDataSet(store.server, &set), LastStoreError());
  ZEL_FUZZ_CHECK(ZelServer_CreateDataPacket(store.server, &packet), LastStoreError());
  const std::u16string query = Zel::ChannelSampleQuery(kChannel);
  ZEL_FUZZ_CHECK(ZelDataSet_OpenSqlW(set, query.c_str(), 0), LastStoreError());
  FieldDescriptor field{};
  FieldDescriptor timeField{};
  FieldDescriptor differentialField{};
  FieldDescriptor backlinkField{};
  ZEL_FUZZ_CHECK(
      ZelDataSet_FindField(set, &field, Zel::kSamplesTable, Zel::kSampleDataColumn, 0) &&
          ZelDataSet_FindField(set, &timeField, Zel::kSamplesTable, Zel::kTimeColumn, 0) &&
          ZelDataSet_FindField(set, &differentialField, Zel::kSamplesTable,
                               Zel::kDifferentialTypeColumn, 0) &&
          ZelDataSet_FindField(set, &backlinkField, Zel::kSamplesTable, Zel::kBacklinkColumn, 0),
      LastStoreError());
  const FetchRequest request = Zel::MakeFetchRequest(1, 0);
  const std::u16string locate = Zel::LocateCondition(sampleId);
  ZEL_FUZZ_CHECK(
      ZelDataPacket_FetchW(packet, set, nullptr, locate.c_str(), 2, &request, 0, nullptr),
      LastStoreError());
  ZelAcceptResult result{};
  uint32_t nothing = 1;
  ZEL_FUZZ_CHECK(ZelDataPacket_AcceptEx(packet, &result, &nothing, 0xFFFFFFFF, kAcceptTimeoutMs),
                 LastStoreError());
  ZEL_FUZZ_CHECK(nothing == 0 && result.count == 1, "the written sample was not fetched");
  // The columns the store keeps beside the sample, read as the component reads them.
  uint64_t storedTime = 0;
  uint32_t storedDifferential = 0;
  int64_t storedBacklink = 0;
  uint8_t present = 0;
  ZEL_FUZZ_CHECK(
      ZelDataPacket_AsDateTime(packet, 0, timeField.columnNumber, &storedTime, &present) &&
          present &&
          ZelDataPacket_AsDWord(packet, 0, differentialField.columnNumber, &storedDifferential,
                                &present) &&
          present &&
          ZelDataPacket_AsInt64(packet, 0, backlinkField.columnNumber, &storedBacklink, &present) &&
          present,
      LastStoreError());
  ZEL_FUZZ_CHECK((storedTime & 0xFFFFFFFFFFFFull) == time, "the stored time differs");
  ZEL_FUZZ_CHECK(storedDifferential == facts.differentialType, "the stored type differs");
  ZEL_FUZZ_CHECK(storedBacklink == store.lastKeyFrame,
                 "the back link " + std::to_string(storedBacklink) + " is not the key frame " +
                     std::to_string(store.lastKeyFrame));
  {
    Zel::SampleBlock block;
    try {
      block = Zel::ReadSample(packet, 0, field.columnNumber);
    } catch (const std::exception& failure) {
      ZEL_FUZZ_CHECK(false, std::string("ReadSample threw: ") + failure.what());
    }
    ZEL_FUZZ_CHECK(block.valid(), "ReadSample refused a sample the recorder took");
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.frame().header);
    ZEL_FUZZ_CHECK(std::memcmp(bytes, sample.data(), size) == 0, "the stored sample differs");
    CheckFrame(block.frame(), bytes, size, facts.headerLength, static_cast<uint32_t>(size));
  }
  ZEL_FUZZ_CHECK(ZelDataPacket_Destroy(packet), LastStoreError());
  ZEL_FUZZ_CHECK(ZelDataSet_Destroy(set), LastStoreError());
  ZEL_FUZZ_CHECK(CurrentStoreCounts() == store.baseline,
                 "left behind: " + Zel::Fuzz::Describe(CurrentStoreCounts()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's length, so that the sanitizer catches any read past it.
  const std::unique_ptr<uint8_t[]> block = std::make_unique<uint8_t[]>(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(block.get(), data, size);
  const auto length = static_cast<uint32_t>(size);

  uint16_t headerLength = 0;
  uint32_t sampleLength = 0;
  const bool readable = Zel::CheckSampleBlock(block.get(), length, &headerLength, &sampleLength);
  if (readable) {
    ZEL_FUZZ_CHECK(size >= kSampleHeaderSize + kPictureInfoSize, "accepted a short block");
    ZEL_FUZZ_CHECK(headerLength >= kSampleHeaderKind1MinLength && headerLength <= sampleLength &&
                       sampleLength <= length,
                   "accepted lengths that do not fit");
    FrameRef frame{};
    frame.header = reinterpret_cast<SampleHeader*>(block.get());
    frame.picture = reinterpret_cast<PictureInfo*>(block.get() + kSampleHeaderSize);
    frame.payload = block.get() + headerLength;
    frame.payloadLength = sampleLength - headerLength;
    CheckFrame(frame, block.get(), size, headerLength, sampleLength);
  }

  Zel::DBI::SampleFacts facts;
  const Zel::DBI::Status recorded =
      Zel::DBI::CheckSample(std::span<const uint8_t>(block.get(), size), &facts);
  if (!recorded.ok()) return 0;
  // The recorder is the stricter of the two: what it stores, playback must read.
  ZEL_FUZZ_CHECK(readable, "the reader refuses a sample the recorder takes");
  ZEL_FUZZ_CHECK(facts.headerLength == headerLength && sampleLength == length,
                 "the reader and the recorder read the header differently");
  ZEL_FUZZ_CHECK(facts.time <= 0xFFFFFFFFFFFFull, "a time beyond 48 bits");
  RoundTrip(block.get(), size, facts);
  return 0;
}
