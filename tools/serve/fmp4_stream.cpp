// Fragments through media's MP4 writer, cut into pieces at the init segment and each flush.
#include "tools/serve/fmp4_stream.h"

#include <stdexcept>

#include "media/tools/sample.h"

namespace ZelServe {

namespace {

// Room for a fragment's boxes around its picture, so that its buffer need not grow.
constexpr size_t kFragmentBoxBytes = 512;

}  // namespace

Fmp4Stream::Fmp4Stream(std::shared_ptr<Zelstream::PayloadPool> payloads)
    : payloads_(std::move(payloads)) {
  const Zel::Media::Status opened = writer_.OpenFragmented([this](std::span<const uint8_t> bytes) {
    pending_.Append(bytes);
    return true;
  });
  if (!opened.ok()) throw std::runtime_error(opened.message());
}

void Fmp4Stream::Add(const StreamerEvent& picture, std::vector<Piece>& pieces) {
  pieces.clear();
  if (!started_ && !picture.keyFrame()) return;
  Zel::Media::SampleDescription description;
  description.codecType = picture.header.codecType;
  description.timeStamp = picture.time();
  description.width = picture.picture.width;
  description.height = picture.picture.height;
  description.keyFrame = picture.keyFrame();
  const Zel::Media::Sample sample = Zel::Media::Sample::Build(description, picture.payload.span());
  const size_t room = picture.payload.size() + kFragmentBoxBytes;
  const bool first = !started_;
  pending_ = payloads_->Take(room);
  Zel::Media::Status status = writer_.Write(sample);
  if (status.ok() && first) {
    // The header went out within the first write, before the picture's fragment.
    pieces.push_back(Piece{true, std::move(pending_)});
    pending_ = payloads_->Take(room);
    started_ = true;
  }
  if (status.ok()) status = writer_.Flush();
  if (!status.ok()) {
    pending_.Release();
    throw std::runtime_error(status.message());
  }
  pieces.push_back(Piece{false, std::move(pending_)});
}

}  // namespace ZelServe
