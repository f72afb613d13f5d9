/*
 * Reverses byte order: integers by value, so 0x1234 gives 0x3412, floats in place.
 */
#include <cstring>

#include "shell/host/corelib.h"

extern "C" {

uint32_t U_LongSwap(uint32_t value) { return __builtin_bswap32(value); }

uint16_t U_ShortSwap(uint16_t value) { return __builtin_bswap16(value); }

void U_FpShortSwap(float* value) {
    if (!value) return;
    uint32_t bits;
    // The bits stay in an integer because reversed bytes can form a NaN, which a float copy might
    // alter.
    std::memcpy(&bits, value, sizeof bits);
    bits = __builtin_bswap32(bits);
    std::memcpy(value, &bits, sizeof bits);
}

} // extern "C"
