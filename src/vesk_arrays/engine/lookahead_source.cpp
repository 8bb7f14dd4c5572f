#include "lookahead_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace vesk::arrays {

LookaheadSource::LookaheadSource(std::unique_ptr<ByteSource> stream)
    : stream_(std::move(stream)), ring_(new std::byte[kWindow]), costly_reads_(stream_->costly_reads()) {}

std::uint64_t LookaheadSource::ring_limit() const {
  return pos_ - std::min<std::uint64_t>(pos_, kBehind) + kWindow;
}

int LookaheadSource::fill_to(std::uint64_t offset) {
  const std::uint64_t target = std::min(offset, ring_limit());
  while (end_ < target && !ended_ && !error_) {
    // Up to the ring's wrap, where the next piece starts.
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(
        {target - end_, kPiece, kWindow - end_ % kWindow}));
    std::byte* into = ring_.get() + end_ % kWindow;
    ReadResult got = stream_->read_some(into, room);
    if (got.error == EINTR) return EINTR;  // for the reader to retry, or stop
    if (got.error) {
      error_ = got.error;
      break;
    }
    if (got.bytes == 0) {
      ended_ = true;
      break;
    }
    if (end_ < kHead && end_ == head_.size()) {
      std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(got.bytes, kHead - end_));
      head_.insert(head_.end(), into, into + kept);
    }
    end_ += got.bytes;
    start_ = std::max(start_, end_ > kWindow ? end_ - kWindow : 0);
  }
  return error_;
}

void LookaheadSource::copy_out(std::uint64_t offset, std::byte* destination, std::size_t count) const {
  std::size_t at = static_cast<std::size_t>(offset % kWindow);
  std::size_t first = std::min(count, kWindow - at);
  std::memcpy(destination, ring_.get() + at, first);
  std::memcpy(destination + first, ring_.get(), count - first);
}

ReadResult LookaheadSource::read_some(std::byte* destination, std::size_t count) {
  if (pos_ == end_) {
    // A piece at least, however little is asked: each read of the stream may be a call into Python.
    if (int error = fill_to(pos_ + std::max(count, kPiece))) return {0, error};
  }
  std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - pos_));
  copy_out(pos_, destination, bytes);
  pos_ += bytes;
  return {bytes, 0};
}

int LookaheadSource::seek(std::uint64_t offset) {
  if (offset < start_) {
    // Before the ring: only a stream that can seek goes back, and the ring starts there.
    if (!stream_->seekable()) return ESPIPE;
    if (int error = stream_->seek(offset)) return error;
    start_ = end_ = pos_ = offset;
    ended_ = false;
    return 0;
  }
  // Forward past the ring, by reading on: the ring moves with the reader.
  while (end_ < offset) {
    pos_ = end_;
    if (ended_) return ENOBUFS;  // past the stream's end, which a size asked before would have told
    if (int error = fill_to(offset)) return error;
  }
  pos_ = offset;
  return 0;
}

std::optional<std::uint64_t> LookaheadSource::size() {
  // Topped up a piece at a time, so that the end is seen as soon as it is within reach.
  if (!ended_ && !error_ && ring_limit() - end_ >= kPiece) fill_to(ring_limit());
  if (ended_) return end_;
  return end_ + kUnseen;
}

ReadResult LookaheadSource::read_at(std::uint64_t offset, std::uint64_t, std::byte* destination,
                                    std::size_t count) const {
  if (offset + count <= head_.size()) {
    std::memcpy(destination, head_.data() + offset, count);
    return {count, 0};
  }
  if (offset < start_) {
    // Behind the ring: a stream that can seek reads it again; another cannot.
    if (stream_->seekable()) return stream_->read_at(offset, end_, destination, count);
    return {0, ENOBUFS};
  }
  std::uint64_t held = offset < end_ ? end_ - offset : 0;
  if (held < count && !ended_) return {0, error_ ? error_ : ENOBUFS};
  std::size_t bytes = static_cast<std::size_t>(std::min<std::uint64_t>(count, held));
  copy_out(offset, destination, bytes);
  return {bytes, 0};
}

}  // namespace vesk::arrays
