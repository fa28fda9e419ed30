// The delivery of a peeked live key frame: due on the transcoding way, encoded as a key frame,
// and as a JPEG when forced.
#pragma once

#include "foundation/Utils/ComPointerUtils.h"
#include "frame/zel_media_streamer.h"

namespace Zel {

// Hands the peeked key frame `frame` to the streamer's DeliverFrame for `receiver`, on the
// caller's thread, one delivery at a time with the playback (under deliverLock). Should the
// picture take the transcoding way it is due whatever the frame interval, and the encoder is
// asked for a key frame. `forced`: the picture is encoded as a JPEG; when the encoder in
// place is of another kind, by a JPEG encoder made for this one picture, so that the
// playback's encoder and its pictures stay as they were. Never throws.
void DeliverPeekedKeyFrame(ZelMediaStreamer& streamer, const FrameRef& frame, bool forced,
                           Orlib::ComPtr<IZelMediaStreamerCallbackEx> receiver) noexcept;

}  // namespace Zel
