// The JSON answers of the API: channels with their runs, the runs and key frames of a range.
#pragma once

#include <cstdint>
#include <string>

#include "tools/serve/store_reader.h"

namespace ZelServe {

// {"channels": [{"channel", "first", "last", "pictures", "keyFrames", "bytes", "codec",
// "width", "height", "runs": [{"first", "last"}]}]}
std::string ChannelsAnswer(const StoreReader& reader);
// {"channel", "from", "to", "runs": [...]}
std::string RunsAnswer(const StoreReader& reader, int64_t channelId, StoreTime from, StoreTime to);
// {"channel", "from", "to", "keyFrames": [{"sampleId", "time"}], "total"}: at most `max`,
// thinned evenly.
std::string KeyFramesAnswer(const StoreReader& reader, int64_t channelId, StoreTime from,
                            StoreTime to, size_t max);
// {"error": text}
std::string ErrorAnswer(const std::string& error);

}  // namespace ZelServe
