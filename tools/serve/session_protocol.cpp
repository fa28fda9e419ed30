// Encoding the picture headers, reading the viewer's commands, writing the statuses.
#include "tools/serve/session_protocol.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

namespace ZelServe {
namespace {

using Json = nlohmann::json;

// Turns the bytes and texts of the session protocol into checked values and back. ParseCommand
// picks the command by its "type" and passes a play on to ReadPlay, which passes its output on to
// ReadOutput; the first fault found ends the reading, and its text goes back in place of a
// command. EncodeHeader and DecodeHeader mirror each other over the same fixed offsets, so a
// change to one needs the same change in the other. Times are kept as store time and converted at
// the edges.
constexpr uint16_t kVersion = 1;
// Times a request may name: from 1601 to the end of 9999 (the store's time texts have four
// digits for the year).
constexpr int64_t kEarliestEpochMs = -static_cast<int64_t>(Zelstream::kMillisecondsFrom1601To1970);
constexpr int64_t kLatestEpochMs = 253402300799999;  // 9999-12-31T23:59:59.999Z

template <typename T>
void Put(uint8_t* at, T value) {
  // Lowest byte first, whatever the machine's own order: a uint16_t of 0x0102 is written as 02 01.
  // A negative value is sign-extended by the cast, so its low bytes are its two's complement form.
  for (size_t i = 0; i < sizeof(T); ++i) {
    at[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
}

template <typename T>
T Get(const uint8_t* at) {
  uint64_t value = 0;
  // Each byte is widened before the shift, since shifting an int by 32 or more is undefined.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return static_cast<T>(value);
}

// A time field of a command: an ISO 8601 text, digits of epoch milliseconds, or a number.
std::optional<StoreTime> TimeField(const Json& value) {
  if (value.is_string()) return ParseRequestTime(value.get<std::string>());
  // A number written with a fraction or an exponent is a float to the JSON library and is refused
  // here.
  if (value.is_number_integer()) {
    const int64_t ms = value.get<int64_t>();
    // The lower limit maps to store time 0 exactly; anything earlier would be negative in a count
    // from 1601.
    if (ms < kEarliestEpochMs || ms > kLatestEpochMs) return std::nullopt;
    return FromEpochMs(ms);
  }
  return std::nullopt;
}

// An integer field within lo..hi.
std::optional<int64_t> IntegerField(const Json& object, const char* name, int64_t lo, int64_t hi,
                                    std::string& error) {
  const auto found = object.find(name);
  // An absent field leaves `error` untouched and a wrong one sets it. Both return nothing, so
  // callers must look at `error` to tell them apart.
  if (found == object.end()) return std::nullopt;
  if (!found->is_number_integer() || found->get<int64_t>() < lo || found->get<int64_t>() > hi) {
    error = std::string("\"") + name + "\" must be an integer from " + std::to_string(lo) + " to " +
            std::to_string(hi);
    return std::nullopt;
  }
  return found->get<int64_t>();
}

// Returns the text of what is wrong, empty when all is well. play.output is assigned only once the
// checks have passed, so a refused output leaves it as it was.
std::string ReadOutput(const Json& output, PlayCommand& play) {
  if (!output.is_object()) return "\"output\" must be an object";
  const auto format = output.find("format");
  if (format == output.end() || !format->is_string()) return "\"output\" needs a \"format\"";
  const std::string name = format->get<std::string>();
  if (name == "h264") {
    play.output = H264Output{};
    return "";
  }
  if (name != "jpeg") return "unknown output format '" + name + "' (jpeg or h264)";
  JpegOutput jpeg;
  std::string error;
  const auto width = IntegerField(output, "width", 16, 4096, error);
  if (!error.empty()) return error;
  const auto height = IntegerField(output, "height", 16, 4096, error);
  if (!error.empty()) return error;
  // With both left out, both stay 0, which stands for the recorded size.
  if (width.has_value() != height.has_value()) return "give \"width\" and \"height\" together";
  if (width) {
    jpeg.width = static_cast<uint32_t>(*width);
    jpeg.height = static_cast<uint32_t>(*height);
  }
  const auto quality = IntegerField(output, "quality", 1, 100, error);
  if (!error.empty()) return error;
  if (quality) jpeg.quality = static_cast<uint32_t>(*quality);
  if (const auto zoom = output.find("zoom"); zoom != output.end() && !zoom->is_null()) {
    // `good` drops at the first fault and ends the loop, so elements are read only from an array
    // of four. [0, 0, 100, 50] passes; [100, 0, 100, 50] fails below because left is not less than
    // right.
    bool good = zoom->is_array() && zoom->size() == 4;
    std::array<uint16_t, 4> rectangle{};
    for (size_t i = 0; good && i < 4; ++i) {
      const Json& side = (*zoom)[i];
      good = side.is_number_integer() && side.get<int64_t>() >= 0 && side.get<int64_t>() <= 65535;
      // Narrowed only after the range test: 65536 would otherwise turn into 0.
      if (good) rectangle[i] = static_cast<uint16_t>(side.get<int64_t>());
    }
    good = good && rectangle[0] < rectangle[2] && rectangle[1] < rectangle[3];
    if (!good) return "\"zoom\" must be [left, top, right, bottom] with left < right, top < bottom";
    jpeg.zoom = rectangle;
  }
  play.output = jpeg;
  return "";
}

ParsedCommand Failed(std::string error) { return ParsedCommand{std::nullopt, std::move(error)}; }

// Only "mode" is required. Other fields left out keep PlayCommand's defaults: speed 1, no start
// time, JPEG at the recorded size.
ParsedCommand ReadPlay(const Json& object) {
  PlayCommand play;
  const auto mode = object.find("mode");
  if (mode == object.end() || !mode->is_string()) return Failed("\"play\" needs a \"mode\"");
  static constexpr std::pair<const char*, PlayKind> kModes[] = {
      {"live", PlayKind::kLive},
      {"forward", PlayKind::kForward},
      {"backward", PlayKind::kBackward},
      {"fast-forward", PlayKind::kFastForward},
      {"fast-backward", PlayKind::kFastBackward}};
  bool known = false;
  for (const auto& [name, kind] : kModes) {
    if (mode->get<std::string>() == name) {
      play.mode = kind;
      known = true;
    }
  }
  if (!known) {
    return Failed("unknown mode '" + mode->get<std::string>() +
                  "' (live, forward, backward, fast-forward, fast-backward)");
  }
  if (const auto speed = object.find("speed"); speed != object.end()) {
    // The type is tested first because get<double> throws on a value that is not a number.
    if (!speed->is_number() || !std::isfinite(speed->get<double>()) ||
        speed->get<double>() < 0.01 || speed->get<double>() > 10000) {
      return Failed("\"speed\" must be a number from 0.01 to 10000");
    }
    play.speed = speed->get<double>();
  }
  // A null "from" counts as none, while a null "speed" above is refused.
  if (const auto from = object.find("from"); from != object.end() && !from->is_null()) {
    play.from = TimeField(*from);
    if (!play.from) return Failed("\"from\" is not a time (ISO 8601 or epoch milliseconds)");
  }
  if (const auto output = object.find("output"); output != object.end()) {
    if (std::string error = ReadOutput(*output, play); !error.empty()) return Failed(error);
    // Tells an output that was asked for from the default one, which can look the same in
    // play.output.
    play.outputGiven = true;
  }
  return ParsedCommand{Command{play}, ""};
}

}  // namespace

std::array<uint8_t, kHeaderSize> EncodeHeader(const MessageHeader& header) {
  std::array<uint8_t, kHeaderSize> bytes{};
  // Four letters without a closing zero. The fields follow without gaps, 4+2+2+8+8+2+2+4 = 32
  // bytes, so the whole header is filled.
  std::memcpy(bytes.data(), "ZELP", 4);
  Put<uint16_t>(&bytes[4], kVersion);
  Put<uint16_t>(&bytes[6], static_cast<uint16_t>(header.kind));
  Put<int64_t>(&bytes[8], header.sampleId);
  Put<int64_t>(&bytes[16], header.timeMs);
  Put<uint16_t>(&bytes[24], header.width);
  Put<uint16_t>(&bytes[26], header.height);
  Put<uint32_t>(&bytes[28], header.flags);
  return bytes;
}

std::optional<MessageHeader> DecodeHeader(std::string_view text) {
  // The size is tested before the reads below, which reach byte 31. A longer text is fine: the
  // payload follows the header in the same message.
  if (text.size() < kHeaderSize || text.substr(0, 4) != "ZELP") return std::nullopt;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  if (Get<uint16_t>(bytes + 4) != kVersion) return std::nullopt;
  MessageHeader header;
  const uint16_t kind = Get<uint16_t>(bytes + 6);
  // Tested before the cast, so that header.kind is one of the named kinds; a new MessageKind needs
  // a higher limit here.
  if (kind < 1 || kind > 4) return std::nullopt;
  header.kind = static_cast<MessageKind>(kind);
  header.sampleId = Get<int64_t>(bytes + 8);
  header.timeMs = Get<int64_t>(bytes + 16);
  header.width = Get<uint16_t>(bytes + 24);
  header.height = Get<uint16_t>(bytes + 26);
  header.flags = Get<uint32_t>(bytes + 28);
  return header;
}

int64_t EpochMs(StoreTime time) {
  // Both sides are made signed first, so that times before 1970 come out negative instead of
  // wrapping.
  return static_cast<int64_t>(time) - static_cast<int64_t>(Zelstream::kMillisecondsFrom1601To1970);
}

StoreTime FromEpochMs(int64_t epochMs) {
  return static_cast<StoreTime>(epochMs +
                                static_cast<int64_t>(Zelstream::kMillisecondsFrom1601To1970));
}

std::optional<StoreTime> ParseRequestTime(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  const bool digits = text.find_first_not_of("-0123456789") == std::string_view::npos;
  if (digits) {
    int64_t ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // from_chars stops at the first character that does not fit, so a minus sign anywhere but in
    // front leaves `end` short of the text and the text is refused.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (ms < kEarliestEpochMs || ms > kLatestEpochMs) return std::nullopt;
    return FromEpochMs(ms);
  }
  return Zelstream::ParseIsoTime(text);
}

ParsedCommand ParseCommand(std::string_view text) {
  // The last argument turns exceptions off: bad JSON comes back as a discarded value.
  Json object = Json::parse(text.begin(), text.end(), nullptr, false);
  if (object.is_discarded()) return Failed("the command is not JSON");
  if (!object.is_object()) return Failed("a command is a JSON object");
  const auto type = object.find("type");
  if (type == object.end() || !type->is_string()) return Failed("a command needs a \"type\"");
  const std::string name = type->get<std::string>();
  if (name == "play") return ReadPlay(object);
  if (name == "pause") return ParsedCommand{Command{PauseCommand{}}, ""};
  if (name == "step") {
    const auto by = object.find("by");
    if (by == object.end() || !by->is_number_integer() ||
        (by->get<int64_t>() != 1 && by->get<int64_t>() != -1)) {
      return Failed("\"step\" needs \"by\": 1 or -1");
    }
    return ParsedCommand{Command{StepCommand{static_cast<int>(by->get<int64_t>())}}, ""};
  }
  if (name == "show") {
    const auto at = object.find("at");
    // A missing "at" and an unreadable one both end as no time and share one answer.
    const std::optional<StoreTime> time = at == object.end() ? std::nullopt : TimeField(*at);
    if (!time) return Failed("\"show\" needs \"at\": a time (ISO 8601 or epoch milliseconds)");
    return ParsedCommand{Command{ShowCommand{*time}}, ""};
  }
  if (name == "buffer") {
    std::string error;
    const auto pictures = IntegerField(object, "pictures", 0, 1000000, error);
    // Tests whether there is a value, not the value itself, so a count of 0 is accepted. An empty
    // `error` means that the field was absent, which IntegerField does not report.
    if (!pictures) {
      return Failed(error.empty() ? "\"buffer\" needs \"pictures\": a count" : error);
    }
    return ParsedCommand{Command{BufferCommand{static_cast<uint32_t>(*pictures)}}, ""};
  }
  return Failed("unknown command '" + name + "' (play, pause, step, show, buffer)");
}

const char* ModeName(PlayKind mode) {
  // Without a default case a compiler can warn when a new PlayKind has no name here.
  switch (mode) {
    case PlayKind::kLive:
      return "live";
    case PlayKind::kForward:
      return "forward";
    case PlayKind::kBackward:
      return "backward";
    case PlayKind::kFastForward:
      return "fast-forward";
    case PlayKind::kFastBackward:
      return "fast-backward";
  }
  return "";
}

std::string StatusMessage(const char* status, int64_t code) {
  // The list of pairs becomes a JSON object, whose keys the library writes in alphabetical order:
  // code, status, type.
  return Json{{"type", "status"}, {"status", status}, {"code", code}}.dump();
}

std::string DroppedMessage(uint64_t pictures) {
  return Json{{"type", "dropped"}, {"pictures", pictures}}.dump();
}

std::string ErrorMessage(const std::string& error) {
  // The error texts hold quotes of their own, which dump escapes. It throws on text that is not
  // valid UTF-8.
  return Json{{"type", "error"}, {"error", error}}.dump();
}

}  // namespace ZelServe
