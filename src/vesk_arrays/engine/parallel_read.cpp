// One run read by several threads into the same columns: a run of records of
// one length is split at record boundaries into parts, each read by a reader
// of its own into its slice of the columns (so that its pages fault in that
// thread). The same holds for the header columns alone and for pulse features.
// A run of records of varying sizes is split where chains of records start
// (resync.hpp), its parts read into batches of their own and gathered, or for
// the waveforms walked for their header columns first and then copied into
// their slices. Each part starts from the walk's state as one reader would
// stand there; a part counts only once the one before it is seen to end in
// exactly that state. Whatever does not fit that picture (a part that meets a record of
// another length, an error, the file's end) is read again by the calling
// thread from where the last part that fits ended, so results, warnings and
// errors are those of one thread reading the run from its start. A read that
// skips damage has each part of varying sizes step over the damage in its
// slice, and the calling thread reads again only up to the next part that
// starts where it stands; a part of one length that meets damage hands the
// rest of the batch to the split of varying sizes, with what the parts after
// it read. There, where every part starts with a record of the first one's
// length, each part is read in place into a slot of the result sized for as
// many of them as its bytes hold, and the gaps that damage left between the
// slots are closed afterwards; what does not fit there (records of another
// length, too many events for a slot) is gathered as before. Where parts start
// with records of other lengths, or records of one length with samples long
// enough to seek past, records of 1 KiB or more are walked for their header
// columns and copied into their slices, a few pieces per thread.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "column_reader.hpp"
#include "pulse_builder.hpp"

namespace vesk::arrays {

namespace {

// A part smaller than this gains less from its thread than the thread costs.
constexpr std::uint64_t kPartBytes = std::uint64_t{8} << 20;
// The bytes at least searched for where a part of records of varying sizes starts.
constexpr std::uint64_t kChainSearch = std::uint64_t{1} << 20;
// Records of varying sizes shorter than this are read with their samples in parts and gathered.
constexpr std::uint64_t kGatheredRecordBytes = 1024;

// ---- What the parts are read into ----------------------------------------------

// Offsets that say where each event of a regular batch starts, and its end.
template <class Records>
void start_offsets(Batch<Records>& batch) {
  std::size_t values = batch.events ? batch.data.size() / batch.events : 0;
  batch.offsets.reserve(batch.events + 1);
  for (std::size_t event = 0; event <= batch.events; ++event) {
    batch.offsets.push_back(static_cast<std::int64_t>(event * values));
  }
  batch.regular = false;
}

template <class T>
void append_column(GrowableArray<T>& whole, GrowableArray<T>& rest) {
  whole.reserve(whole.size() + rest.size());
  if (rest.size()) std::memcpy(whole.end(), rest.data(), rest.size() * sizeof(T));
  whole.commit(rest.size());
}

// The batch of waveforms, or with `samples` false of header columns alone.
template <class Records>
class WaveformParts {
 public:
  using Batch = arrays::Batch<Records>;

  explicit WaveformParts(bool samples) : samples_(samples) {}

  // Whether a batch of `events` records of `record_bytes` is read in parts.
  bool splits(std::uint64_t, std::uint64_t) const { return true; }

  // Parts of records of varying sizes are read first into batches of their
  // own, which are gathered into the result. For the samples that copy costs
  // more than the threads gain: their parts are walked for their header
  // columns first, which size the result, and then read into their slices of it.
  // Records of a few samples are the exception: walking them costs more than
  // copying their samples, and they are read with them and gathered.
  WaveformParts first_pass(std::uint64_t record_bytes) const {
    return gathers(record_bytes) ? *this : WaveformParts(false);
  }
  bool gathers(std::uint64_t record_bytes) const {
    return !samples_ || record_bytes < kGatheredRecordBytes;
  }

  std::pair<Batch, Stop> read(ColumnReader& reader, std::uint64_t max_events, std::uint64_t max_bytes,
                              Batch* into = nullptr) {
    std::optional<AnyBatch> views;
    if (into) views.emplace(std::move(*into));
    auto [batch, stop] = reader.read(max_events, max_bytes, views ? &*views : nullptr, samples_);
    return {std::get<Batch>(std::move(batch)), stop};
  }

  // Room for `events` events of `payload_bytes` each.
  void reserve(Batch& whole, std::uint64_t events, std::uint64_t payload_bytes) {
    values_ = payload_bytes / sizeof(typename Records::Sample);
    whole.columns.reserve(events);
    if (samples_) whole.data.reserve(events * values_);
  }

  Batch views(Batch& whole, std::uint64_t first, std::uint64_t count) {
    Batch part;
    part.columns = whole.columns.view(first, count);
    if (samples_) part.data = whole.data.view(first * values_, count * values_);
    return part;
  }

  // Whether `part` was written where its views stood, its events shaped as `first`'s.
  bool in_place(const Batch& part, const Batch& first) const {
    return !part.columns.owned() && (!samples_ || !part.data.owned()) && part.regular &&
           part.samples == first.samples;
  }

  void commit(Batch& whole, const Batch& first, std::uint64_t events) {
    whole.samples = first.samples;
    whole.columns.commit(events);
    if (samples_) whole.data.commit(events * values_);
    whole.events = events;
  }

  // Appends the events of `rest` to `whole`, as one batch read in one go would
  // hold them; into an empty `whole` by moving them, unless it is to keep its room.
  void append(Batch& whole, Batch& rest, bool move = true) {
    if (rest.events == 0) return;
    if (whole.events == 0 && move) {
      whole = std::move(rest);
      return;
    }
    if (whole.events == 0) whole.samples = rest.samples;  // shaped as its first events
    if (whole.regular && !(rest.regular && rest.samples == whole.samples)) start_offsets(whole);
    if (!whole.regular) {
      if (rest.regular) start_offsets(rest);
      auto base = static_cast<std::int64_t>(whole.data.size());
      whole.offsets.reserve(whole.offsets.size() + rest.events);
      for (std::size_t event = 1; event <= rest.events; ++event) {
        whole.offsets.push_back(base + rest.offsets.data()[event]);
      }
    }
    whole.columns.extend(rest.columns);
    append_column(whole.data, rest.data);
    whole.events += rest.events;
  }

  // For gathering pieces into one batch, each copied by a thread into its
  // slice (gather_by_threads): whether they are shaped alike, with `samples`
  // per channel each; the sample values a piece holds; room for them all; a
  // piece's copy from event `first_event` and value `first_value`; the count
  // of all that was copied.
  bool shaped_alike(const std::vector<Batch>& pieces, std::uint64_t& samples) const {
    bool regular = true;
    for (const auto& piece : pieces) {
      if (&piece == &pieces.front()) samples = piece.samples;
      regular = regular && piece.regular && piece.samples == samples;
    }
    return regular;
  }
  std::uint64_t values_of(const Batch& piece) const { return piece.data.size(); }
  // Whether `first` has room behind its own events for `events` and `values`
  // in all: the batch read in place before damage, whose pages are already
  // there, takes the pieces after it instead of a new batch taking them all.
  bool room_behind(Batch& first, std::uint64_t events, std::uint64_t values) {
    return first.columns.owned() && first.columns.capacity() >= events &&
           (!samples_ || (first.data.owned() && first.data.capacity() >= values));
  }
  void reserve_gathered(Batch& whole, std::uint64_t events, std::uint64_t values, bool regular) {
    whole.columns.reserve(events);
    if (samples_) whole.data.reserve(values);
    if (!regular) whole.offsets.reserve(events + 1);
  }
  void place(Batch& whole, Batch& piece, std::uint64_t first_event, std::uint64_t first_value, bool regular) {
    auto columns = whole.columns.view(first_event, piece.events);
    columns.extend(piece.columns);
    if (samples_) {
      auto data = whole.data.view(first_value, piece.data.size());
      append_column(data, piece.data);
    }
    if (!regular) {
      std::int64_t* ends = whole.offsets.data() + first_event + 1;
      const std::uint64_t values = piece.events ? piece.data.size() / piece.events : 0;
      for (std::size_t event = 0; event < piece.events; ++event) {
        std::uint64_t end = piece.regular ? (event + 1) * values : piece.offsets.data()[event + 1];
        ends[event] = static_cast<std::int64_t>(first_value + end);
      }
    }
  }
  // Counts the columns up to `events` and `values`, past what `whole` held before the copy.
  void commit_gathered(Batch& whole, std::uint64_t events, std::uint64_t values, bool regular,
                       std::uint64_t samples) {
    whole.columns.commit(events - whole.columns.size());
    if (samples_) whole.data.commit(values - whole.data.size());
    if (!regular) {
      whole.offsets.data()[0] = 0;
      whole.offsets.commit(events + 1);
    }
    whole.regular = regular;
    whole.samples = samples;
    whole.events = events;
  }

  // For parts read in place after damage into slots of one batch, as
  // reserve() sized it for records of one length (read_in_varying_parts):
  // whether records are read so, given whether a walk of their header columns
  // seeks past their samples. Closing the gaps between the slots moves the
  // samples once, where a walk that reads them reads their bytes twice; one
  // that seeks past them reads only the headers before the samples go straight
  // into place.
  // Whether `batch` holds its events as such records would; whether `piece`,
  // read into views of a slot, was written there so; whether `storage` has
  // room for `events`; the columns as bytes, `visit(index, bytes,
  // bytes_per_event)` for each, for the gaps between the slots to be closed;
  // the count of `events` in `storage`.
  bool places_in_slots(bool walk_seeks_past_samples) const { return !samples_ || !walk_seeks_past_samples; }
  bool shaped_as_slots(const Batch& batch) const {
    return batch.regular && (!samples_ || batch.data.size() == batch.events * values_);
  }
  bool fills_slot(const Batch& piece) const {
    return !piece.columns.owned() && (!samples_ || !piece.data.owned()) && shaped_as_slots(piece);
  }
  bool has_room(Batch& storage, std::uint64_t events) {
    return storage.columns.capacity() >= events && (!samples_ || storage.data.capacity() >= events * values_);
  }
  std::size_t column_count() const { return Records::Columns::kCount + (samples_ ? 1 : 0); }
  template <class Visit>
  void each_column(Batch& batch, Visit&& visit) {
    batch.columns.for_each([&](std::size_t index, auto& column) {
      visit(index, reinterpret_cast<std::byte*>(column.data()), sizeof(*column.data()));
    });
    if (samples_) {
      visit(Records::Columns::kCount, reinterpret_cast<std::byte*>(batch.data.data()),
            values_ * sizeof(typename Records::Sample));
    }
  }
  void commit_slots(Batch& storage, std::uint64_t events, std::uint64_t samples) {
    commit_gathered(storage, events, events * values_, true, samples);
  }

  void shrink(Batch& whole) {
    whole.columns.shrink_to_fit();
    whole.data.shrink_to_fit();
    whole.offsets.shrink_to_fit();
  }

 private:
  bool samples_;
  std::size_t values_ = 0;  // of each event, all channels
};

// Calls `visit(a, b)` for each pair of the same feature column of two batches.
template <class Visit>
void each_feature_pair(FeatureColumns& a, FeatureColumns& b, Visit&& visit) {
  visit(a.baseline, b.baseline);
  visit(a.baseline_rms, b.baseline_rms);
  visit(a.amplitude, b.amplitude);
  visit(a.peak_index, b.peak_index);
  visit(a.integral, b.integral);
  visit(a.cfd_index, b.cfd_index);
  if (a.with_threshold) visit(a.time_over_threshold, b.time_over_threshold);
}

// The batch of header columns and pulse features.
template <class Records>
class PulseParts {
 public:
  using Batch = PulseBatch<Records>;

  PulseParts(const PulseSettings& settings, std::int32_t channels)
      : settings_(settings), channels_(channels > 0 ? static_cast<std::size_t>(channels) : 0) {}

  // Not where PulseBuilder would refuse the features memory (a damaged channel
  // count): one thread meets that as it always has.
  bool splits(std::uint64_t events, std::uint64_t record_bytes) const {
    return feature_values_allowed(events, events * record_bytes, channels_);
  }

  // The features are a small share of the records' bytes: gathering them costs little.
  PulseParts first_pass(std::uint64_t) const { return *this; }
  bool gathers(std::uint64_t) const { return true; }

  std::pair<Batch, Stop> read(ColumnReader& reader, std::uint64_t max_events, std::uint64_t max_bytes,
                              Batch* into = nullptr) {
    std::optional<AnyPulseBatch> views;
    if (into) views.emplace(std::move(*into));
    auto [batch, stop] = reader.read_pulses(settings_, max_events, max_bytes, views ? &*views : nullptr);
    return {std::get<Batch>(std::move(batch)), stop};
  }

  void reserve(Batch& whole, std::uint64_t events, std::uint64_t) {
    whole.features.with_threshold = settings_.has_threshold;
    whole.columns.reserve(events);
    whole.features.for_each([&](auto& column) { column.reserve(events * channels_); });
  }

  Batch views(Batch& whole, std::uint64_t first, std::uint64_t count) {
    Batch part;
    part.features.with_threshold = settings_.has_threshold;
    part.columns = whole.columns.view(first, count);
    each_feature_pair(part.features, whole.features,
                      [&](auto& view, auto& column) { view = column.view(first * channels_, count * channels_); });
    return part;
  }

  // Every event has the features of every channel, whatever its samples.
  bool in_place(Batch& part, const Batch&) const {
    bool owned = part.columns.owned();
    part.features.for_each([&](auto& column) { owned = owned || column.owned(); });
    return !owned;
  }

  void commit(Batch& whole, const Batch&, std::uint64_t events) {
    whole.columns.commit(events);
    whole.features.for_each([&](auto& column) { column.commit(events * channels_); });
    whole.events = events;
  }

  void append(Batch& whole, Batch& rest, bool move = true) {
    if (rest.events == 0) return;
    if (whole.events == 0 && move) {
      whole = std::move(rest);
      return;
    }
    whole.features.with_threshold = settings_.has_threshold;
    whole.columns.extend(rest.columns);
    each_feature_pair(whole.features, rest.features, [](auto& column, auto& more) { append_column(column, more); });
    whole.events += rest.events;
  }

  // As WaveformParts gathers: every event has the features of every channel.
  bool shaped_alike(const std::vector<Batch>&, std::uint64_t&) const { return true; }
  std::uint64_t values_of(const Batch&) const { return 0; }
  bool room_behind(Batch&, std::uint64_t, std::uint64_t) const { return false; }
  void reserve_gathered(Batch& whole, std::uint64_t events, std::uint64_t, bool) { reserve(whole, events, 0); }
  void place(Batch& whole, Batch& piece, std::uint64_t first_event, std::uint64_t, bool) {
    Batch part = views(whole, first_event, piece.events);
    part.columns.extend(piece.columns);
    each_feature_pair(part.features, piece.features, [](auto& column, auto& more) { append_column(column, more); });
  }
  void commit_gathered(Batch& whole, std::uint64_t events, std::uint64_t, bool, std::uint64_t) {
    commit(whole, whole, events);
  }
  // Their parts are read into batches of their own after damage, never into slots.
  bool places_in_slots(bool) const { return false; }
  bool fills_slot(const Batch&) const { return false; }

  void shrink(Batch& whole) {
    whole.columns.shrink_to_fit();
    whole.features.for_each([](auto& column) { column.shrink_to_fit(); });
  }

 private:
  PulseSettings settings_;
  std::size_t channels_;
};

}  // namespace

// ---- Threads and Ctrl-C ----------------------------------------------------------

// What the parts' readers ask whether to stop: a flag that the calling thread
// sets when its own interruptions (the signal handlers, which only it may run)
// say stop. The reader of the calling thread's own part asks those through it.
class SharedStop final : public Interruptions {
 public:
  explicit SharedStop(Interruptions* calling_thread) : calling_thread_(calling_thread) {}

  // For the parts' readers, on any thread.
  bool stop_requested() override { return requested_.load(std::memory_order_relaxed); }
  // On the calling thread only.
  bool ask_calling_thread() {
    if (!requested_ && calling_thread_ && calling_thread_->stop_requested()) request();
    return requested_;
  }
  void request() { requested_.store(true, std::memory_order_relaxed); }

 private:
  Interruptions* calling_thread_;
  std::atomic<bool> requested_{false};
};

namespace {

// The calling thread's part: its reads ask the calling thread's interruptions.
class CallingThreadStop final : public Interruptions {
 public:
  explicit CallingThreadStop(SharedStop& shared) : shared_(shared) {}
  bool stop_requested() override { return shared_.ask_calling_thread(); }

 private:
  SharedStop& shared_;
};

// The parts' threads, joined before what they fill goes away: also when the
// calling thread is unwound while it runs the signal handlers (see
// lock_released.hpp), after asking them to stop.
class Workers {
 public:
  explicit Workers(SharedStop& stop) : stop_(stop) {}
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() {
    if (!joined_) stop_.request();
    join();
  }

  // Starts `work()` on a thread of its own, with every signal blocked there, so
  // that Ctrl-C interrupts the calling thread, which runs the handlers. False
  // when no thread could be had.
  template <class Work>
  bool start(Work&& work) {
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    bool started = true;
    try {
      threads_.emplace_back([this, work] {
        work();
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ += 1;
        done_.notify_one();
      });
    } catch (const std::exception&) {
      started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
  }

  // Waits for every thread, asking the calling thread's interruptions now and
  // then, as a read of its own would.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (finished_ < threads_.size()) {
      if (done_.wait_for(lock, ChunkReader::kInterruptionInterval) == std::cv_status::timeout) {
        lock.unlock();
        stop_.ask_calling_thread();
        lock.lock();
      }
    }
    lock.unlock();
    join();
  }

 private:
  void join() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    joined_ = true;
  }

  SharedStop& stop_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::size_t finished_ = 0;
  bool joined_ = false;
};

// Runs `read_part(part, interruptions)` for parts 1 to count - 1 on threads of
// their own and for part 0 on the calling thread; a part that gets no thread
// is not read (the calling thread reads it afterwards, as the rest).
template <class ReadPart>
void run_parts(unsigned count, SharedStop& stop, ReadPart& read_part) {
  Workers workers(stop);
  for (unsigned part = 1; part < count; ++part) {
    if (!workers.start([&read_part, &stop, part] { read_part(part, &stop); })) break;
  }
  CallingThreadStop asked(stop);
  read_part(0, &asked);
  workers.wait();
}

// The events of `pieces` in order, in one batch sized for them all, each
// piece copied into its slice by one of up to `threads` threads, so that the
// batch's pages fault in on several. A first piece with room for them all
// (the batch read in place up to damage) stays where it is, the rest behind
// it, unless `may_stay_behind_first` is false (the others are views of its room).
template <class Parts>
void gather_by_threads(Parts& parts, typename Parts::Batch& whole, std::vector<typename Parts::Batch>& pieces,
                       unsigned threads, SharedStop& stop, bool may_stay_behind_first = true) {
  std::vector<std::uint64_t> first_event{0}, first_value{0};
  for (auto& piece : pieces) {
    first_event.push_back(first_event.back() + piece.events);
    first_value.push_back(first_value.back() + parts.values_of(piece));
  }
  std::uint64_t samples = 0;
  const bool regular = parts.shaped_alike(pieces, samples);
  const bool behind_first = may_stay_behind_first && regular && !pieces.empty() &&
                            parts.room_behind(pieces.front(), first_event.back(), first_value.back());
  if (behind_first) {
    whole = std::move(pieces.front());
  } else {
    parts.reserve_gathered(whole, first_event.back(), first_value.back(), regular);
  }
  const auto count = static_cast<unsigned>(std::clamp<std::size_t>(pieces.size(), 1, threads));
  std::vector<char> copied(count, 0);
  auto copy = [&](unsigned thread, Interruptions*) {
    for (std::size_t piece = pieces.size() * thread / count; piece < pieces.size() * (thread + 1) / count; ++piece) {
      if (piece == 0 && behind_first) continue;  // already in place
      parts.place(whole, pieces[piece], first_event[piece], first_value[piece], regular);
    }
    copied[thread] = 1;
  };
  run_parts(count, stop, copy);
  for (unsigned thread = 0; thread < count; ++thread) {
    if (!copied[thread]) copy(thread, nullptr);  // it got no thread of its own
  }
  parts.commit_gathered(whole, first_event.back(), first_value.back(), regular, samples);
}

// ---- Where parts start ---------------------------------------------------------

bool same_state(const Position& a, const Position& b, std::size_t header_size) {
  return a.entry == b.entry && a.offset == b.offset && a.previous == b.previous && a.linked == b.linked &&
         std::memcmp(a.previous_header.data(), b.previous_header.data(), header_size) == 0;
}

Stop interrupted_at(const Position& at) {
  Stop stop;
  stop.kind = Stop::Kind::Os;
  stop.at = at;
  stop.os_error = EINTR;
  return stop;
}

// ---- Reading past damage -----------------------------------------------------

// A stretch of records with no damage among them, read into one batch from
// `start` to `end`, and the damage stepped over after it.
template <class Batch>
struct Piece {
  Batch batch;
  Position start, end;
  std::vector<DamageRange> damage;
  // The event of the result's storage its events were read into (a part's
  // slot, see Slot), if they were.
  std::optional<std::uint64_t> placed_at;
  // For a part of one length read in place before damage was met (read_in_parts):
  // where it stopped, at `end`.
  Stop stop{};
};

// Room in the result's storage for the events of a part, `room` of them from
// event `first`, which its stretches are read into one after another.
template <class Batch>
struct Slot {
  Batch* storage = nullptr;
  std::uint64_t first = 0;
  std::uint64_t room = 0;
};

// Reads, from where `reader` (which does not skip damage itself) stands, the
// records that fit before the file offset `end`, at most `max_events` of them,
// into `pieces`: with `skip`, on past damage, a piece for each stretch between
// damages. A reader that skipped damage itself would count only the records'
// bytes and so read on past `end`. Returns the stop of the last read, Limit
// where `end` was met or passed; the reader stands after the damage stepped over.
// With a `slot`, each stretch is read into the slot's room that the ones before
// it left; a stretch that does not fit there moves to storage of its own.
template <class Parts>
Stop read_stretches(ColumnReader& reader, Parts& parts, std::uint64_t max_events, std::uint64_t end, bool skip,
                    std::vector<Piece<typename Parts::Batch>>& pieces, Slot<typename Parts::Batch> slot = {}) {
  std::uint64_t events = 0;
  for (;;) {
    Piece<typename Parts::Batch> piece;
    piece.start = reader.position();
    if (piece.start.offset >= end || events >= max_events) {
      Stop limit;
      limit.at = piece.start;
      return limit;
    }
    std::optional<typename Parts::Batch> views;
    if (slot.storage && events < slot.room) views = parts.views(*slot.storage, slot.first + events, slot.room - events);
    auto [batch, stop] = parts.read(reader, max_events - events, end - piece.start.offset, views ? &*views : nullptr);
    if (views && parts.fills_slot(batch)) piece.placed_at = slot.first + events;
    events += batch.events;
    piece.batch = std::move(batch);
    piece.end = reader.position();
    std::optional<Stop> failed;
    bool stepped = skip && stop.kind == Stop::Kind::Damage;
    if (stepped) failed = reader.step_over_damage(stop);
    piece.damage = reader.take_damage();
    pieces.push_back(std::move(piece));
    if (!stepped) return stop;
    if (failed) return *failed;
  }
}

// Moves the entries of `piece`, counted from a part's start, to count from `entry`.
template <class Batch>
void count_entries_from(Piece<Batch>& piece, std::uint64_t part_entry, std::uint64_t entry) {
  piece.start.entry = piece.start.entry - part_entry + entry;
  piece.end.entry = piece.end.entry - part_entry + entry;
  for (auto& range : piece.damage) range.entry = range.entry - part_entry + entry;
}

// Closes the gaps that the parts' slots left in `storage`, which the pieces
// that have a place there were read into: each piece's events go to follow
// the events of the pieces before it, moved down there, or copied where the
// piece was read elsewhere. False, with nothing moved, unless every piece
// holds its events as the slots' records would, shaped alike, and none lies
// before its place (records shorter than the slots' can put more events in a
// stretch than its bytes held of those): the pieces are then gathered as any are.
//
// The pieces move by up to `threads` threads at once, in runs of events. A
// run moved down by G events has its place end G events before its own last
// ones, which the runs after it may write over (no other events of its):
// those are saved aside first, and put in place by its thread after its
// other events.
template <class Parts, class Pieces>
bool close_gaps(Parts& parts, typename Parts::Batch& storage, Pieces& pieces, unsigned threads, SharedStop& stop) {
  std::vector<std::uint64_t> place{0};  // of each piece's first event in the result, then the end
  std::optional<std::uint64_t> samples;  // per channel, of the first events
  for (auto& piece : pieces) {
    const auto& batch = piece.batch;
    if (batch.events) {
      if (!parts.shaped_as_slots(batch) || batch.samples != samples.value_or(batch.samples)) return false;
      samples = batch.samples;
    }
    if (piece.placed_at && *piece.placed_at < place.back()) return false;
    place.push_back(place.back() + batch.events);
  }
  if (!parts.has_room(storage, place.back())) return false;

  // The pieces' events move in runs of about as many each, so that the
  // threads share the moves evenly however the pieces' sizes differ; each run
  // is a piece of its own for what is saved aside. Pieces already in their
  // places (those before the first gap) take no run: their share would
  // leave a thread idle.
  struct Run {
    std::size_t piece;
    std::uint64_t first, events;  // within the piece
  };
  auto in_place = [&](std::size_t piece) { return pieces[piece].placed_at == place[piece]; };
  std::uint64_t events_to_move = 0;
  for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
    if (!in_place(piece)) events_to_move += pieces[piece].batch.events;
  }
  const std::uint64_t run_events = std::max<std::uint64_t>(1, events_to_move / (4 * std::max(threads, 1u)));
  std::vector<Run> runs;
  for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
    if (in_place(piece)) continue;
    for (std::uint64_t first = 0; first < pieces[piece].batch.events; first += run_events) {
      runs.push_back({piece, first, std::min(run_events, pieces[piece].batch.events - first)});
    }
  }
  const auto count = static_cast<unsigned>(std::clamp<std::size_t>(runs.size(), 1, threads));

  // Each column's storage and bytes per event; where each run's events are
  // now, and how many of its last ones are saved aside.
  const std::size_t columns = parts.column_count();
  std::vector<std::byte*> bases(columns), sources(runs.size() * columns);
  std::vector<std::size_t> widths(columns);
  parts.each_column(storage, [&](std::size_t column, std::byte* bytes, std::size_t width) {
    bases[column] = bytes;
    widths[column] = width;
  });
  std::vector<std::uint64_t> saved_events(runs.size(), 0);
  std::vector<std::vector<std::byte>> saved(runs.size() * columns);
  for (std::size_t run = 0; run < runs.size(); ++run) {
    // Named one by one, not bound as a structure: the lambda below refers to them.
    const std::size_t piece = runs[run].piece;
    const std::uint64_t first = runs[run].first, events = runs[run].events;
    const auto& placed_at = pieces[piece].placed_at;
    if (placed_at) {
      saved_events[run] = std::min(*placed_at - place[piece], events);
      for (std::size_t column = 0; column < columns; ++column) {
        sources[run * columns + column] = bases[column] + (*placed_at + first) * widths[column];
      }
    } else {
      parts.each_column(pieces[piece].batch, [&](std::size_t column, std::byte* bytes, std::size_t width) {
        sources[run * columns + column] = bytes + first * width;
      });
    }
    for (std::size_t column = 0; column < columns; ++column) {
      const std::size_t width = widths[column];
      const std::byte* last = sources[run * columns + column] + (events - saved_events[run]) * width;
      saved[run * columns + column].assign(last, last + saved_events[run] * width);
    }
  }

  std::vector<char> moved(count, 0);
  auto move = [&](unsigned task, Interruptions*) {
    for (std::size_t run = runs.size() * task / count; run < runs.size() * (task + 1) / count; ++run) {
      const auto [piece, first, events] = runs[run];
      const std::uint64_t kept = events - saved_events[run];
      for (std::size_t column = 0; column < columns; ++column) {
        const std::size_t width = widths[column];
        std::byte* to = bases[column] + (place[piece] + first) * width;
        const std::byte* from = sources[run * columns + column];
        if (kept && to != from) std::memmove(to, from, kept * width);
        const auto& aside = saved[run * columns + column];
        if (!aside.empty()) std::memcpy(to + kept * width, aside.data(), aside.size());
      }
    }
    moved[task] = 1;
  };
  run_parts(count, stop, move);
  for (unsigned task = 0; task < count; ++task) {
    if (!moved[task]) move(task, nullptr);  // it got no thread of its own
  }
  parts.commit_slots(storage, place.back(), samples.value_or(0));
  return true;
}

}  // namespace

std::optional<ColumnReader> ColumnReader::another_at(Position at) const {
  FileDescriptor file = source_.reopen();
  if (file.get() < 0) return std::nullopt;
  ColumnReader reader(ChunkReader(std::move(file), source_.chunk_size()), records_);
  if (reader.source_.seek(at.offset)) return std::nullopt;
  reader.at_ = at;
  return reader;
}

std::optional<std::uint64_t> ColumnReader::record_bytes_at(std::uint64_t offset) const {
  return std::visit(
      [&](const auto& records) -> std::optional<std::uint64_t> {
        std::byte header_bytes[std::max(wd1::kHeaderSize, wd2::kMultiChannelHeaderSize)];
        std::size_t header_size = records.header_size();
        ReadResult got = source_.read_at(offset, header_bytes, header_size);
        if (got.error || got.bytes < header_size) return std::nullopt;
        auto length = records.payload_length(records.decode(header_bytes));
        if (!std::holds_alternative<std::size_t>(length)) return std::nullopt;
        return header_size + std::get<std::size_t>(length);
      },
      records_);
}

bool ColumnReader::splittable(unsigned threads) const {
  // The parts need a file of known size that each thread opens anew; a file
  // object or a decompressed stream is read by this thread alone.
  return threads > 1 && !finished_ && source_.sized() && source_.reopenable();
}

template <class Records, class Parts>
std::pair<typename Parts::Batch, Stop> ColumnReader::read_in_parts(std::uint64_t max_events, std::uint64_t max_bytes,
                                                                   unsigned threads, std::uint64_t part_bytes,
                                                                   const Records& records, Parts& parts) {
  using Batch = typename Parts::Batch;
  using Pieces = std::vector<Piece<Batch>>;
  const std::size_t header_size = records.header_size();
  const Position start = at_;
  const auto record_bytes = record_bytes_at(start.offset);
  if (!record_bytes || *record_bytes == 0) return parts.read(*this, max_events, max_bytes);
  const std::uint64_t length = *record_bytes;
  // A batch holds its first record whatever its length, and then as many as fit.
  const std::uint64_t events =
      std::min({max_events, std::max<std::uint64_t>(1, max_bytes / length), source_.bytes_left(0) / length});
  const std::uint64_t smallest = part_bytes ? part_bytes : kPartBytes;
  const auto count = static_cast<unsigned>(std::min<std::uint64_t>({threads, events, events * length / smallest}));
  if (count <= 1 || !parts.splits(events, length)) return parts.read(*this, max_events, max_bytes);
  auto first_of = [&](unsigned part) { return events * part / count; };

  // Each part starts as one reader would stand there, its record before it
  // taken: that record's header, and the records in a row up to it that each
  // followed the one before (from the two before it; a part counts only where
  // the part before it ends so, which also tells a guess that was wrong).
  std::vector<Position> starts(count);
  starts[0] = start;
  auto header_at = [&](std::uint64_t offset, wd2::HeaderBytes& bytes) {
    ReadResult got = source_.read_at(offset, bytes.data(), header_size);
    return !got.error && got.bytes == header_size;
  };
  for (unsigned part = 1; part < count; ++part) {
    Position& at = starts[part];
    at.entry = start.entry + first_of(part);
    at.offset = start.offset + first_of(part) * length;
    at.previous = at.offset - length;
    // A file of records of one length starts every part with one.
    if (record_bytes_at(at.offset) != length) {
      return read_in_varying_parts(max_events, max_bytes, threads, part_bytes, records, parts, Pieces{});
    }
    if (!header_at(at.previous, at.previous_header)) return parts.read(*this, max_events, max_bytes);
    wd2::HeaderBytes before{}, two_before{};
    auto previous = records.decode(at.previous_header.data());
    if (at.previous >= length && header_at(at.previous - length, before) &&
        records.follows(records.decode(before.data()), previous)) {
      at.linked = 1;
      if (at.previous >= 2 * length && header_at(at.previous - 2 * length, two_before) &&
          records.follows(records.decode(two_before.data()), records.decode(before.data()))) {
        at.linked = kRunRecords;
      }
    }
  }
  if (record_bytes_at(start.offset + (events - 1) * length) != length) {
    return read_in_varying_parts(max_events, max_bytes, threads, part_bytes, records, parts, Pieces{});
  }

  Batch whole;
  parts.reserve(whole, events, length - header_size);

  struct Part {
    std::optional<std::pair<Batch, Stop>> result;
    Position end;
  };
  std::vector<Part> results(count);
  SharedStop stop(interruptions_);
  auto read_part = [&](unsigned part, Interruptions* interruptions) {
    std::uint64_t first = first_of(part), events_in_part = first_of(part + 1) - first;
    try {
      auto reader = another_at(starts[part]);
      if (!reader) return;
      reader->set_interruptions(interruptions);
      Batch views = parts.views(whole, first, events_in_part);
      results[part].result = parts.read(*reader, events_in_part, UINT64_MAX, &views);
      results[part].end = reader->at_;
    } catch (const std::exception&) {
      // Out of memory, most likely: the calling thread reads this part again and meets it itself.
      results[part].result.reset();
    }
  };
  run_parts(count, stop, read_part);

  // The parts from the first on, each starting where the one before ended,
  // hold exactly the events one reader would; a part that stopped early holds
  // them up to where it stopped.
  std::uint64_t whole_events = 0;
  Position reached = start;
  bool met_damage = false;
  unsigned damaged_part = 0;
  for (unsigned part = 0; part < count && results[part].result; ++part) {
    auto& [filled, part_stop] = *results[part].result;
    const Position& end = results[part].end;
    if (!same_state(reached, starts[part], header_size) || !parts.in_place(filled, results[0].result->first) ||
        end.entry != reached.entry + filled.events || end.offset != reached.offset + filled.events * length) {
      break;
    }
    whole_events += filled.events;
    reached = end;
    met_damage = part_stop.kind == Stop::Kind::Damage;
    damaged_part = part;
    if (!part_stop.resumable() || whole_events != first_of(part + 1)) break;
  }
  // The parts after the one that met damage, each with what it read in place
  // from its start up to where it stopped (nothing, unless that lies in its
  // slice as records of one length would): read past the damage, the
  // rest of the batch starts its parts there, and reads only what they left.
  Pieces grid;
  for (unsigned part = damaged_part + 1; met_damage && skip_damage_ && part < count; ++part) {
    Piece<Batch>& piece = grid.emplace_back();
    piece.start = piece.end = starts[part];
    piece.placed_at = first_of(part);
    if (!results[part].result) continue;
    auto& [filled, part_stop] = *results[part].result;
    const Position& end = results[part].end;
    if (parts.in_place(filled, results[0].result->first) && end.entry == starts[part].entry + filled.events &&
        end.offset == starts[part].offset + filled.events * length) {
      piece.batch = std::move(filled);
      piece.end = end;
      piece.stop = part_stop;
    }
  }
  if (whole_events) parts.commit(whole, results[0].result->first, whole_events);
  results.clear();  // their offsets

  // Reading past damage, which the parts of one length stop at, the rest is
  // split where chains of records start, as records of varying sizes are:
  // damage may have shifted them off the places of records of one length.
  // The events up to the damage are the batch's first piece.
  const bool interrupted = stop.ask_calling_thread();
  if (skip_damage_ && met_damage && !interrupted) {
    Pieces before(1);
    before[0].start = start;
    before[0].end = reached;
    before[0].batch = std::move(whole);  // with room behind it for the rest, where the grid's parts lie
    return read_in_varying_parts(max_events, max_bytes, threads, part_bytes, records, parts, std::move(before),
                                 std::move(grid));
  }
  return finish_parts(std::move(whole), reached, max_events, max_bytes, interrupted, parts);
}

template <class Records, class Parts, class Pieces>
std::pair<typename Parts::Batch, Stop> ColumnReader::read_in_varying_parts(std::uint64_t max_events,
                                                                           std::uint64_t max_bytes, unsigned threads,
                                                                           std::uint64_t part_bytes,
                                                                           const Records& records, Parts& parts,
                                                                           Pieces pieces, Pieces grid) {
  using Batch = typename Parts::Batch;
  const std::size_t header_size = records.header_size();
  const Position start = at_;
  // Where the parts begin: after the pieces already read, if any.
  const Position from = pieces.empty() ? start : pieces.back().end;
  const std::uint64_t file_end = start.offset + source_.bytes_left(0);
  // The bytes the batch may take: with a count of events, as many as records
  // of the first one's length would take (a guess: the parts read less, and
  // this thread the rest, or more, and the part that holds too many is read again).
  std::uint64_t span = std::min(max_bytes, file_end - start.offset);
  const std::uint64_t first_bytes = record_bytes_at(start.offset).value_or(0);
  if (first_bytes && max_events < span / first_bytes) span = max_events * first_bytes;
  const std::uint64_t span_end = std::max(start.offset + span, from.offset);
  const std::uint64_t smallest = part_bytes ? part_bytes : kPartBytes;
  // Where the parts start, roughly: near their shares of the span; or past
  // damage in a run of one length, where the grid's parts started (see
  // `grid`), with the rest of the damaged part shared among the threads that
  // the grid's parts leave, those read whole needing none.
  std::vector<std::pair<std::uint64_t, Piece<Batch>*>> guesses;
  std::uint64_t shared_bytes = span_end - from.offset;  // among the parts that start near a share of them
  unsigned shares = static_cast<unsigned>(std::min<std::uint64_t>(threads, shared_bytes / smallest));
  if (!grid.empty()) {
    shared_bytes = grid.front().start.offset - std::min(grid.front().start.offset, from.offset);
    unsigned to_read = 0;
    for (std::size_t part = 0; part < grid.size(); ++part) {
      std::uint64_t next = part + 1 < grid.size() ? grid[part + 1].start.offset : span_end;
      to_read += grid[part].end.offset < next ? 1 : 0;
    }
    const auto worth = static_cast<unsigned>(std::min<std::uint64_t>(threads, shared_bytes / smallest));
    // The damaged part's own thread and those the parts left to read leave free.
    const unsigned free_threads = threads > to_read ? threads - to_read : 1u;
    shares = std::max(1u, std::min(worth, free_threads));
  }
  for (unsigned share = 1; share < shares; ++share) {
    guesses.emplace_back(from.offset + shared_bytes / shares * share, nullptr);
  }
  for (auto& piece : grid) guesses.emplace_back(piece.start.offset, &piece);
  const auto count = static_cast<unsigned>(guesses.size() + 1);
  // Where a chain is looked for: a clean run has one within a record or two of
  // any place, a run whose records do not follow one another none at all.
  const std::uint64_t search = std::min(shared_bytes / std::max(shares, 1u) / 2,
                                        std::max<std::uint64_t>(kChainSearch, 2 * first_bytes));

  // A part starts at the fourth record of a chain of records that follow one
  // another (resync.hpp) found near its share of the span: one reader, had it
  // taken the chain's first three, would stand there with the third taken and
  // in a run. A part counts only where the part before it ends so. Past damage
  // in a run of one length, the parts start where the grid's did (see
  // `grid`), those that read records there exactly so, with what they read.
  std::vector<Position> starts{from};
  std::vector<std::uint64_t> ends;  // of each part: where the next starts, or the span's end
  std::vector<Piece<Batch>*> read_already{nullptr};  // of each part, from its start
  bool split = count > 1;
  for (unsigned part = 1; split && part < count; ++part) {
    auto [guess, grid_part] = guesses[part - 1];
    if (grid_part && grid_part->batch.events > 0) {
      if (grid_part->start.offset <= starts.back().offset || grid_part->start.offset >= span_end) continue;
      ends.push_back(grid_part->start.offset);
      starts.push_back(grid_part->start);
      read_already.push_back(grid_part);
      continue;
    }
    if (guess <= starts.back().offset) continue;
    ChainSearch chain = find_chain_nearby(source_, records, guess, std::min(guess + search, file_end), file_end);
    split = !chain.error;
    if (!chain.found) continue;
    Position at;
    at.offset = *chain.found;
    for (std::uint32_t taken = 0; split && taken < 3; ++taken) {
      ReadResult got = source_.read_at(at.offset, at.previous_header.data(), header_size);
      auto length = records.payload_length(records.decode(at.previous_header.data()));
      split = !got.error && got.bytes == header_size && std::holds_alternative<std::size_t>(length);
      if (!split) break;
      at.previous = at.offset;
      at.offset += header_size + std::get<std::size_t>(length);
    }
    at.linked = kRunRecords;
    if (!split || at.offset >= span_end) break;
    ends.push_back(at.offset);
    starts.push_back(at);
    read_already.push_back(nullptr);
  }
  ends.push_back(span_end);
  split = split && starts.size() > 1;
  // Read alone where the span does not split: the pieces read already are the
  // batch's start, and this thread reads on after them.
  if (!split && pieces.empty()) return parts.read(*this, max_events, max_bytes);
  const auto used = split ? static_cast<unsigned>(starts.size()) : 0;

  // Where every part starts with a record of the first one's length, as in a
  // run of records of one length that damage shifted, each part has a slot in
  // the result's storage, room for as many such records as its bytes hold,
  // and is read in place there; afterwards the gaps between the slots are
  // closed (close_gaps). The storage is the room behind the events read
  // before the damage, where they left enough, else a new batch.
  Batch fresh_storage;
  Batch* storage = nullptr;
  bool storage_is_first_piece = false;
  std::vector<std::uint64_t> slot_first;  // of each part's slot, then the end
  if constexpr (std::is_same_v<Batch, arrays::Batch<Records>>) {
    const bool walk_seeks = first_bytes && walk_seeks_past(source_, first_bytes - header_size);
    bool one_length = used && first_bytes && parts.places_in_slots(walk_seeks) && pieces.size() <= 1;
    for (unsigned part = 1; one_length && part < used; ++part) {
      one_length = record_bytes_at(starts[part].offset) == first_bytes;
    }
    if (one_length) {
      slot_first.push_back(pieces.empty() ? 0 : pieces.front().batch.events);
      for (unsigned part = 0; part < used; ++part) {
        slot_first.push_back(slot_first.back() + (ends[part] - starts[part].offset) / first_bytes);
      }
      const std::uint64_t payload_bytes = first_bytes - header_size;
      if (!pieces.empty()) {
        parts.reserve(fresh_storage, 0, payload_bytes);  // no room yet: the shape of the slots' events
        Batch& before = pieces.front().batch;
        if (parts.shaped_as_slots(before) && before.columns.owned() && parts.has_room(before, slot_first.back())) {
          storage = &before;
          storage_is_first_piece = true;
          pieces.front().placed_at = 0;
        }
      }
      if (!storage) {
        parts.reserve(fresh_storage, slot_first.back(), payload_bytes);
        storage = &fresh_storage;
      }
    }
  }
  // What the grid's parts read counts only in place in the storage, where they read it.
  for (unsigned part = 0; part < starts.size(); ++part) {
    if (read_already[part] && !(storage_is_first_piece && read_already[part]->placed_at == slot_first[part])) {
      read_already[part] = nullptr;
    }
  }

  // Each part into batches of its own, a batch for each stretch between
  // damages when damage is skipped, in order: their sizes are not known before
  // they are read. In its slot, if it has one.
  struct Part {
    Pieces pieces;
    Stop stop;
    Position end;
    bool read = false;
  };
  std::vector<Part> results(used);
  SharedStop stop(interruptions_);
  auto first_pass = storage ? parts : parts.first_pass(first_bytes);
  auto read_part = [&](unsigned part, Interruptions* interruptions) {
    try {
      Part& result = results[part];
      Position at = starts[part];
      Slot<Batch> slot;
      if (storage) slot = {storage, slot_first[part], slot_first[part + 1] - slot_first[part]};
      // A part of the grid reads on from where it stopped, behind its events.
      if (Piece<Batch>* already = read_already[part]) {
        at = already->end;
        slot.first += already->batch.events;
        slot.room -= already->batch.events;
        result.stop = already->stop;
        result.pieces.push_back(std::move(*already));
        if (at.offset >= ends[part]) {
          result.end = at;
          result.read = true;
          return;
        }
      }
      auto reader = another_at(at);
      if (!reader) return;
      reader->set_interruptions(interruptions);
      result.stop = read_stretches(*reader, first_pass, max_events, ends[part], skip_damage_, result.pieces, slot);
      result.end = reader->at_;
      result.read = true;
    } catch (const std::exception&) {
      results[part].read = false;  // read again by the calling thread, as above
    }
  };
  // Parts of the grid read whole are taken here; the others, which outnumber
  // `threads` where the grid's parts cannot be kept, are read by up to
  // `threads` threads, each taking every so many in turn.
  std::vector<unsigned> to_read;
  for (unsigned part = 0; part < used; ++part) {
    if (read_already[part] && read_already[part]->end.offset >= ends[part]) {
      read_part(part, nullptr);
    } else {
      to_read.push_back(part);
    }
  }
  const auto tasks = static_cast<unsigned>(std::min<std::size_t>(to_read.size(), std::max(threads, 1u)));
  auto read_some_parts = [&](unsigned task, Interruptions* interruptions) {
    for (std::size_t next = task; next < to_read.size(); next += tasks) read_part(to_read[next], interruptions);
  };
  if (tasks) run_parts(tasks, stop, read_some_parts);

  // From the first part on, each part that starts in the state where the
  // pieces before it end. Where one does not (a part that met damage, or
  // read on past its slice), this thread reads on from there, up to the next
  // part's start, and takes that part if it stands there as that part started.
  Position reached = from;
  std::uint64_t events = 0;
  for (auto& piece : pieces) events += piece.batch.events;
  bool ended = false;  // by a stop other than a full slice: this thread reads on from there
  CallingThreadStop asked(stop);
  for (unsigned part = 0; part < used && !ended && events < max_events;) {
    Part& result = results[part];
    // Its entries count from where it started, which only now is known.
    Position expected = starts[part];
    expected.entry = reached.entry;
    std::uint64_t part_events = 0;
    for (auto& piece : result.pieces) part_events += piece.batch.events;
    if (result.read && same_state(reached, expected, header_size) && part_events <= max_events - events &&
        result.end.offset - start.offset <= max_bytes) {
      for (auto& piece : result.pieces) {
        count_entries_from(piece, starts[part].entry, reached.entry);
        pieces.push_back(std::move(piece));
      }
      events += part_events;
      const std::uint64_t entry = reached.entry + (result.end.entry - starts[part].entry);
      reached = result.end;
      reached.entry = entry;
      ended = !result.stop.resumable();
      ++part;
      continue;
    }
    if (reached.offset >= starts[part].offset) {
      ++part;  // passed, or not in the state it started from
      continue;
    }
    // Up to the part's start, by this thread.
    auto reader = another_at(reached);
    if (!reader) break;
    reader->set_interruptions(&asked);
    std::size_t before = pieces.size();
    Stop last = read_stretches(*reader, first_pass, max_events - events, starts[part].offset, skip_damage_, pieces);
    if (reader->at_.offset - start.offset > max_bytes) {
      pieces.resize(before);  // a first record too long for the batch: this thread reads on from before it
      break;
    }
    for (std::size_t piece = before; piece < pieces.size(); ++piece) events += pieces[piece].batch.events;
    reached = reader->at_;
    ended = !last.resumable();
  }
  results.clear();

  Batch whole;
  std::size_t copied = pieces.size();
  if (storage || parts.gathers(first_bytes)) {
    bool gaps_closed = false;
    if constexpr (std::is_same_v<Batch, arrays::Batch<Records>>) {
      if (storage) {
        // Named again: `pieces` has grown since, and its first piece may have moved.
        Batch& slots = storage_is_first_piece ? pieces.front().batch : fresh_storage;
        gaps_closed = close_gaps(parts, slots, pieces, threads, stop);
        if (gaps_closed) whole = std::move(slots);
      }
    }
    if (!gaps_closed) {
      std::vector<Batch> batches;
      batches.reserve(pieces.size());
      for (auto& piece : pieces) {
        if (piece.batch.events) batches.push_back(std::move(piece.batch));
      }
      gather_by_threads(parts, whole, batches, threads, stop, !storage);
    }
  } else if constexpr (std::is_same_v<Batch, arrays::Batch<Records>>) {
    whole = fill_slices(pieces, copied, threads, stop, records);
    if (copied < pieces.size()) reached = pieces[copied].start;
  }
  for (std::size_t piece = 0; piece < copied; ++piece) {
    damage_.insert(damage_.end(), pieces[piece].damage.begin(), pieces[piece].damage.end());
  }
  pieces.clear();
  return finish_parts(std::move(whole), reached, max_events, max_bytes, stop.ask_calling_thread(), parts);
}

template <class Records, class Pieces>
Batch<Records> ColumnReader::fill_slices(Pieces& pieces, std::size_t& copied_whole, unsigned threads,
                                         SharedStop& stop, const Records& records) {
  using Sample = typename Records::Sample;
  const std::size_t header_size = records.header_size();
  const auto count = static_cast<unsigned>(pieces.size());
  // Where each piece's events and samples go in the result.
  std::vector<std::uint64_t> first_event{0}, first_value{0};
  for (auto& piece : pieces) {
    std::uint64_t record_bytes = piece.end.offset - piece.start.offset;
    first_event.push_back(first_event.back() + piece.batch.events);
    first_value.push_back(first_value.back() + (record_bytes - piece.batch.events * header_size) / sizeof(Sample));
  }
  // A first piece read in place up to damage (read_in_parts) keeps its samples
  // where they are, when its block has room behind them for the rest.
  Batch<Records>* first = count ? &pieces.front().batch : nullptr;
  const bool first_in_place = first && first->events > 0 && first->regular && first->data.owned() &&
                              first->data.size() == first_value[1] && first->data.capacity() >= first_value.back();
  Batch<Records> whole;
  if (first_in_place) {
    whole.data = std::move(first->data);
  } else {
    whole.data.reserve(first_value.back());
  }
  whole.offsets.reserve(first_event.back() + 1);
  whole.offsets.push_back(0);

  // The records were walked and judged in the first pass: each piece's payloads
  // are copied in file order into its slice, and each event's end noted.
  struct Copied {
    bool whole = false;
    bool uniform = true;       // every event has the samples of the piece's first
    std::uint64_t samples = 0;  // per channel, of the piece's first event
  };
  std::vector<Copied> copied(count);
  auto copy_piece = [&](unsigned part, Interruptions* interruptions) {
    if (part == 0 && first_in_place) {
      const std::uint64_t values = first_value[1] / first->events;
      for (std::size_t event = 0; event < first->events; ++event) {
        whole.offsets.data()[event + 1] = static_cast<std::int64_t>((event + 1) * values);
      }
      copied[0] = Copied{true, true, first->samples};
      return;
    }
    try {
      auto reader = another_at(pieces[part].start);
      if (!reader) return;
      ChunkReader& source = reader->source_;
      source.set_interruptions(interruptions);
      Sample* samples = whole.data.data() + first_value[part];
      std::int64_t* ends = whole.offsets.data() + first_event[part] + 1;
      std::uint64_t value = first_value[part];
      const std::size_t events = pieces[part].batch.events;
      std::vector<std::byte> headers_read;  // of records read into place
      // Records in a row of the length of the last one: a read into place takes
      // at most as many again, so that where lengths vary it reads few records
      // it cannot take (those after a change of length are read again).
      std::size_t run = 0, run_bytes = 0;
      // Takes, from the record whose header stands buffered, up to `wanted`
      // records of `bytes` each read at once with their payloads put in place by
      // the kernel, as one reader reads them (through the chunk each payload
      // would be copied twice). Those taken have that length, as the first pass
      // saw; 0 when none could be read so.
      auto take_placed = [&](std::size_t wanted, std::size_t bytes) -> std::size_t {
        headers_read.resize((wanted + 1) * header_size);
        if (!source.peek_records(headers_read.data(), header_size, reinterpret_cast<std::byte*>(samples), bytes,
                                 wanted)) {
          return 0;
        }
        std::size_t taken = 0;
        for (; taken < wanted; ++taken) {
          auto fields = records.decode(headers_read.data() + taken * header_size);
          auto length = records.payload_length(fields);
          if (!std::holds_alternative<std::size_t>(length) || std::get<std::size_t>(length) != bytes) break;
          copied[part].uniform = copied[part].uniform && records.samples(fields, bytes) == copied[part].samples;
        }
        std::size_t record_bytes = header_size + bytes;
        if (taken == 0 || !source.pass(taken * record_bytes, headers_read.data() + taken * header_size, header_size)) {
          return 0;
        }
        return taken;
      };
      for (std::size_t event = 0; event < events; ++event) {
        ReadResult header = source.fill(header_size);
        if (header.error || header.bytes < header_size) return;
        auto header_fields = records.decode(source.data());
        auto length = records.payload_length(header_fields);
        if (!std::holds_alternative<std::size_t>(length)) return;
        std::size_t bytes = std::get<std::size_t>(length);
        std::size_t values = bytes / sizeof(Sample);
        std::uint64_t event_samples = records.samples(header_fields, bytes);
        if (event == 0) copied[part].samples = event_samples;
        copied[part].uniform = copied[part].uniform && event_samples == copied[part].samples;
        if (value + values > first_value[part + 1]) return;
        run = bytes == run_bytes ? run + 1 : 1;
        run_bytes = bytes;
        // The piece's last record is read alone: the header after it may not exist.
        if (bytes >= ChunkReader::kPlacedPayload && source.places_records() && events - event > 2 && run > 1) {
          std::size_t wanted = std::min<std::uint64_t>(
              {events - event - 1, ChunkReader::kMostRecordsPeeked, run,
               std::max<std::size_t>(1, ChunkReader::kPlacedSpan / (header_size + bytes)),
               (first_value[part + 1] - value) / values});
          if (std::size_t taken = wanted > 1 ? take_placed(wanted, bytes) : 0) {
            run += taken - 1;
            samples_from_little_endian(samples, taken * values);
            for (std::size_t record = 0; record < taken; ++record) {
              value += values;
              ends[event + record] = static_cast<std::int64_t>(value);
            }
            samples += taken * values;
            event += taken - 1;
            continue;
          }
        }
        source.consume(header_size);
        source.set_read_ahead(bytes < source.direct_read_size());
        ReadResult payload = source.read_into(reinterpret_cast<std::byte*>(samples), bytes);
        if (payload.error || payload.bytes < bytes) return;
        samples_from_little_endian(samples, values);
        samples += values;
        value += values;
        ends[event] = static_cast<std::int64_t>(value);
      }
      copied[part].whole = value == first_value[part + 1] && source.offset() == pieces[part].end.offset;
    } catch (const std::exception&) {
      copied[part].whole = false;
    }
  };
  // The pieces go to at most `threads` threads, each a row of them with about
  // as many bytes to copy as the others' (the first piece has none, if in place).
  std::vector<std::uint64_t> bytes_before{0};
  for (unsigned part = 0; part < count; ++part) {
    const bool stays = part == 0 && first_in_place;
    bytes_before.push_back(bytes_before.back() + (stays ? 0 : pieces[part].end.offset - pieces[part].start.offset));
  }
  const auto tasks = std::clamp<unsigned>(threads, 1, std::max(count, 1u));
  std::vector<unsigned> first_of_task;
  for (unsigned task = 0, part = 0; task <= tasks; ++task) {
    const std::uint64_t share = bytes_before.back() * task / tasks;
    while (part < count && bytes_before[part] < share) ++part;
    first_of_task.push_back(task == tasks ? count : part);
  }
  // A row that gets no thread of its own stays uncopied: the calling thread reads it again.
  auto copy_pieces = [&](unsigned task, Interruptions* interruptions) {
    for (unsigned part = first_of_task[task]; part < first_of_task[task + 1]; ++part) copy_piece(part, interruptions);
  };
  run_parts(tasks, stop, copy_pieces);

  // The pieces copied whole, from the first on, and their header columns.
  unsigned filled = 0;
  bool regular = true;
  std::optional<std::uint64_t> shape;  // the samples of the first event
  for (; filled < count && copied[filled].whole; ++filled) {
    const Copied& part = copied[filled];
    if (pieces[filled].batch.events == 0) continue;
    if (!shape) shape = part.samples;
    regular = regular && part.uniform && part.samples == *shape;
  }
  whole.columns.reserve(first_event[filled]);
  for (unsigned part = 0; part < filled; ++part) whole.columns.extend(pieces[part].batch.columns);
  whole.data.commit(first_value[filled] - whole.data.size());
  whole.offsets.commit(first_event[filled]);
  whole.events = first_event[filled];
  // Regular, with no offsets, when every event has as many samples (as one reader would make it).
  if (regular) {
    whole.offsets = GrowableArray<std::int64_t>();
    whole.samples = shape.value_or(0);
  } else {
    whole.regular = false;
  }
  copied_whole = filled;
  return whole;
}

template <class Parts>
std::pair<typename Parts::Batch, Stop> ColumnReader::finish_parts(typename Parts::Batch whole, Position reached,
                                                                  std::uint64_t max_events, std::uint64_t max_bytes,
                                                                  bool interrupted, Parts& parts) {
  // The records' bytes, as the batch's limit counts them: not the damage stepped over.
  std::uint64_t bytes_taken = reached.offset - at_.offset;
  for (const auto& range : damage_) {
    if (range.offset >= at_.offset) bytes_taken -= range.length;
  }
  at_ = reached;
  // A Ctrl-C ends the read here, as it would one thread's.
  if (interrupted) {
    finished_ = interrupted_at(reached);
    parts.shrink(whole);
    return {std::move(whole), *finished_};
  }
  // The rest, from where the parts that count ended, by this thread: normally
  // no more than the stop at the end of the file.
  if (int error = source_.seek(reached.offset)) {
    Stop failed;
    failed.kind = Stop::Kind::Os;
    failed.at = reached;
    failed.os_error = error;
    finished_ = failed;
  }
  // After the parts, a record that does not fit in what is left of max_bytes
  // ends the batch, as it would have for one reader (a record the format
  // cannot hold, or cut short, stops it before its length counts).
  std::uint64_t bytes_left = max_bytes > bytes_taken ? max_bytes - bytes_taken : 0;
  auto next_bytes = record_bytes_at(reached.offset);
  if (whole.events > 0 && !finished_ && next_bytes && *next_bytes > bytes_left) {
    Stop limit;
    limit.at = reached;
    parts.shrink(whole);
    return {std::move(whole), limit};
  }
  auto [rest, last_stop] = parts.read(*this, max_events - whole.events, bytes_left);
  parts.append(whole, rest);
  parts.shrink(whole);
  return {std::move(whole), last_stop};
}

// The entry points, after the templates they instantiate with this file's own
// types (some compilers want those definitions seen first).
std::pair<AnyBatch, Stop> ColumnReader::read_parallel(std::uint64_t max_events, std::uint64_t max_bytes,
                                                      unsigned threads, bool samples, std::uint64_t part_bytes) {
  if (!splittable(threads)) return read(max_events, max_bytes, nullptr, samples);
  return std::visit(
      [&](const auto& records) -> std::pair<AnyBatch, Stop> {
        WaveformParts<std::decay_t<decltype(records)>> parts(samples);
        auto [batch, stop] = read_in_parts(max_events, max_bytes, threads, part_bytes, records, parts);
        return {AnyBatch(std::move(batch)), stop};
      },
      records_);
}

std::pair<AnyPulseBatch, Stop> ColumnReader::read_pulses_parallel(const PulseSettings& settings,
                                                                  std::uint64_t max_events, std::uint64_t max_bytes,
                                                                  unsigned threads, std::uint64_t part_bytes) {
  if (!splittable(threads)) return read_pulses(settings, max_events, max_bytes);
  return std::visit(
      [&](const auto& records) -> std::pair<AnyPulseBatch, Stop> {
        PulseParts<std::decay_t<decltype(records)>> parts(settings, channel_count());
        auto [batch, stop] = read_in_parts(max_events, max_bytes, threads, part_bytes, records, parts);
        return {AnyPulseBatch(std::move(batch)), stop};
      },
      records_);
}

}  // namespace vesk::arrays
