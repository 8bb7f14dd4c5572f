// libFuzzer target: arbitrary bytes as an event file, read to the end by the WD1
// reader and, after the layout probe, by the WD2 reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/wd1_reader.hpp"
#include "core/wd2_reader.hpp"
#include "in_memory_file.hpp"

namespace {

// Steps until the end; every step consumes a header or ends, so this terminates.
template <class Reader, class Event>
void drain(Reader& reader, std::size_t size) {
  for (std::size_t steps = 0; steps <= size / 24 + 2; ++steps) {
    auto outcome = reader.next();
    if (auto* event = std::get_if<Event>(&outcome)) {
      // Touch every sample, so that a wrong length shows as a bad read.
      const std::byte* bytes = event->data.bytes();
      volatile unsigned sum = 0;
      for (std::size_t i = 0; i < event->data.size_bytes(); ++i) sum = sum + static_cast<unsigned>(bytes[i]);
      continue;
    }
    if (std::holds_alternative<vesk::InternalError>(outcome)) continue;
    return;  // end of data or read failure
  }
  std::abort();  // a step that consumed nothing
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto stream = vesk::RecordStream::over(in_memory_file(data, size))) {
    vesk::WD1Reader reader(std::move(*stream));
    drain<vesk::WD1Reader, vesk::WD1Event>(reader, size);
  }
  if (auto stream = vesk::RecordStream::over(in_memory_file(data, size))) {
    auto opened = vesk::WD2Reader::open(std::move(*stream));
    if (auto* reader = std::get_if<vesk::WD2Reader>(&opened)) {
      drain<vesk::WD2Reader, vesk::WD2Event>(*reader, size);
    }
  }
  return 0;
}
