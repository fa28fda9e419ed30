// The recorded key-frame peek: the key frame for a time, for a callback given with the call.
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "database/sample_block.h"
#include "database/sample_query.h"
#include "database/store_handles.h"
#include "foundation/orlib_date_time.h"
#include "foundation/orlib_exception.h"
#include "foundation/trace.h"
#include "transfer/first_sample.h"
#include "transfer/transfer.h"

namespace Zel {
namespace {

// The reserved argument of ZelDataPacket_AcceptEx.
constexpr uint32_t kAcceptReserved = 0xFFFFFFFF;

// Finds the key frame that the picture at or after `time` is decoded from and hands it to
// `receiver`. Its own data set and packet are destroyed on every way out, the packet first.
void DeliverRecordedKeyFrame(const TransferParts& parts, Orlib::TOrlibDateTime time,
                             IZelMediaStreamerCallbackEx* receiver, uint32_t waitLimitMs) {
  const std::u16string idQuery = TransferIdQuery(parts.channelId, time, nullptr);
  DataSetHandle dataSet;
  Orlib::CheckDBIResult(ZelServer_CreateDataSet(parts.server, dataSet.receive()));
  DataPacketHandle packet;
  Orlib::CheckDBIResult(ZelServer_CreateDataPacket(parts.server, packet.receive()));

  const std::optional<int64_t> keyFrameId = FindFirstSampleId(packet.get(), idQuery, waitLimitMs);
  if (!keyFrameId) return;
  // The peek's own columns: nothing of the transfer or the playback is touched.
  SampleFields fields;
  OpenTransferSamples(parts.channelId, fields, dataSet.get(), *keyFrameId, nullptr);

  HANDLE ready = nullptr;
  const FetchRequest oneRecord =
      MakeFetchRequest(1, static_cast<uint32_t>(parts.tSQlMinTransferTimeout));
  Orlib::CheckDBIResult(ZelDataPacket_FetchA(packet.get(), dataSet.get(), &ready, nullptr,
                                             kZelFetchFirst, &oneRecord, 0, nullptr));
  ZelAcceptResult result{};
  uint32_t nothingTaken = 0;
  Orlib::CheckDBIResult(
      ZelDataPacket_AcceptEx(packet.get(), &result, &nothingTaken, kAcceptReserved, INFINITE));
  if (nothingTaken != 0) return;
  for (uint32_t i = 0; i < result.count; ++i) {
    // The block goes back when `sample` goes, also when delivery fails.
    const SampleBlock sample = ReadSample(packet.get(), i, fields.sampleDataField.columnNumber);
    if (sample.valid()) {
      // As a peeked live key frame: on the transcoding way it is due whatever came before and
      // is encoded as a key frame, and the playback's encoder starts again from a key frame.
      parts.pipeline.DeliverPeekedKeyFrame(sample.frame(), parts.control.Mode(), false,
                                           Orlib::ComPtr<IZelMediaStreamerCallbackEx>(receiver));
    }
  }
}

}  // namespace

void PeekRecordedIFrame(const TransferParts& parts, const uint64_t* time,
                        IZelMediaStreamerCallbackEx* receiver, uint32_t waitLimitMs) {
  // Without a time there is nothing to look for, without a receiver nobody to hand it to; the
  // client is still told that the peek is over.
  if (time != nullptr && receiver != nullptr) {
    try {
      DeliverRecordedKeyFrame(parts, Orlib::TOrlibDateTime{*time}, receiver, waitLimitMs);
    } catch (const std::exception& failure) {
      Orlib::Trace("Exception %s\r\n", failure.what());
    } catch (...) {
      Orlib::Trace("Exception %s\r\n", "unknown exception");
    }
  }
  parts.control.NotifyStatusIfRegistered(PlayStatus::Paused);
  parts.control.NotifyStatusIfRegistered(PlayStatus::EndOfData);
  parts.control.NotifyStatusIfRegistered(PlayStatus::Ended);
}

}  // namespace Zel
