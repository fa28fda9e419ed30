// Debugger output: diagnostic texts to standard error, to a file, or to a sink a test installs.
#pragma once

#include <functional>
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
}

namespace Zel::Platform {

// Installs a sink that receives every debugger text (UTF-8), one call per text; an empty
// function restores the default output. Calls to the sink are serialized; once this function
// returns, the previous sink is no longer running and is never called again. Must not be called
// from inside a sink.
ZEL_EXPORT void SetDebugOutputSink(std::function<void(std::string_view utf8)> sink);

}  // namespace Zel::Platform
