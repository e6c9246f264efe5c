// Exact division by multiplication for the quantizers of the forward DCT.
#ifndef VRJ_DSP_FDCT_RECIPROCAL_H
#define VRJ_DSP_FDCT_RECIPROCAL_H

#include <cstdint>

// Granlund-Montgomery: for 0 <= n < 2^31 and 0 < q < 2^32,
// n / q == (n * mul) >> shift with shift = 31 + ceil(log2 q) and
// mul = ceil(2^shift / q). With e = mul q - 2^shift < q <= 2^(shift - 31),
// n mul / 2^shift = n / q + n e / (q 2^shift) and n e < 2^shift, so the
// error never reaches the next integer. mul < 2^32 (q > 2^(l-1) for l > 0,
// mul = 2^31 for q = 1), so the product fits 64 bits.
struct VrJReciprocal {
    std::uint64_t mul;
    int shift;
};

inline VrJReciprocal vrj_make_reciprocal(std::uint32_t q) {
    // l = ceil(log2 q): the least l with 2^l >= q (the forms build these per call).
    const int l = q > 1 ? 32 - __builtin_clz(q - 1) : 0;
    const int shift = 31 + l;
    const std::uint64_t p = std::uint64_t(1) << shift;
    return VrJReciprocal{(p + q - 1) / q, shift};
}

#endif
