// The accurate inverse DCT, SSE2 form: the portable form's arithmetic with
// pmaddwd on interleaved pairs of rows, eight columns at a time; identical
// in result (every sum is exact in 32 bits, so the order of the additions
// does not matter).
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

}  // namespace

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
        for (int k = 0; k < 8; ++k)
            r[k] = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(c + 8 * k)), qr[k]);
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

void vrj_idct_accurate_sse2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride,
                            int transposed) {
    vrj_idct_accurate_portable(block, stride, q, count, out, step, outStride, transposed);
}

#endif
