// The store library's last failure on the calling thread, as one text for the service's messages.
#pragma once

#include <string>

#include "outside/zel_dbi.h"
#include "platform/code_page.h"

namespace Zel::Recording {

inline std::string LastStoreError() {
  ZelDBIError error{};
  if (!ZelDBIGetLastError(&error)) return "the recording store library reported no reason";
  std::string text =
      error.description != nullptr ? Platform::ToUtf8(error.description) : std::string();
  if (error.detail != nullptr && *error.detail != '\0')
    text += std::string(" (") + error.detail + ")";
  return text;
}

}  // namespace Zel::Recording
