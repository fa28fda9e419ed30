// The payload pool: spare buffers by size class, taken by copies, given back by payloads.
#include "tools/zelstream/payload_pool.h"

#include <algorithm>
#include <bit>

namespace Zelstream {

Payload& Payload::operator=(Payload&& other) noexcept {
  if (this != &other) {
    Release();
    bytes_ = std::move(other.bytes_);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

Payload& Payload::operator=(const Payload& other) {
  if (this != &other) *this = Payload(other);
  return *this;
}

void Payload::Release() noexcept {
  if (pool_) {
    pool_->GiveBack(std::move(bytes_));
    pool_.reset();
  }
  bytes_ = std::vector<uint8_t>();
}

PayloadCounts PayloadTally::counts() const {
  PayloadCounts counts;
  counts.made = made_.load();
  counts.reused = reused_.load();
  counts.freed = freed_.load();
  counts.out = out_.load();
  counts.spares = spares_.load();
  counts.peakHeld = peakHeld_.load();
  return counts;
}

std::shared_ptr<PayloadPool> PayloadPool::Make(size_t mostHeld,
                                               std::shared_ptr<PayloadTally> tally) {
  return std::make_shared<PayloadPool>(Key{}, std::max<size_t>(1, mostHeld), std::move(tally));
}

PayloadPool::PayloadPool(Key, size_t mostHeld, std::shared_ptr<PayloadTally> tally)
    : mostHeld_(mostHeld), tally_(std::move(tally)) {
  // Both lists have room for every buffer the pool may keep, so that a give-back never
  // allocates (it runs in destructors).
  swapped_.reserve(mostHeld_);
  givenBack_.reserve(mostHeld_);
}

PayloadPool::~PayloadPool() {
  // The spares go with the pool (no payload is out: each holds its pool).
  if (tally_) tally_->spares_ -= own_.spares_.load();
}

size_t PayloadPool::ClassBytes(size_t k) { return (kSmallest << (k / 4)) * (4 + k % 4) / 4; }

size_t PayloadPool::ClassFor(size_t length) {
  if (length <= kSmallest) return 0;
  // 2^e < length <= 2^(e+1); the class is the quarter step of that octave that holds it.
  const size_t e = static_cast<size_t>(std::bit_width(length - 1)) - 1;
  const size_t base = static_cast<size_t>(1) << e;
  const size_t quarter = base >> 2;
  const size_t q = (length - base + quarter - 1) / quarter;
  const size_t k = 4 * (e - 10) + q;
  return std::min(k, kClasses);
}

size_t PayloadPool::ClassOf(size_t capacity) {
  if (capacity < kSmallest) return kClasses;
  const size_t e = static_cast<size_t>(std::bit_width(capacity)) - 1;
  const size_t base = static_cast<size_t>(1) << e;
  const size_t k = 4 * (e - 10) + ((capacity - base) >> (e - 2));
  return std::min(k, kClasses);
}

Payload PayloadPool::Copy(const uint8_t* bytes, size_t length) {
  std::vector<uint8_t> buffer = TakeBuffer(length);
  buffer.assign(bytes, bytes + length);
  return Payload(std::move(buffer), shared_from_this());
}

Payload PayloadPool::Take(size_t capacity) {
  std::vector<uint8_t> buffer = TakeBuffer(capacity);
  buffer.clear();
  return Payload(std::move(buffer), shared_from_this());
}

std::vector<uint8_t> PayloadPool::TakeBuffer(size_t length) {
  const size_t k = ClassFor(length);
  std::vector<uint8_t> buffer;
  if (k < kClasses) {
    std::lock_guard<std::mutex> copying(copyMutex_);
    if (TakeSpare(k, buffer)) {
      Out(true);
      return buffer;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      swapped_.swap(givenBack_);
    }
    size_t placed = 0;
    try {
      for (; placed < swapped_.size(); ++placed) {
        std::vector<uint8_t>& spare = swapped_[placed];
        classes_[ClassOf(spare.capacity())].push_back(std::move(spare));
      }
    } catch (...) {
      // No room to sort them in: the rest are freed.
      const size_t lost = swapped_.size() - placed;
      Spares(false, lost);
      own_.freed_ += lost;
      if (tally_) tally_->freed_ += lost;
    }
    swapped_.clear();
    if (TakeSpare(k, buffer)) {
      Out(true);
      return buffer;
    }
    // A new buffer would pass the limit: one of another size goes first.
    const size_t spares = own_.spares_.load();
    if (own_.out_.load() + spares >= mostHeld_ && spares > 0) FreeFarthestSpare(k);
  }
  buffer.reserve(k < kClasses ? ClassBytes(k) : length);
  Count(&PayloadTally::made_);
  Out(true);
  NoteHeld();
  return buffer;
}

bool PayloadPool::TakeSpare(size_t k, std::vector<uint8_t>& buffer) {
  for (size_t j = k; j < std::min(k + 5, kClasses); ++j) {
    if (classes_[j].empty()) continue;
    buffer = std::move(classes_[j].back());
    classes_[j].pop_back();
    Spares(false);
    Count(&PayloadTally::reused_);
    return true;
  }
  return false;
}

void PayloadPool::FreeFarthestSpare(size_t k) {
  size_t farthest = kClasses;
  size_t distance = 0;
  for (size_t j = 0; j < kClasses; ++j) {
    if (classes_[j].empty()) continue;
    const size_t d = j > k ? j - k : k - j;
    if (farthest == kClasses || d > distance) {
      farthest = j;
      distance = d;
    }
  }
  if (farthest == kClasses) return;  // the spares are still in the given-back list
  classes_[farthest].pop_back();
  Spares(false);
  Count(&PayloadTally::freed_);
}

void PayloadPool::GiveBack(std::vector<uint8_t> buffer) noexcept {
  const bool fits = ClassOf(buffer.capacity()) < kClasses;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Out(false);
    // Kept only within the limit; the spares grow only here, under this lock, so the list has
    // room (its capacity is mostHeld_).
    if (fits && own_.out_.load() + own_.spares_.load() < mostHeld_) {
      givenBack_.push_back(std::move(buffer));
      Spares(true);
      return;
    }
  }
  // Beyond the limit the buffer is freed here, on the thread that gave it back: rare.
  Count(&PayloadTally::freed_);
}

void PayloadPool::Count(std::atomic<uint64_t> PayloadTally::*counter) {
  ++(own_.*counter);
  if (tally_) ++((*tally_).*counter);
}

void PayloadPool::Out(bool taken) {
  if (taken) {
    ++own_.out_;
    if (tally_) ++tally_->out_;
  } else {
    --own_.out_;
    if (tally_) --tally_->out_;
  }
}

void PayloadPool::Spares(bool more, size_t n) {
  if (more) {
    own_.spares_ += n;
    if (tally_) tally_->spares_ += n;
  } else {
    own_.spares_ -= n;
    if (tally_) tally_->spares_ -= n;
  }
}

void PayloadPool::NoteHeld() {
  const size_t held = own_.out_.load() + own_.spares_.load();
  for (std::atomic<size_t>* peak : {&own_.peakHeld_, tally_ ? &tally_->peakHeld_ : nullptr}) {
    if (peak == nullptr) continue;
    size_t seen = peak->load();
    while (held > seen && !peak->compare_exchange_weak(seen, held)) {
    }
  }
}

PayloadCounts PayloadPool::counts() const { return own_.counts(); }

}  // namespace Zelstream
