// The positions a gather reads or a scatter writes along its axis.
//
// A sequence is held in one of two forms, chosen when it is made and never changed: the
// positions as a list, or, when they step evenly (a subscript's stepped or reversed range),
// as the first position, the signed step and the count, so that a selection of millions of
// elements holds three numbers instead of a list as long as itself. The form is canonical:
// a list that steps evenly by a nonzero step is always held as steps, and one position has
// step 1, so two sequences of the same positions are also of the same form. Readers see one
// sequence either way (its size, each position, iteration in order); `stepped()` tells the
// ones that can copy through a strided view.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace morvex {

class IndexSequence {
 public:
  // Operations holding a sequence compare it by its positions, not by identity.
  static constexpr bool kComparesByValue = true;

  // Positions first + k * step for k < count.
  struct Steps {
    std::size_t first = 0;
    std::int64_t step = 1;
    std::size_t count = 0;
    bool operator==(const Steps&) const = default;

    // The last position, when the positions run from the first to it within the signed
    // range, so that every one lies between the two; none when they leave it (their values
    // then wrap modulo 2^64) or there are none.
    std::optional<std::size_t> last() const {
      constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
      std::int64_t span = 0;
      std::int64_t end = 0;
      if (count == 0 || first > kMost || count - 1 > kMost ||
          __builtin_mul_overflow(static_cast<std::int64_t>(count - 1), step, &span) ||
          __builtin_add_overflow(static_cast<std::int64_t>(first), span, &end) || end < 0) {
        return std::nullopt;
      }
      return static_cast<std::size_t>(end);
    }
  };

  // No positions.
  IndexSequence() = default;
  // The positions of `list`, held as steps when they step evenly.
  IndexSequence(std::vector<std::size_t> list) {  // NOLINT(google-explicit-constructor): a list is a sequence
    if (const std::optional<Steps> even = even_steps(list)) {
      steps_ = *even;
    } else {
      list_ = std::move(list);
    }
  }
  IndexSequence(std::initializer_list<std::size_t> list) : IndexSequence(std::vector<std::size_t>(list)) {}
  // `count` positions from `first`, `step` apart; every one of them must be a position (the
  // caller has checked the range). A step of zero repeats one position, which a list holds.
  static IndexSequence stepped(std::size_t first, std::int64_t step, std::size_t count) {
    if (step == 0 && count > 1) return IndexSequence(std::vector<std::size_t>(count, first));
    IndexSequence out;
    out.steps_ = Steps{first, count <= 1 ? 1 : step, count};
    return out;
  }

  std::size_t size() const { return steps_ ? steps_->count : list_.size(); }
  bool empty() const { return size() == 0; }
  std::size_t operator[](std::size_t k) const {
    if (!steps_) return list_[k];
    // Modulo 2^64, as the list the steps were read from holds the positions.
    return steps_->first + k * static_cast<std::size_t>(steps_->step);
  }
  // The first position, in order, at or beyond `extent`, if any. Evenly stepped positions
  // that do not wrap lie between their first and last, so a selection of millions of
  // positions is checked without reading them.
  std::optional<std::size_t> first_at_or_beyond(std::size_t extent) const {
    if (steps_) {
      if (const std::optional<std::size_t> last = steps_->last()) {
        if (steps_->first >= extent) return steps_->first;
        if (*last < extent) return std::nullopt;
        // Rising from below `extent` to the last at or beyond it: the first k with
        // first + k * step >= extent.
        const auto step = static_cast<std::size_t>(steps_->step);
        return steps_->first + ((extent - steps_->first - 1) / step + 1) * step;
      }
    }
    for (const std::size_t position : *this) {
      if (position >= extent) return position;
    }
    return std::nullopt;
  }
  // The first, step and count when the positions step evenly.
  const std::optional<Steps>& stepped() const { return steps_; }
  // The positions as a list (a device table, a listing's first few): made on demand.
  std::vector<std::size_t> to_vector() const {
    if (!steps_) return list_;
    std::vector<std::size_t> out(size());
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = (*this)[k];
    return out;
  }
  // The same positions in the opposite order.
  IndexSequence reversed() const {
    if (steps_) {
      if (steps_->count <= 1) return *this;
      return stepped((*this)[steps_->count - 1], -steps_->step, steps_->count);
    }
    return IndexSequence(std::vector<std::size_t>(list_.rbegin(), list_.rend()));
  }

  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::size_t;
    iterator() = default;
    iterator(const IndexSequence* sequence, std::size_t at) : sequence_(sequence), at_(at) {}
    std::size_t operator*() const { return (*sequence_)[at_]; }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    const IndexSequence* sequence_ = nullptr;
    std::size_t at_ = 0;
  };
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  // The same positions in the same order (the canonical form makes that the same form).
  bool operator==(const IndexSequence& other) const { return steps_ == other.steps_ && list_ == other.list_; }

 private:
  static std::optional<Steps> even_steps(const std::vector<std::size_t>& list) {
    if (list.empty()) return std::nullopt;
    if (list.size() == 1) return Steps{list[0], 1, 1};
    const auto step = static_cast<std::int64_t>(list[1] - list[0]);
    if (step == 0) return std::nullopt;
    for (std::size_t k = 2; k < list.size(); ++k) {
      if (static_cast<std::int64_t>(list[k] - list[k - 1]) != step) return std::nullopt;
    }
    return Steps{list[0], step, list.size()};
  }

  std::optional<Steps> steps_;
  std::vector<std::size_t> list_;
};

}  // namespace morvex
