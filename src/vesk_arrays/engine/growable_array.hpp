// A malloc'd array that grows geometrically and hands its storage on: the
// engine's columns become NumPy arrays without a copy, freed with std::free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace vesk::arrays {

// A failed allocation of the engine's, with the bytes that were asked for, so
// that the error can say how much.
class AllocationFailure : public std::bad_alloc {
 public:
  explicit AllocationFailure(std::size_t bytes) : bytes_(bytes) {}
  std::size_t bytes() const { return bytes_; }
  const char* what() const noexcept override { return "cannot allocate memory"; }

 private:
  std::size_t bytes_;
};

// The fuzzer builds with a far smaller page, so that its inputs of a few KiB
// take the branches of large blocks too.
#ifndef VESK_HUGE_PAGE_SIZE
#define VESK_HUGE_PAGE_SIZE (std::size_t{2} << 20)
#endif
constexpr std::size_t kHugePage = VESK_HUGE_PAGE_SIZE;

constexpr std::size_t whole_huge_pages(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Asks for transparent huge pages under the whole huge pages inside a block.
// Filling fresh memory is otherwise dominated by one page fault per 4 KiB; with
// 2 MiB pages the columns fill at close to the speed of the copy. Only advice:
// where huge pages are not available it costs nothing.
inline void advise_huge_pages(void* block, std::size_t bytes) {
  auto start = whole_huge_pages(reinterpret_cast<std::uintptr_t>(block));
  auto end = (reinterpret_cast<std::uintptr_t>(block) + bytes) / kHugePage * kHugePage;
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

template <class T>
class GrowableArray {
 public:
  GrowableArray() = default;
  GrowableArray(GrowableArray&& other) noexcept
      : items_(std::exchange(other.items_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  GrowableArray& operator=(GrowableArray&& other) noexcept {
    if (this != &other) {
      std::free(items_);
      items_ = std::exchange(other.items_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
  }
  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;
  ~GrowableArray() { std::free(items_); }

  std::size_t size() const { return size_; }
  T* data() { return items_; }
  const T* data() const { return items_; }
  T* end() { return items_ + size_; }

  // Room for `count` items in all; throws std::bad_alloc.
  void reserve(std::size_t count) {
    if (count > capacity_) resize_storage(count);
  }
  // Room for `extra` more items, growing by at least half again, so that
  // appending costs amortised constant time.
  void reserve_more(std::size_t extra) {
    if (size_ + extra > capacity_) resize_storage(std::max(size_ + extra, capacity_ + capacity_ / 2));
  }
  void push_back(T value) {
    if (size_ == capacity_) reserve_more(1);
    items_[size_++] = value;
  }
  std::size_t capacity() const { return capacity_; }
  // Counts `count` items written at end() as part of the array.
  void commit(std::size_t count) { size_ += count; }

  // Gives back what was reserved and not used (a large block shrinks in place).
  void shrink_to_fit() {
    if (size_ < capacity_ && size_ > 0) resize_storage(size_);
  }

  // Hands the storage to a new owner, who frees it with std::free; may be null.
  T* release() {
    size_ = capacity_ = 0;
    return std::exchange(items_, nullptr);
  }

 private:
  void resize_storage(std::size_t count) {
    if (count > (SIZE_MAX - kHugePage) / sizeof(T)) throw AllocationFailure(SIZE_MAX);
    std::size_t bytes = count * sizeof(T);
    void* grown;
    if (!items_ && bytes >= kHugePage) {
      // A first large block is whole huge pages on a huge page boundary, all of
      // it room: malloc would leave up to 2 MiB at each end to small pages.
      bytes = whole_huge_pages(bytes);
      count = bytes / sizeof(T);
      grown = std::aligned_alloc(kHugePage, bytes);
    } else {
      grown = std::realloc(items_, bytes);
    }
    if (!grown) throw AllocationFailure(bytes);
    items_ = static_cast<T*>(grown);
    capacity_ = count;
    if (bytes >= kHugePage) advise_huge_pages(items_, bytes);
  }

  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace vesk::arrays
