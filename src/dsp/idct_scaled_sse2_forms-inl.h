// The 4x4 inverse DCT of scaled decoding and the 2 x 2 means form, SSE2
// forms: the portable forms' arithmetic on pmaddwd.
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

// The means form, one block at a time: the vertical pass over the eight
// columns in 32-bit lanes, then each row's horizontal sums by pmaddwd and a
// 4 x 4 transposed addition. Constants as the portable form's.
namespace {

constexpr short M4o0[4] = {7423, 2607, -1742, -1477};
constexpr short M4o1[4] = {3075, -6293, 4205, -612};
constexpr short M4e2 = 5352, M4e6 = -2217;

inline void transpose8x8(V* r) {
    V a[8], b[8];
    for (int k = 0; k < 4; ++k) {
        a[2 * k] = _mm_unpacklo_epi16(r[2 * k], r[2 * k + 1]);
        a[2 * k + 1] = _mm_unpackhi_epi16(r[2 * k], r[2 * k + 1]);
    }
    for (int k = 0; k < 2; ++k)
        for (int h = 0; h < 2; ++h) {
            b[4 * k + h] = _mm_unpacklo_epi32(a[4 * k + h], a[4 * k + 2 + h]);
            b[4 * k + 2 + h] = _mm_unpackhi_epi32(a[4 * k + h], a[4 * k + 2 + h]);
        }
    // b[0]: rows 0-3 columns 0-1, b[2]: columns 2-3, b[1]: 4-5, b[3]: 6-7 (and
    // b[4..7] the same for rows 4-7).
    const int order[4] = {0, 2, 1, 3};
    for (int k = 0; k < 4; ++k) {
        r[2 * k] = _mm_unpacklo_epi64(b[order[k]], b[4 + order[k]]);
        r[2 * k + 1] = _mm_unpackhi_epi64(b[order[k]], b[4 + order[k]]);
    }
}

inline V row_sum4(V m0, V m1, V m2, V m3) {
    // Lane n: the sum of mn's four lanes.
    const V a = _mm_unpacklo_epi32(m0, m1), b = _mm_unpackhi_epi32(m0, m1);
    const V c = _mm_unpacklo_epi32(m2, m3), d = _mm_unpackhi_epi32(m2, m3);
    const V s = _mm_add_epi32(a, b), t = _mm_add_epi32(c, d);
    return _mm_add_epi32(_mm_unpacklo_epi64(s, t), _mm_unpackhi_epi64(s, t));
}

}  // namespace

void vrj_idct_means4_sse2(const short* block, int stride, const short* q, unsigned count,
                          unsigned char* out, int step, std::ptrdiff_t outStride, int transposed) {
    V qr[8];
    for (int k = 0; k < 8; ++k) qr[k] = _mm_loadu_si128(reinterpret_cast<const V*>(q + 8 * k));
    const V round1 = _mm_set1_epi32(1 << 9), round2 = _mm_set1_epi32(1 << 17);
    const V offset = _mm_set1_epi16(128);
    const V e02a = pair(C4, M4e2), e02b = pair(C4, static_cast<short>(-M4e2));
    const V e46a = pair(0, M4e6), e46b = pair(0, static_cast<short>(-M4e6));
    const V o13a = pair(M4o0[0], M4o0[1]), o57a = pair(M4o0[2], M4o0[3]);
    const V o13b = pair(M4o1[0], M4o1[1]), o57b = pair(M4o1[2], M4o1[3]);
    // The horizontal pass's rows of constants, sample n over frequencies 0-7.
    V h[4];
    for (int n = 0; n < 4; ++n) {
        const int sgn = n < 2 ? 1 : -1;  // the mirrored half negates the odd terms
        const short* o = n == 0 || n == 3 ? M4o0 : M4o1;
        const short e2 = n == 0 || n == 3 ? M4e2 : static_cast<short>(-M4e2);
        const short e6 = n == 0 || n == 3 ? M4e6 : static_cast<short>(-M4e6);
        h[n] =
            _mm_set_epi16(static_cast<short>(sgn * o[3]), e6, static_cast<short>(sgn * o[2]), 0,
                          static_cast<short>(sgn * o[1]), e2, static_cast<short>(sgn * o[0]), C4);
    }
    for (unsigned i = 0; i < count; ++i) {
        const short* c = block + static_cast<std::ptrdiff_t>(i) * stride;
        V r[8];
        for (int k = 0; k < 8; ++k)
            r[k] = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(c + 8 * k)), qr[k]);
        if (transposed) transpose8x8(r);
        // Vertical pass: r[k] holds vertical frequency k of the eight columns.
        V t[4][2];
        for (int half = 0; half < 2; ++half) {
            auto lo = [&](V a, V b) {
                return half ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
            };
            const V p02 = lo(r[0], r[2]), p46 = lo(r[4], r[6]);
            const V p13 = lo(r[1], r[3]), p57 = lo(r[5], r[7]);
            const V e0 = _mm_add_epi32(_mm_madd_epi16(p02, e02a), _mm_madd_epi16(p46, e46a));
            const V e1 = _mm_add_epi32(_mm_madd_epi16(p02, e02b), _mm_madd_epi16(p46, e46b));
            const V o0 = _mm_add_epi32(_mm_madd_epi16(p13, o13a), _mm_madd_epi16(p57, o57a));
            const V o1 = _mm_add_epi32(_mm_madd_epi16(p13, o13b), _mm_madd_epi16(p57, o57b));
            auto d = [&](V v) { return _mm_srai_epi32(_mm_add_epi32(v, round1), 10); };
            t[0][half] = d(_mm_add_epi32(e0, o0));
            t[1][half] = d(_mm_add_epi32(e1, o1));
            t[2][half] = d(_mm_sub_epi32(e1, o1));
            t[3][half] = d(_mm_sub_epi32(e0, o0));
        }
        // Horizontal pass: lane n of x[y] is sample (y, n).
        V x[4];
        for (int y = 0; y < 4; ++y) {
            const V row = _mm_packs_epi32(t[y][0], t[y][1]);
            x[y] = _mm_srai_epi32(
                _mm_add_epi32(row_sum4(_mm_madd_epi16(row, h[0]), _mm_madd_epi16(row, h[1]),
                                       _mm_madd_epi16(row, h[2]), _mm_madd_epi16(row, h[3])),
                              round2),
                18);
        }
        const V b01 = _mm_adds_epi16(_mm_packs_epi32(x[0], x[1]), offset);
        const V b23 = _mm_adds_epi16(_mm_packs_epi32(x[2], x[3]), offset);
        const V bytes = _mm_packus_epi16(b01, b23);
        unsigned char* o = out + static_cast<std::ptrdiff_t>(i) * step;
        store4(o, bytes);
        store4(o + outStride, _mm_srli_si128(bytes, 4));
        store4(o + 2 * outStride, _mm_srli_si128(bytes, 8));
        store4(o + 3 * outStride, _mm_srli_si128(bytes, 12));
    }
}

#endif
