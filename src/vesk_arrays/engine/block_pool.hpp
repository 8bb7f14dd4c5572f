// Large blocks of batches the caller has dropped, kept for the next batches of
// the same cursor: memory already faulted in, where a fresh block would cost a
// page fault per page. Only a block given back is reused, so a batch still held
// is never touched.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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
  void give_back(void* block) {
    void* oldest = block;
    if (block && ::malloc_usable_size(block) >= kSmallest) {
      std::lock_guard lock(mutex_);
      if (!closed_) {
        blocks_.push_back(block);
        oldest = nullptr;
        if (blocks_.size() > kKept) {
          oldest = blocks_.front();
          blocks_.erase(blocks_.begin());
        }
      }
    }
    std::free(oldest);
  }

  // The smallest block kept that holds `bytes` and not far more, or null.
  void* take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto best = blocks_.end();
    for (auto block = blocks_.begin(); block != blocks_.end(); ++block) {
      std::size_t size = ::malloc_usable_size(*block);
      if (size >= bytes && size <= bytes + bytes / 8 + kSmallest &&
          (best == blocks_.end() || size < ::malloc_usable_size(*best))) {
        best = block;
      }
    }
    if (best == blocks_.end()) return nullptr;
    void* block = *best;
    blocks_.erase(best);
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
    for (void* block : blocks_) std::free(block);
    blocks_.clear();
  }

  static inline thread_local BlockPool* current_ = nullptr;

  std::mutex mutex_;
  std::vector<void*> blocks_;
  bool closed_ = false;
};

}  // namespace vesk::arrays
