// NAL and start-code reading for sample packing: picture kinds and parameter-set repetition.
#include "media/tools/annexb.h"

#include <algorithm>
#include <cstring>

namespace Zel::Media {

namespace {

// Tells what kind of picture a compressed payload holds from a few header bits, and puts
// remembered parameter sets in front of key frames that lack them. ClassifyPicture chooses a
// reader by codec type; those for H.264 and H.265 walk the units found by SplitAnnexB, while the
// MPEG-4 one scans for start codes itself. ParameterSetRepeater classifies a payload, stores its
// sets, builds the output and, for H.264 and H.265, filters repeats. The stored sets last from
// call to call, so payloads must come in stream order.
constexpr uint8_t kCodecMpeg4 = 3;
constexpr uint8_t kCodecJpeg = 6;
constexpr uint8_t kCodecH265 = 8;
constexpr uint8_t kCodecH264 = 9;

constexpr uint8_t kMpeg4VopStartCode = 0xB6;
constexpr uint8_t kMpeg4GovStartCode = 0xB3;

// Reads exp-Golomb codes from a NAL unit, skipping emulation-prevention bytes.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> data) : data_(data) {}

  // Delivers bits from the most significant down; bitInByte_ counts the bits of current_ not yet
  // read, so 0 means a new byte is due.
  bool ReadBit(uint32_t* bit) {
    if (bitInByte_ == 0 && !LoadByte()) return false;
    --bitInByte_;
    *bit = (current_ >> bitInByte_) & 1U;
    return true;
  }

  // A code is n zeros, a one, then n suffix bits, worth 2^n - 1 + suffix. The bits 00101 have n =
  // 2 and suffix 1, which gives 3 + 1 = 4.
  bool ReadUe(uint32_t* value) {
    int zeros = 0;
    uint32_t bit = 0;
    while (true) {
      if (!ReadBit(&bit)) return false;
      if (bit != 0) break;
      // At most 31 zeros keep the shift of 1U below its width; the largest result, 2^32 - 2, still
      // fits.
      if (++zeros > 31) return false;
    }
    uint32_t suffix = 0;
    for (int i = 0; i < zeros; ++i) {
      if (!ReadBit(&bit)) return false;
      suffix = (suffix << 1) | bit;
    }
    *value = ((1U << zeros) - 1) + suffix;
    return true;
  }

 private:
  bool LoadByte() {
    if (position_ >= data_.size()) return false;
    // 00 00 03 hides a 00 00 0x sequence; the 03 is not data.
    if (zeroRun_ >= 2 && data_[position_] == 3) {
      // The skipped 03 ends the run of zeros, so the count starts afresh with the byte behind it:
      // 00 00 03 01 is read as 00 00 01.
      zeroRun_ = 0;
      if (++position_ >= data_.size()) return false;
    }
    current_ = data_[position_++];
    zeroRun_ = current_ == 0 ? zeroRun_ + 1 : 0;
    bitInByte_ = 8;
    return true;
  }

  std::span<const uint8_t> data_;
  size_t position_ = 0;
  int zeroRun_ = 0;
  uint8_t current_ = 0;
  int bitInByte_ = 0;
};

// Writes a 4-byte start code whatever length the source used. nal must not point into *out,
// because the resize may move its bytes.
void AppendWithStartCode(std::span<const uint8_t> nal, std::vector<uint8_t>* out) {
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  const size_t at = out->size();
  out->resize(at + sizeof(kStartCode) + nal.size());
  std::memcpy(out->data() + at, kStartCode, sizeof(kStartCode));
  // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
  if (!nal.empty()) std::memcpy(out->data() + at + sizeof(kStartCode), nal.data(), nal.size());
}

// The low five bits of the header give the type: 5 is an IDR slice, 7 an SPS, 8 a PPS. One B slice
// is enough to mark the whole picture. Sets count only when both are in this payload.
void ClassifyH264(std::span<const uint8_t> payload, PictureKind* kind) {
  bool sps = false;
  bool pps = false;
  for (const NalUnit& unit : SplitAnnexB(payload)) {
    if (unit.size == 0) continue;
    const auto nal = payload.subspan(unit.offset, unit.size);
    const uint8_t type = nal[0] & 0x1F;
    if (type == 7) sps = true;
    if (type == 8) pps = true;
    if (type == 5) kind->keyFrame = kind->closedKey = true;
    if (type == 1 || type == 5) {
      // Slice data begins after the one-byte NAL header. Slice types 5 to 9 mean the same as 0 to
      // 4, so the remainder by 5 catches B slices coded as 1 or as 6.
      BitReader reader(nal.subspan(1));
      uint32_t firstMb = 0;
      uint32_t sliceType = 0;
      if (reader.ReadUe(&firstMb) && reader.ReadUe(&sliceType) && sliceType % 5 == 1) {
        kind->bPicture = true;
      }
    }
  }
  kind->hasParameterSets = sps && pps;
}

void ClassifyH265(std::span<const uint8_t> payload, PictureKind* kind) {
  bool vps = false;
  bool sps = false;
  bool pps = false;
  for (const NalUnit& unit : SplitAnnexB(payload)) {
    // An H.265 NAL header takes two bytes; the type is the six bits below the top bit of the
    // first, so 0x26 gives 19, an IDR picture.
    if (unit.size < 2) continue;
    const uint8_t type = (payload[unit.offset] >> 1) & 0x3F;
    if (type == 32) vps = true;
    if (type == 33) sps = true;
    if (type == 34) pps = true;
    // Any IRAP picture decodes alone; only the RASL pictures after a CRA refer across it.
    if (type >= 16 && type <= 23) kind->keyFrame = kind->closedKey = true;
    // RASL pictures refer to pictures before their CRA: the GOP is open.
    if (type == 8 || type == 9) kind->openGopPart = true;
  }
  kind->hasParameterSets = vps && sps && pps;
}

// Looks no further than the first VOP that has a byte after its start code. The top two bits of
// that byte are the coding type: 0 is I, 1 is P, 2 is B, so 0x50 is a P-VOP.
void ClassifyMpeg4(std::span<const uint8_t> payload, PictureKind* kind) {
  bool vol = false;
  for (size_t i = 0; i + 3 < payload.size(); ++i) {
    if (payload[i] != 0 || payload[i + 1] != 0 || payload[i + 2] != 1) continue;
    const uint8_t code = payload[i + 3];
    if (code >= 0x20 && code <= 0x2F) vol = true;
    if (code == kMpeg4VopStartCode && i + 4 < payload.size()) {
      const uint8_t codingType = payload[i + 4] >> 6;
      if (codingType == 0) kind->keyFrame = kind->closedKey = true;
      if (codingType == 2) kind->bPicture = true;
      break;
    }
  }
  kind->hasParameterSets = vol;
}

}  // namespace

// A unit's size is known only once the next start code turns up, so it is filled in then, and the
// last unit runs to the end. Bytes before the first start code belong to no unit.
std::vector<NalUnit> SplitAnnexB(std::span<const uint8_t> stream) {
  std::vector<NalUnit> units;
  const size_t n = stream.size();
  size_t i = 0;
  while (i + 3 <= n) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      // A zero in front of 00 00 01 counts as part of the start code. The byte before a unit is
      // the 1 of its own start code, so this position cannot fall before the unit's offset;
      // adjacent start codes give size 0.
      const size_t startCode = (i > 0 && stream[i - 1] == 0) ? i - 1 : i;
      if (!units.empty()) {
        units.back().size = startCode - units.back().offset;
      }
      units.push_back({i + 3, 0, startCode});
      i += 3;
    } else {
      ++i;
    }
  }
  if (!units.empty()) units.back().size = n - units.back().offset;
  // Trailing zero bytes belong to no NAL unit.
  for (NalUnit& unit : units) {
    while (unit.size > 0 && stream[unit.offset + unit.size - 1] == 0) --unit.size;
  }
  return units;
}

PictureKind ClassifyPicture(uint8_t codecType, std::span<const uint8_t> payload) {
  PictureKind kind;
  switch (codecType) {
    case kCodecH264:
      ClassifyH264(payload, &kind);
      break;
    case kCodecH265:
      ClassifyH265(payload, &kind);
      break;
    case kCodecMpeg4:
      ClassifyMpeg4(payload, &kind);
      break;
    case kCodecJpeg:
      // JPEG pictures do not refer to each other, so any payload with bytes in it is a complete
      // key frame.
      kind.keyFrame = kind.closedKey = kind.hasParameterSets = !payload.empty();
      break;
    default:
      break;
  }
  return kind;
}

// Takes the same path as a payload's own sets, so sets found later in the stream replace the
// seeded ones.
void ParameterSetRepeater::Seed(std::span<const uint8_t> annexB) { Remember(annexB); }

void ParameterSetRepeater::Remember(std::span<const uint8_t> payload) {
  if (codecType_ == kCodecMpeg4) {
    // The configuration is what comes before the first GOV or VOP header, when it holds a VOL.
    size_t end = payload.size();
    for (size_t i = 0; i + 3 < payload.size(); ++i) {
      if (payload[i] == 0 && payload[i + 1] == 0 && payload[i + 2] == 1 &&
          (payload[i + 3] == kMpeg4VopStartCode || payload[i + 3] == kMpeg4GovStartCode)) {
        end = i;
        break;
      }
    }
    const auto configuration = payload.first(end);
    // Without a VOL the stored headers stay, so a payload that starts right at its VOP does not
    // wipe them.
    if (ClassifyPicture(kCodecMpeg4, configuration).hasParameterSets) {
      mpeg4Config_.assign(configuration.begin(), configuration.end());
    }
    return;
  }
  if (codecType_ != kCodecH264 && codecType_ != kCodecH265) return;
  for (const NalUnit& unit : SplitAnnexB(payload)) {
    if (unit.size == 0) continue;
    const auto nal = payload.subspan(unit.offset, unit.size);
    std::vector<uint8_t>* slot = nullptr;
    if (codecType_ == kCodecH264) {
      const uint8_t type = nal[0] & 0x1F;
      slot = type == 7 ? &sps_ : type == 8 ? &pps_ : nullptr;
    } else {
      const uint8_t type = (nal[0] >> 1) & 0x3F;
      slot = type == 32 ? &vps_ : type == 33 ? &sps_ : type == 34 ? &pps_ : nullptr;
    }
    if (slot != nullptr) {
      // The newest set replaces the stored one instead of being added to it.
      slot->clear();
      AppendWithStartCode(nal, slot);
    }
  }
}

// keyFrame is the caller's word and is not checked against the bytes. Remember runs before the
// output is built, so a key frame with a new SPS but no PPS gets that new SPS in front, and its
// own copy is then dropped as a repeat.
std::vector<uint8_t> ParameterSetRepeater::Process(std::span<const uint8_t> payload,
                                                   bool keyFrame) {
  const PictureKind kind = ClassifyPicture(codecType_, payload);
  Remember(payload);
  std::vector<uint8_t> out;
  if (keyFrame && !kind.hasParameterSets) {
    if (codecType_ == kCodecMpeg4) {
      out = mpeg4Config_;
    } else if (codecType_ == kCodecH264 || codecType_ == kCodecH265) {
      // The order matters, since an SPS refers to a VPS and a PPS to an SPS. For H.264 vps_ stays
      // empty and adds nothing.
      out.insert(out.end(), vps_.begin(), vps_.end());
      out.insert(out.end(), sps_.begin(), sps_.end());
      out.insert(out.end(), pps_.begin(), pps_.end());
    }
  }
  out.insert(out.end(), payload.begin(), payload.end());
  if (codecType_ == kCodecH264 || codecType_ == kCodecH265) return WithoutRepeatedSets(out);
  return out;
}

std::vector<uint8_t> ParameterSetRepeater::WithoutRepeatedSets(
    const std::vector<uint8_t>& payload) const {
  // MP4 readers put the track's sets in front of key frames that already carry them.
  const std::span<const uint8_t> bytes(payload);
  // Views into payload, which outlives them; sets are compared byte for byte, so two different SPS
  // units both stay.
  std::vector<std::span<const uint8_t>> seen;
  std::vector<uint8_t> out;
  bool dropped = false;
  for (const NalUnit& unit : SplitAnnexB(bytes)) {
    const auto nal = bytes.subspan(unit.offset, unit.size);
    const bool parameterSet =
        !nal.empty() &&
        (codecType_ == kCodecH264 ? ((nal[0] & 0x1F) == 7 || (nal[0] & 0x1F) == 8)
                                  : (((nal[0] >> 1) & 0x3F) >= 32 && ((nal[0] >> 1) & 0x3F) <= 34));
    if (parameterSet) {
      const bool repeated = std::any_of(seen.begin(), seen.end(), [&nal](auto other) {
        return std::equal(nal.begin(), nal.end(), other.begin(), other.end());
      });
      if (repeated) {
        dropped = true;
        continue;
      }
      seen.push_back(nal);
    }
    AppendWithStartCode(nal, &out);
  }
  // With nothing dropped the input goes back as it was, because the rebuilt copy has 4-byte start
  // codes throughout and no trailing zeros.
  return dropped ? out : payload;
}

}  // namespace Zel::Media
