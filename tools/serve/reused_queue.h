// A first-in first-out queue on one vector that keeps its storage: a steady stream through it
// allocates nothing once it has held its most (a deque allocates and frees a block every few
// items). For one thread (a session's strand).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ZelServe {

template <typename T>
class ReusedQueue {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& operator[](size_t i) const { return items_[head_ + i]; }
  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  void push_back(T item) {
    // The taken items before the head are dropped once they are half the vector, so that the
    // vector stays within twice the most items queued.
    if (head_ > 0 && 2 * head_ >= items_.size()) {
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
    items_.push_back(std::move(item));
  }
  // The front item is destroyed now (what it holds is given back), not when its slot is reused.
  void pop_front() {
    items_[head_] = T();
    if (++head_ == items_.size()) clear();
  }
  template <typename Predicate>
  void erase_if(Predicate predicate) {
    items_.erase(std::remove_if(begin(), end(), predicate), items_.end());
    if (empty()) clear();
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  void swap(ReusedQueue& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

 private:
  std::vector<T> items_;  // [0, head_) taken and empty
  size_t head_ = 0;
};

}  // namespace ZelServe
