// The public key that core bundles are verified against: an encoded public
// key record (type 5, 1024 bits) generated or supplied at build time.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t CORE_KEY_SIZE = 176;
extern const uint8_t CORE_PUBLIC_KEY[CORE_KEY_SIZE];
