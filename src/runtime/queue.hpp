// A queue that holds no memory while it is empty.
//
// std::deque takes a map and a first block (some 600 bytes with libstdc++) as soon as it is made,
// and keeps them once emptied: too much for what most holders keep, nothing or an element or two
// (the replay log of a session with one idle stream). This is a vector taken from the front by
// moving past it: what it has moved past is dropped once it is as long as what is left, so taking
// from the front costs a constant on average, and its buffer goes when the last element does.
//
// Like a vector's, its iterators are invalidated by anything that adds or removes.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace mcpdemo {

template <class T>
class Queue {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  // The memory held, in elements: for tests.
  std::size_t capacity() const { return items_.capacity(); }

  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }
  T& front() { return items_[head_]; }
  T& operator[](std::size_t i) { return items_[head_ + i]; }

  template <class... Args>
  T& emplace_back(Args&&... args) {
    return items_.emplace_back(std::forward<Args>(args)...);
  }
  void push_back(T item) { items_.push_back(std::move(item)); }
  void pop_back() {
    items_.pop_back();
    settle();
  }
  // Leaves the element moved past; what it held goes now.
  void pop_front() {
    items_[head_++] = T();
    settle();
  }
  // Returns the iterator to what followed `at`.
  iterator erase(iterator at) {
    std::ptrdiff_t index = at - begin();
    if (index == 0) {
      pop_front();
    } else {
      items_.erase(at);
      settle();
    }
    return begin() + index;
  }
  // Keeps the first `n` elements (no more than it holds).
  void truncate(std::size_t n) {
    items_.resize(head_ + n);
    settle();
  }

 private:
  void settle() {
    if (empty()) {
      std::vector<T>().swap(items_);
      head_ = 0;
    } else if (head_ >= size()) {
      items_.erase(items_.begin(), begin());
      head_ = 0;
    }
  }

  std::vector<T> items_;
  std::size_t head_ = 0;  // the elements before it have been taken
};

}  // namespace mcpdemo
