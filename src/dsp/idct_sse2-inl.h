// The 16-bit inverse DCT's passes and transpose for the SIMD forms, over
// the operations of one instruction set (O: its vector type V and 16-bit
// lane operations), so that every form computes exactly the same values.
#ifndef VRJ_DSP_IDCT_SSE2_INL_H
#define VRJ_DSP_IDCT_SSE2_INL_H

#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif

#include <cstdint>

// In an unnamed namespace: each instruction set's file gets its own copy.
namespace {
namespace vrj_fast16 {

// The last stage every pass shares: the even part (e0 and e1..e3) against
// the odd part (a and t4..t6).
// mulhi by the constant C. Neon's doubling high multiply by C / 2 gives the
// same floor of a C / 65536 for even C (it saturates only for -32768 times
// -32768), in one step.
template <class O, int C>
inline typename O::V mulk(typename O::V a) {
#if defined(__aarch64__)
    if constexpr (C % 2 == 0)
        return vreinterpretq_s32_s16(vqdmulhq_n_s16(vreinterpretq_s16_s32(a), C / 2));
#endif
    return O::mulhi(a, O::k16(C));
}

template <class O>
inline void butterfly(typename O::V e0, typename O::V a, typename O::V e1, typename O::V e2,
                      typename O::V e3, typename O::V t4, typename O::V t5, typename O::V t6,
                      typename O::V* out) {
    out[0] = O::adds(e0, a);
    out[7] = O::subs(e0, a);
    out[1] = O::adds(e1, t6);
    out[6] = O::subs(e1, t6);
    out[2] = O::adds(e2, t5);
    out[5] = O::subs(e2, t5);
    out[3] = O::subs(e3, t4);
    out[4] = O::adds(e3, t4);
}

// Pass 1 for vertical frequencies 0..3; lanes are independent columns.
template <class O>
inline void pass1_low(const typename O::V* D, typename O::V* X) {
    typedef typename O::V V;
    const V a1 = O::sar(O::adds(D[0], D[4]), 1), h6 = O::sar(D[6], 1), a3 = O::adds(D[2], h6),
            a4 = O::sar(a3, 1);
    const V a5 = O::adds(a1, a4);
    const V f = O::sar(O::subs(D[0], D[4]), 2);
    const V g = O::subs(mulk<O, 23170>(O::subs(D[2], h6)), O::sar(a3, 2));
    const V e1 = O::shl(O::adds(g, f), 1), e2 = O::shl(O::subs(f, g), 1), e3 = O::subs(a1, a4);
    const V q7 = O::sar(D[7], 2), a8 = O::sar(O::adds(D[1], q7), 1),
            a10 = O::sar(O::adds(D[5], D[3]), 1);
    const V a11 = O::adds(a8, a10), d = O::subs(D[1], q7), z = O::subs(D[5], D[3]);
    const V m = mulk<O, 25080>(O::subs(O::sar(z, 1), O::sar(d, 1)));
    const V t6 = O::subs(O::shl(O::subs(mulk<O, 17734>(d), m), 1), a11);
    const V t5 = O::subs(O::shl(mulk<O, 23170>(O::subs(a8, a10)), 2), t6);
    const V t4 = O::adds(O::shl(O::subs(m, O::shl(mulk<O, 21407>(z), 1)), 1), t5);
    butterfly<O>(a5, a11, e1, e2, e3, t4, t5, t6, X);
}

// Pass 1 for vertical frequencies 4..7, without a bias on D7 (as the
// portable form).
template <class O>
inline void pass1_high(const typename O::V* D, typename O::V* X) {
    typedef typename O::V V;
    const V a0 = O::adds(D[0], D[4]), d2 = O::shl(D[2], 1), a2 = O::adds(d2, D[6]),
            a3 = O::sar(a2, 1);
    const V a5 = O::sar(O::adds(a0, a3), 1);
    const V a7 = O::sar(D[7], 2), a8 = O::adds(D[1], a7), d3 = O::shl(D[3], 1),
            a11 = O::sar(O::adds(D[5], d3), 1);
    const V a13 = O::sar(O::adds(a8, a11), 1);
    const V f = O::sar(O::subs(D[0], D[4]), 1);
    const V g = O::subs(mulk<O, 23170>(O::subs(d2, D[6])), O::sar(a2, 2));
    const V e1 = O::adds(f, g), e2 = O::subs(f, g), e3 = O::sar(O::subs(a0, a3), 1);
    const V d = O::subs(D[1], a7), z = O::subs(D[5], d3);
    const V m = mulk<O, 25080>(O::subs(O::sar(z, 1), d));
    const V t6 = O::subs(O::subs(mulk<O, 17734>(O::shl(d, 1)), m), a13);
    const V t5 = O::subs(O::shl(mulk<O, 23170>(O::subs(a8, a11)), 1), t6);
    const V t4 = O::adds(O::subs(m, O::shl(mulk<O, 21407>(z), 1)), t5);
    butterfly<O>(a5, a13, e1, e2, e3, t4, t5, t6, X);
}

template <class O>
inline void pass2(const typename O::V* P, typename O::V* Y) {
    typedef typename O::V V;
    const V a0 = O::adds(P[0], P[4]), a1 = O::adds(P[2], P[6]), a2 = O::adds(a0, a1);
    const V a3 = O::adds(P[1], P[7]), a4 = O::adds(P[5], P[3]), a5 = O::adds(a3, a4);
    const V f = O::subs(P[0], P[4]);
    const V g = O::subs(O::shl(mulk<O, 23170>(O::subs(P[2], P[6])), 2), a1);
    const V e1 = O::adds(f, g), e2 = O::subs(f, g), e3 = O::subs(a0, a1);
    const V d = O::subs(P[1], P[7]), z = O::subs(P[5], P[3]);
    const V m = mulk<O, 25080>(O::subs(z, d));
    const V t6 = O::subs(O::shl(O::subs(O::shl(mulk<O, 17734>(d), 1), m), 1), a5);
    const V t5 = O::subs(O::shl(mulk<O, 23170>(O::subs(a3, a4)), 2), t6);
    const V t4 = O::adds(O::shl(O::subs(m, O::shl(mulk<O, 21407>(z), 2)), 1), t5);
    butterfly<O>(a2, a5, e1, e2, e3, t4, t5, t6, Y);
}

// 8 x 8 transpose of 16-bit lanes: out[j] lane i = in[i] lane j.
template <class O>
inline void transpose8(const typename O::V* in, typename O::V* out) {
    typedef typename O::V V;
    const V a0 = O::unpacklo_epi16(in[0], in[1]), a1 = O::unpackhi_epi16(in[0], in[1]);
    const V a2 = O::unpacklo_epi16(in[2], in[3]), a3 = O::unpackhi_epi16(in[2], in[3]);
    const V a4 = O::unpacklo_epi16(in[4], in[5]), a5 = O::unpackhi_epi16(in[4], in[5]);
    const V a6 = O::unpacklo_epi16(in[6], in[7]), a7 = O::unpackhi_epi16(in[6], in[7]);
    const V b0 = O::unpacklo_epi32(a0, a2), b1 = O::unpackhi_epi32(a0, a2);
    const V b2 = O::unpacklo_epi32(a1, a3), b3 = O::unpackhi_epi32(a1, a3);
    const V b4 = O::unpacklo_epi32(a4, a6), b5 = O::unpackhi_epi32(a4, a6);
    const V b6 = O::unpacklo_epi32(a5, a7), b7 = O::unpackhi_epi32(a5, a7);
    out[0] = O::unpacklo_epi64(b0, b4);
    out[1] = O::unpackhi_epi64(b0, b4);
    out[2] = O::unpacklo_epi64(b1, b5);
    out[3] = O::unpackhi_epi64(b1, b5);
    out[4] = O::unpacklo_epi64(b2, b6);
    out[5] = O::unpackhi_epi64(b2, b6);
    out[6] = O::unpacklo_epi64(b3, b7);
    out[7] = O::unpackhi_epi64(b3, b7);
}

// Pass 1, transpose and pass 2 of two blocks per 128-bit lane: lo and hi
// hold rows v of the dequantized blocks a and b, their low halves (vertical
// frequencies 0..3) in lo, the high ones in hi. ya and yb: the rows of a
// and b before the final shift (4 fractional bits).
template <class O>
inline void pair_passes(const typename O::V* lo, const typename O::V* hi, typename O::V* ya,
                        typename O::V* yb) {
    typedef typename O::V V;
    V xl[8], xh[8];
    pass1_low<O>(lo, xl);   // lanes: a u0..3, b u0..3; index: horizontal position
    pass1_high<O>(hi, xh);  // lanes: a u4..7, b u4..7
    V tl[8], th[8];
    transpose8<O>(xl, tl);  // tl[0..3] = a P0..P3, tl[4..7] = b P0..P3; lanes: x
    transpose8<O>(xh, th);  // th[0..3] = a P4..P7, th[4..7] = b P4..P7
    V p[8];
    for (int i = 0; i < 4; ++i) {
        p[i] = tl[i];
        p[4 + i] = th[i];
    }
    pass2<O>(p, ya);
    for (int i = 0; i < 4; ++i) {
        p[i] = tl[4 + i];
        p[4 + i] = th[4 + i];
    }
    pass2<O>(p, yb);
}

// The SSE2 pieces: two blocks per call, and the DC-only short cut.
typedef __m128i V;

struct Ops128 {
    typedef __m128i V;
    static V adds(V a, V b) { return _mm_adds_epi16(a, b); }
    static V subs(V a, V b) { return _mm_subs_epi16(a, b); }
    static V mulhi(V a, V b) { return _mm_mulhi_epi16(a, b); }
    static V k16(short k) { return _mm_set1_epi16(k); }
    static V sar(V a, int n) { return _mm_srai_epi16(a, n); }
    static V shl(V a, int n) { return _mm_slli_epi16(a, n); }
    static V unpacklo_epi16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    static V unpackhi_epi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    static V unpacklo_epi32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    static V unpackhi_epi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    static V unpacklo_epi64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
    static V unpackhi_epi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
};

inline V mulhi(V a, V b) { return _mm_mulhi_epi16(a, b); }
inline V k16(short k) { return _mm_set1_epi16(k); }
inline V sar(V a, int n) { return _mm_srai_epi16(a, n); }

// Y (4 fractional bits) -> samples 0..255 as 16-bit, rows 0..7.
inline void store_samples(short* c, const V* Y) {
    const V zero = _mm_setzero_si128(), off = k16(128);
    for (int y = 0; y < 8; y += 2) {
        const V p = _mm_packus_epi16(_mm_add_epi16(sar(Y[y], 4), off),
                                     _mm_add_epi16(sar(Y[y + 1], 4), off));
        _mm_storeu_si128(reinterpret_cast<V*>(c + 8 * y), _mm_unpacklo_epi8(p, zero));
        _mm_storeu_si128(reinterpret_cast<V*>(c + 8 * y + 8), _mm_unpackhi_epi8(p, zero));
    }
}

// Two blocks at a time: storage row v holds horizontal frequency v for the
// vertical frequencies u = 0..7 in the lanes. The low halves of both blocks
// (u = 0..3) go through one pass-1 variant, the high halves through the
// other, so each 8-lane pass does useful work in every lane.
inline void idct_pair(short* ca, short* cb, const V* q, const V* ps) {
    V lo[8], hi[8];
    for (int v = 0; v < 8; ++v) {
        const V da = mulhi(
            _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(ca + 8 * v)), q[v]), ps[v]);
        const V db = mulhi(
            _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(cb + 8 * v)), q[v]), ps[v]);
        lo[v] = _mm_unpacklo_epi64(da, db);
        hi[v] = _mm_unpackhi_epi64(da, db);
    }
    V y[8], yb[8];
    pair_passes<Ops128>(lo, hi, y, yb);
    // Both loads happened above, so a block paired with itself is safe.
    store_samples(ca, y);
    store_samples(cb, yb);
}

// A block whose AC coefficients are all zero. Such blocks are common (flat
// areas, most chroma at usual qualities), so they skip the passes.
inline bool dc_only(const short* c) {
    const V lane0 = _mm_set_epi16(0, 0, 0, 0, 0, 0, 0, -1);
    V o = _mm_andnot_si128(lane0, _mm_loadu_si128(reinterpret_cast<const V*>(c)));
    for (int r = 1; r < 8; ++r)
        o = _mm_or_si128(o, _mm_loadu_si128(reinterpret_cast<const V*>(c + 8 * r)));
    return _mm_movemask_epi8(_mm_cmpeq_epi16(o, _mm_setzero_si128())) == 0xFFFF;
}

// The full passes on a DC-only block, worked out: D0 = low16(16 c q) / 4 is a
// multiple of 4, pass 1 leaves D0 / 2 in every column of vertical frequency
// 0 and zeros elsewhere, and pass 2 spreads that value unchanged to all 64.
inline void dc_block(short* c, int q0) {
    const int w = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(c[0] * q0)));
    const int p = ((w * 16384) >> 16) >> 1;
    const int s = (p >> 4) + 128;
    const V v = _mm_set1_epi16(static_cast<short>(s < 0 ? 0 : (s > 255 ? 255 : s)));
    for (int r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<V*>(c + 8 * r), v);
}

}  // namespace vrj_fast16
}  // namespace

#endif
