// Tests of Trace: printf conversions, wide texts, texts with '%' and whole lines across threads.
#include "foundation/trace.h"

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace Orlib {
namespace {

// Standard output written while `body` runs.
std::string Captured(const std::function<void()>& body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// The call is kept as a function because variadic arguments cannot be stored in a table; each
// lambda fixes the argument types that its format reads.
struct TraceCase {
  const char* name;
  std::function<void()> trace;
  std::string output;
};

TEST(TraceTest, FormatsByThePrintfRulesWithoutAddingAnything) {
  // A typed null keeps the argument's type equal to the one %ws takes from the list; a bare
  // nullptr would be passed as void*.
  const char16_t* nullWide = nullptr;
  // Width and precision apply after a wide text has been converted: %.2ws turns "def" into "de". A
  // star value precedes its number, so 4, 7 prints 7 in a field of 4. An unknown %q takes no
  // argument, which leaves the 5 for %d.
  const TraceCase cases[] = {
      {"plain text", [] { Trace("B"); }, "B"},
      {"integers", [] { Trace("RC:%d|%u|%x|%05d", 12, 4000000000u, 255u, -42); },
       "RC:12|4000000000|ff|-0042"},
      {"long integers", [] { Trace("%lld %I64d %zu %ld", -1LL, 1LL << 40, std::size_t{7}, 9L); },
       "-1 1099511627776 7 9"},
      {"star width", [] { Trace("[%*d|%-*d]", 4, 7, 3, 1); }, "[   7|1  ]"},
      {"floating point", [] { Trace("%.3f %g", 1.5, 0.25); }, "1.500 0.25"},
      {"narrow text and character", [] { Trace("%s=%c%%", "mode", 'x'); }, "mode=x%"},
      {"explicitly narrow spellings", [] { Trace("%hs|%hc", "n", 'c'); }, "n|c"},
      {"play mode line", [] { Trace("\r\nSetplaymode(%d, %ws)", 19, u"2024/03/07"); },
       "\r\nSetplaymode(19, 2024/03/07)"},
      {"wide text in the code page", [] { Trace("%ws", u"Gr\u00FC\u00DFe \u20AC"); },
       "Gr\xFC\xDF"
       "e \x80"},
      {"wide text outside the code page", [] { Trace("<%ws>", u"\u0416x"); }, "<?x>"},
      {"wide text spellings", [] { Trace("%ls|%S|%-4ws|%.2ws", u"a", u"b", u"c", u"def"); },
       "a|b|c   |de"},
      {"wide character", [] { Trace("%wc%lc%C", u'\u00E9', u'z', u'\u0416'); }, "\xE9z?"},
      {"null wide text", [nullWide] { Trace("%ws", nullWide); }, "(null)"},
      {"empty wide text", [] { Trace("[%ws]", u""); }, "[]"},
      {"no line end added", [] { Trace("FF:%s->%s\n", "a", "b"); }, "FF:a->b\n"},
      {"unknown conversion kept as text", [] { Trace("%q|%d", 5); }, "%q|5"},
  };
  for (const TraceCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Captured(c.trace), c.output);
  }
}

TEST(TraceTest, MessagesPassedThroughPercentSAreWrittenAsText) {
  // Only the format is scanned for conversions; used as the format, this message would ask for
  // arguments nobody passed.
  const char* message = "bad value 100% %s %n %d %ws";
  EXPECT_EQ(Captured([&] { Trace("Exception %s\r\n", message); }),
            "Exception bad value 100% %s %n %d %ws\r\n");
  EXPECT_EQ(Captured([&] {
              Trace("EXECPTION: ");
              Trace("%s", message);
            }),
            std::string("EXECPTION: ") + message);
}

TEST(TraceTest, PercentNNeverWritesThroughItsArgument) {
  int written = -1;
  // %n must still take its pointer from the list; otherwise %d would read that pointer instead of
  // 3.
  EXPECT_EQ(Captured([&] { Trace("ab%ncd%d", &written, 3); }), "ab%ncd3");
  EXPECT_EQ(written, -1);
}

TEST(TraceTest, LongTextsAreNotCut) {
  // Each conversion is measured first and then rendered into a buffer of that size, so no fixed
  // limit applies.
  const std::string longText(200000, 'r');
  const std::u16string longWide(100000, u'w');
  EXPECT_EQ(Captured([&] { Trace("%s|%ws", longText.c_str(), longWide.c_str()); }),
            longText + "|" + std::string(100000, 'w'));
}

TEST(TraceTest, NullFormatWritesNothing) {
  EXPECT_EQ(Captured([] { Trace(nullptr); }), "");
}

TEST(TraceTest, EachCallStaysTogetherAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::string output = Captured([] {
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) Trace("[thread %d line %03d %ws]\n", t, i, u"mark");
      });
    }
    for (std::thread& thread : threads) thread.join();
  });
  std::istringstream lines(output);
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.front(), '[') << line;
    ASSERT_EQ(line.back(), ']') << line;
    seen.insert(line);
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace Orlib
