// Poisoning: a record whose lock was held while a panic unwound is marked, so that its users can
// tell (the log file then takes nothing more). Any thread; the flag is guarded by the record's lock.
#pragma once

#include <exception>

namespace korvane_lib {

// Marks a record poisoned when a panic unwinds out of the scope that holds its lock. Take
// it right after the lock, in the same scope; `poisoned` must be guarded by that lock.
class PoisonOnUnwind {
 public:
  explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned), entry_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > entry_) poisoned_ = true;
  }
  PoisonOnUnwind(const PoisonOnUnwind&) = delete;
  PoisonOnUnwind& operator=(const PoisonOnUnwind&) = delete;

 private:
  bool& poisoned_;
  int entry_;  // exceptions already in flight when the scope began do not count
};

}  // namespace korvane_lib
