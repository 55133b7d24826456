// The start-up benchmark: how many 64 x 64 double-precision matrix products
// this machine computes per second of net compute time.
#pragma once

#include <cstdint>

// Repeats the product (and the same loops without the multiply-add, to
// remove the loop overhead) with doubling repetition counts until the net
// time exceeds one second; returns the whole number of products per second
// (0 when the clock cannot be read). The last round takes one to two
// seconds of products, its calibration under a tenth of that, and the
// earlier rounds together as much again: about 2.2 to 4.4 seconds of wall
// time on an idle processor, more when it is shared. Times through v3TimeNow, so a
// test may drive it with a fake clock. Thread-safe.
uint64_t RunBenchmark();
