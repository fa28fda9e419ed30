// Chooses the H.264 encoder the library was built with.
#include "media/h264_encoder.h"

#include <cstdlib>
#include <cstring>

namespace Zel::Media {

std::unique_ptr<VideoEncoder> MakeH264Encoder() {
#if defined(ZEL_MEDIA_WITH_X264) && defined(ZEL_MEDIA_WITH_OPENH264)
  const char* wanted = std::getenv("ZEL_H264_ENCODER");
  if (wanted != nullptr && std::strcmp(wanted, "openh264") == 0) return MakeOpenH264Encoder();
  return MakeX264Encoder();
#elif defined(ZEL_MEDIA_WITH_X264)
  return MakeX264Encoder();
#else
  return MakeOpenH264Encoder();
#endif
}

}  // namespace Zel::Media
