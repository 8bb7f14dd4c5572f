// A malloc'd array that grows geometrically and hands its storage on: the
// engine's columns become NumPy arrays without a copy, freed with std::free.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <sys/mman.h>

#include "block_pool.hpp"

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

// First blocks this large start on a page boundary: read() fills them straight
// from the page cache, and the kernel's copy into a block that malloc starts 16
// bytes past a page runs slower.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kPageAlignedSize = std::size_t{64} << 10;
constexpr std::size_t whole_pages(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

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
        capacity_(std::exchange(other.capacity_, 0)),
        owned_(std::exchange(other.owned_, true)) {}
  GrowableArray& operator=(GrowableArray&& other) noexcept {
    if (this != &other) {
      if (owned_) std::free(items_);
      items_ = std::exchange(other.items_, nullptr);
      size_ = std::exchange(other.size_, 0);
      capacity_ = std::exchange(other.capacity_, 0);
      owned_ = std::exchange(other.owned_, true);
    }
    return *this;
  }
  GrowableArray(const GrowableArray&) = delete;
  GrowableArray& operator=(const GrowableArray&) = delete;
  ~GrowableArray() {
    if (owned_) std::free(items_);
  }

  // An empty array whose room is the `count` items of this one's storage from
  // `start`, for another thread to fill. It never frees that storage; growing
  // past its room moves what it holds to storage of its own (see owned()).
  GrowableArray view(std::size_t start, std::size_t count) {
    GrowableArray part;
    part.items_ = items_ + start;
    part.capacity_ = count;
    part.owned_ = false;
    return part;
  }
  // False while a view still writes into the storage it was made over.
  bool owned() const { return owned_; }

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
    if (owned_ && size_ < capacity_ && size_ > 0) resize_storage(size_);
  }

  // Hands the storage to a new owner, who frees it with std::free; may be null.
  T* release() {
    size_ = capacity_ = 0;
    return std::exchange(items_, nullptr);
  }

 private:
  void resize_storage(std::size_t count) {
    if (count > (SIZE_MAX - kHugePage) / sizeof(T)) throw AllocationFailure(SIZE_MAX);
    if (!owned_) return move_out_of_view(count);
    std::size_t bytes = count * sizeof(T);
    if (count > capacity_) {
      if (void* recycled = BlockPool::take_for_this_thread(bytes)) {
        if (size_) std::memcpy(recycled, items_, size_ * sizeof(T));
        std::free(items_);
        items_ = static_cast<T*>(recycled);
        capacity_ = count;
        return;
      }
    }
    void* grown;
    if (!items_ && bytes >= kHugePage) {
      // A first large block is whole huge pages on a huge page boundary, all of
      // it room: malloc would leave up to 2 MiB at each end to small pages.
      bytes = whole_huge_pages(bytes);
      count = bytes / sizeof(T);
      grown = std::aligned_alloc(kHugePage, bytes);
    } else if (!items_ && bytes >= kPageAlignedSize) {
      grown = std::aligned_alloc(kPage, whole_pages(bytes));
    } else if (count > capacity_ && holds_whole_huge_pages()) {
      return grow_by_moving_pages(bytes);
    } else {
      // Grown blocks keep wherever realloc puts them: moving them to a page
      // boundary costs a copy each time, more than the alignment gains.
      grown = std::realloc(items_, bytes);
    }
    if (!grown) throw AllocationFailure(bytes);
    items_ = static_cast<T*>(grown);
    capacity_ = count;
    if (bytes >= kHugePage) advise_huge_pages(items_, bytes);
  }

  // Whether the items fill at least one huge page of a block that starts on a
  // huge page boundary, as a first large block does.
  bool holds_whole_huge_pages() const {
    return size_ * sizeof(T) >= kHugePage && reinterpret_cast<std::uintptr_t>(items_) % kHugePage == 0;
  }

  // Grows into a new block that takes over the old one's whole huge pages with
  // mremap, so that only the bytes after them are copied. realloc would copy
  // them all: the advice for huge pages splits the mapping under the block,
  // which mremap cannot extend in place.
  void grow_by_moving_pages(std::size_t bytes) {
    bytes = whole_huge_pages(bytes);
    auto* grown = static_cast<std::byte*>(std::aligned_alloc(kHugePage, bytes));
    if (!grown) throw AllocationFailure(bytes);
    auto* old = reinterpret_cast<std::byte*>(items_);
    std::size_t used = size_ * sizeof(T);
    std::size_t moved = 0;
    // A huge page at a time: each lies within one mapping, whatever split the block's.
    for (; moved + kHugePage <= used; moved += kHugePage) {
      if (::mremap(old + moved, kHugePage, kHugePage, MREMAP_MAYMOVE | MREMAP_FIXED, grown + moved) == MAP_FAILED) {
        // A failed move may have unmapped the room it was to fill: the rest is copied there.
        if (!map_fresh_pages(grown + moved, kHugePage)) {
          // Blocks with holes are left, never freed: malloc may hand their
          // memory out again. Once pages have moved, the items are lost with
          // the old block, and so is the batch.
          if (moved) {
            items_ = nullptr;
            size_ = capacity_ = 0;
          }
          throw AllocationFailure(bytes);
        }
        break;
      }
    }
    std::memcpy(grown + moved, old + moved, used - moved);
    // Fresh pages where the moved ones were make the old block whole again, for
    // free(): it may lie in memory that malloc hands out again. Left if not.
    if (moved == 0 || map_fresh_pages(old, moved)) std::free(old);
    items_ = reinterpret_cast<T*>(grown);
    capacity_ = bytes / sizeof(T);
    advise_huge_pages(items_, bytes);
  }

  static bool map_fresh_pages(std::byte* start, std::size_t bytes) {
    return ::mmap(start, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED;
  }

  void move_out_of_view(std::size_t count) {
    GrowableArray own;
    own.reserve(count);
    if (size_) std::memcpy(own.items_, items_, size_ * sizeof(T));
    own.size_ = size_;
    *this = std::move(own);
  }

  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool owned_ = true;
};

}  // namespace vesk::arrays
