// Large blocks of batches the caller has dropped, kept for the next batches of
// the same cursor: memory already faulted in, where a fresh block would cost a
// page fault per page. Only a block given back is reused, so a batch still held
// is never touched.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

namespace vesk::arrays {

class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  // Blocks smaller than this are not worth keeping: malloc serves them warm.
  static constexpr std::size_t kSmallest = std::size_t{64} << 10;
  // The columns of about one batch: while a batch is read, the one before it
  // is still held by the caller, and the one before that was given back.
  static constexpr std::size_t kKept = 8;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() { close(); }

  // Takes back a malloc'd block whose array is gone, freeing the oldest kept
  // when full (it has served no batch since); frees it at once when closed.
  // Allocates nothing, so that a block handed back is never lost.
  void give_back(void* block) noexcept {
    void* unkept = block;
    if (block && ::malloc_usable_size(block) >= kSmallest) {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        unkept = nullptr;
        if (kept_ == kKept) {
          unkept = blocks_[0];
          remove(0);
        }
        blocks_[kept_++] = block;
      }
    }
    std::free(unkept);
  }

  // The smallest block kept that holds `bytes` and not far more, or null.
  void* take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    std::size_t best = kept_;
    for (std::size_t i = 0; i < kept_; ++i) {
      std::size_t size = ::malloc_usable_size(blocks_[i]);
      if (size >= bytes && size <= bytes + bytes / 8 + kSmallest &&
          (best == kept_ || size < ::malloc_usable_size(blocks_[best]))) {
        best = i;
      }
    }
    if (best == kept_) return nullptr;
    void* block = blocks_[best];
    remove(best);
    return block;
  }

  // Frees what it holds; blocks given back later are freed at once.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    free_kept();
  }

  // The pool that blocks of columns come from on this thread, for one read.
  // What the read did not take is freed after it: the blocks of the batch
  // before the last one, given back for this read, serve no later one.
  class Use {
   public:
    explicit Use(BlockPool* pool) : pool_(pool), previous_(std::exchange(current_, pool)) {}
    ~Use() {
      current_ = previous_;
      if (!pool_) return;
      std::lock_guard lock(pool_->mutex_);
      pool_->free_kept();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    BlockPool* pool_;
    BlockPool* previous_;
  };
  static BlockPool* of_this_thread() { return current_; }
  static void* take_for_this_thread(std::size_t bytes) {
    return current_ && bytes >= kSmallest ? current_->take(bytes) : nullptr;
  }

 private:
  void free_kept() {
    for (std::size_t i = 0; i < kept_; ++i) std::free(blocks_[i]);
    kept_ = 0;
  }
  // Drops the block at `index` from those kept, the others keeping their order (oldest first).
  void remove(std::size_t index) {
    std::copy(blocks_.begin() + index + 1, blocks_.begin() + kept_, blocks_.begin() + index);
    kept_ -= 1;
  }

  static inline thread_local BlockPool* current_ = nullptr;

  std::mutex mutex_;
  std::array<void*, kKept> blocks_{};  // the first kept_, oldest first
  std::size_t kept_ = 0;
  bool closed_ = false;
};

}  // namespace vesk::arrays
