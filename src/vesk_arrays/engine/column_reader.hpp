// The columnar engine: reads the records of one WD1 or WD2 file into columns, in
// batches of whole events, or walks their headers alone (payloads skipped, not
// copied) to count and summarise them. Knows nothing of Python; failures are
// values (Stop), and the only exception is std::bad_alloc (AllocationFailure
// where the engine's own columns were refused memory), after which every
// walk stops at once with an Os stop of ENOMEM: the failed one may have left
// the file part-way through a record.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "chunk_reader.hpp"
#include "pulse_features.hpp"
#include "record_formats.hpp"
#include "resync.hpp"

namespace vesk::arrays {

enum class Format { WD1, WD2 };

class SharedStop;  // parallel_read.cpp

// Where a walk stands: the index of the next record and its file offset.
struct Position {
  static constexpr std::uint64_t kNone = UINT64_MAX;
  std::uint64_t entry = 0;
  std::uint64_t offset = 0;
  std::uint64_t previous = kNone;  // the offset of the last record taken, kNone before the first
  wd2::HeaderBytes previous_header{};  // its header's bytes (as many as the format's header holds)
  std::uint32_t linked = 0;            // records in a row up to it that each followed the one before
};

// Room for the walk's fast path at the chunk's start, in records of
// `record_bytes`: each record taken there has the next one whole in the chunk,
// so that its end is seen to meet a record, as a walk that watches for damage asks.
inline std::uint64_t repeat_room(const ChunkReader& source, std::size_t record_bytes) {
  std::uint64_t whole = source.buffered() / record_bytes;
  return whole < 2 ? 0 : whole - 1;
}

// Whether a walk of headers seeks past a payload of `length` bytes, where the
// source can seek, instead of reading it through the chunk: a payload worth a
// read of its own, as a full read puts it straight into the columns.
inline bool walk_seeks_past(const ChunkReader& source, std::size_t length) {
  return length >= source.direct_read_size();
}

// The events a batch is sized for from its first record of `record_bytes`:
// as many as `known_bytes` hold (exact for a file of records of one size),
// within the batch's limits, and always one.
inline std::uint64_t expected_events(std::uint64_t known_bytes, std::uint64_t record_bytes, std::uint64_t max_events,
                                     std::uint64_t max_bytes) {
  std::uint64_t expected = std::max<std::uint64_t>(1, known_bytes / record_bytes);
  return std::min({expected, max_events, std::max<std::uint64_t>(1, max_bytes / record_bytes)});
}

// Calls `each(header, header_bytes)` for each of the next `room` records, whose
// headers lie `header_stride` bytes apart from `first_header`, followed by one
// more, as long as they and the next have a payload of `length` bytes and
// `samples` samples per channel; returns how many it called it for, and keeps
// `at`'s account of the last one taken. The loop of the walk's fast path, where
// nearly every file holds records of one size: a record that differs, one the
// format cannot hold, and in a run of records that follow one another one that
// does not follow or is not followed (DamageWatch::assess) are left to the
// general walk.
template <class Records, class Each>
std::uint64_t take_headers_of_length(const Records& records, const std::byte* first_header, std::size_t header_stride,
                                     std::uint64_t room, std::size_t length, std::uint64_t samples, Position& at,
                                     Each&& each) {
  const std::size_t header_size = records.header_size();
  const std::size_t record_bytes = header_size + length;
  auto like_these = [&](const typename Records::Header& header) {
    auto length_or_fault = records.payload_length(header);
    auto* same_length = std::get_if<std::size_t>(&length_or_fault);
    return same_length && *same_length == length && records.samples(header, length) == samples;
  };
  const std::byte* bytes = first_header;
  auto header = records.decode(bytes);
  if (!like_these(header)) return 0;
  bool follows = at.previous != Position::kNone && records.follows(records.decode(at.previous_header.data()), header);
  std::uint32_t linked = at.linked;
  std::uint64_t taken = 0;
  for (; taken < room; ++taken, bytes += header_stride) {
    auto next = records.decode(bytes + header_stride);
    if (!like_these(next)) break;
    if (!follows && linked >= kRunRecords) break;
    std::uint32_t now_linked = follows ? std::min(linked + 1, kRunRecords) : 0;  // saturated: no wrap
    bool next_follows = records.follows(header, next);
    if (now_linked >= kRunRecords && !next_follows) break;
    each(header, bytes);
    linked = now_linked;
    header = next;
    follows = next_follows;
  }
  if (taken) {
    at.previous = at.offset + (taken - 1) * record_bytes;
    std::memcpy(at.previous_header.data(), bytes - header_stride, header_size);
    at.linked = linked;
  }
  return taken;
}

// The same over records that lie whole in memory from `record`, with one more
// after them: `each(header, payload)`.
template <class Records, class Each>
std::uint64_t take_records_of_length(const Records& records, const std::byte* record, std::uint64_t room,
                                     std::size_t length, std::uint64_t samples, Position& at, Each&& each) {
  const std::size_t header_size = records.header_size();
  return take_headers_of_length(records, record, header_size + length, room, length, samples, at,
                                [&](const typename Records::Header& header, const std::byte* bytes) {
                                  each(header, bytes + header_size);
                                });
}

// Bytes that hold no record to trust, with valid records resuming after them
// (or the end of the file), found by a walk that reads past damage.
struct DamageRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t entry = 0;  // the index of the first event after the damage
  // The counters of the events on both sides, when there are events on both sides.
  bool counters_known = false;
  std::uint32_t counter_before = 0, counter_after = 0;
};

// Why a walk ended.
struct Stop {
  enum class Kind {
    Limit,         // the batch is full; more records may follow
    End,           // the file ended at a record boundary
    Truncated,     // the file ended inside the record at `at`
    Format,        // the record at `at` is one the format cannot hold
    Os,            // a system call failed with `os_error`
    Undetectable,  // the file ends before its WD2 layout shows (when opening only)
    Damage,        // the record at `at` is damaged; valid records resume at `resume`
  };
  Kind kind = Kind::Limit;
  Position at;
  std::uint64_t missing_bytes = 0;  // Truncated: to complete the record, or its header
  FormatFault fault{"", 0};         // Format, Damage
  std::uint64_t resume = 0;         // Damage
  int os_error = 0;                 // Os; Undetectable on a file that cannot seek (ESPIPE)

  // The walk can go on after it.
  bool resumable() const { return kind == Kind::Limit; }
};

// The events of one batch: their header columns and all their samples in file order.
template <class Records>
struct Batch {
  typename Records::Columns columns;
  GrowableArray<typename Records::Sample> data;
  // Where each event's samples start in `data`, then the end; made only once the
  // events differ in length, so that a regular batch never pays for it.
  GrowableArray<std::int64_t> offsets;
  std::uint64_t samples = 0;  // per channel, of every event while `regular`
  bool regular = true;        // every event has `samples` samples per channel
  std::size_t events = 0;
};
using AnyBatch = std::variant<Batch<WD1Records>, Batch<WD2Records>>;
using AnyPulseBatch = std::variant<PulseBatch<WD1Records>, PulseBatch<WD2Records>>;

// What a header walk over the whole rest of the file finds.
template <class Records>
struct Summary {
  std::uint64_t events = 0;
  std::uint64_t samples_min = 0, samples_max = 0;  // per channel; meaningful when events > 0
  typename Records::Timestamp timestamp_min{}, timestamp_max{};
  std::vector<std::int32_t> board_channels;  // WD1: distinct, sorted
};
using AnySummary = std::variant<Summary<WD1Records>, Summary<WD2Records>>;

// How a WD2 file's layout is found. By default it is detected from the first
// two records (regular files only); a count of 1 or more names it; the
// multi-channel layout may also be asked for whatever the count, for files whose
// records say 1 channel, and then with no count the first record's word is it.
struct WD2Layout {
  std::int32_t channels = 0;   // 0: from the file
  bool multi_channel = false;  // the multi-channel layout even for a count below 2
};

class ColumnReader {
 public:
  // Opens `path` read-only, or reads an open file from offset 0, in the WD2
  // layout that `layout` says (ignored for WD1). A Stop of kind Os or
  // Undetectable on failure. `interruptions` are asked while the file is opened
  // (see ChunkReader).
  static std::variant<ColumnReader, Stop> open(const char* path, Format format, WD2Layout layout,
                                               Interruptions* interruptions = nullptr,
                                               std::size_t chunk_size = ChunkReader::kDefaultChunkSize);
  static std::variant<ColumnReader, Stop> over(FileDescriptor file, Format format, WD2Layout layout,
                                               std::size_t chunk_size = ChunkReader::kDefaultChunkSize);
  static std::variant<ColumnReader, Stop> over(std::unique_ptr<ByteSource> source, Format format,
                                               WD2Layout layout,
                                               std::size_t chunk_size = ChunkReader::kDefaultChunkSize);

  // Walks of a regular file tell damage from a cut-short end (see resync.hpp)
  // and stop at it with a Damage stop; once this is set, they log it instead
  // and go on from where valid records resume.
  void skip_damage() { skip_damage_ = true; }
  // The damage logged since the last call.
  std::vector<DamageRange> take_damage() { return std::exchange(damage_, {}); }
  // After a walk that does not skip damage stopped at it (a Damage stop):
  // logs it as a walk that skips damage would, and stands where valid records
  // resume; the stop when it cannot go there. Parts read by threads
  // (parallel_read.cpp) step over damage so, to keep within their slices.
  std::optional<Stop> step_over_damage(const Stop& damage);

  // The next whole events, as many as `max_events` allows and as fit in
  // `max_bytes` of records (always at least one). Stop Limit when it filled up.
  // `into`, when given, is a batch of views (GrowableArray::view) to fill.
  // Without `samples`, the header columns only: payloads are skipped as by scan.
  std::pair<AnyBatch, Stop> read(std::uint64_t max_events, std::uint64_t max_bytes, AnyBatch* into = nullptr,
                                 bool samples = true);
  // The same as read(), by up to `threads` threads when the batch is large
  // enough to gain from it (parallel_read.cpp): parts of at least
  // `part_bytes`, 0 for the default (tests ask for small parts, to split small files).
  std::pair<AnyBatch, Stop> read_parallel(std::uint64_t max_events, std::uint64_t max_bytes, unsigned threads,
                                          bool samples = true, std::uint64_t part_bytes = 0);
  // The same events as read() would give, as header columns and the pulse
  // features of each channel, measured while the samples are in the buffer.
  // `into`, when given, is a batch of views to fill, as for read().
  std::pair<AnyPulseBatch, Stop> read_pulses(const PulseSettings& settings, std::uint64_t max_events,
                                             std::uint64_t max_bytes, AnyPulseBatch* into = nullptr);
  // The same as read_pulses(), by up to `threads` threads as read_parallel() reads.
  std::pair<AnyPulseBatch, Stop> read_pulses_parallel(const PulseSettings& settings, std::uint64_t max_events,
                                                      std::uint64_t max_bytes, unsigned threads,
                                                      std::uint64_t part_bytes = 0);
  // Walks past `count` records, seeking over their payloads.
  Stop skip(std::uint64_t count);
  // Walks the headers of every remaining record.
  std::pair<AnySummary, Stop> scan();
  // Back to the first record; the error number when the file cannot seek.
  int rewind();

  // Who is asked whether to stop a read (see ChunkReader); none by default.
  void set_interruptions(Interruptions* interruptions) {
    source_.set_interruptions(interruptions);
    interruptions_ = interruptions;
  }

  // Where the walks stand: after a failed allocation, the record it was for.
  Position position() const { return at_; }
  std::int32_t channel_count() const;
  bool multi_channel() const;
  // When the WD2 layout detection took the single-channel layout because no
  // second record continued the first: the count the first one's header shows
  // (see wd2::uncontinued_channel_count), which may read the file. Else 0.
  std::int32_t uncontinued_channel_count() const { return uncontinued_channel_count_; }
  bool seekable() const { return source_.seekable(); }

 private:
  using AnyRecords = std::variant<WD1Records, WD2Records>;
  ColumnReader(ChunkReader source, AnyRecords records, std::int32_t uncontinued_channel_count = 0)
      : source_(std::move(source)), records_(records), uncontinued_channel_count_(uncontinued_channel_count) {}
  // Runs one walk, the reader's state kept consistent if it throws (see above).
  template <class Walk>
  auto guarded(Walk&& walk);
  std::vector<DamageRange>* damage_log() { return skip_damage_ ? &damage_ : nullptr; }
  // For read_parallel: another reader of the same file, standing at `at`.
  std::optional<ColumnReader> another_at(Position at) const;
  // The length of the record at `offset` if it is one the format holds.
  std::optional<std::uint64_t> record_bytes_at(std::uint64_t offset) const;
  // Whether read_parallel may split the file at all.
  bool splittable(unsigned threads) const;
  // The batch that `parts` (parallel_read.cpp) builds, read in up to `threads` parts.
  template <class Records, class Parts>
  std::pair<typename Parts::Batch, Stop> read_in_parts(std::uint64_t max_events, std::uint64_t max_bytes,
                                                       unsigned threads, std::uint64_t part_bytes,
                                                       const Records& records, Parts& parts);
  // The same for records of varying sizes, split where chains of records
  // start; `pieces` (parallel_read.cpp's Piece) are the batch's events read
  // already, from where this reader stands. Past damage in a run of one
  // length, `grid` holds where the parts after the damaged one start instead,
  // and what each read there already, in place in the first piece's room.
  template <class Records, class Parts, class Pieces>
  std::pair<typename Parts::Batch, Stop> read_in_varying_parts(std::uint64_t max_events, std::uint64_t max_bytes,
                                                               unsigned threads, std::uint64_t part_bytes,
                                                               const Records& records, Parts& parts, Pieces pieces,
                                                               Pieces grid = {});
  // The samples of stretches of undamaged records whose header columns
  // `pieces` hold (parallel_read.cpp's Piece), copied into one batch by up to
  // `threads` threads; `copied` becomes the count of pieces copied whole, from
  // the first on.
  template <class Records, class Pieces>
  Batch<Records> fill_slices(Pieces& pieces, std::size_t& copied, unsigned threads, SharedStop& stop,
                             const Records& records);
  // The batch's end after the parts that count, which stand at `reached`: the
  // rest read by this thread and appended, or the stop of a Ctrl-C.
  template <class Parts>
  std::pair<typename Parts::Batch, Stop> finish_parts(typename Parts::Batch whole, Position reached,
                                                      std::uint64_t max_events, std::uint64_t max_bytes,
                                                      bool interrupted, Parts& parts);

  ChunkReader source_;
  AnyRecords records_;
  Position at_;
  std::optional<Stop> finished_;  // a walk ended for good here; later walks end at once
  std::int32_t uncontinued_channel_count_;
  bool skip_damage_ = false;
  std::vector<DamageRange> damage_;
  Interruptions* interruptions_ = nullptr;  // as set_interruptions() set them
};

}  // namespace vesk::arrays
