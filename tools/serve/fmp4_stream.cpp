// Fragments through media's MP4 writer, cut into pieces at the init segment and each flush.
#include "tools/serve/fmp4_stream.h"

#include <stdexcept>

#include "media/tools/sample.h"

namespace ZelServe {

Fmp4Stream::Fmp4Stream() {
  const Zel::Media::Status opened = writer_.OpenFragmented([this](std::span<const uint8_t> bytes) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return true;
  });
  if (!opened.ok()) throw std::runtime_error(opened.message());
}

std::vector<Fmp4Stream::Piece> Fmp4Stream::Add(const StreamerEvent& picture) {
  std::vector<Piece> pieces;
  if (!started_ && !picture.keyFrame()) return pieces;
  Zel::Media::SampleDescription description;
  description.codecType = picture.header.codecType;
  description.timeStamp = picture.time();
  description.width = picture.picture.width;
  description.height = picture.picture.height;
  description.keyFrame = picture.keyFrame();
  const Zel::Media::Sample sample = Zel::Media::Sample::Build(description, picture.payload);
  const bool first = !started_;
  Zel::Media::Status status = writer_.Write(sample);
  if (status.ok() && first) {
    // The header went out within the first write, before the picture's fragment.
    pieces.push_back(Piece{true, std::move(pending_)});
    pending_.clear();
    started_ = true;
  }
  if (status.ok()) status = writer_.Flush();
  if (!status.ok()) throw std::runtime_error(status.message());
  pieces.push_back(Piece{false, std::move(pending_)});
  pending_.clear();
  return pieces;
}

}  // namespace ZelServe
