// While a search runs, the collector's oldest generation is collected less often: a full
// collection walks the whole search graph (several containers per node), which would make a
// search of many nodes cost more per node the longer it runs. Younger generations are collected
// as usual.
#pragma once

#include "refs.hpp"

namespace tw::base {

class FullCollectionsDeferred {
 public:
  // Defers full collections when the thresholds can be read and changed. Collecting as usual
  // is always correct, so a failure here is forgotten (and a pending error left alone).
  FullCollectionsDeferred() noexcept;
  FullCollectionsDeferred(const FullCollectionsDeferred &) = delete;
  FullCollectionsDeferred &operator=(const FullCollectionsDeferred &) = delete;
  // Gives the thresholds back, unless other code changed them meanwhile; false with an
  // exception set when that fails. Runs once; the destructor runs it if nothing else did.
  bool restore() noexcept;
  ~FullCollectionsDeferred();

 private:
  static constexpr int kDeferred = 1000;
  // Everything giving the thresholds back needs is made at the start, so that it allocates
  // nothing when it runs (after an allocation failure, say).
  Ref get_threshold_, set_threshold_, restore_args_;
  int t0_ = 0, t1_ = 0;
  bool active_ = false;
};

}  // namespace tw::base
