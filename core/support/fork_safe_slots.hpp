// Locks of build-once slots that a fork never leaves held in the child.
//
// A slot that builds its value under its own mutex (regions/region_plans.hpp) may be in a
// long build on one thread while another forks. The child has only the forking thread, so
// it would find the slot's mutex held by a thread that does not exist there and wait for
// ever at its own first request. Every slot's slow path therefore counts itself, by the
// address of its mutex, in one process-wide register while it waits for the mutex or holds
// it (`SlotEntry`), and changes the slot's data only under the register's lock
// (`SlotChange`). Fork handlers hold that lock across `fork`; in the child they give every
// counted mutex anew (unlocked) and empty the register. The child then sees each slot
// either with its value whole or with none, and builds the missing ones itself; the
// parent's slots are not touched.
//
// The register and the handlers are made when the library loads, before any thread of ours
// exists, never on first use. A slot whose value is stored is read without either (an
// acquire load of its own); only the waits and builds pay for the register.
#pragma once

#include <mutex>

namespace morvex::fork_safe {

// While alive: `mutex`, which the owner is about to take or holds, is given anew in a
// child forked meanwhile. Made before the mutex is taken and destroyed after it is
// released, so that every holder is counted.
class SlotEntry {
 public:
  explicit SlotEntry(std::mutex& mutex);
  ~SlotEntry();
  SlotEntry(const SlotEntry&) = delete;
  SlotEntry& operator=(const SlotEntry&) = delete;

 private:
  std::mutex& mutex_;
};

// While alive, no fork takes place: a slot's data changed under it (a value stored and
// published, an entry inserted) is in a child whole or not at all. Kept short: it never
// spans a build.
class SlotChange {
 public:
  SlotChange();
  ~SlotChange();
  SlotChange(const SlotChange&) = delete;
  SlotChange& operator=(const SlotChange&) = delete;
};

}  // namespace morvex::fork_safe
