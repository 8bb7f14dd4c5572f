/*
 * Hands out a source's bytes in file order from a window of the chunk, position_ to filled_, whose
 * first byte lies at offset_ in the file. Between calls the source stands at offset_ + buffered(),
 * or seek_pending_ records that it must still be moved there, which read_some() does before it
 * reads. Refills, direct reads and skips keep to this rule, so that one can follow another.
 * Records peeked at are consumed only by pass().
 */
#include "chunk_reader.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vesk::arrays {

// The room is the chunk size rounded up to whole pages, plus one page: 262144 bytes get 65 pages,
// or 266240 bytes. Data may then start up to 4095 bytes in and a full chunk still fits behind it.
ChunkReader::ChunkReader(std::unique_ptr<ByteSource> source, std::size_t chunk_size)
    : source_(std::move(source)),
      chunk_(static_cast<std::byte*>(std::aligned_alloc(kPage, (chunk_size + 2 * kPage - 1) / kPage * kPage))),
      chunk_size_(chunk_size) {
  if (!chunk_) throw AllocationFailure(chunk_size);
  seekable_ = source_->seekable();
  directory_ = source_->directory();
  costly_reads_ = source_->costly_reads();
  size_asked_each_time_ = !source_->reopenable();
  lazy_seeks_ = source_->reads_at_without_position();
  // A seekable source that cannot tell its size stays unsized, and skip() then reads through the
  // bytes instead of seeking.
  if (seekable_) {
    std::optional<std::uint64_t> size = source_->size();
    sized_ = size.has_value();
    known_size_ = size.value_or(0);
  }
}

// Needs interruptions_ to be set, which read_some() checks first. The next check is scheduled
// before asking, so calls within the interval cost only a look at the clock.
bool ChunkReader::stop_requested_by_now() {
  auto now = std::chrono::steady_clock::now();
  if (now < next_interruption_check_) return false;
  next_interruption_check_ = now + kInterruptionInterval;
  return interruptions_->stop_requested();
}

int ChunkReader::catch_up_position() {
  looked_at_size_ = 0;  // the file may change from here on, as the reads see it
  if (!seek_pending_) return 0;
  // Buffered bytes are not read again, so the target lies past them. After a failure the seek
  // stays pending and the next read tries it again.
  if (int error = source_->seek(offset_ + buffered())) return error;
  seek_pending_ = false;
  return 0;
}

// EINTR as a result means that a stop was requested, either at the timed check or after a signal.
// A signal asks at once, without waiting for the interval.
ReadResult ChunkReader::read_some(std::byte* destination, std::size_t count) {
  if (int error = catch_up_position()) return {0, error};
  count = std::min(count, kLargestRead);
  while (true) {
    if (interruptions_ && stop_requested_by_now()) break;
    ReadResult got = source_->read_some(destination, count);
    if (got.error != EINTR) return got;
    if (interruptions_ && interruptions_->stop_requested()) break;
  }
  return {0, EINTR};
}

ReadResult ChunkReader::refill(std::size_t count) {
  // Move the unconsumed tail to the front, at the place within a page of its
  // file offset, so that what the kernel copies after it keeps that alignment;
  // then top the chunk up.
  std::size_t tail = buffered();
  // With offset_ 10000 and a tail of 100 bytes, the tail moves to 1808 and the read fills from
  // 1908, which is also 10100 % 4096.
  std::size_t start = static_cast<std::size_t>(offset_ % kPage);
  std::memmove(chunk_.get() + start, chunk_.get() + position_, tail);
  position_ = start;
  filled_ = start + tail;
  // A short read is not the end, only one of 0 bytes is. On an error, what was already read stays
  // buffered and is counted in the result.
  while (filled_ - start < count) {
    std::size_t wanted = read_ahead_ ? start + chunk_size_ - filled_ : start + count - filled_;
    ReadResult got = read_some(chunk_.get() + filled_, wanted);
    if (got.error) return {buffered(), got.error};
    if (got.bytes == 0) break;
    filled_ += got.bytes;
  }
  return {buffered(), 0};
}

ReadResult ChunkReader::read_into(std::byte* destination, std::size_t count) {
  if (count == 0) return {0, 0};
  std::size_t done = std::min(buffered(), count);
  std::memcpy(destination, data(), done);
  consume(done);
  while (done < count) {
    std::size_t rest = count - done;
    // With the default chunk and cheap reads the limit is 16384: of 100000 bytes with 3000
    // buffered, the remaining 97000 are read directly. If that read brings 90000, the last 7000 go
    // through the chunk. A remainder below the limit is under half a chunk, so fill() can hold it.
    if (rest >= direct_read_size()) {
      // The chunk is empty here: the kernel copies into the destination directly.
      ReadResult got = read_some(destination + done, rest);
      if (got.error) return {done, got.error};
      if (got.bytes == 0) break;
      done += got.bytes;
      // The chunk stays empty, so only the file offset moves.
      offset_ += got.bytes;
    } else {
      ReadResult got = fill(rest);
      std::size_t taken = std::min(got.bytes, rest);
      std::memcpy(destination + done, data(), taken);
      consume(taken);
      done += taken;
      if (got.error) return {done, got.error};
      if (taken < rest) break;
    }
  }
  return {done, 0};
}

bool ChunkReader::peek_records(std::byte* headers, std::size_t header_size, std::byte* payloads,
                               std::size_t payload_size, std::size_t count) {
  if (count > kMostRecordsPeeked) return false;
  // A read of the general walk asks the interruptions when they are due.
  if (interruptions_ && std::chrono::steady_clock::now() >= next_interruption_check_) return false;
  // Two pieces per record and one for the header after the last: at most 1001.
  std::array<iovec, 2 * kMostRecordsPeeked + 1> pieces;
  std::size_t used = 0;
  for (std::size_t i = 0; i < count; ++i) {
    pieces[used++] = {headers + i * header_size, header_size};
    pieces[used++] = {payloads + i * payload_size, payload_size};
  }
  pieces[used++] = {headers + count * header_size, header_size};
  std::size_t wanted = count * (header_size + payload_size) + header_size;

  // What the chunk holds goes in the first pieces; the read fills the others.
  std::size_t first = 0;
  // `first` ends at the first piece still lacking bytes. With 24-byte headers, 1000-byte payloads
  // and 100 bytes buffered, piece 0 is filled and piece 1 takes 76, keeping 924 to be read; the
  // break leaves `first` at 1.
  for (std::size_t copied = 0; copied < buffered() && first < used; ++first) {
    std::size_t part = std::min(buffered() - copied, pieces[first].iov_len);
    std::memcpy(pieces[first].iov_base, data() + copied, part);
    copied += part;
    if (part < pieces[first].iov_len) {
      pieces[first].iov_base = static_cast<std::byte*>(pieces[first].iov_base) + part;
      pieces[first].iov_len -= part;
      break;
    }
  }
  std::size_t rest = wanted - std::min(wanted, buffered());
  if (rest == 0) return true;
  ReadResult got = source_->read_pieces_at(offset_ + buffered(), pieces.data() + first, static_cast<int>(used - first));
  if (got.error == ENOTSUP) places_records_ = false;
  // A short read counts as failure even though some destinations have been written. Nothing was
  // consumed, so the caller can read the same bytes again.
  return !got.error && got.bytes == rest;
}

bool ChunkReader::pass(std::size_t count, const std::byte* then, std::size_t then_count) {
  // When the chunk already holds the records and the header after them, consuming is enough and
  // the source need not move.
  if (count + then_count <= buffered()) {
    consume(count);
    return true;
  }
  // The source stands past the chunk, before bytes that the caller has read.
  if (lazy_seeks_) {
    // No target is stored: catch_up_position() derives it from offset_ + buffered(), which the
    // assignments below make the end of the `then` bytes.
    seek_pending_ = true;
  } else if (source_->seek(offset_ + count + then_count) != 0) {
    return false;
  }
  offset_ += count;
  position_ = static_cast<std::size_t>(offset_ % kPage);
  std::memcpy(chunk_.get() + position_, then, then_count);
  filled_ = position_ + then_count;
  return true;
}

std::uint64_t ChunkReader::bytes_left(std::uint64_t wanted) {
  if (!sized_) return SIZE_MAX;
  // With a known size of 1000, offset_ 900 and 200 wanted, the size is asked again; if it is still
  // 1000, 100 bytes are left. A source that no longer answers keeps its last known size.
  if (known_size_ < offset_ + wanted || size_asked_each_time_) known_size_ = source_->size().value_or(known_size_);
  // The comparison keeps the unsigned subtraction from wrapping when the position is at or past
  // the end.
  return known_size_ > offset_ ? known_size_ - offset_ : 0;
}

ReadResult ChunkReader::skip(std::size_t count) {
  std::size_t done = std::min(buffered(), count);
  consume(done);
  if (done == count) return {done, 0};
  std::size_t rest = count - done;
  if (sized_) {
    // A seek past the end of a file succeeds, so the distance is cut to the bytes that exist; the
    // caller sees a shortfall as a smaller count.
    std::uint64_t existing = std::min<std::uint64_t>(rest, bytes_left(rest));
    if (lazy_seeks_) {
      seek_pending_ = true;
      offset_ += existing;
      // Where a refill reads a chunk ahead, it is cheaper than a read per header.
      if (!read_ahead_) buffer_bytes_looked_at();
    } else {
      // The chunk is empty, so the source's own offset is offset_.
      if (int error = source_->seek(offset_ + existing)) return {done, error};
      offset_ += existing;
    }
    return {done + static_cast<std::size_t>(existing), 0};
  }
  // Without a known size the bytes are read and dropped, at most a chunk at a time, until a read
  // brings none.
  while (done < count) {
    ReadResult got = fill(std::min(count - done, chunk_size_));
    std::size_t taken = std::min(got.bytes, count - done);
    consume(taken);
    done += taken;
    if (got.error) return {done, got.error};
    if (taken == 0) break;
  }
  return {done, 0};
}

// The waiting seek stays pending and now lands after these bytes, because catch_up_position()
// counts them as buffered. Clearing the size lets them be used only once.
void ChunkReader::buffer_bytes_looked_at() {
  if (looked_at_size_ == 0 || looked_at_offset_ != offset_ || buffered() != 0) return;
  position_ = static_cast<std::size_t>(offset_ % kPage);
  std::memcpy(chunk_.get() + position_, looked_at_.data(), looked_at_size_);
  filled_ = position_ + looked_at_size_;
  looked_at_size_ = 0;
}

// The fields change only after the source has moved, so a failed seek leaves the reader where it
// was. A seek still waiting is dropped, as this one replaces it.
int ChunkReader::rewind() {
  if (!seekable_) return ESPIPE;
  if (int error = source_->seek(0)) return error;
  seek_pending_ = false;
  looked_at_size_ = 0;
  position_ = filled_ = 0;
  offset_ = 0;
  return 0;
}

// Seeks at once, unlike skip(), and does not limit `offset` to the known size.
int ChunkReader::seek(std::uint64_t offset) {
  if (!seekable_) return ESPIPE;
  if (int error = source_->seek(offset)) return error;
  seek_pending_ = false;
  looked_at_size_ = 0;
  position_ = filled_ = 0;
  offset_ = offset;
  return 0;
}

ReadResult ChunkReader::read_at(std::uint64_t offset, std::byte* destination, std::size_t count) const {
  // The source stands past what is buffered, unless a seek waits (and then it
  // reads without a position).
  return source_->read_at(offset, offset_ + buffered(), destination, count);
}

ReadResult ChunkReader::look_ahead_at(std::uint64_t offset, std::byte* destination, std::size_t count) {
  ReadResult got = read_at(offset, destination, count);
  // Only a complete read of at most 64 bytes is kept, and only where seeks wait. Otherwise the
  // bytes kept earlier remain, still tied to their own offset.
  if (lazy_seeks_ && !got.error && got.bytes == count && count <= kMostLookedAt) {
    std::memcpy(looked_at_.data(), destination, count);
    looked_at_offset_ = offset;
    looked_at_size_ = count;
  }
  return got;
}

}  // namespace vesk::arrays
