// The start-up benchmark: how many 64 x 64 double-precision matrix products
// this machine computes per second of net compute time.
#pragma once

#include <cstdint>

// Repeats the product (and the same loops with empty bodies, to remove the
// loop overhead) with doubling repetition counts until the net time exceeds
// one second; returns the whole number of products per second (0 when the
// clock cannot be read). The last round alone takes over a second of
// compute plus its calibration, and the earlier rounds together about as
// much again: several seconds of wall time. Times through v3TimeNow, so a
// test may drive it with a fake clock. Thread-safe.
uint64_t RunBenchmark();
