// Built into the executables of the ThreadSanitizer build: FFmpeg's libraries are not built with
// the sanitizer, so the hand-overs of libavcodec's frame threads (atomics in uninstrumented
// code) are invisible to it, and the memory those threads pass on looks raced when it is freed
// or reused. The accesses that FFmpeg's own calls make are left out; ours are all checked.
extern "C" const char* __tsan_default_suppressions();  // NOLINT(bugprone-reserved-identifier)

// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libavcodec.so\n"
         "called_from_lib:libavutil.so\n";
}
