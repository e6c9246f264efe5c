// Row colour conversion of the decoding options in SSE2: the band
// converters' YCbCr arithmetic on planar byte rows, 16 pixels at a time, the
// source of three forms. The including source defines VRJ_ROWS_PSHUFB to
// interleave the bytes with pshufb (SSSE3) and VRJ_ROWS_WIDE to convert 32
// pixels a step (AVX2), and compiles its own copy with its instruction set.
#ifndef VRJCOLORROWSSSE2INL_H
#define VRJCOLORROWSSSE2INL_H

#include <emmintrin.h>
#if defined(VRJ_ROWS_PSHUFB)
#include <tmmintrin.h>
#endif
#if defined(VRJ_ROWS_WIDE)
#include <immintrin.h>
#endif

#include "decode/decode_options.h"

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

// From X, Y, Z of W-bit elements: P = (x0 y0)(x2 y2)..., Q = (z0 x1)(z2 x3)...,
// S = (y1 z1)(y3 z3)..., so that P0 Q0 S0 P1 ... is x0 y0 z0 x1 y1 z1 ... in
// 2W-bit units.
template <int W>
inline void weave(V x, V y, V z, V& p, V& q, V& s) {
    V lo, yup, ydown;
    if constexpr (W == 8) {
        lo = _mm_set1_epi16(0x00FF);
        yup = _mm_slli_epi16(y, 8);
        ydown = _mm_srli_epi16(y, 8);
    } else if constexpr (W == 16) {
        lo = _mm_set1_epi32(0xFFFF);
        yup = _mm_slli_epi32(y, 16);
        ydown = _mm_srli_epi32(y, 16);
    } else {
        lo = _mm_set1_epi64x(0xFFFFFFFF);
        yup = _mm_slli_epi64(y, 32);
        ydown = _mm_srli_epi64(y, 32);
    }
    p = _mm_or_si128(_mm_and_si128(x, lo), yup);
    q = _mm_or_si128(_mm_and_si128(z, lo), _mm_andnot_si128(lo, x));
    s = _mm_or_si128(ydown, _mm_andnot_si128(lo, z));
}

#if defined(VRJ_ROWS_PSHUFB)
// Output byte k of chunk c is byte (16c + k) / 3 of R, G or B; -1 gives 0.
inline V gather3(V r, V g, V b, V mr, V mg, V mb) {
    return _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mr), _mm_shuffle_epi8(g, mg)),
                        _mm_shuffle_epi8(b, mb));
}

inline void store_rgb(unsigned char* out, V r, V g, V b) {
    _mm_storeu_si128(
        reinterpret_cast<V*>(out),
        gather3(r, g, b, _mm_setr_epi8(0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1, 5),
                _mm_setr_epi8(-1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1, -1),
                _mm_setr_epi8(-1, -1, 0, -1, -1, 1, -1, -1, 2, -1, -1, 3, -1, -1, 4, -1)));
    _mm_storeu_si128(
        reinterpret_cast<V*>(out + 16),
        gather3(r, g, b, _mm_setr_epi8(-1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10, -1),
                _mm_setr_epi8(5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1, 10),
                _mm_setr_epi8(-1, 5, -1, -1, 6, -1, -1, 7, -1, -1, 8, -1, -1, 9, -1, -1)));
    _mm_storeu_si128(
        reinterpret_cast<V*>(out + 32),
        gather3(r, g, b,
                _mm_setr_epi8(-1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1, -1),
                _mm_setr_epi8(-1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15, -1),
                _mm_setr_epi8(10, -1, -1, 11, -1, -1, 12, -1, -1, 13, -1, -1, 14, -1, -1, 15)));
}
#else
inline void store_rgb(unsigned char* out, V r, V g, V b) {
    V p1, q1, s1, p2, q2, s2, t, u, w;
    weave<8>(r, g, b, p1, q1, s1);
    weave<16>(p1, q1, s1, p2, q2, s2);
    weave<32>(p2, q2, s2, t, u, w);
    _mm_storeu_si128(reinterpret_cast<V*>(out), _mm_unpacklo_epi64(t, u));
    _mm_storeu_si128(reinterpret_cast<V*>(out + 16),
                     _mm_castpd_si128(_mm_move_sd(_mm_castsi128_pd(t), _mm_castsi128_pd(w))));
    _mm_storeu_si128(reinterpret_cast<V*>(out + 32), _mm_unpackhi_epi64(u, w));
}
#endif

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
#endif

// n pixels of Y, Cb, Cr rows to R, G, B; a tail of fewer than 16 pixels
// takes the portable form.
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
        terms(_mm256_unpacklo_epi8(bv, wzero), _mm256_unpacklo_epi8(rv, wzero), r0, g0, b0);
        terms(_mm256_unpackhi_epi8(bv, wzero), _mm256_unpackhi_epi8(rv, wzero), r1, g1, b1);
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
        terms(_mm_unpacklo_epi8(bv, zero), _mm_unpacklo_epi8(rv, zero), r0, g0, b0);
        terms(_mm_unpackhi_epi8(bv, zero), _mm_unpackhi_epi8(rv, zero), r1, g1, b1);
        const V y0 = _mm_unpacklo_epi8(yv, zero), y1 = _mm_unpackhi_epi8(yv, zero);
        store_rgb(out, _mm_packus_epi16(_mm_add_epi16(y0, r0), _mm_add_epi16(y1, r1)),
                  _mm_packus_epi16(_mm_add_epi16(y0, g0), _mm_add_epi16(y1, g1)),
                  _mm_packus_epi16(_mm_add_epi16(y0, b0), _mm_add_epi16(y1, b1)));
    }
    if (i < n) vrj_ycc_rgb_row_portable(y + i, cb + i, cr + i, n - i, out);
}

}  // namespace

#endif
