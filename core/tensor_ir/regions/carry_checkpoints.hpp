// Square-root checkpointing of loop carries for reverse sweeps.
//
// The reverse sweep of an n-step loop needs the carry that entered every step, last step
// first. Keeping all n + 1 carries (the full tape) is the simple way; the store below
// keeps only the carry entering every b-th step during the forward sweep and recomputes
// one block of at most b carries at a time from its checkpoint during the reverse sweep,
// so about 2·sqrt(n) carries are alive at once instead of n + 1.
//
// The store is generic over the carry C (copies must share storage, as `DynamicTensor`
// copies do, so a checkpoint never duplicates elements) and over the step function,
// (C carry, std::size_t step) -> Result<C>, with steps counted from 0 within the sweep; the
// step of `pop_block` may take its carry as a `const C&` instead.
// `checkpoint_block_size` decides from the trip count alone whether to checkpoint and
// with which block; device loop tapes call it too, so host and device checkpoint the
// same loops alike.
//
// Calling order: `block_size`; when it gives b, one `forward` with that b; then
// `pop_block` until it reports nothing left, each block walked from its last carry to its
// first.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace morvex {

// The largest r with r * r <= n, digit by digit in integer arithmetic: a floating square
// root rounds wrongly near the top of the range.
constexpr std::size_t integer_square_root(std::size_t n) {
  std::size_t root = 0;
  std::size_t bit = std::size_t{1} << (std::numeric_limits<std::size_t>::digits - 2);
  while (bit > n) bit >>= 2;
  while (bit != 0) {
    if (n >= root + bit) {
      n -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return root;
}

// The block size b = ceil(sqrt(n)) when checkpointing holds fewer carries than the tape,
// that is when ceil(n / b) + b < n (n >= 6); nothing for shorter loops, which keep the
// full tape.
constexpr std::optional<std::size_t> checkpoint_block_size(std::size_t n) {
  if (n == 0) return std::nullopt;
  const std::size_t root = integer_square_root(n);
  const std::size_t block = root * root < n ? root + 1 : root;
  const std::size_t blocks = n / block + (n % block != 0 ? 1 : 0);
  if (blocks > std::numeric_limits<std::size_t>::max() - block || blocks + block >= n) return std::nullopt;
  return block;
}

// One recomputed block: entry i is the carry that entered step `start + i`.
template <class C>
struct CarryBlock {
  std::size_t start = 0;
  std::vector<C> carries;
};

template <class C>
struct TensorCarryCheckpoints {
  // Entry j is the carry that entered step j * block, in increasing step order; the
  // reverse sweep takes them from the end.
  std::vector<C> checkpoints;
  std::size_t block = 1;
  std::size_t steps = 0;

  static constexpr std::optional<std::size_t> block_size(std::size_t n) { return checkpoint_block_size(n); }

  // The whole forward sweep: the final carry and the store of ceil(n / b) checkpoints
  // (none is taken after the last step). The first error of `step` is returned as it is,
  // and the checkpoints taken so far are released.
  template <class Step>
  static Result<std::pair<C, TensorCarryCheckpoints>> forward(C carry, std::size_t n, std::size_t b,
                                                              Step&& step) {
    MORVEX_ASSERT(b >= 1, "a checkpoint block holds at least one step");
    TensorCarryCheckpoints store;
    store.block = b;
    store.steps = n;
    if (n != 0) {
      store.checkpoints.reserve(n / b + (n % b != 0 ? 1 : 0));
      store.checkpoints.push_back(carry);
    }
    for (std::size_t k = 0; k < n; ++k) {
      carry = MORVEX_TRY(step(std::move(carry), k));
      const std::size_t entered = k + 1;
      if (entered < n && entered % b == 0) store.checkpoints.push_back(carry);
    }
    return std::pair<C, TensorCarryCheckpoints>{std::move(carry), std::move(store)};
  }

  // `forward` with the whole sweep first offered to `sweep(carry, n, b, checkpoints)`, which
  // appends to `checkpoints` (holding the first) the carries entering steps b, 2b, ... below
  // n and returns the final carry, as the steps would; or nothing, the checkpoints as they
  // were, to leave the sweep to `step`.
  template <class Sweep, class Step>
  static Result<std::pair<C, TensorCarryCheckpoints>> forward_with(C carry, std::size_t n, std::size_t b,
                                                                   Sweep&& sweep, Step&& step) {
    MORVEX_ASSERT(b >= 1, "a checkpoint block holds at least one step");
    if (n != 0) {
      TensorCarryCheckpoints store;
      store.block = b;
      store.steps = n;
      store.checkpoints.reserve(n / b + (n % b != 0 ? 1 : 0));
      store.checkpoints.push_back(carry);
      std::optional<C> last = MORVEX_TRY(sweep(std::as_const(carry), n, b, store.checkpoints));
      if (last) return std::pair<C, TensorCarryCheckpoints>{std::move(*last), std::move(store)};
    }
    return forward(std::move(carry), n, b, step);
  }

  // The last block not handed out yet, recomputed from its checkpoint with one step run
  // per carry but the first; nothing once every block is out (asked again, still
  // nothing). The carry leaving the block's last step is not recomputed: the reverse
  // sweep already holds the cotangent flowing out of it. After an error the block's
  // checkpoint is gone.
  template <class Step>
  Result<std::optional<CarryBlock<C>>> pop_block(Step&& step) {
    return pop_block_filled([&](std::vector<C>& carries, std::size_t start, std::size_t length) -> Result<void> {
      for (std::size_t k = start; k + 1 < start + length; ++k) {
        // The carry stays in the block: a step taking its carry by value gets a copy, one
        // taking it by reference reads it where it is.
        C next = MORVEX_TRY(step(std::as_const(carries.back()), k));
        carries.push_back(std::move(next));
      }
      return {};
    });
  }

  // `pop_block` with the carries after the checkpoint computed by `fill(carries, start,
  // length)`: `carries` holds the checkpoint (room reserved for `length` carries), and
  // `fill` appends the carries entering steps start + 1 .. start + length - 1, as the steps
  // of `pop_block` would, at once.
  template <class Fill>
  Result<std::optional<CarryBlock<C>>> pop_block_filled(Fill&& fill) {
    if (checkpoints.empty()) return std::optional<CarryBlock<C>>();
    const std::size_t index = checkpoints.size() - 1;
    CarryBlock<C> out;
    out.start = index * block;
    const std::size_t length = std::min(steps - out.start, block);
    out.carries.reserve(length);
    out.carries.push_back(std::move(checkpoints.back()));
    checkpoints.pop_back();
    MORVEX_TRY(fill(out.carries, out.start, length));
    return std::optional<CarryBlock<C>>(std::move(out));
  }
};

}  // namespace morvex
