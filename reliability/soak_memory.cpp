// The soak's memory watch.
#include "reliability/soak_memory.h"

#include "reliability/process_figures.h"

namespace Zel::Reliability {
namespace {

// The first minute settles (pools and caches fill); what follows must stay flat: the mean of
// the last kWindow seconds may exceed that of the kWindow seconds after the first minute by
// this much, no more. A leak of a few megabytes a minute shows in longer soaks.
constexpr double kSettled = 60;
constexpr double kWindow = 20;
constexpr double kGrowthFraction = 0.10;
constexpr double kGrowthBytes = 16.0 * (1 << 20);

double Megabytes(double bytes) { return bytes / (1 << 20); }

}  // namespace

void MemoryWatch::Sample(double seconds) {
  Figures figures;
  figures.seconds = seconds;
  figures.heap = HeapInUseBytes();
  returnsFreeMemory_ = ReturnFreeMemory();
  figures.anonymous = AnonymousResidentBytes();
  figures.resident = ResidentBytes();
  samples_.push_back(figures);
}

bool MemoryWatch::judged() const {
  return !samples_.empty() && samples_.back().seconds >= kSettled + 2 * kWindow;
}

double MemoryWatch::Mean(uint64_t Figures::*field, double from, double to) const {
  double sum = 0;
  int count = 0;
  for (const Figures& figures : samples_) {
    if (figures.seconds < from || figures.seconds >= to) continue;
    sum += static_cast<double>(figures.*field);
    ++count;
  }
  return count > 0 ? sum / count : 0;
}

std::vector<std::string> MemoryWatch::Growth() const {
  std::vector<std::string> growth;
  if (!judged()) return growth;
  const double end = samples_.back().seconds + 1;
  auto judge = [&](uint64_t Figures::*field, const char* name) {
    const double settled = Mean(field, kSettled, kSettled + kWindow);
    const double last = Mean(field, end - kWindow, end);
    if (last > settled * (1 + kGrowthFraction) + kGrowthBytes) {
      char text[160];
      std::snprintf(text, sizeof text, "%s grew from %.1f MB after the first minute to %.1f MB",
                    name, Megabytes(settled), Megabytes(last));
      growth.emplace_back(text);
    }
  };
  judge(&Figures::heap, "the heap in use");
  // Sanitizer allocators keep what was freed: their resident size says nothing of leaks.
  if (returnsFreeMemory_) judge(&Figures::anonymous, "the resident heap and stacks (RSS)");
  return growth;
}

void MemoryWatch::Print(std::FILE* out) const {
  if (samples_.empty()) return;
  const double end = samples_.back().seconds + 1;
  if (judged()) {
    std::fprintf(out,
                 "  memory (MB)             heap in use %.1f after the first minute, %.1f at the "
                 "end; resident %.1f and %.1f%s\n",
                 Megabytes(Mean(&Figures::heap, kSettled, kSettled + kWindow)),
                 Megabytes(Mean(&Figures::heap, end - kWindow, end)),
                 Megabytes(Mean(&Figures::anonymous, kSettled, kSettled + kWindow)),
                 Megabytes(Mean(&Figures::anonymous, end - kWindow, end)),
                 returnsFreeMemory_ ? "" : " (a sanitizer's allocator: not judged)");
  } else {
    std::fprintf(out, "  memory (MB)             not judged: the soak ran less than %.0f s\n",
                 kSettled + 2 * kWindow);
  }
  auto series = [&](const char* name, uint64_t Figures::*field) {
    std::fprintf(out, "  %-24s", name);
    for (std::size_t i = 9; i < samples_.size(); i += 10) {
      std::fprintf(out, " %.0f", Megabytes(static_cast<double>(samples_[i].*field)));
    }
    std::fprintf(out, "\n");
  };
  series("heap every 10 s", &Figures::heap);
  series("resident heap, stacks", &Figures::anonymous);
  series("with the store's map", &Figures::resident);
}

}  // namespace Zel::Reliability
