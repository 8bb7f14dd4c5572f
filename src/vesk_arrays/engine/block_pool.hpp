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
  // Two batches' columns and a little more.
  static constexpr std::size_t kKept = 16;

  BlockPool() = default;
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  ~BlockPool() { close(); }

  // Takes back a malloc'd block whose array is gone; frees it once closed or full.
  void give_back(void* block) {
    if (block && ::malloc_usable_size(block) >= kSmallest) {
      std::lock_guard lock(mutex_);
      if (!closed_ && blocks_.size() < kKept) {
        blocks_.push_back(block);
        return;
      }
    }
    std::free(block);
  }

  // The smallest block kept that holds `bytes` and not far more, or null.
  void* take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    auto best = blocks_.end();
    for (auto block = blocks_.begin(); block != blocks_.end(); ++block) {
      std::size_t size = ::malloc_usable_size(*block);
      if (size >= bytes && size <= 2 * bytes + kSmallest &&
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
    for (void* block : blocks_) std::free(block);
    blocks_.clear();
  }

  // The pool that first blocks of columns come from on this thread, for a scope.
  class Use {
   public:
    explicit Use(BlockPool& pool) : previous_(std::exchange(current_, &pool)) {}
    ~Use() { current_ = previous_; }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    BlockPool* previous_;
  };
  static BlockPool* of_this_thread() { return current_; }
  static void* take_for_this_thread(std::size_t bytes) {
    return current_ && bytes >= kSmallest ? current_->take(bytes) : nullptr;
  }

 private:
  static inline thread_local BlockPool* current_ = nullptr;

  std::mutex mutex_;
  std::vector<void*> blocks_;
  bool closed_ = false;
};

}  // namespace vesk::arrays
