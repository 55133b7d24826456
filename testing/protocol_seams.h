// A scoped guard for the network wait limit (netWaitLimit), the seam by
// which tests shorten the client's network waits: it sets the limit when
// made and puts back what was there before when it goes out of scope, also
// after a failed assertion has left the test early. Guards nest.
#pragma once

#include <cstdint>

#include "protocol/transport.h"

namespace vnxtest {

// netWaitLimit (milliseconds) for the life of the object.
class ScopedNetWaitLimit {
 public:
  explicit ScopedNetWaitLimit(uint32_t ms) : previous_(netWaitLimit.exchange(ms)) {}
  ~ScopedNetWaitLimit() { netWaitLimit = previous_; }
  ScopedNetWaitLimit(const ScopedNetWaitLimit&) = delete;
  ScopedNetWaitLimit& operator=(const ScopedNetWaitLimit&) = delete;

 private:
  uint32_t previous_;
};

}  // namespace vnxtest
