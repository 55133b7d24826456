// Big-endian load and store of 16-, 32-, 64- and 128-bit values, used by the
// packet and signature code, and little-endian load and store of 32- and
// 64-bit values, used by the client's own files (queue.dat, the user-ID
// file, a core's progress record). Each does nothing when either pointer is
// null. The big-endian 64-bit forms put the high 32-bit word first, the
// little-endian ones the low word; the 128-bit forms handle two 64-bit
// values, the first one first. Thread-safe.
#pragma once

#include <cstdint>

void v3LoadBE16(uint16_t* destination, const void* source);
void v3LoadBE32(uint32_t* destination, const void* source);
void v3LoadBE64(uint64_t* destination, const void* source);
// destination points to two values; source to 16 bytes.
void v3LoadBE128(uint64_t* destination, const void* source);

void v3StoreBE16(void* destination, uint16_t value);
void v3StoreBE32(void* destination, uint32_t value);
void v3StoreBE64(void* destination, uint64_t value);
// value points to two values; destination to 16 bytes.
void v3StoreBE128(void* destination, const uint64_t* value);

void v3LoadLE32(uint32_t* destination, const void* source);
void v3LoadLE64(uint64_t* destination, const void* source);
void v3StoreLE32(void* destination, uint32_t value);
void v3StoreLE64(void* destination, uint64_t value);
