// The 4x4 inverse DCT of scaled decoding, SSE2 form: the portable form's
// arithmetic on pmaddwd, two blocks at a time.
// Compiled by idct_scaled_sse2.cpp, and by idct_scaled_neon.cpp over the Neon operations under
// Neon names.
#ifndef VRJ_DSP_IDCT_SCALED_SSE2_FORMS_INL_H
#define VRJ_DSP_IDCT_SCALED_SSE2_FORMS_INL_H

#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif

#include <cstring>

#include "common/internal.h"
#include "dsp/kernels.h"

namespace {

typedef __m128i V;

constexpr short C2 = 7568, C4 = 5793, C6 = 3135;  // as the portable form's

inline V pair(short a, short b) { return _mm_set_epi16(b, a, b, a, b, a, b, a); }

// Two 4 x 4 matrices, one in each half of four registers, transposed.
inline void transpose4x4x2(V* r) {
    const V t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
    const V t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
    const V u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const V u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    r[0] = _mm_unpacklo_epi64(u0, u2);
    r[1] = _mm_unpackhi_epi64(u0, u2);
    r[2] = _mm_unpacklo_epi64(u1, u3);
    r[3] = _mm_unpackhi_epi64(u1, u3);
}

// One 4-point pass over four registers of two blocks, descaled by Shift.
template <int Shift>
inline void pass4(V* r) {
    const V round = _mm_set1_epi32(1 << (Shift - 1));
    auto d = [&](V v) { return _mm_srai_epi32(_mm_add_epi32(v, round), Shift); };
    V out[4][2];
    for (int h = 0; h < 2; ++h) {
        const V p02 = h ? _mm_unpackhi_epi16(r[0], r[2]) : _mm_unpacklo_epi16(r[0], r[2]);
        const V p13 = h ? _mm_unpackhi_epi16(r[1], r[3]) : _mm_unpacklo_epi16(r[1], r[3]);
        const V e0 = _mm_madd_epi16(p02, pair(C4, C4)), e1 = _mm_madd_epi16(p02, pair(C4, -C4));
        const V o0 = _mm_madd_epi16(p13, pair(C2, C6)), o1 = _mm_madd_epi16(p13, pair(C6, -C2));
        out[0][h] = d(_mm_add_epi32(e0, o0));
        out[1][h] = d(_mm_add_epi32(e1, o1));
        out[2][h] = d(_mm_sub_epi32(e1, o1));
        out[3][h] = d(_mm_sub_epi32(e0, o0));
    }
    for (int k = 0; k < 4; ++k) r[k] = _mm_packs_epi32(out[k][0], out[k][1]);
}

inline V load4(const short* p) { return _mm_loadl_epi64(reinterpret_cast<const V*>(p)); }

inline void store4(unsigned char* p, V v) {
    const int w = _mm_cvtsi128_si32(v);
    std::memcpy(p, &w, 4);
}

}  // namespace

void vrj_idct_scaled4_sse2(const short* block, int stride, const short* q, unsigned count,
                           unsigned char* out, int step, std::ptrdiff_t outStride, int transposed) {
    V qr[4];
    for (int k = 0; k < 4; ++k) qr[k] = _mm_unpacklo_epi64(load4(q + 8 * k), load4(q + 8 * k));
    const V offset = _mm_set1_epi16(128);
    // Two blocks at a time, one in each half; an odd last block goes alone.
    for (unsigned i = 0; i < count; i += 2) {
        const short* a = block + static_cast<std::ptrdiff_t>(i) * stride;
        const bool two = i + 1 < count;
        const short* b = two ? a + stride : a;
        V r[4];
        for (int k = 0; k < 4; ++k)
            r[k] = _mm_mullo_epi16(_mm_unpacklo_epi64(load4(a + 8 * k), load4(b + 8 * k)), qr[k]);
        if (transposed) transpose4x4x2(r);
        pass4<10>(r);
        transpose4x4x2(r);
        pass4<18>(r);
        transpose4x4x2(r);
        const V b01 = _mm_packus_epi16(_mm_adds_epi16(r[0], offset), _mm_adds_epi16(r[1], offset));
        const V b23 = _mm_packus_epi16(_mm_adds_epi16(r[2], offset), _mm_adds_epi16(r[3], offset));
        unsigned char* oa = out + static_cast<std::ptrdiff_t>(i) * step;
        // Bytes: row 0 of a, row 0 of b, row 1 of a, row 1 of b (and rows 2, 3).
        store4(oa, b01);
        store4(oa + outStride, _mm_srli_si128(b01, 8));
        store4(oa + 2 * outStride, b23);
        store4(oa + 3 * outStride, _mm_srli_si128(b23, 8));
        if (two) {
            unsigned char* ob = oa + step;
            store4(ob, _mm_srli_si128(b01, 4));
            store4(ob + outStride, _mm_srli_si128(b01, 12));
            store4(ob + 2 * outStride, _mm_srli_si128(b23, 4));
            store4(ob + 3 * outStride, _mm_srli_si128(b23, 12));
        }
    }
}

#endif
