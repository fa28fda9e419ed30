// Reading compressed pictures without decoding them: NAL units of H.264 and H.265 Annex B
// streams, MPEG-4 Part 2 start codes, what kind of picture a payload holds, and the repetition
// of parameter sets so that every key frame decodes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace Zel::Media {

// One NAL unit of an Annex B stream: its bytes from the NAL header on, without the start code.
struct NalUnit {
  size_t offset = 0;  // of the NAL header in the stream
  size_t size = 0;
  size_t startCodeOffset = 0;  // of the start code that precedes it
};

// Splits an Annex B stream at its 3- and 4-byte start codes.
std::vector<NalUnit> SplitAnnexB(std::span<const uint8_t> stream);

// What one compressed picture is, read from its bytes alone.
struct PictureKind {
  bool keyFrame = false;          // IDR (H.264), IRAP (H.265), I-VOP (MPEG-4), any JPEG
  bool closedKey = false;         // a key frame that decodes alone
  bool bPicture = false;          // a B slice or B-VOP (pictures decode out of order)
  bool openGopPart = false;       // a RASL picture (H.265): it refers to pictures before its key
  bool hasParameterSets = false;  // SPS and PPS (and VPS for H.265), or a VOL header
};

// Classifies a payload of codec type 9, 8, 3 or 6.
PictureKind ClassifyPicture(uint8_t codecType, std::span<const uint8_t> payload);

// Keeps the newest parameter sets seen in a stream and puts them in front of key frames that
// lack them, so that each key frame decodes without its predecessors. For MPEG-4 Part 2 the
// "parameter sets" are the headers in front of the first VOP (VOS, VO, VOL).
class ParameterSetRepeater {
 public:
  explicit ParameterSetRepeater(uint8_t codecType) : codecType_(codecType) {}

  // Parameter sets from a container's configuration, in Annex B form.
  void Seed(std::span<const uint8_t> annexB);

  // Remembers the parameter sets of payload and returns the payload, with the remembered sets
  // in front when it is a key frame without its own.
  std::vector<uint8_t> Process(std::span<const uint8_t> payload, bool keyFrame);

 private:
  void Remember(std::span<const uint8_t> payload);
  // The payload with parameter sets that repeat one earlier in it left out.
  std::vector<uint8_t> WithoutRepeatedSets(const std::vector<uint8_t>& payload) const;

  uint8_t codecType_;
  std::vector<uint8_t> vps_, sps_, pps_;  // each with its start code
  std::vector<uint8_t> mpeg4Config_;      // the headers before the first VOP
};

}  // namespace Zel::Media
