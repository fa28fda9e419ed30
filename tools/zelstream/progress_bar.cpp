// The progress bar: a line on standard error, redrawn with a carriage return.
#include "tools/zelstream/progress_bar.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

namespace Zelstream {

bool StandardErrorIsTerminal() {
  // What descriptor 2 refers to, as the process's own descriptor table names it: terminals are
  // character devices under /dev/pts or /dev/tty*.
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink("/proc/self/fd/2", error);
  if (error) return false;
  const std::string name = target.string();
  return name.starts_with("/dev/pts/") || name.starts_with("/dev/tty") || name == "/dev/console";
}

namespace {

std::atomic<bool> progressShown{true};

// A line of progress where no bar can be redrawn: after this long, and as often.
constexpr std::chrono::seconds kLineEvery{5};

}  // namespace

void SetProgressShown(bool shown) { progressShown.store(shown); }

ProgressBar::ProgressBar(std::string label, uint64_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(progressShown.load()),
      terminal_(StandardErrorIsTerminal()),
      lastDraw_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(uint64_t done) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!terminal_) {
    if (now - lastDraw_ < kLineEvery) return;
    lastDraw_ = now;
    std::string line = label_ + ": " + std::to_string(done);
    if (total_ > 0) {
      line += " of " + std::to_string(total_) + " (" +
              std::to_string((done > total_ ? total_ : done) * 100 / total_) + "%)";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    return;
  }
  if (drawn_ && now - lastDraw_ < std::chrono::milliseconds(100)) return;
  lastDraw_ = now;
  Draw(done);
}

void ProgressBar::Draw(uint64_t done) {
  constexpr int kWidth = 30;
  std::string line = "\r" + label_ + " ";
  if (total_ > 0) {
    const uint64_t shown = done > total_ ? total_ : done;
    const int filled = static_cast<int>(shown * kWidth / total_);
    line += "[" + std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
    line += std::to_string(shown * 100 / total_) + "% ";
    line += std::to_string(done) + "/" + std::to_string(total_);
  } else {
    line += std::to_string(done);
  }
  line += "\x1b[K";  // clears what a longer earlier line left
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  if (!enabled_ || !terminal_ || !drawn_) return;
  std::fputs("\r\x1b[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
}

}  // namespace Zelstream
