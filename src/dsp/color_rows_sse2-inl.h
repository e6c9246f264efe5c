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
