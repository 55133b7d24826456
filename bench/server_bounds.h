// The options that lift every bound a server keeps for the open network,
// for the server benchmarks: all their simulated clients come from one
// address (127.0.0.1), so that per-address connections, rates and shares
// would otherwise ration them as one volunteer. A bound the server gains
// is added here, once for every benchmark.
#pragma once

#include <string>
#include <vector>

namespace benchserver {

inline const std::vector<std::string> LIFTED_BOUNDS = {
    "--per-address", "0",  // connections per address
    "--id-rate", "0",      // new user IDs per address
    "--work-rate", "0",    // work requests per client
    "--address-work-rate", "0",  // work requests per address, all its clients together
    "--per-user", "0",           // units per user ID, all its machines together
    "--units-per-address", "0",  // units per address, all its clients together
    "--ids-per-address", "0",    // new user IDs per address and window
};

// The options with the bounds lifted after them.
inline std::vector<std::string> Lifted(std::vector<std::string> options) {
  options.insert(options.end(), LIFTED_BOUNDS.begin(), LIFTED_BOUNDS.end());
  return options;
}

}  // namespace benchserver
