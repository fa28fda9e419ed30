// The soak's watch on memory: samples the heap in use and the resident size once a second and
// judges whether they stayed flat after the first minute.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Zel::Reliability {

class MemoryWatch {
 public:
  // Takes one sample, `seconds` into the soak. Gives the allocator's free memory back first
  // where it can, so that the resident size shows what is in use.
  void Sample(double seconds);
  // What grew after the first minute, one text per figure that grew; empty when all stayed
  // flat or the soak was too short to judge (judged() tells which).
  std::vector<std::string> Growth() const;
  bool judged() const;
  void Print(std::FILE* out) const;

 private:
  struct Figures {
    double seconds = 0;
    uint64_t heap = 0;       // allocated and not freed
    uint64_t anonymous = 0;  // resident heap and stacks
    uint64_t resident = 0;   // all resident pages, the store's memory map too
  };
  // Mean of `field` over the samples of [from, to) seconds.
  double Mean(uint64_t Figures::*field, double from, double to) const;

  std::vector<Figures> samples_;
  bool returnsFreeMemory_ = false;
};

}  // namespace Zel::Reliability
