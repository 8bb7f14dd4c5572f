// libFuzzer target: arbitrary bytes as an event file, read by the WD1 reader and,
// after the layout probe, by the WD2 reader. Each reader reads the file twice: once
// complete, and once while it grows, appended in pieces of sizes drawn from the
// input's hash, polled to its end after every piece. Both reads must yield the same
// events and failures in the same order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "core/wd1_reader.hpp"
#include "core/wd2_reader.hpp"

namespace {

// An empty in-memory file. Bytes are appended with pwrite, which leaves alone the
// offset that a reader's descriptor (a dup sharing it) reads from.
class GrowingFile {
 public:
  GrowingFile() : fd_(memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_.get() < 0) std::abort();
  }

  void append(const std::uint8_t* data, std::size_t size) {
    for (std::size_t written = 0; written < size;) {
      ssize_t got = pwrite(fd_.get(), data + written, size - written, static_cast<off_t>(size_ + written));
      if (got <= 0) std::abort();
      written += static_cast<std::size_t>(got);
    }
    size_ += size;
  }

  std::size_t size() const { return size_; }

  // A stream over the file from offset 0, as the readers get it from open().
  vesk::RecordStream stream_from_start() {
    if (lseek(fd_.get(), 0, SEEK_SET) != 0) std::abort();
    auto stream = vesk::RecordStream::over(vesk::FileDescriptor(dup(fd_.get())));
    if (!stream) std::abort();
    return std::move(*stream);
  }

 private:
  vesk::FileDescriptor fd_;
  std::size_t size_ = 0;
};

// What the steps of one reading yielded, as bytes to compare: for each step every
// header field and every sample byte (so that a wrong length shows as a bad read),
// or the failure's message, followed by the entry's length and kind, so that equal
// logs mean equal steps. One growing string: the log costs no allocation a step.
class StepLog {
 public:
  void add(const vesk::WD1Event& event) {
    std::size_t start = bytes_.size();
    for (auto field : {event.event_size, event.board_id, event.pattern, event.board_channel,
                       event.event_counter, event.timestamp}) {
      put(field);
    }
    put_samples(event.data);
    end(start, 'E');
  }

  void add(const vesk::WD2Event& event) {
    std::size_t start = bytes_.size();
    put(event.event_counter);
    put(event.timestamp);
    put(event.samples);
    put(event.sampling_period);
    put(event.channels);
    put_samples(event.data);
    end(start, 'E');
  }

  void add(char kind, const std::string& message) {
    std::size_t start = bytes_.size();
    bytes_ += message;
    end(start, kind);
  }

  bool operator==(const StepLog&) const = default;

 private:
  void end(std::size_t start, char kind) {
    put(bytes_.size() - start);
    bytes_ += kind;
  }

  template <class Value>
  void put(Value value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }

  template <class Sample>
  void put_samples(const vesk::SampleBuffer<Sample>& samples) {
    if (samples.size() > 0) bytes_.append(reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
  }

  std::string bytes_;
};

// Steps until the end of what the file holds. Every step that does not end
// consumes at least 24 bytes, so `budget` (steps left for the whole input)
// running out means a step that consumed nothing.
template <class Event, class Reader>
void read_to_end(Reader& reader, StepLog& steps, std::size_t& budget) {
  while (true) {
    if (budget-- == 0) std::abort();
    auto outcome = reader.next();
    if (auto* event = std::get_if<Event>(&outcome)) {
      steps.add(*event);
    } else if (auto* failure = std::get_if<vesk::InternalError>(&outcome)) {
      steps.add('F', failure->message);
    } else if (auto* read_failure = std::get_if<vesk::ReadFailure>(&outcome)) {
      steps.add('R', read_failure->error.message());
      return;
    } else {
      return;  // the end of the data
    }
  }
}

// Piece sizes from the input's hash: now and then a single byte or a few, mostly
// up to a third of the input, so that cuts fall anywhere in headers and payloads
// while an execution takes only a handful of appends and polls.
class PieceSizes {
 public:
  // The standard library's hash is not instrumented, so hashing costs the fuzzer
  // no comparisons of its own.
  PieceSizes(const std::uint8_t* data, std::size_t size)
      : state_(std::hash<std::string_view>{}({reinterpret_cast<const char*>(data), size}) | 1),
        large_(size / 3 + 2) {}

  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    switch (state_ % 8) {
      case 0: return 1;
      case 1: return 1 + (state_ >> 8) % 32;
      default: return 1 + (state_ >> 8) % large_;
    }
  }

 private:
  std::uint64_t state_;  // xorshift, never 0
  std::size_t large_;
};

struct Reading {
  bool opened = false;
  StepLog steps;
};

// Appends the input to an empty file in pieces of next_piece() bytes and reads the
// file to its end after each. A reader that cannot open on the part written so far
// (the WD2 layout probe needs two records) is tried again after the next piece.
template <class Event, class Reader, class Open, class NextPiece>
Reading read_while_appending(const std::uint8_t* data, std::size_t size, Open open, NextPiece next_piece) {
  GrowingFile file;
  Reading reading;
  std::optional<Reader> reader;
  std::size_t budget = size / 24 + 1;
  do {
    file.append(data + file.size(), std::min(next_piece(), size - file.size()));
    if (!reader) reader = open(file.stream_from_start());
    if (reader) {
      ++budget;  // the end of each piece is a step of its own
      read_to_end<Event>(*reader, reading.steps, budget);
    }
  } while (file.size() < size);
  reading.opened = reader.has_value();
  return reading;
}

std::optional<vesk::WD1Reader> open_wd1(vesk::RecordStream stream) { return vesk::WD1Reader(std::move(stream)); }

std::optional<vesk::WD2Reader> open_wd2(vesk::RecordStream stream) {
  auto opened = vesk::WD2Reader::open(std::move(stream));
  if (auto* reader = std::get_if<vesk::WD2Reader>(&opened)) return std::move(*reader);
  return std::nullopt;
}

template <class Event, class Reader, class Open>
void check_growing_equals_complete(const std::uint8_t* data, std::size_t size, Open open) {
  Reading complete = read_while_appending<Event, Reader>(data, size, open, [size] { return size; });
  PieceSizes pieces(data, size);
  Reading growing = read_while_appending<Event, Reader>(data, size, open, [&pieces] { return pieces.next(); });
  if (complete.opened != growing.opened || complete.steps != growing.steps) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_growing_equals_complete<vesk::WD1Event, vesk::WD1Reader>(data, size, open_wd1);
  check_growing_equals_complete<vesk::WD2Event, vesk::WD2Reader>(data, size, open_wd2);
  return 0;
}
