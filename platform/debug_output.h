// Debugger output: diagnostic texts to standard error, to a file, or to a sink a test installs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/export.h"
#include "platform/win_types.h"

extern "C" {
// Writes the text as it is (no line end added): to the sink when one is installed, else to the
// file named by the environment variable ZEL_DEBUG_OUTPUT (appended; "none" discards the text),
// else to standard error. Wide text is written as UTF-8, narrow text as its bytes. Null is
// ignored. Thread-safe; texts from different threads are never interleaved.
ZEL_EXPORT void OutputDebugStringW(LPCWSTR text);
ZEL_EXPORT void OutputDebugStringA(LPCSTR text);

// Receives one debugger text (UTF-8, `size` bytes, not terminated); must not throw.
typedef void (*ZelDebugOutputSink)(void* context, const char* utf8, size_t size);
// Gives back a sink's context once the sink will never be called again.
typedef void (*ZelDebugOutputRelease)(void* context);

// Installs a sink that receives every debugger text, one call per text; a null sink restores
// the default output (and its context and release are not used). Calls to the sink are
// serialized; once this function returns, the previous sink is no longer running and is never
// called again, and its release (when not null) has been called with its context, outside the
// library's lock. Must not be called from inside a sink.
ZEL_EXPORT void ZelSetDebugOutputSink(ZelDebugOutputSink sink, void* context,
                                      ZelDebugOutputRelease release);
}

namespace Zel::Platform {

// ZelSetDebugOutputSink for a function object; an empty function restores the default output.
// A sink that throws loses its text.
inline void SetDebugOutputSink(std::function<void(std::string_view utf8)> sink) {
  using Sink = std::function<void(std::string_view)>;
  if (!sink) {
    ZelSetDebugOutputSink(nullptr, nullptr, nullptr);
    return;
  }
  auto owned = std::make_unique<Sink>(std::move(sink));
  ZelSetDebugOutputSink(
      [](void* context, const char* utf8, size_t size) {
        try {
          (*static_cast<Sink*>(context))(std::string_view(utf8, size));
        } catch (...) {
          // Diagnostics never fail their writer.
        }
      },
      owned.get(), [](void* context) { std::unique_ptr<Sink> last(static_cast<Sink*>(context)); });
  static_cast<void>(owned.release());  // the library gives it back through the release
}

}  // namespace Zel::Platform
