// How loud FFmpeg is: damaged pictures are reported through statuses, so by default FFmpeg's
// own messages are silenced; ZEL_FFMPEG_LOG (quiet, error, warning, info, debug) turns them on.
#pragma once

#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace Zel::Media {

inline void ConfigureFfmpegLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* wanted = std::getenv("ZEL_FFMPEG_LOG");
    int level = AV_LOG_FATAL;
    if (wanted != nullptr) {
      if (std::strcmp(wanted, "quiet") == 0) level = AV_LOG_QUIET;
      if (std::strcmp(wanted, "error") == 0) level = AV_LOG_ERROR;
      if (std::strcmp(wanted, "warning") == 0) level = AV_LOG_WARNING;
      if (std::strcmp(wanted, "info") == 0) level = AV_LOG_INFO;
      if (std::strcmp(wanted, "debug") == 0) level = AV_LOG_DEBUG;
    }
    av_log_set_level(level);
  });
}

}  // namespace Zel::Media
