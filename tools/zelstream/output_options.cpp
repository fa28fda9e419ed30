// The transcoding options and their hand-over to a streamer.
#include "tools/zelstream/output_options.h"

#include <CLI/CLI.hpp>

namespace Zelstream {

// Collects the transcoding requests from the command line, hands them to a streamer and tells the
// summary what they lead to. The parser writes into this object's members, so it has to stay in
// place until parsing is done. Resolve then turns the size and zoom texts into values, and has to
// run before Apply, DeliveredSize or Describe, which look at the values to see what was asked for.
void OutputOptions::Configure(CLI::App& app) {
  app.add_option("--size", sizeText_,
                 "transcode to this size, WIDTHxHEIGHT; only a size smaller than the picture in "
                 "both directions applies, and the component rounds it up to multiples of 16 "
                 "(640x360 is delivered as 640x368)")
      ->check(SizeText());
  app.add_option("--zoom", zoomText_,
                 "transcode the rectangle LEFT,TOP,RIGHT,BOTTOM (picture coordinates) only")
      ->check(ZoomText());
  app.add_flag("--jpeg", jpeg_, "transcode every picture to JPEG");
  app.add_option("--bitrate", bitrate_,
                 "target bit rate of the transcoding encoder in kbit/s (H.264 unless --jpeg)")
      ->check(WholeNumberIn(1, 200000));
  app.add_option("--frame-interval", frameInterval_,
                 "least time between two transcoded pictures in ms (default 40)")
      ->check(WholeNumberIn(0, 3600000));
}

void OutputOptions::Resolve() {
  if (!sizeText_.empty()) size_ = ParsePictureSize(sizeText_);
  if (!zoomText_.empty()) zoom_ = ParseZoom(zoomText_);
}

// Sends only what was given and leaves the rest to the streamer's own defaults. The optionals are
// tested for presence, so a frame interval of 0 is sent too.
void OutputOptions::Apply(Zel::IZelMediaStreamer* streamer) const {
  if (jpeg_) streamer->SetEncoderFlags(1);
  if (bitrate_) streamer->SetTargetBitrate(*bitrate_);
  if (frameInterval_) streamer->SetFrameInterval(*frameInterval_);
  if (size_) streamer->SetOutputSize(size_->width, size_->height);
  if (zoom_) streamer->SetZoom(zoom_->left, zoom_->top, zoom_->right, zoom_->bottom);
}

PictureSize OutputOptions::DeliveredSize(uint32_t width, uint32_t height) const {
  // Both directions must be strictly smaller. 640x360 applies to 1920x1080 pictures and gives
  // 640x368, but not to 640x480 ones, whose width is equal.
  if (size_ && size_->width < width && size_->height < height) {
    return {RoundUpTo16(size_->width), RoundUpTo16(size_->height)};
  }
  // Transcoding at the picture's own size still rounds: 1920x1080 becomes 1920x1088.
  if (transcodes()) return {RoundUpTo16(width), RoundUpTo16(height)};
  return {width, height};
}

void OutputOptions::Describe(uint32_t width, uint32_t height, Summary& summary) const {
  const PictureSize delivered = DeliveredSize(width, height);
  const std::string sizeText =
      std::to_string(delivered.width) + "x" + std::to_string(delivered.height);
  // A frame interval alone does not count as transcoding, so such a run is described as recorded.
  if (!transcodes()) {
    summary.Field("output", "recorded", "output", "as recorded (passed through), " + sizeText);
    return;
  }
  std::string text = std::string(jpeg_ ? "JPEG" : "H.264") + " at " + sizeText;
  // Repeats the test of DeliveredSize to explain a size that had no effect. The rounding note
  // below appears only when rounding changed something, so 640x368 gets none.
  if (size_ && !(size_->width < width && size_->height < height)) {
    text += " (--size " + sizeText_ + " is not smaller than the " + std::to_string(width) + "x" +
            std::to_string(height) + " pictures, so they keep their size)";
  } else if (size_ && (delivered.width != size_->width || delivered.height != size_->height)) {
    text += " (" + sizeText_ + " rounded up to multiples of 16)";
  }
  if (zoom_) text += ", zoom " + zoomText_;
  if (bitrate_) text += ", " + std::to_string(*bitrate_) + " kbit/s";
  summary.Field("output", jpeg_ ? "jpeg" : "h264", "output", text);
  summary.JsonOnly("outputWidth", delivered.width);
  summary.JsonOnly("outputHeight", delivered.height);
}

}  // namespace Zelstream
