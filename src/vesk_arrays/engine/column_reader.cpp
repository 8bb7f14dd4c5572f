#include "column_reader.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <set>

#include "core/record_stream.hpp"
#include "pulse_builder.hpp"
#include "resync.hpp"

namespace vesk::arrays {

namespace {

Stop stop_at(Stop::Kind kind, Position at) {
  Stop stop;
  stop.kind = kind;
  stop.at = at;
  return stop;
}

Stop truncated_at(Position at, std::uint64_t missing_bytes) {
  Stop stop = stop_at(Stop::Kind::Truncated, at);
  stop.missing_bytes = missing_bytes;
  return stop;
}

Stop os_failure_at(Position at, int error) {
  Stop stop = stop_at(Stop::Kind::Os, at);
  stop.os_error = error;
  return stop;
}

// What a walk does where its records stop making sense, on a regular file: it
// looks for a chain of valid records behind (resync.hpp) to tell damage from a
// cut-short end or a format error, and either stops at the damage or logs it
// and moves on to where the records resume. `log` is null to stop there.
template <class Records>
class DamageWatch {
 public:
  DamageWatch(ChunkReader& source, const Records& records, std::vector<DamageRange>* log)
      : source_(source), records_(records), log_(log) {}

  // What the record at `at` meets at its end, `record_bytes` on, given its header.
  enum class End {
    Record,      // a record that follows it, or one the format holds that may; or the end of the file
    Unfollowed,  // a record the format holds that does not follow it
    Nothing,     // no record the format holds, or one that would not fit the file
  };
  std::variant<End, Stop> end_of(const Position& at, const typename Records::Header& header,
                                 std::size_t record_bytes) {
    const std::size_t header_size = records_.header_size();
    std::uint64_t left = source_.bytes_left(record_bytes + header_size);
    // The end, or a header cut short there (or a file that shrank: the read finds out).
    if (left < record_bytes || left - record_bytes < header_size) return End::Record;
    wd2::HeaderBytes bytes{};
    const std::byte* next = bytes.data();
    if (record_bytes + header_size <= source_.buffered()) {
      next = source_.data() + record_bytes;
    } else {
      ReadResult got = source_.look_ahead_at(at.offset + record_bytes, bytes.data(), header_size);
      if (got.error) return os_failure_at(at, got.error);
      if (got.bytes < header_size) return End::Record;
    }
    auto next_header = records_.decode(next);
    if (!holds_record(records_, next, at.offset + record_bytes, at.offset + left)) {
      // A later record of the run cut short at the end of the file is its end.
      bool cut_short = std::holds_alternative<std::size_t>(records_.payload_length(next_header));
      return cut_short && later_of_the_run(header, next_header) ? End::Record : End::Nothing;
    }
    return records_.follows(header, next_header) ? End::Record : End::Unfollowed;
  }

  // What becomes of a record the format holds, whole in the file: taken, or
  // damage up to `resume`, or a stop.
  struct Verdict {
    std::optional<Stop> stop{};
    std::optional<std::uint64_t> resume{};
    FormatFault fault{"", 0};
  };

  // Judges the record at `at`: whether it follows the one before, and `linked`,
  // the records in a row up to it that followed one another (raised when a
  // run starts at it). A record is trusted when it follows a run or starts a
  // run of its own: a chain, or a tail of records that follow one another to
  // the end of the file. One that does neither, at the start of the file or in
  // a run, is damage when valid records come later (a lost trigger or a
  // restarted writer starts a chain), and in a run also when none do. Its end
  // must then meet a record that is valid too.
  Verdict assess(Position& at, const typename Records::Header& header, std::size_t record_bytes, bool follows,
                 std::uint32_t& linked) {
    const bool first = at.offset == 0;
    if (!follows && (first || at.linked >= kRunRecords)) {
      // The first record of a file needs only the next to follow it.
      auto here = starts_run(at, at.offset, first ? 2 : kChainRecords);
      if (here.stop) return {here.stop};
      if (here.found && first) {
        // A run from the start when chains of four show the file is one: a
        // file whose settings change every few records has none.
        auto chained = holds_chains(at);
        if (auto* failed = std::get_if<Stop>(&chained)) return {*failed};
        linked = std::get<bool>(chained) ? kRunRecords : 0;
      } else if (here.found) {
        linked = kRunRecords;
      } else if (first && lost_triggers_after(at, header, record_bytes)) {
        // The first record, then a run that starts after lost triggers; or its
        // length is damaged, grown over records that start inside it.
        auto inside = search(at, at.offset + 1, at.offset + record_bytes, true);
        if (inside.stop || inside.found) return {inside.stop, inside.found, records_.length_field(header)};
      } else {
        // Only the first megabyte is searched from the start of a file: a file
        // whose records never follow one another reads as it always has.
        FormatFault fault{"event_counter", records_.counter(header)};
        auto later = search(at, at.offset + 1, first ? kFirstSearch : UINT64_MAX);
        if (later.stop) return {later.stop};
        if (later.found) {
          // Between damage and a chain, a record that vouches for itself (find_short_run).
          auto vouched = first ? Found{} : short_run(at, at.offset, at.offset + 1, *later.found);
          if (vouched.stop) return {vouched.stop};
          if (!vouched.found) return {std::nullopt, later.found, fault};
          linked = kRunRecords;
        } else if (!first) {
          // A record after a run that neither follows it nor starts a tail is
          // damage, unless it counts from 0, as a writer that restarted does,
          // and the file ends with it or the next record follows it: a lone
          // record after a lost trigger cannot be told from one whose counter
          // was damaged. After damage, one that vouches for itself is taken.
          // In a file without chains it is taken as it is when the file ends
          // with it or the next record follows it (not so in a zeroed tail).
          auto chained = holds_chains(at);
          if (auto* failed = std::get_if<Stop>(&chained)) return {*failed};
          if (std::get<bool>(chained) && records_.counter(header) != 0) {
            auto vouched = short_run_before_tail(at);
            if (vouched.stop) return {vouched.stop};
            if (!vouched.found) return damaged_to_tail(at, fault);
            linked = kRunRecords;
          }
          auto ends = end_of(at, header, record_bytes);
          if (auto* failed = std::get_if<Stop>(&ends)) return {*failed};
          if (std::get<End>(ends) != End::Record) return damaged_to_tail(at, fault);
        }
      }
    }
    auto ends = end_of(at, header, record_bytes);
    if (auto* failed = std::get_if<Stop>(&ends)) return {*failed};
    End end = std::get<End>(ends);
    if (end == End::Unfollowed && linked >= kRunRecords) {
      // In a run, a next record that does not follow is a lost trigger or a
      // restarted writer when a run starts there; else it is no record.
      auto next = starts_run(at, at.offset + record_bytes);
      if (next.stop) return {next.stop};
      if (!next.found) {
        end = End::Nothing;
      } else {
        // Or this record's length is damaged: then valid records start inside it.
        auto inside = search(at, at.offset + 1, at.offset + record_bytes, true);
        if (inside.stop || inside.found) return {inside.stop, inside.found, records_.length_field(header)};
      }
    }
    if (end == End::Nothing) {
      // A record whose end meets no valid record is damaged when valid records come later.
      auto later = search(at, at.offset + 1, UINT64_MAX);
      if (later.stop || later.found) return {later.stop, later.found, records_.length_field(header)};
      // And in a run also when none do, if its end meets neither a record
      // that ends the file, nor one cut short there, nor one the format
      // cannot hold (which is then the fault): it is the start of damaged
      // bytes, zeroed ones above all, or its length is damaged.
      auto chained = linked >= kRunRecords ? holds_chains(at) : std::variant<bool, Stop>(false);
      if (auto* failed = std::get_if<Stop>(&chained)) return {*failed};
      if (std::get<bool>(chained)) {
        auto swallowed = follower_inside(at, header, record_bytes);
        if (swallowed.stop || swallowed.found) return {swallowed.stop, swallowed.found, records_.length_field(header)};
        auto next = ends_the_file_or_fails(at, header, record_bytes);
        if (auto* failed = std::get_if<Stop>(&next)) return {*failed};
        if (!std::get<bool>(next)) return damaged_to_tail(at, {"event_counter", records_.counter(header)});
      }
    }
    return {};
  }

  // A record the format cannot hold, or one cut short at the end (`bad` says
  // which): damage when valid records come later. One cut short is damage as
  // well where a tail, or records that vouch for themselves, lie behind it.
  Verdict assess_bad(Position& at, const Stop& bad) {
    auto later = search(at, at.offset + 1, UINT64_MAX);
    if (later.stop || later.found) return {later.stop, later.found, bad.fault};
    if (bad.kind == Stop::Kind::Truncated) {
      auto tail = search(at, at.offset + 1, UINT64_MAX, true);
      const std::uint64_t end = at.offset + source_.bytes_left(0);
      auto behind = tail.stop || tail.found ? tail : short_run(at, at.offset + 1, end, end);
      if (behind.stop || behind.found) return {behind.stop, behind.found, bad.fault};
      return {bad};
    }
    if (log_) return damaged_to_tail(at, bad.fault);  // with "raise", the fault is the error
    return damaged_to_end(at, bad);
  }

  // The record at `at` is damaged up to `resume`: the stop to return, or none to
  // go on from `resume` (logged).
  std::optional<Stop> damaged(Position& at, std::uint64_t resume, FormatFault fault) {
    // Records too few for a chain may resume before `resume`; the walk takes
    // the first of them as a record in a run that vouches for itself.
    auto vouched = short_run(at, at.offset + 1, resume, resume);
    if (vouched.stop) return vouched.stop;
    if (vouched.found) resume = *vouched.found;
    if (!log_) {
      Stop stop = stop_at(Stop::Kind::Damage, at);
      stop.fault = fault;
      stop.resume = resume;
      return stop;
    }
    DamageRange range{at.offset, resume - at.offset, at.entry};
    auto before = counter_at(at.previous);
    auto after = counter_at(resume);
    if (before && after) range = {range.offset, range.length, range.entry, true, *before, *after};
    log_->push_back(range);
    ReadResult moved = source_.skip(resume - at.offset);
    if (moved.error) return os_failure_at(at, moved.error);
    at.offset = resume;
    if (vouched.found) at.linked = kRunRecords;
    return std::nullopt;
  }

  // The record at `at` is bad and no chain or tail follows it: the rest of the
  // file is damage (but for records in it that vouch for themselves, which
  // damaged() finds), unless nothing before it was a record either (a file of
  // another format, or not of this layout): then `stop` stands.
  Verdict damaged_to_end(const Position& at, Stop stop) {
    if (!log_ || (at.entry == 0 && log_->empty())) return {stop};
    return {std::nullopt, at.offset + source_.bytes_left(0), stop.fault};
  }

 private:
  // Bytes searched for a chain from the start of a file whose first record starts none.
  static constexpr std::uint64_t kFirstSearch = std::uint64_t{1} << 20;

  struct Found {
    std::optional<Stop> stop;
    std::optional<std::uint64_t> found;
  };
  // The first chain in [from, to), or with `tails` the first tail where no
  // chain starts; or the stop of a failed read.
  Found search(const Position& at, std::uint64_t from, std::uint64_t to, bool tails = false,
               std::uint32_t length = kChainRecords) {
    ChainSearch search = find_chain(source_, records_, from, to, at.offset + source_.bytes_left(0), length);
    if (search.error) return {os_failure_at(at, search.error), std::nullopt};
    return {std::nullopt, search.found ? search.found : tails ? search.tail : std::nullopt};
  }
  // Whether a chain of `length`, or a tail, starts at `offset`.
  Found starts_run(const Position& at, std::uint64_t offset, std::uint32_t length = kChainRecords) {
    return search(at, offset, offset + 1, true, length);
  }
  Found chain_at(const Position& at, std::uint64_t offset) { return search(at, offset, offset + 1); }

  // Whether `later` may be a later record of the run of `earlier`, with
  // triggers lost between: a counter ahead and the same settings.
  bool later_of_the_run(const typename Records::Header& earlier, const typename Records::Header& later) const {
    return vesk::arrays::later_of_the_run(records_, earlier, later);
  }
  // The record at `at`, damaged, with no chain behind it: damage up to a tail
  // behind it, or to the end of the file.
  Verdict damaged_to_tail(Position& at, FormatFault fault) {
    auto tail = search(at, at.offset + 1, UINT64_MAX, true);
    if (tail.stop || tail.found) return {tail.stop, tail.found, fault};
    Stop stop = stop_at(Stop::Kind::Format, at);
    stop.fault = fault;
    return damaged_to_end(at, stop);
  }

  // The first record in [from, to), ending at or before `resume`, where valid
  // records resume after damage, that vouches for itself between the last
  // record taken and the one at `resume` (find_short_run).
  Found short_run(const Position& at, std::uint64_t from, std::uint64_t to, std::uint64_t resume) {
    const std::size_t header_size = records_.header_size();
    const std::uint64_t file_size = at.offset + source_.bytes_left(0);
    Neighbours<Records> neighbours;
    neighbours.resume = resume;
    if (at.previous != Position::kNone) {
      auto before = records_.decode(at.previous_header.data());
      neighbours.before = before;
      neighbours.before_end = at.previous + header_size + std::get<std::size_t>(records_.payload_length(before));
    }
    if (resume < file_size && file_size - resume >= header_size) {
      wd2::HeaderBytes bytes{};
      ReadResult got = source_.read_at(resume, bytes.data(), header_size);
      if (got.error) return {os_failure_at(at, got.error), std::nullopt};
      if (got.bytes < header_size) return {};  // the file shrank meanwhile
      neighbours.after = records_.decode(bytes.data());
    }
    ShortRunSearch search = find_short_run(source_, records_, from, to, file_size, neighbours);
    if (search.error) return {os_failure_at(at, search.error), std::nullopt};
    return {std::nullopt, search.found};
  }
  // The same for the record at `at`, where no chain comes later: before the
  // tail behind it, or the end of the file.
  Found short_run_before_tail(const Position& at) {
    auto tail = search(at, at.offset + 1, UINT64_MAX, true);
    if (tail.stop) return tail;
    return short_run(at, at.offset, at.offset + 1, tail.found ? *tail.found : at.offset + source_.bytes_left(0));
  }

  // Whether a chain starts in the file's first megabyte: a run, not a file
  // made by hand whose records need not follow one another, which the rules
  // for a run's last records leave as they are.
  std::variant<bool, Stop> holds_chains(const Position& at) {
    if (!holds_chains_) {
      auto chain = search(at, 0, kFirstSearch);
      if (chain.stop) return *chain.stop;
      holds_chains_ = chain.found.has_value();
    }
    return *holds_chains_;
  }

  // A record inside the one at `at` that follows it and ends where it does:
  // then its length is damaged, grown over the next record.
  Found follower_inside(const Position& at, const typename Records::Header& header, std::size_t record_bytes) {
    const std::size_t header_size = records_.header_size();
    const std::uint64_t end = at.offset + record_bytes;
    if (record_bytes < 2 * header_size) return {};
    std::vector<std::byte> bytes(record_bytes - header_size);
    ReadResult got = source_.read_at(at.offset + header_size, bytes.data(), bytes.size());
    if (got.error) return {os_failure_at(at, got.error), std::nullopt};
    for (std::size_t i = 0; i + header_size <= got.bytes; ++i) {
      std::uint64_t offset = at.offset + header_size + i;
      if (!holds_record(records_, bytes.data() + i, offset, end)) continue;
      auto inside = records_.decode(bytes.data() + i);
      auto length = std::get<std::size_t>(records_.payload_length(inside));
      if (offset + header_size + length == end && records_.follows(header, inside)) return {std::nullopt, offset};
    }
    return {};
  }

  // Whether the header at the end of the record at `at`, in a run, is one
  // that may end a file or fault on its own: a whole record that ends the
  // file, or one cut short there or that the format cannot hold which carries
  // on the run's counters (or starts them again, with the same settings, as a
  // restarted writer does); never zeroed bytes.
  std::variant<bool, Stop> ends_the_file_or_fails(const Position& at, const typename Records::Header& header,
                                                   std::size_t record_bytes) {
    const std::size_t header_size = records_.header_size();
    const std::uint64_t offset = at.offset + record_bytes;
    const std::uint64_t file_size = at.offset + source_.bytes_left(0);
    wd2::HeaderBytes bytes{};
    ReadResult got = source_.read_at(offset, bytes.data(), header_size);
    if (got.error) return os_failure_at(at, got.error);
    if (got.bytes < header_size) return true;  // the file shrank meanwhile: the read finds out
    if (std::all_of(bytes.begin(), bytes.begin() + header_size, [](std::byte b) { return b == std::byte{0}; })) {
      return false;
    }
    auto next = records_.decode(bytes.data());
    auto length_or_fault = records_.payload_length(next);
    auto* length = std::get_if<std::size_t>(&length_or_fault);
    if (length && file_size - offset == header_size + *length) return true;
    bool cut_short = length && file_size - offset < header_size + *length;
    bool carries_on = records_.counter(next) == records_.counter(header) + 1 || later_of_the_run(header, next) ||
                      (records_.counter(next) == 0 && records_.same_settings(header, next));
    return (cut_short || !length) && carries_on;
  }

  // Whether the record at `at` ends where a chain starts whose first record is a
  // later one of the same run, fewer triggers on than the file has room for
  // records: a counter damaged in its high bits seems far ahead, or behind.
  bool lost_triggers_after(const Position& at, const typename Records::Header& header, std::size_t record_bytes) {
    std::uint64_t next = at.offset + record_bytes;
    wd2::HeaderBytes bytes{};
    ReadResult got = source_.read_at(next, bytes.data(), records_.header_size());
    if (got.error || got.bytes < records_.header_size()) return false;
    auto later = records_.decode(bytes.data());
    std::uint64_t ahead = static_cast<std::uint32_t>(records_.counter(later) - records_.counter(header));
    std::uint64_t room = (at.offset + source_.bytes_left(0)) / records_.header_size();
    return later_of_the_run(header, later) && ahead <= room && chain_at(at, next).found.has_value();
  }

  std::optional<std::uint32_t> counter_at(std::uint64_t offset) {
    wd2::HeaderBytes bytes{};
    if (offset == Position::kNone) return std::nullopt;
    ReadResult got = source_.read_at(offset, bytes.data(), records_.header_size());
    if (got.error || got.bytes < records_.header_size()) return std::nullopt;
    return records_.counter(records_.decode(bytes.data()));
  }

  ChunkReader& source_;
  const Records& records_;
  std::vector<DamageRange>* log_;
  std::optional<bool> holds_chains_;
};

// Walks records from `at` until the visitor is full or the file says otherwise.
// The visitor decides what becomes of each record:
//   full()                            no more records wanted (checked before reading)
//   fits(record_bytes)                false leaves this record for the next walk
//   take(source, header, length)      consumes the payload, copying or skipping it
//   keep(header, length)              the record was whole
// With a DamageWatch, a record is taken only when its end meets a record the
// format holds (or the end of the file), and a record that is bad, cut short or
// ends elsewhere is damage when a chain of valid records is found behind its start.
template <class Records, class Visitor>
Stop walk(ChunkReader& source, const Records& records, Position& at, Visitor& visitor,
          DamageWatch<Records>* watch) {
  const std::size_t header_size = records.header_size();
  while (!visitor.full()) {
    ReadResult header_bytes = source.fill(header_size);
    if (header_bytes.error) return os_failure_at(at, header_bytes.error);
    if (header_bytes.bytes < header_size) {
      if (header_bytes.bytes == 0) return stop_at(Stop::Kind::End, at);
      return truncated_at(at, header_size - header_bytes.bytes);
    }
    auto header = records.decode(source.data());
    auto length_or_fault = records.payload_length(header);
    std::optional<Stop> bad;  // the stop for this record when nothing valid follows it
    std::size_t length = 0;
    if (auto* fault = std::get_if<FormatFault>(&length_or_fault)) {
      bad = stop_at(Stop::Kind::Format, at);
      bad->fault = *fault;
    } else {
      length = std::get<std::size_t>(length_or_fault);
    }
    // Nothing is reserved, copied or skipped for a payload the file does not hold.
    std::size_t record_bytes = header_size + length;
    if (!bad && record_bytes > source.buffered()) {
      std::uint64_t left = source.bytes_left(record_bytes);
      if (left < record_bytes) {
        bad = truncated_at(at, record_bytes - left);
        bad->fault = records.length_field(header);
      }
    }
    if (bad && !watch) return *bad;
    if (bad) {
      auto verdict = watch->assess_bad(at, *bad);
      if (verdict.stop) return *verdict.stop;
      if (auto stop = watch->damaged(at, *verdict.resume, verdict.fault)) return *stop;
      continue;
    }
    bool follows = at.previous != Position::kNone && records.follows(records.decode(at.previous_header.data()), header);
    std::uint32_t linked = follows ? std::min(at.linked + 1, kRunRecords) : 0;  // saturated: no wrap
    if (watch) {
      auto verdict = watch->assess(at, header, record_bytes, follows, linked);
      if (verdict.stop) return *verdict.stop;
      if (verdict.resume) {
        if (auto stop = watch->damaged(at, *verdict.resume, verdict.fault)) return *stop;
        continue;
      }
    }
    if (!visitor.fits(record_bytes)) break;
    wd2::HeaderBytes raw_header{};
    std::memcpy(raw_header.data(), source.data(), header_size);
    source.consume(header_size);
    ReadResult payload = visitor.take(source, header, length);
    if (payload.error) return os_failure_at(at, payload.error);
    if (payload.bytes < length) return truncated_at(at, length - payload.bytes);
    visitor.keep(header, length);
    at.linked = linked;
    at.previous_header = raw_header;
    at.previous = at.offset;
    at.entry += 1;
    at.offset += header_size + length;
    visitor.take_repeats(source, at);
  }
  return stop_at(Stop::Kind::Limit, at);
}

// Skips a payload for a walk of headers: headers are read a chunk at a time,
// except after a payload that the walk seeks past (walk_seeks_past), where
// reading ahead would read samples only to skip them.
ReadResult skip_payload(ChunkReader& source, std::size_t length) {
  source.set_read_ahead(!walk_seeks_past(source, length));
  return source.skip(length);
}

// A walk that watches for damage where the source can tell it, knowing its
// size (a regular file, a file object of known size, a stream looked ahead:
// lookahead_source.hpp), logging it to `log` when that is given and stopping
// at it otherwise.
template <class Records, class Visitor>
Stop walk_file(ChunkReader& source, const Records& records, Position& at, Visitor& visitor,
               std::vector<DamageRange>* log) {
  if (!source.sized()) return walk(source, records, at, visitor, static_cast<DamageWatch<Records>*>(nullptr));
  DamageWatch<Records> watch(source, records, log);
  return walk(source, records, at, visitor, &watch);
}

// Copies each record into the columns of a batch.
template <class Records>
class BatchBuilder {
 public:
  static constexpr std::uint64_t kStreamRoom = std::uint64_t{64} << 20;

  using Sample = typename Records::Sample;

  // Without `samples` only the header columns are built, and payloads are
  // skipped. `batch`, when given, holds views of the columns to fill.
  BatchBuilder(const Records& records, ChunkReader& source, std::uint64_t max_events, std::uint64_t max_bytes,
               bool samples, Batch<Records> batch = {})
      : records_(records),
        source_(source),
        max_events_(max_events),
        max_bytes_(max_bytes),
        samples_(samples),
        batch_(std::move(batch)) {}

  bool full() const { return batch_.events >= max_events_; }

  bool fits(std::size_t record_bytes) {
    if (batch_.events == 0) {
      reserve_for(record_bytes);
    } else if (bytes_ + record_bytes > max_bytes_) {
      return false;
    }
    bytes_ += record_bytes;
    return true;
  }

  ReadResult take(ChunkReader& source, const typename Records::Header&, std::size_t length) {
    if (!samples_) return skip_payload(source, length);
    // Records like this one, large enough to go straight into the columns, are
    // best met with no bytes of theirs read ahead.
    source.set_read_ahead(length < source.direct_read_size());
    if (length == 0) return {0, 0};  // the columns may have no storage yet
    if (length <= source.buffered()) {
      // The common case for all but the largest records: one copy out of the chunk.
      batch_.data.reserve_more(length / sizeof(Sample));
      std::memcpy(batch_.data.end(), source.data(), length);
      source.consume(length);
      return {length, 0};
    }
    std::size_t done = 0;
    while (done < length) {
      std::size_t piece = length - done;
      // From a pipe the bytes are known to exist only once read: grow with them.
      if (!source.sized()) piece = std::min(piece, std::max(source.chunk_size(), done));
      batch_.data.reserve_more((done + piece) / sizeof(Sample));
      auto* destination = reinterpret_cast<std::byte*>(batch_.data.end()) + done;
      ReadResult got = source.read_into(destination, piece);
      done += got.bytes;
      if (got.error || got.bytes < piece) return {done, got.error};
    }
    return {done, 0};
  }

  void keep(const typename Records::Header& header, std::size_t length) {
    if (!samples_) {
      batch_.columns.append(header);
      batch_.events += 1;
      return;
    }
    std::size_t count = length / sizeof(Sample);
    samples_from_little_endian(batch_.data.end(), count);
    std::uint64_t samples = records_.samples(header, length);
    if (batch_.events == 0) {
      batch_.samples = samples;
      values_ = count;
    } else if (batch_.regular && samples != batch_.samples) {
      start_offsets();
    }
    batch_.data.commit(count);
    batch_.columns.append(header);
    if (!batch_.regular) batch_.offsets.push_back(static_cast<std::int64_t>(batch_.data.size()));
    batch_.events += 1;
  }

  // Takes, in tight loops, the records that follow with the length of the
  // batch's events so far: the general walk costs several times the copy for
  // small records. Those whole in the chunk are copied out of it; after them,
  // payloads large enough are read by the kernel straight into the data column.
  void take_repeats(ChunkReader& source, Position& at) {
    if (!samples_ || !batch_.regular) return;
    take_buffered_repeats(source, at);
    if (values_ * sizeof(Sample) < ChunkReader::kPlacedPayload || !source.sized() || !source.places_records()) return;
    while (take_placed_repeats(source, at)) {
    }
  }

  Batch<Records> finish() {
    batch_.columns.shrink_to_fit();
    batch_.data.shrink_to_fit();
    batch_.offsets.shrink_to_fit();
    return std::move(batch_);
  }

 private:
  // Sizes the columns for the batch from its first record: exact for a file of
  // records of one size, and grown geometrically otherwise. Only bytes that
  // exist are counted.
  void reserve_for(std::size_t record_bytes) {
    // From a pipe or a stream nothing is known to exist yet. Room for up to
    // kStreamRoom of records is taken all the same: address space only, until
    // written, and the columns need not grow by copying while they fill. A
    // compressed stream may expect more, and room for that is tried first:
    // it is only an estimate, which memory need not have room for. (A stream
    // looked ahead has a size, but one that tells only what it has seen.)
    if (!source_.sized() || !source_.reopenable()) {
      std::uint64_t expected = source_.expected_bytes_left().value_or(0);
      if (expected > kStreamRoom) {
        try {
          reserve_records(expected, record_bytes);
          return;
        } catch (const std::bad_alloc&) {
          // An estimate beyond what memory gives: the room of any stream, below.
        }
      }
    }
    reserve_records(source_.sized() ? source_.bytes_left(0) : kStreamRoom, record_bytes);
  }

  // Room for the records of up to `known` bytes, the batch's limits allowing.
  void reserve_records(std::uint64_t known, std::size_t record_bytes) {
    std::uint64_t expected = expected_events(known, record_bytes, max_events_, max_bytes_);
    std::size_t values = (record_bytes - records_.header_size()) / sizeof(Sample);
    batch_.columns.reserve(expected);
    if (samples_) batch_.data.reserve(expected * values);
  }

  // The first event of another length: until here every event had `values_`.
  void start_offsets() {
    batch_.regular = false;
    batch_.offsets.reserve(batch_.events + 2);
    for (std::size_t i = 0; i <= batch_.events; ++i) {
      batch_.offsets.push_back(static_cast<std::int64_t>(i * values_));
    }
  }


  // The most of the next records of the batch's length that the batch has
  // room for, of `available` that the bytes hold.
  std::uint64_t repeats_wanted(std::uint64_t available, std::size_t record_bytes) const {
    if (max_bytes_ <= bytes_) return 0;
    return std::min<std::uint64_t>({available, max_events_ - batch_.events, (max_bytes_ - bytes_) / record_bytes});
  }

  // Room in the columns for `count` more events. Exact where the first record
  // sized the batch from the file's length; from a stream, which comes a chunk
  // at a time, by half again, not a chunk's worth.
  void reserve_repeats(std::uint64_t count) {
    if (batch_.events + count > batch_.columns.capacity()) {
      batch_.columns.reserve(std::max<std::size_t>(batch_.events + count, grown_capacity(batch_.columns.capacity())));
    }
    batch_.data.reserve_more(count * values_);
  }

  // Counts `taken` records written at the columns' ends, `record_bytes` each, as the batch's.
  void commit_repeats(std::uint64_t taken, std::size_t record_bytes, Position& at) {
    batch_.columns.commit(taken);
    batch_.data.commit(taken * values_);
    std::uint64_t bytes = taken * record_bytes;
    bytes_ += bytes;
    batch_.events += taken;
    at.entry += taken;
    at.offset += bytes;
  }

  void take_buffered_repeats(ChunkReader& source, Position& at) {
    const std::size_t header_size = records_.header_size();
    const std::size_t length = values_ * sizeof(Sample);
    const std::size_t record_bytes = header_size + length;
    std::uint64_t room = repeats_wanted(repeat_room(source, record_bytes), record_bytes);
    if (room == 0) return;
    reserve_repeats(room);
    // Through pointers of the loop's own (see HeaderColumns::Appender).
    typename Records::Columns::Appender headers(batch_.columns);
    Sample* samples = batch_.data.end();
    std::uint64_t taken = take_records_of_length(records_, source.data(), room, length, batch_.samples, at,
                                                 [&](const typename Records::Header& header, const std::byte* payload) {
                                                   copy_samples_from_little_endian(samples, payload, values_);
                                                   samples += values_;
                                                   headers.put(header);
                                                 });
    source.consume(taken * record_bytes);
    commit_repeats(taken, record_bytes, at);
  }

  // Reads up to a span of the next records with their payloads put straight
  // in the data column and their headers, and the one after them, beside it;
  // takes those that the walk would. Whether it took all it read: the next
  // ones may be of the same length too.
  bool take_placed_repeats(ChunkReader& source, Position& at) {
    const std::size_t header_size = records_.header_size();
    const std::size_t length = values_ * sizeof(Sample);
    const std::size_t record_bytes = header_size + length;
    // The records read must each be followed by one whole in the file, as
    // those taken out of the chunk are.
    std::uint64_t whole = source.bytes_left(0) / record_bytes;
    std::uint64_t room = repeats_wanted(whole < 2 ? 0 : whole - 1, record_bytes);
    room = std::min<std::uint64_t>({room, std::max<std::size_t>(1, ChunkReader::kPlacedSpan / record_bytes),
                                    ChunkReader::kMostRecordsPeeked});
    if (room == 0) return false;
    reserve_repeats(room);
    headers_read_.resize((room + 1) * header_size);
    Sample* samples = batch_.data.end();
    if (!source.peek_records(headers_read_.data(), header_size, reinterpret_cast<std::byte*>(samples), length, room)) {
      return false;
    }
    Position before = at;
    typename Records::Columns::Appender headers(batch_.columns);
    std::uint64_t taken = take_headers_of_length(records_, headers_read_.data(), header_size, room, length,
                                                 batch_.samples, at,
                                                 [&](const typename Records::Header& header, const std::byte*) {
                                                   samples_from_little_endian(samples, values_);
                                                   samples += values_;
                                                   headers.put(header);
                                                 });
    if (taken == 0) return false;
    if (!source.pass(taken * record_bytes, headers_read_.data() + taken * header_size, header_size)) {
      at = before;
      return false;
    }
    commit_repeats(taken, record_bytes, at);
    return taken == room;
  }

  const Records& records_;
  ChunkReader& source_;
  std::uint64_t max_events_;
  std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
  bool samples_;
  std::size_t values_ = 0;  // samples of each event, all channels, while the batch is regular
  Batch<Records> batch_;
  std::vector<std::byte> headers_read_;  // the headers of records read into place
};

// Walks headers only: payloads are skipped, by a seek where the file allows.
class HeaderWalker {
 public:
  explicit HeaderWalker(std::uint64_t max_events) : max_events_(max_events) {}
  bool full() const { return events_ >= max_events_; }
  bool fits(std::size_t) { return true; }
  template <class Header>
  ReadResult take(ChunkReader& source, const Header&, std::size_t length) {
    return skip_payload(source, length);
  }
  template <class Header>
  void keep(const Header&, std::size_t) {
    events_ += 1;
  }
  // Headers are walked one by one.
  void take_repeats(ChunkReader&, Position&) {}

 protected:
  std::uint64_t max_events_;
  std::uint64_t events_ = 0;
};

// Gathers what a summary tells of the records it walks past.
template <class Records>
class SummaryBuilder : public HeaderWalker {
 public:
  explicit SummaryBuilder(const Records& records) : HeaderWalker(UINT64_MAX), records_(records) {}

  void keep(const typename Records::Header& header, std::size_t length) {
    std::uint64_t samples = records_.samples(header, length);
    auto timestamp = records_.timestamp(header);
    if (summary_.events == 0) {
      summary_.samples_min = summary_.samples_max = samples;
      summary_.timestamp_min = summary_.timestamp_max = timestamp;
    } else {
      summary_.samples_min = std::min(summary_.samples_min, samples);
      summary_.samples_max = std::max(summary_.samples_max, samples);
      summary_.timestamp_min = std::min(summary_.timestamp_min, timestamp);
      summary_.timestamp_max = std::max(summary_.timestamp_max, timestamp);
    }
    if constexpr (std::is_same_v<Records, WD1Records>) board_channels_.insert(header.board_channel);
    summary_.events += 1;
    events_ += 1;
  }

  Summary<Records> finish() {
    summary_.board_channels.assign(board_channels_.begin(), board_channels_.end());
    return std::move(summary_);
  }

 private:
  const Records& records_;
  Summary<Records> summary_;
  std::set<std::int32_t> board_channels_;
};

// A byte source over the start of the file for the WD2 layout detection. It reads
// at absolute offsets, so the reader's own position is untouched and needs no
// rewind; a skip only moves on, and the next read finds whether the bytes exist.
class Probe {
 public:
  explicit Probe(ChunkReader& source) : source_(source) {}

  StreamStatus read_exact(std::byte* destination, std::size_t count) {
    ReadResult got = source_.read_at(offset_, destination, count);
    if (got.error) return StreamError::os(got.error);
    if (got.bytes < count) return StreamError::early_end();
    offset_ += count;
    return std::nullopt;
  }
  StreamStatus skip(std::size_t count) {
    offset_ += count;
    return std::nullopt;
  }

 private:
  ChunkReader& source_;
  std::uint64_t offset_ = 0;
};

Stop undetectable(int os_error) {
  Stop stop = stop_at(Stop::Kind::Undetectable, {});
  stop.os_error = os_error;
  return stop;
}

}  // namespace

std::variant<ColumnReader, Stop> ColumnReader::open(const char* path, Format format, WD2Layout layout,
                                                    Interruptions* interruptions, std::size_t chunk_size) {
  OpenResult opened = open_for_reading(path, interruptions);
  if (opened.error) return os_failure_at({}, opened.error);
  return over(std::move(opened.file), format, layout, chunk_size);
}

std::variant<ColumnReader, Stop> ColumnReader::over(FileDescriptor file, Format format, WD2Layout layout,
                                                    std::size_t chunk_size) {
  return over(std::make_unique<FileSource>(std::move(file)), format, layout, chunk_size);
}

std::variant<ColumnReader, Stop> ColumnReader::over(std::unique_ptr<ByteSource> bytes, Format format,
                                                    WD2Layout layout, std::size_t chunk_size) {
  ChunkReader source(std::move(bytes), chunk_size);
  // Said at once, as open() says it of a directory, not as a layout that cannot be told.
  if (source.directory()) return os_failure_at({}, EISDIR);
  if (format == Format::WD1) return ColumnReader(std::move(source), WD1Records{});
  if (layout.multi_channel) {
    if (layout.channels != 0) return ColumnReader(std::move(source), WD2Records{layout.channels, true});
    // The first record's own word is the count, read where it stands without
    // consuming it, from a pipe too. A file too short to show it holds no whole event.
    ReadResult first = source.fill(wd2::kMultiChannelHeaderSize);
    if (first.error) return os_failure_at({}, first.error);
    std::int32_t count = 1;
    if (first.bytes >= wd2::kMultiChannelHeaderSize) count = wd2::decode_fields(source.data(), true).channels;
    return ColumnReader(std::move(source), WD2Records{count, true});
  }
  if (layout.channels != 0) {
    return ColumnReader(std::move(source), WD2Records{layout.channels, wd2::is_multi_channel(layout.channels)});
  }

  if (!source.seekable()) return undetectable(ESPIPE);
  // An empty file holds no events, whatever its layout. A stream tells only by a read.
  std::byte first_byte{};
  if (source.bytes_left(1) == 0 || source.read_at(0, &first_byte, 1).bytes == 0) {
    return ColumnReader(std::move(source), WD2Records{1, false});
  }
  Probe probe(source);
  auto detected = wd2::detect_channel_count(probe);
  if (auto* error = std::get_if<StreamError>(&detected)) {
    if (error->kind == StreamError::Kind::Os) return os_failure_at({}, error->os_error);
    return undetectable(0);
  }
  std::int32_t count = std::get<std::int32_t>(detected);
  std::int32_t uncontinued = 0;
  if (!wd2::is_multi_channel(count)) {
    wd2::HeaderBytes first{};
    if (source.read_at(0, first.data(), first.size()).bytes == first.size()) {
      uncontinued = wd2::uncontinued_channel_count(first.data());
    }
  }
  return ColumnReader(std::move(source), WD2Records{count, wd2::is_multi_channel(count)}, uncontinued);
}

template <class Walk>
auto ColumnReader::guarded(Walk&& walk) {
  try {
    return walk();
  } catch (const std::bad_alloc&) {
    finished_ = os_failure_at(at_, ENOMEM);
    throw;
  }
}

std::pair<AnyPulseBatch, Stop> ColumnReader::read_pulses(const PulseSettings& settings, std::uint64_t max_events,
                                                         std::uint64_t max_bytes, AnyPulseBatch* into) {
  return guarded([&] {
    return std::visit(
        [&](const auto& records) -> std::pair<AnyPulseBatch, Stop> {
          using Records = std::decay_t<decltype(records)>;
          PulseBuilder<Records> builder(records, source_, settings, channel_count(), max_events, max_bytes,
                                        into ? std::get<PulseBatch<Records>>(std::move(*into)) : PulseBatch<Records>{});
          Stop stop = finished_ ? *finished_ : walk_file(source_, records, at_, builder, damage_log());
          if (!stop.resumable()) finished_ = stop;
          return {builder.finish(), stop};
        },
        records_);
  });
}

std::pair<AnyBatch, Stop> ColumnReader::read(std::uint64_t max_events, std::uint64_t max_bytes, AnyBatch* into,
                                             bool samples) {
  return guarded([&] {
    return std::visit(
        [&](const auto& records) -> std::pair<AnyBatch, Stop> {
          using Records = std::decay_t<decltype(records)>;
          BatchBuilder<Records> builder(records, source_, max_events, max_bytes, samples,
                                        into ? std::get<Batch<Records>>(std::move(*into)) : Batch<Records>{});
          Stop stop = finished_ ? *finished_ : walk_file(source_, records, at_, builder, damage_log());
          if (!stop.resumable()) finished_ = stop;
          return {builder.finish(), stop};
        },
        records_);
  });
}

std::optional<Stop> ColumnReader::step_over_damage(const Stop& damage) {
  return std::visit(
      [&](const auto& records) -> std::optional<Stop> {
        // The walk stopped with the source at the damaged record, which it left untaken.
        DamageWatch<std::decay_t<decltype(records)>> watch(source_, records, &damage_);
        finished_.reset();
        auto stop = watch.damaged(at_, damage.resume, damage.fault);
        if (stop) finished_ = stop;
        return stop;
      },
      records_);
}

Stop ColumnReader::skip(std::uint64_t count) {
  if (finished_) return *finished_;
  source_.set_read_ahead(true);  // headers are walked a chunk at a time
  HeaderWalker walker(count);
  Stop stop = guarded([&] {
    return std::visit([&](const auto& records) { return walk_file(source_, records, at_, walker, damage_log()); }, records_);
  });
  if (!stop.resumable()) finished_ = stop;
  return stop;
}

std::pair<AnySummary, Stop> ColumnReader::scan() {
  return guarded([&] {
    return std::visit(
        [&](const auto& records) -> std::pair<AnySummary, Stop> {
          using Records = std::decay_t<decltype(records)>;
          SummaryBuilder<Records> builder(records);
          source_.set_read_ahead(true);  // headers are walked a chunk at a time
          Stop stop = finished_ ? *finished_ : walk_file(source_, records, at_, builder, damage_log());
          if (!stop.resumable()) finished_ = stop;
          return {builder.finish(), stop};
        },
        records_);
  });
}

int ColumnReader::rewind() {
  if (int error = source_.rewind()) return error;
  at_ = {};
  finished_.reset();
  return 0;
}

std::int32_t ColumnReader::channel_count() const {
  if (auto* wd2 = std::get_if<WD2Records>(&records_)) return wd2->channel_count;
  return 1;
}

bool ColumnReader::multi_channel() const {
  auto* wd2 = std::get_if<WD2Records>(&records_);
  return wd2 && wd2->multi_channel;
}

}  // namespace vesk::arrays
