// Trace: printf-style progress marks and diagnostics on the process's standard output.
#pragma once

namespace Orlib {

// Formats by the C run time's printf rules and writes the text to standard output as one
// piece: no prefix, no line end added, no length limit. Besides the standard conversions,
// "%ws" (also "%ls" and "%S") takes a wide (char16_t) text and "%wc" ("%lc", "%C") a wide
// character, written in the current code page. "%n" is never carried out: it is written as
// text. Any thread may call it; it never throws and a failed write is ignored. Texts that
// may contain '%' (such as exception messages) must be passed through "%s", never as the
// format.
void Trace(const char* format, ...) noexcept;

}  // namespace Orlib
