// The columnar engine: reads the records of one WD1 or WD2 file into columns, in
// batches of whole events, or walks their headers alone (payloads skipped, not
// copied) to count and summarise them. Knows nothing of Python; failures are
// values (Stop), and the only exception is std::bad_alloc (AllocationFailure
// where the engine's own columns were refused memory), after which every
// walk stops at once with an Os stop of ENOMEM: the failed one may have left
// the file part-way through a record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "chunk_reader.hpp"
#include "pulse_features.hpp"
#include "record_formats.hpp"

namespace vesk::arrays {

enum class Format { WD1, WD2 };

// Where a walk stands: the index of the next record and its file offset.
struct Position {
  std::uint64_t entry = 0;
  std::uint64_t offset = 0;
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
  };
  Kind kind = Kind::Limit;
  Position at;
  std::uint64_t missing_bytes = 0;  // Truncated: to complete the record, or its header
  FormatFault fault{"", 0};         // Format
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

  // The next whole events, as many as `max_events` allows and as fit in
  // `max_bytes` of records (always at least one). Stop Limit when it filled up.
  // `into`, when given, is a batch of views (GrowableArray::view) to fill.
  // Without `samples`, the header columns only: payloads are skipped as by scan.
  std::pair<AnyBatch, Stop> read(std::uint64_t max_events, std::uint64_t max_bytes, AnyBatch* into = nullptr,
                                 bool samples = true);
  // The same as read(), by up to `threads` threads when the batch is large
  // enough to gain from it (parallel_read.cpp).
  std::pair<AnyBatch, Stop> read_parallel(std::uint64_t max_events, std::uint64_t max_bytes, unsigned threads);
  // The same events as read() would give, as header columns and the pulse
  // features of each channel, measured while the samples are in the buffer.
  std::pair<AnyPulseBatch, Stop> read_pulses(const PulseSettings& settings, std::uint64_t max_events,
                                             std::uint64_t max_bytes);
  // Walks past `count` records, seeking over their payloads.
  Stop skip(std::uint64_t count);
  // Walks the headers of every remaining record.
  std::pair<AnySummary, Stop> scan();
  // Back to the first record; the error number when the file cannot seek.
  int rewind();

  // Who is asked whether to stop a read (see ChunkReader); none by default.
  void set_interruptions(Interruptions* interruptions) { source_.set_interruptions(interruptions); }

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
  // For read_parallel: another reader of the same file, standing at `at`.
  std::optional<ColumnReader> another_at(Position at) const;
  // The length of the record at `offset` if it is one the format holds.
  std::optional<std::uint64_t> record_bytes_at(std::uint64_t offset) const;
  template <class Records>
  std::pair<AnyBatch, Stop> read_in_parts(std::uint64_t max_events, std::uint64_t max_bytes, unsigned threads,
                                          const Records& records);

  ChunkReader source_;
  AnyRecords records_;
  Position at_;
  std::optional<Stop> finished_;  // a walk ended for good here; later walks end at once
  std::int32_t uncontinued_channel_count_;
};

}  // namespace vesk::arrays
