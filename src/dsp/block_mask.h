// The non-zero mask of a block's spectral band, portable and SSE2 forms.
#ifndef VRJNZMASK_H
#define VRJNZMASK_H

#include <cstdint>

#include "decode/entropy_decoder.h"  // VRJ_HOT_INLINE, the order tables

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Bits 0..n-1 (n up to 64).
VRJ_HOT_INLINE std::uint64_t vrj_below(int n) {
    return n >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
}

// Turns a mask by storage position into one by zigzag index: byte i of the
// storage mask (positions 8i..8i+7) looks up its share in T[i].
struct VrJZigzagMaskTbl {
    std::uint64_t T[8][256];
    explicit VrJZigzagMaskTbl(const int* order) : T() {
        int zz[64] = {};
        for (int k = 0; k < 64; ++k) zz[order[k] & 63] = k;
        for (int i = 0; i < 8; ++i)
            for (int v = 0; v < 256; ++v)
                for (int j = 0; j < 8; ++j)
                    if (v >> j & 1) T[i][v] |= std::uint64_t(1) << zz[8 * i + j];
    }
};

// Bit k set for each zigzag index k in Ss..Se whose coefficient blk[order[k]]
// is non-zero: one test per index.
VRJ_HOT_INLINE std::uint64_t nonzero_mask_portable(const short* blk, const int* order, int ss,
                                                   int se) {
    std::uint64_t zz = 0;
    for (int k = ss; k <= se; ++k) zz |= static_cast<std::uint64_t>(blk[order[k]] != 0) << k;
    return zz;
}

#if defined(__SSE2__)
// The same mask for the order table tbl was built from: the 64 coefficients
// are compared with zero in storage order and the result is remapped.
VRJ_HOT_INLINE std::uint64_t nonzero_mask_sse2(const short* blk, const VrJZigzagMaskTbl& tbl,
                                               int ss, int se) {
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 16 * i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 16 * i + 8));
        const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
        m |= static_cast<std::uint64_t>(~_mm_movemask_epi8(z) & 0xFFFF) << (16 * i);
    }
    std::uint64_t zz = 0;
    for (int i = 0; i < 8; ++i) zz |= tbl.T[i][(m >> (8 * i)) & 0xFF];
    return zz & vrj_below(se + 1) & ~vrj_below(ss);
}
#endif

// The remapping table for one of the library's two order tables; null for
// any other order and in builds without SSE2, which use the portable form.
inline const VrJZigzagMaskTbl* nonzero_mask_tbl(const int* order) {
#if defined(__SSE2__)
    static const VrJZigzagMaskTbl natural(vrj_zigzag), transposed(vrj_zigzag_t);
    if (order == vrj_zigzag) return &natural;
    if (order == vrj_zigzag_t) return &transposed;
#else
    (void)order;
#endif
    return nullptr;
}

// The dispatch point, fixed at compile time: SSE2 is part of x86-64, so no
// run-time check. tbl comes from nonzero_mask_tbl(order).
VRJ_HOT_INLINE std::uint64_t nonzero_mask(const short* blk, const int* order,
                                          const VrJZigzagMaskTbl* tbl, int ss, int se) {
#if defined(__SSE2__)
    if (tbl) return nonzero_mask_sse2(blk, *tbl, ss, se);
#else
    (void)tbl;
#endif
    return nonzero_mask_portable(blk, order, ss, se);
}

#endif
