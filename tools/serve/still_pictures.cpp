// Peeks and one-shot locates for single pictures, through a streamer of their own.
#include "tools/serve/still_pictures.h"

#include <chrono>
#include <string>

#include "tools/serve/position_text.h"
#include "tools/serve/request_target.h"
#include "tools/zelstream/picture_client.h"
#include "tools/zelstream/streamer_session.h"

namespace ZelServe {
namespace {

constexpr uint32_t kWaitMs = 5000;

bool IsJpeg(const std::vector<uint8_t>& bytes) {
  return bytes.size() > 4 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

}  // namespace

StillPicture TakeStill(uint64_t server, const StoreReader& reader, int64_t channelId,
                       const StillRequest& request) {
  Zelstream::PictureClient client;
  std::optional<Zelstream::Picture> picture;
  std::optional<SampleRow> shown;
  if (request.kind != StillRequest::Kind::kLive) {
    // The picture on show at that time, and for the peek the key frame it decodes from
    // (the peek takes the first key frame at or after the time it is given).
    shown = reader.AtOrBefore(channelId, request.at);
    if (!shown) throw HttpError(404, "nothing recorded at or before that time");
  }
  {
    Zelstream::StreamerSession streamer(server, channelId, client);
    streamer->SetEncoderFlags(1);
    if (request.width != 0) streamer->SetOutputSize(request.width, request.height);
    switch (request.kind) {
      case StillRequest::Kind::kLive: {
        const uint8_t force = 1;
        streamer->PeekLiveIFrame(&force, client.callbackEx(), kWaitMs);
        break;
      }
      case StillRequest::Kind::kKeyFrame: {
        const uint64_t time = shown->time;
        streamer->PeekRecordedIFrame(&time, client.callbackEx(), kWaitMs);
        break;
      }
      case StillRequest::Kind::kExact: {
        const std::u16string text = SampleText(shown->sampleId);
        streamer->SetPlayMode(Zel::PlayMode::Pause, 1.0, text.c_str(), 0);
        client.WaitForStatus(
            0,
            [](uint32_t code) {
              return code == Zel::PlayStatus::BeginOfData || code == Zel::PlayStatus::EndOfData ||
                     code == Zel::PlayStatus::Refreshed;
            },
            std::chrono::milliseconds(kWaitMs));
        break;
      }
    }
    streamer.Stop();
  }
  // The exact picture is the last one handed on for the locate (only it, when transcoding).
  while (std::optional<Zelstream::Picture> next = client.Next(std::chrono::milliseconds(0))) {
    if (!picture || request.kind == StillRequest::Kind::kExact) picture = std::move(next);
  }
  if (!picture) {
    throw HttpError(request.kind == StillRequest::Kind::kLive ? 404 : 503,
                    request.kind == StillRequest::Kind::kLive
                        ? "no live picture of this channel"
                        : "the component gave no picture in time");
  }
  if (!IsJpeg(picture->payload)) throw HttpError(503, "the component gave no JPEG picture");
  StillPicture still;
  still.jpeg = std::move(picture->payload);
  still.time = picture->time();
  still.sampleId = picture->info.sampleId;
  if (request.kind == StillRequest::Kind::kKeyFrame) {
    // The peek's delivery names no sample: the key frame is the one recorded at its time.
    const std::optional<SampleRow> key = reader.AtOrBefore(channelId, still.time);
    still.sampleId = key ? key->sampleId : 0;
  }
  return still;
}

}  // namespace ZelServe
