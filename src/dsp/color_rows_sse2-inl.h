// Row colour conversion of the decoding options in SSE2: the band
// converters' YCbCr arithmetic on planar byte rows, 16 pixels at a time, the
// source of three forms. The including source defines VRJ_ROWS_PSHUFB to
// interleave the bytes with pshufb (SSSE3) and VRJ_ROWS_WIDE to convert 32
// pixels a step (AVX2), and compiles its own copy with its instruction set.
#ifndef VRJ_DSP_COLOR_ROWS_SSE2_INL_H
#define VRJ_DSP_COLOR_ROWS_SSE2_INL_H

#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif
#if defined(VRJ_ROWS_PSHUFB)
#include <tmmintrin.h>
#endif
#if defined(VRJ_ROWS_WIDE)
#include <immintrin.h>
#endif

#include "common/internal.h"
#include "dsp/kernels.h"

#if defined(VRJ_ROWS_PSHUFB)
#define VRJ_INTERLEAVE_PSHUFB 1
#endif
#include "dsp/rgb_interleave_sse2-inl.h"

namespace {

typedef __m128i V;

inline V k16(int k) { return _mm_set1_epi16(static_cast<short>(k)); }

// The colour tables' terms from d = sample - 128, split so that every
// product fits 16 bits (see ycc_to_rgb_sse2.cpp for the derivation):
//   R = dr + ((103 dr + 128) >> 8), B = 2 db + ((512 - 233 db) >> 10),
//   G = (((20 - 11 db) >> 3) + ((37 dr + 128) >> 8) - 3 dr) / 4, truncating.
inline void terms(V cb, V cr, V& r, V& g, V& b) {
    const V db = _mm_sub_epi16(cb, k16(128));
    const V dr = _mm_sub_epi16(cr, k16(128));
    r = _mm_add_epi16(dr,
                      _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(dr, k16(103)), k16(128)), 8));
    b = _mm_add_epi16(_mm_add_epi16(db, db),
                      _mm_srai_epi16(_mm_sub_epi16(k16(512), _mm_mullo_epi16(db, k16(233))), 10));
    const V gcb = _mm_srai_epi16(_mm_sub_epi16(k16(20), _mm_mullo_epi16(db, k16(11))), 3);
    const V gcr =
        _mm_sub_epi16(_mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(dr, k16(37)), k16(128)), 8),
                      _mm_mullo_epi16(dr, k16(3)));
    V s = _mm_add_epi16(gcb, gcr);
    s = _mm_add_epi16(s, _mm_and_si128(_mm_srai_epi16(s, 15), k16(3)));
    g = _mm_srai_epi16(s, 2);
}

// The accurate terms (put_rgb_accurate), exact in 32-bit lanes: each
// constant of 16 fractional bits is a multiple of 65536 plus a 16-bit part,
//   R = dr + ((26345 dr + 32768) >> 16), B = 2 db + ((32768 - 14942 db) >> 16),
//   G = ((32768 - 22554 db + 18734 dr) >> 16) - dr,
// the rounding constant entering madd as the pair (2, 16384) where it fits.
inline V pair16(int a, int b) {
    return _mm_set1_epi32(
        static_cast<int>((static_cast<unsigned>(b) << 16) | (static_cast<unsigned>(a) & 0xFFFFu)));
}

inline V madd_hi(V a, V b, V k, V add) {
#if defined(__aarch64__)
    // Neon multiplies and accumulates the 16-bit lanes without pairing them.
    const int16x8_t x = vreinterpretq_s16_s32(a), y = vreinterpretq_s16_s32(b);
    const int16x8_t kk = vreinterpretq_s16_s32(k);
    const int16x4_t k0 = vdup_laneq_s16(kk, 0), k1 = vdup_laneq_s16(kk, 1);
    const int32x4_t lo =
        vmlal_s16(vaddq_s32(vmull_s16(vget_low_s16(x), k0), add), vget_low_s16(y), k1);
    const int32x4_t hi =
        vmlal_s16(vaddq_s32(vmull_s16(vget_high_s16(x), k0), add), vget_high_s16(y), k1);
    return vreinterpretq_s32_s16(
        vcombine_s16(vqmovn_s32(vshrq_n_s32(lo, 16)), vqmovn_s32(vshrq_n_s32(hi, 16))));
#else
    const V lo =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(a, b), k), add), 16);
    const V hi =
        _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(a, b), k), add), 16);
    return _mm_packs_epi32(lo, hi);
#endif
}

inline void terms_accurate(V cb, V cr, V& r, V& g, V& b) {
    const V db = _mm_sub_epi16(cb, k16(128));
    const V dr = _mm_sub_epi16(cr, k16(128));
    const V two = k16(2), none = _mm_setzero_si128();
    r = _mm_add_epi16(dr, madd_hi(dr, two, pair16(26345, 16384), none));
    b = _mm_add_epi16(_mm_add_epi16(db, db), madd_hi(db, two, pair16(-14942, 16384), none));
    g = _mm_sub_epi16(madd_hi(db, dr, pair16(-22554, 18734), _mm_set1_epi32(32768)), dr);
}

#if defined(VRJ_ROWS_WIDE)
typedef __m256i W;

inline W w16(int k) { return _mm256_set1_epi16(static_cast<short>(k)); }

// terms() on sixteen lanes.
inline void terms(W cb, W cr, W& r, W& g, W& b) {
    const W db = _mm256_sub_epi16(cb, w16(128));
    const W dr = _mm256_sub_epi16(cr, w16(128));
    r = _mm256_add_epi16(
        dr, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(dr, w16(103)), w16(128)), 8));
    b = _mm256_add_epi16(
        _mm256_add_epi16(db, db),
        _mm256_srai_epi16(_mm256_sub_epi16(w16(512), _mm256_mullo_epi16(db, w16(233))), 10));
    const W gcb = _mm256_srai_epi16(_mm256_sub_epi16(w16(20), _mm256_mullo_epi16(db, w16(11))), 3);
    const W gcr = _mm256_sub_epi16(
        _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(dr, w16(37)), w16(128)), 8),
        _mm256_mullo_epi16(dr, w16(3)));
    W s = _mm256_add_epi16(gcb, gcr);
    s = _mm256_add_epi16(s, _mm256_and_si256(_mm256_srai_epi16(s, 15), w16(3)));
    g = _mm256_srai_epi16(s, 2);
}

inline W pair16w(int a, int b) {
    return _mm256_set1_epi32(
        static_cast<int>((static_cast<unsigned>(b) << 16) | (static_cast<unsigned>(a) & 0xFFFFu)));
}

inline W madd_hi(W a, W b, W k, W add) {
    const W lo = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), k), add), 16);
    const W hi = _mm256_srai_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), k), add), 16);
    return _mm256_packs_epi32(lo, hi);
}

// terms_accurate() on sixteen lanes (the unpacks and packs stay within
// 128-bit lanes, so the order is kept).
inline void terms_accurate(W cb, W cr, W& r, W& g, W& b) {
    const W db = _mm256_sub_epi16(cb, w16(128));
    const W dr = _mm256_sub_epi16(cr, w16(128));
    const W two = w16(2), none = _mm256_setzero_si256();
    r = _mm256_add_epi16(dr, madd_hi(dr, two, pair16w(26345, 16384), none));
    b = _mm256_add_epi16(_mm256_add_epi16(db, db), madd_hi(db, two, pair16w(-14942, 16384), none));
    g = _mm256_sub_epi16(madd_hi(db, dr, pair16w(-22554, 18734), _mm256_set1_epi32(32768)), dr);
}
#endif

// The terms of either conversion.
template <bool Accurate, class T>
inline void row_terms(T cb, T cr, T& r, T& g, T& b) {
    if (Accurate)
        terms_accurate(cb, cr, r, g, b);
    else
        terms(cb, cr, r, g, b);
}

// n pixels of Y, Cb, Cr rows to R, G, B; a tail of fewer than 16 pixels
// takes the portable form.
template <bool Accurate>
VRJ_HOT_INLINE void ycc_rgb_row_simd(const unsigned char* y, const unsigned char* cb,
                                     const unsigned char* cr, unsigned n, unsigned char* out) {
    const V zero = _mm_setzero_si128();
    unsigned i = 0;
#if defined(VRJ_ROWS_WIDE)
    // 32 pixels a step; the lane-wise unpacks and packs keep the pixel order.
    const W wzero = _mm256_setzero_si256();
    for (; i + 32 <= n; i += 32, out += 96) {
        const W yv = _mm256_loadu_si256(reinterpret_cast<const W*>(y + i));
        const W bv = _mm256_loadu_si256(reinterpret_cast<const W*>(cb + i));
        const W rv = _mm256_loadu_si256(reinterpret_cast<const W*>(cr + i));
        W r0, g0, b0, r1, g1, b1;
        row_terms<Accurate>(_mm256_unpacklo_epi8(bv, wzero), _mm256_unpacklo_epi8(rv, wzero), r0,
                            g0, b0);
        row_terms<Accurate>(_mm256_unpackhi_epi8(bv, wzero), _mm256_unpackhi_epi8(rv, wzero), r1,
                            g1, b1);
        const W y0 = _mm256_unpacklo_epi8(yv, wzero), y1 = _mm256_unpackhi_epi8(yv, wzero);
        const W r = _mm256_packus_epi16(_mm256_add_epi16(y0, r0), _mm256_add_epi16(y1, r1));
        const W g = _mm256_packus_epi16(_mm256_add_epi16(y0, g0), _mm256_add_epi16(y1, g1));
        const W b = _mm256_packus_epi16(_mm256_add_epi16(y0, b0), _mm256_add_epi16(y1, b1));
        store_rgb(out, _mm256_castsi256_si128(r), _mm256_castsi256_si128(g),
                  _mm256_castsi256_si128(b));
        store_rgb(out + 48, _mm256_extracti128_si256(r, 1), _mm256_extracti128_si256(g, 1),
                  _mm256_extracti128_si256(b, 1));
    }
#endif
    for (; i + 16 <= n; i += 16, out += 48) {
        const V yv = _mm_loadu_si128(reinterpret_cast<const V*>(y + i));
        const V bv = _mm_loadu_si128(reinterpret_cast<const V*>(cb + i));
        const V rv = _mm_loadu_si128(reinterpret_cast<const V*>(cr + i));
        V r0, g0, b0, r1, g1, b1;
        row_terms<Accurate>(_mm_unpacklo_epi8(bv, zero), _mm_unpacklo_epi8(rv, zero), r0, g0, b0);
        row_terms<Accurate>(_mm_unpackhi_epi8(bv, zero), _mm_unpackhi_epi8(rv, zero), r1, g1, b1);
        const V y0 = _mm_unpacklo_epi8(yv, zero), y1 = _mm_unpackhi_epi8(yv, zero);
        store_rgb(out, _mm_packus_epi16(_mm_add_epi16(y0, r0), _mm_add_epi16(y1, r1)),
                  _mm_packus_epi16(_mm_add_epi16(y0, g0), _mm_add_epi16(y1, g1)),
                  _mm_packus_epi16(_mm_add_epi16(y0, b0), _mm_add_epi16(y1, b1)));
    }
    if (i < n) {
        if (Accurate)
            vrj_ycc_rgb_row_accurate_portable(y + i, cb + i, cr + i, n - i, out);
        else
            vrj_ycc_rgb_row_portable(y + i, cb + i, cr + i, n - i, out);
    }
}

}  // namespace

#endif
