// Picture payloads in reused buffers: a client's pool of spare buffers by size class, and the
// payload that holds one of them and gives it back, exactly once, when it is destroyed.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace Zelstream {

class PayloadPool;

// A picture's bytes, in a buffer of a pool (given back when the payload is destroyed or assigned
// over) or of its own. Moving hands the buffer on: the moved-from payload is empty and gives
// nothing back. Reads as the bytes it holds.
class Payload {
 public:
  Payload() = default;
  // Bytes of its own, outside any pool (texts, copies).
  explicit Payload(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  ~Payload() { Release(); }
  Payload(Payload&& other) noexcept = default;
  Payload& operator=(Payload&& other) noexcept;
  // A copy holds bytes of its own, outside the pool.
  Payload(const Payload& other) : bytes_(other.bytes_) {}
  Payload& operator=(const Payload& other);

  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const uint8_t* begin() const { return bytes_.data(); }
  const uint8_t* end() const { return bytes_.data() + bytes_.size(); }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  std::span<const uint8_t> span() const { return bytes_; }
  operator const std::vector<uint8_t>&() const { return bytes_; }
  // Adds bytes at the end: a buffer taken with room for them grows without allocating.
  void Append(std::span<const uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  // The buffer goes back to its pool now; the payload is empty afterwards.
  void Release() noexcept;

 private:
  friend class PayloadPool;
  Payload(std::vector<uint8_t> bytes, std::shared_ptr<PayloadPool> pool)
      : bytes_(std::move(bytes)), pool_(std::move(pool)) {}

  std::vector<uint8_t> bytes_;
  std::shared_ptr<PayloadPool> pool_;  // null: not pooled
};

// What a pool did so far, for tests and benchmarks.
struct PayloadCounts {
  uint64_t made = 0;    // buffers allocated
  uint64_t reused = 0;  // payloads in a spare buffer
  uint64_t freed = 0;   // buffers given back and freed, beyond the pool's limit
  size_t out = 0;       // buffers in payloads now
  size_t spares = 0;    // buffers waiting for the next payloads
  size_t peakHeld = 0;  // the most buffers out and spare at once (of one pool)
};

// The counts of several pools together (a server's sessions): each pool adds its own to it.
// peakHeld is the most that any one pool held.
class PayloadTally {
 public:
  PayloadCounts counts() const;

 private:
  friend class PayloadPool;
  std::atomic<uint64_t> made_{0}, reused_{0}, freed_{0};
  std::atomic<size_t> out_{0}, spares_{0}, peakHeld_{0};
};

// Spare payload buffers of one client, for any thread. A buffer's size class is its capacity
// rounded down to a quarter of a power of two, so that a payload takes a spare at most twice its
// size rather than one kept from the largest picture ever seen. Buffers given back wait in one
// list that the taking side swaps in when its own spares do not fit, so that the streamer's
// copies and the sender's give-backs rarely meet on a lock. The pool holds at most `mostHeld`
// buffers out and spare together: beyond it a given-back buffer is freed, and a payload that
// finds no spare of its size frees one of another size first. Made through Make (payloads keep
// their pool alive).
class PayloadPool : public std::enable_shared_from_this<PayloadPool> {
 public:
  // Enough for what a client holds at once: the flow control holds a streamer once about 125
  // pictures wait unsent or unshown, with a batch or two of 32 on their way.
  static constexpr size_t kDefaultMostHeld = 256;

  // `tally`, when given, counts this pool with others.
  static std::shared_ptr<PayloadPool> Make(size_t mostHeld = kDefaultMostHeld,
                                           std::shared_ptr<PayloadTally> tally = nullptr);

 private:
  struct Key {};

 public:
  PayloadPool(Key, size_t mostHeld, std::shared_ptr<PayloadTally> tally);
  ~PayloadPool();
  PayloadPool(const PayloadPool&) = delete;
  PayloadPool& operator=(const PayloadPool&) = delete;

  // A payload holding a copy of `bytes`, in a spare buffer when one fits.
  Payload Copy(const uint8_t* bytes, size_t length);
  // An empty payload with room for `capacity` bytes, to be filled with Append.
  Payload Take(size_t capacity);
  PayloadCounts counts() const;
  size_t mostHeld() const { return mostHeld_; }

  // Size classes (exposed for tests): class k holds buffers of at least ClassBytes(k).
  static constexpr size_t kClasses = 64;
  static constexpr size_t kSmallest = 1024;
  static size_t ClassBytes(size_t k);
  static size_t ClassFor(size_t length);   // the smallest class whose buffers hold it
  static size_t ClassOf(size_t capacity);  // the class a buffer of that capacity joins

 private:
  friend class Payload;
  std::vector<uint8_t> TakeBuffer(size_t length);
  // Takes a spare of class `k` or up to four classes above (twice the size); guarded by
  // copyMutex_.
  bool TakeSpare(size_t k, std::vector<uint8_t>& buffer);
  void FreeFarthestSpare(size_t k);  // guarded by copyMutex_
  void GiveBack(std::vector<uint8_t> buffer) noexcept;
  // Counts into the pool's own tally and the shared one.
  void Count(std::atomic<uint64_t> PayloadTally::*counter);
  void Out(bool taken);
  void Spares(bool more, size_t n = 1);
  void NoteHeld();

  const size_t mostHeld_;
  std::mutex copyMutex_;  // held by the taking side; taken before mutex_
  // Guarded by copyMutex_: the taking side's spares by class, and the list swapped in.
  std::array<std::vector<std::vector<uint8_t>>, kClasses> classes_;
  std::vector<std::vector<uint8_t>> swapped_;
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> givenBack_;  // guarded by mutex_; room for mostHeld_

  PayloadTally own_;
  const std::shared_ptr<PayloadTally> tally_;  // may be null
};

}  // namespace Zelstream
