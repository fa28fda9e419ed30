// The viewer session protocol: the 32-byte header of each binary picture message, the JSON
// commands a viewer sends (read and checked here, so nothing unchecked goes further) and the
// JSON statuses the server sends.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tools/zelstream/time_text.h"

namespace ZelServe {

using Zelstream::StoreTime;

// Kinds of binary messages.
enum class MessageKind : uint16_t {
  kJpeg = 1,         // a JPEG picture
  kH264Sample = 2,   // an H.264 sample as recorded (Annex B)
  kMp4Init = 3,      // a fragmented-MP4 init segment
  kMp4Fragment = 4,  // a fragmented-MP4 fragment
};

// Flags of a binary message: the delivery flags of the component.
inline constexpr uint32_t kFlagKeyFrame =
    1;  // the picture is (or the fragment starts at) a key frame
inline constexpr uint32_t kFlagGroupStart = 2;  // the first picture of a group (a GOP as sent)
inline constexpr uint32_t kFlagGroupEnd = 4;    // the last picture of a group
inline constexpr uint32_t kFlagChunkEnd = 8;    // the last picture of what one request delivers
inline constexpr uint32_t kFlagEndOfData = 16;  // the store had nothing after it

inline constexpr size_t kHeaderSize = 32;

// The fields of a binary message header, little-endian on the wire in this order.
struct MessageHeader {
  MessageKind kind = MessageKind::kJpeg;  // u16 at 6 (after "ZELP" and u16 version 1)
  int64_t sampleId = 0;                   // i64 at 8
  int64_t timeMs = 0;                     // i64 at 16: ms since 1970-01-01 UTC
  uint16_t width = 0;                     // u16 at 24
  uint16_t height = 0;                    // u16 at 26
  uint32_t flags = 0;                     // u32 at 28
};

std::array<uint8_t, kHeaderSize> EncodeHeader(const MessageHeader& header);
// The header of a message; none when the bytes are not one of version 1.
std::optional<MessageHeader> DecodeHeader(std::string_view bytes);

// Store time (ms since 1601) and epoch milliseconds.
int64_t EpochMs(StoreTime time);
StoreTime FromEpochMs(int64_t epochMs);
// A time as requests give it: ISO 8601 or the epoch in milliseconds (all digits).
std::optional<StoreTime> ParseRequestTime(std::string_view text);

// --- Commands --------------------------------------------------------------------------

enum class PlayKind { kLive, kForward, kBackward, kFastForward, kFastBackward };

struct JpegOutput {
  uint32_t width = 0;  // 0: the recorded size
  uint32_t height = 0;
  std::optional<std::array<uint16_t, 4>> zoom;  // left, top, right, bottom
  uint32_t quality = 80;                        // 1..100
};
struct H264Output {};

struct PlayCommand {
  PlayKind mode = PlayKind::kForward;
  double speed = 1;
  std::optional<StoreTime> from;
  std::variant<JpegOutput, H264Output> output = JpegOutput{};
  bool outputGiven = false;
};
struct PauseCommand {};
struct StepCommand {
  int by = 1;  // +1 or -1
};
struct ShowCommand {
  StoreTime at = 0;
};
struct BufferCommand {
  uint32_t pictures = 0;
};

using Command = std::variant<PlayCommand, PauseCommand, StepCommand, ShowCommand, BufferCommand>;

// A command, or the text of what is wrong with it.
struct ParsedCommand {
  std::optional<Command> command;
  std::string error;
};
ParsedCommand ParseCommand(std::string_view text);

const char* ModeName(PlayKind mode);

// {"type":"status","status":"...","code":N}
std::string StatusMessage(const char* status, int64_t code);
std::string DroppedMessage(uint64_t pictures);
std::string ErrorMessage(const std::string& error);

}  // namespace ZelServe
