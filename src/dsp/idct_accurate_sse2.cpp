// The accurate inverse DCT, SSE2 form: the portable form's arithmetic with
// pmaddwd on interleaved pairs of rows, eight columns at a time; identical
// in result (every sum is exact in 32 bits, so the order of the additions
// does not matter).
#include <cstring>

#include "decode/decode_options.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

typedef __m128i V;

constexpr short C1 = 8035, C2 = 7568, C3 = 6811, C4 = 5793, C5 = 4551, C6 = 3135, C7 = 1598;

inline V pair(short a, short b) { return _mm_set_epi16(b, a, b, a, b, a, b, a); }

inline void transpose8(V* r) {
    const V a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const V a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const V a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const V a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const V b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const V b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const V b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const V b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

// Four 32-bit lanes of one half (lo or hi) of the eight columns.
template <int Shift>
inline void half(V p04, V p26, V p13, V p57, V* x) {
    const V a0 = _mm_madd_epi16(p04, pair(C4, C4)), a1 = _mm_madd_epi16(p04, pair(C4, -C4));
    const V b0 = _mm_madd_epi16(p26, pair(C2, C6)), b1 = _mm_madd_epi16(p26, pair(C6, -C2));
    const V e0 = _mm_add_epi32(a0, b0), e3 = _mm_sub_epi32(a0, b0);
    const V e1 = _mm_add_epi32(a1, b1), e2 = _mm_sub_epi32(a1, b1);
    const V o0 =
        _mm_add_epi32(_mm_madd_epi16(p13, pair(C1, C3)), _mm_madd_epi16(p57, pair(C5, C7)));
    const V o1 =
        _mm_add_epi32(_mm_madd_epi16(p13, pair(C3, -C7)), _mm_madd_epi16(p57, pair(-C1, -C5)));
    const V o2 =
        _mm_add_epi32(_mm_madd_epi16(p13, pair(C5, -C1)), _mm_madd_epi16(p57, pair(C7, C3)));
    const V o3 =
        _mm_add_epi32(_mm_madd_epi16(p13, pair(C7, -C5)), _mm_madd_epi16(p57, pair(C3, -C1)));
    const V round = _mm_set1_epi32(1 << (Shift - 1));
    auto d = [&](V v) { return _mm_srai_epi32(_mm_add_epi32(v, round), Shift); };
    x[0] = d(_mm_add_epi32(e0, o0));
    x[7] = d(_mm_sub_epi32(e0, o0));
    x[1] = d(_mm_add_epi32(e1, o1));
    x[6] = d(_mm_sub_epi32(e1, o1));
    x[2] = d(_mm_add_epi32(e2, o2));
    x[5] = d(_mm_sub_epi32(e2, o2));
    x[3] = d(_mm_add_epi32(e3, o3));
    x[4] = d(_mm_sub_epi32(e3, o3));
}

// One pass over the eight registers (inputs indexed by frequency), outputs
// descaled by Shift and limited to 16 bits.
template <int Shift>
inline void pass(V* r) {
    V lo[8], hi[8];
    half<Shift>(_mm_unpacklo_epi16(r[0], r[4]), _mm_unpacklo_epi16(r[2], r[6]),
                _mm_unpacklo_epi16(r[1], r[3]), _mm_unpacklo_epi16(r[5], r[7]), lo);
    half<Shift>(_mm_unpackhi_epi16(r[0], r[4]), _mm_unpackhi_epi16(r[2], r[6]),
                _mm_unpackhi_epi16(r[1], r[3]), _mm_unpackhi_epi16(r[5], r[7]), hi);
    for (int k = 0; k < 8; ++k) r[k] = _mm_packs_epi32(lo[k], hi[k]);
}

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

void vrj_idct_accurate_sse2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride,
                            int transposed) {
    V qr[8];
    for (int k = 0; k < 8; ++k) qr[k] = _mm_loadu_si128(reinterpret_cast<const V*>(q + 8 * k));
    const V offset = _mm_set1_epi16(128);
    for (unsigned i = 0; i < count; ++i) {
        const short* c = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* o = out + static_cast<std::ptrdiff_t>(i) * step;
        V r[8];
        V any = _mm_setzero_si128();
        for (int k = 0; k < 8; ++k) {
            r[k] = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(c + 8 * k)), qr[k]);
            any = _mm_or_si128(any, k ? r[k] : _mm_srli_si128(r[k], 2));
        }
        // A block of only a DC term (the common case) is flat: the value the
        // two passes give it, as the portable form computes it.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
            const int d0 = static_cast<short>(_mm_cvtsi128_si32(r[0]));
            int v = (d0 * C4 + (1 << 9)) >> 10;
            v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
            v = ((v * C4 + (1 << 17)) >> 18) + 128;
            const unsigned char s = static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
            for (int y = 0; y < 8; ++y) std::memset(o + y * outStride, s, 8);
            continue;
        }
        // Rows must run over the vertical frequencies for pass 1.
        if (transposed) transpose8(r);
        pass<10>(r);
        transpose8(r);
        pass<18>(r);
        transpose8(r);
        for (int y = 0; y < 8; y += 2) {
            const V b =
                _mm_packus_epi16(_mm_adds_epi16(r[y], offset), _mm_adds_epi16(r[y + 1], offset));
            _mm_storel_epi64(reinterpret_cast<V*>(o + y * outStride), b);
            _mm_storel_epi64(reinterpret_cast<V*>(o + (y + 1) * outStride), _mm_srli_si128(b, 8));
        }
    }
}

#else

void vrj_idct_scaled4_sse2(const short* block, int stride, const short* q, unsigned count,
                           unsigned char* out, int step, std::ptrdiff_t outStride, int transposed) {
    vrj_idct_scaled4_portable(block, stride, q, count, out, step, outStride, transposed);
}

void vrj_idct_accurate_sse2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride,
                            int transposed) {
    vrj_idct_accurate_portable(block, stride, q, count, out, step, outStride, transposed);
}

#endif
