// An input iterator over a source that hands out its items one at a time
// through `std::optional<Item> next()` (absent once it is used up), so that
// such a lazy sequence can serve a range-for: `begin()` returns
// `NextIterator(this)`, which takes the first item at once, and `end()` a
// default-made one. Two iterators compare equal when both are at the end or
// both are not. Not thread-safe: one reader walks a source.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>

namespace qor {

template <class Source, class Item>
class NextIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Item;
  using difference_type = std::ptrdiff_t;
  using pointer = const Item*;
  using reference = const Item&;

  NextIterator() = default;
  explicit NextIterator(Source* source) : source_(source) { advance(); }
  reference operator*() const { return *current_; }
  pointer operator->() const { return &*current_; }
  NextIterator& operator++() {
    advance();
    return *this;
  }
  void operator++(int) { advance(); }
  bool operator==(const NextIterator& other) const { return current_.has_value() == other.current_.has_value(); }

 private:
  void advance() { current_ = source_ ? source_->next() : std::nullopt; }
  Source* source_ = nullptr;
  std::optional<Item> current_;
};

}  // namespace qor
