// Running a test again inside a network namespace of its own with only
// loopback up, so that nothing the test or the programs it starts connect
// to can leave the machine.
#pragma once

#include <string>

namespace vnxtest {

// True in the copy of the test program started by RerunInEmptyNetwork.
bool InEmptyNetwork();

// Runs this test program again with --gtest_filter=filter in a child that
// leads its own process group, inside a new network namespace (unshare
// --net) with loopback up, working in dir; waits at most limitSeconds and
// kills the child's whole group when it overstays. Returns the child's exit
// status (0: the test passed), 77 when no namespace could be made; *output
// gets what it printed (dir/console.txt).
int RerunInEmptyNetwork(const std::string& dir, const std::string& filter, std::string* output,
                        int limitSeconds = 240);

}  // namespace vnxtest
