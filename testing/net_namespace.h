// Runs one test of the current test program again inside a network
// namespace of its own with only loopback up, so that nothing the test (and
// every process it starts) resolves or connects to can leave the machine,
// and every loopback address and port is its own.
//
//   TEST(Suite, Name) {
//     if (!vnxtest::InEmptyNetwork()) {
//       std::string out;
//       const int status = vnxtest::RunTestInEmptyNetwork(dir, "Suite.Name", 240000, &out);
//       if (status == 77) GTEST_SKIP() << "no network namespace here: " << out;
//       EXPECT_EQ(status, 0) << out;
//       return;
//     }
//     ... the test itself ...
//   }
#pragma once

#include <string>

namespace vnxtest {

// True in the copy of the program that RunTestInEmptyNetwork started.
bool InEmptyNetwork();

// Starts this program again as `--gtest_filter=<fullName>` under
// `unshare --net`, with loopback brought up, in directory dir (its output
// goes to dir/console.txt, which *output receives). Waits at most limitMs,
// then kills the child's whole process group. Returns the child's exit
// status (0: the test passed), 77 when no namespace could be made (not
// root, no unshare), -1 when it had to be killed. Not thread-safe (it sets
// an environment variable for the child).
int RunTestInEmptyNetwork(const std::string& dir, const std::string& fullName, int limitMs, std::string* output);

}  // namespace vnxtest
