// One column per header field: `HeaderColumns<Header, &Header::a, &Header::b>`
// keeps a GrowableArray of each named member's type, in the order given, and
// appends a decoded header to all of them at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

#include "growable_array.hpp"

namespace vesk::arrays {

// Columns grow by half again when full, and start at a useful size.
constexpr std::size_t grown_capacity(std::size_t capacity) { return capacity + capacity / 2 + 64; }

template <class Header, auto... Fields>
class HeaderColumns {
  template <auto Field>
  using FieldType = std::remove_cvref_t<decltype(std::declval<const Header&>().*Field)>;

 public:
  static constexpr std::size_t kCount = sizeof...(Fields);

  // Writes headers into room reserved beforehand, through pointers of its own,
  // which no store of a sample can alias: the loop that fills a batch need not
  // read the columns' state again after every record. commit() then counts
  // what was written.
  class Appender {
   public:
    explicit Appender(HeaderColumns& columns)
        : ends_(std::apply([](auto&... column) { return std::tuple{column.end()...}; }, columns.columns_)) {}
    void put(const Header& header) {
      std::apply([&](auto*&... end) { ((*end++ = header.*Fields), ...); }, ends_);
    }

   private:
    std::tuple<FieldType<Fields>*...> ends_;
  };

  std::size_t size() const { return std::get<0>(columns_).size(); }
  std::size_t capacity() const { return std::get<0>(columns_).capacity(); }

  // Room for `count` events in every column. A column may be given more than
  // asked (a large block is whole huge pages), and how much more depends on its
  // item size, so the columns' capacities differ: see capacity().
  void reserve(std::size_t count) {
    for_each([&](std::size_t, auto& column) { column.reserve(count); });
  }
  // The events that every column has room for.
  std::size_t capacity() {
    std::size_t least = SIZE_MAX;
    for_each([&](std::size_t, auto& column) { least = std::min(least, column.capacity()); });
    return least;
  }
  void append(const Header& header) {
    if (size() == capacity()) reserve(grown_capacity(capacity()));
    Appender(*this).put(header);
    commit(1);
  }
  void commit(std::size_t count) {
    for_each([&](std::size_t, auto& column) { column.commit(count); });
  }
  void shrink_to_fit() {
    for_each([](std::size_t, auto& column) { column.shrink_to_fit(); });
  }

  // Views of `count` events of every column from `start` (GrowableArray::view).
  HeaderColumns view(std::size_t start, std::size_t count) {
    HeaderColumns part;
    each_pair(part, [&](auto& whole, auto& view) { view = whole.view(start, count); });
    return part;
  }
  // Whether any view moved to storage of its own.
  bool owned() const {
    return std::apply([](const auto&... column) { return (column.owned() || ...); }, columns_);
  }
  // Appends the events of `other`.
  void extend(HeaderColumns& other) {
    each_pair(other, [](auto& column, auto& more) {
      column.reserve(column.size() + more.size());
      if (more.size()) std::memcpy(column.end(), more.data(), more.size() * sizeof(*more.data()));
      column.commit(more.size());
    });
  }

  // Calls `visit(index, column)` for each column in order; stops at the first
  // call that returns false, if it returns a bool, and says whether all passed.
  template <class Visit>
  bool for_each(Visit&& visit) {
    return std::apply(
        [&](auto&... column) {
          std::size_t index = 0;
          return (call(visit, index++, column) && ...);
        },
        columns_);
  }

 private:
  template <class Visit, class Column>
  static bool call(Visit& visit, std::size_t index, Column& column) {
    if constexpr (std::is_void_v<decltype(visit(index, column))>) {
      visit(index, column);
      return true;
    } else {
      return visit(index, column);
    }
  }

  // Calls `visit(mine, theirs)` for each column of this and another set.
  template <class Visit>
  void each_pair(HeaderColumns& other, Visit&& visit) {
    [&]<std::size_t... Index>(std::index_sequence<Index...>) {
      (visit(std::get<Index>(columns_), std::get<Index>(other.columns_)), ...);
    }(std::index_sequence_for<FieldType<Fields>...>{});
  }

  std::tuple<GrowableArray<FieldType<Fields>>...> columns_;
};

}  // namespace vesk::arrays
