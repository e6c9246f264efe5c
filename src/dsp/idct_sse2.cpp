// SSE2 form of the 16-bit inverse DCT, identical in result to the portable form.
#include <emmintrin.h>

#include <cstring>

#include "common/internal.h"

namespace {

typedef __m128i V;

inline V adds(V a, V b) { return _mm_adds_epi16(a, b); }
inline V subs(V a, V b) { return _mm_subs_epi16(a, b); }
inline V mulhi(V a, V b) { return _mm_mulhi_epi16(a, b); }
inline V k16(short k) { return _mm_set1_epi16(k); }
#define SAR(a, n) _mm_srai_epi16((a), (n))
#define SHL(a, n) _mm_slli_epi16((a), (n))

// Pass 1 for vertical frequencies 0..3; lanes are independent columns.
inline void pass1_low(const V* D, V* X) {
    const V a1 = SAR(adds(D[0], D[4]), 1), h6 = SAR(D[6], 1), a3 = adds(D[2], h6), a4 = SAR(a3, 1);
    const V a5 = adds(a1, a4);
    const V f = SAR(subs(D[0], D[4]), 2);
    const V g = subs(mulhi(subs(D[2], h6), k16(23170)), SAR(a3, 2));
    const V e1 = SHL(adds(g, f), 1), e2 = SHL(subs(f, g), 1), e3 = subs(a1, a4);
    const V q7 = SAR(D[7], 2), a8 = SAR(adds(D[1], q7), 1), a10 = SAR(adds(D[5], D[3]), 1);
    const V a11 = adds(a8, a10), d = subs(D[1], q7), z = subs(D[5], D[3]);
    const V m = mulhi(subs(SAR(z, 1), SAR(d, 1)), k16(25080));
    const V t6 = subs(SHL(subs(mulhi(d, k16(17734)), m), 1), a11);
    const V t5 = subs(SHL(mulhi(subs(a8, a10), k16(23170)), 2), t6);
    const V t4 = adds(SHL(subs(m, SHL(mulhi(z, k16(21407)), 1)), 1), t5);
    X[0] = adds(a5, a11);
    X[7] = subs(a5, a11);
    X[1] = adds(e1, t6);
    X[6] = subs(e1, t6);
    X[2] = adds(e2, t5);
    X[5] = subs(e2, t5);
    X[3] = subs(e3, t4);
    X[4] = adds(e3, t4);
}

// Pass 1 for vertical frequencies 4..7, without a bias on D7 (as the
// portable form).
inline void pass1_high(const V* D, V* X) {
    const V a0 = adds(D[0], D[4]), d2 = SHL(D[2], 1), a2 = adds(d2, D[6]), a3 = SAR(a2, 1);
    const V a5 = SAR(adds(a0, a3), 1);
    const V a7 = SAR(D[7], 2), a8 = adds(D[1], a7), d3 = SHL(D[3], 1), a11 = SAR(adds(D[5], d3), 1);
    const V a13 = SAR(adds(a8, a11), 1);
    const V f = SAR(subs(D[0], D[4]), 1);
    const V g = subs(mulhi(subs(d2, D[6]), k16(23170)), SAR(a2, 2));
    const V e1 = adds(f, g), e2 = subs(f, g), e3 = SAR(subs(a0, a3), 1);
    const V d = subs(D[1], a7), z = subs(D[5], d3);
    const V m = mulhi(subs(SAR(z, 1), d), k16(25080));
    const V t6 = subs(subs(mulhi(SHL(d, 1), k16(17734)), m), a13);
    const V t5 = subs(SHL(mulhi(subs(a8, a11), k16(23170)), 1), t6);
    const V t4 = adds(subs(m, SHL(mulhi(z, k16(21407)), 1)), t5);
    X[0] = adds(a5, a13);
    X[7] = subs(a5, a13);
    X[1] = adds(e1, t6);
    X[6] = subs(e1, t6);
    X[2] = adds(e2, t5);
    X[5] = subs(e2, t5);
    X[3] = subs(e3, t4);
    X[4] = adds(e3, t4);
}

inline void pass2(const V* P, V* Y) {
    const V a0 = adds(P[0], P[4]), a1 = adds(P[2], P[6]), a2 = adds(a0, a1);
    const V a3 = adds(P[1], P[7]), a4 = adds(P[5], P[3]), a5 = adds(a3, a4);
    const V f = subs(P[0], P[4]);
    const V g = subs(SHL(mulhi(subs(P[2], P[6]), k16(23170)), 2), a1);
    const V e1 = adds(f, g), e2 = subs(f, g), e3 = subs(a0, a1);
    const V d = subs(P[1], P[7]), z = subs(P[5], P[3]);
    const V m = mulhi(subs(z, d), k16(25080));
    const V t6 = subs(SHL(subs(SHL(mulhi(d, k16(17734)), 1), m), 1), a5);
    const V t5 = subs(SHL(mulhi(subs(a3, a4), k16(23170)), 2), t6);
    const V t4 = adds(SHL(subs(m, SHL(mulhi(z, k16(21407)), 2)), 1), t5);
    Y[0] = adds(a2, a5);
    Y[7] = subs(a2, a5);
    Y[1] = adds(e1, t6);
    Y[6] = subs(e1, t6);
    Y[2] = adds(e2, t5);
    Y[5] = subs(e2, t5);
    Y[3] = subs(e3, t4);
    Y[4] = adds(e3, t4);
}

// 8 x 8 transpose of 16-bit lanes: out[j] lane i = in[i] lane j.
inline void transpose8(const V* in, V* out) {
    const V a0 = _mm_unpacklo_epi16(in[0], in[1]), a1 = _mm_unpackhi_epi16(in[0], in[1]);
    const V a2 = _mm_unpacklo_epi16(in[2], in[3]), a3 = _mm_unpackhi_epi16(in[2], in[3]);
    const V a4 = _mm_unpacklo_epi16(in[4], in[5]), a5 = _mm_unpackhi_epi16(in[4], in[5]);
    const V a6 = _mm_unpacklo_epi16(in[6], in[7]), a7 = _mm_unpackhi_epi16(in[6], in[7]);
    const V b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const V b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const V b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const V b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    out[0] = _mm_unpacklo_epi64(b0, b4);
    out[1] = _mm_unpackhi_epi64(b0, b4);
    out[2] = _mm_unpacklo_epi64(b1, b5);
    out[3] = _mm_unpackhi_epi64(b1, b5);
    out[4] = _mm_unpacklo_epi64(b2, b6);
    out[5] = _mm_unpackhi_epi64(b2, b6);
    out[6] = _mm_unpacklo_epi64(b3, b7);
    out[7] = _mm_unpackhi_epi64(b3, b7);
}

// Y (4 fractional bits) -> samples 0..255 as 16-bit, rows 0..7.
inline void store_samples(short* c, const V* Y) {
    const V zero = _mm_setzero_si128(), off = k16(128);
    for (int y = 0; y < 8; y += 2) {
        const V p = _mm_packus_epi16(_mm_add_epi16(SAR(Y[y], 4), off),
                                     _mm_add_epi16(SAR(Y[y + 1], 4), off));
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
    V xl[8], xh[8];
    pass1_low(lo, xl);   // lanes: a u0..3, b u0..3; index: horizontal position
    pass1_high(hi, xh);  // lanes: a u4..7, b u4..7
    V tl[8], th[8];
    transpose8(xl, tl);  // tl[0..3] = a P0..P3, tl[4..7] = b P0..P3; lanes: x
    transpose8(xh, th);  // th[0..3] = a P4..P7, th[4..7] = b P4..P7
    V p[8], y[8];
    p[0] = tl[0];
    p[1] = tl[1];
    p[2] = tl[2];
    p[3] = tl[3];
    p[4] = th[0];
    p[5] = th[1];
    p[6] = th[2];
    p[7] = th[3];
    pass2(p, y);
    V yb[8];
    p[0] = tl[4];
    p[1] = tl[5];
    p[2] = tl[6];
    p[3] = tl[7];
    p[4] = th[4];
    p[5] = th[5];
    p[6] = th[6];
    p[7] = th[7];
    pass2(p, yb);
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

}  // namespace

void vrj_idct_mmx_sse2(short* block, int stride, const int* qtbl, unsigned count) {
    V q[8], ps[8];
    for (int v = 0; v < 8; ++v) {
        q[v] = _mm_loadu_si128(reinterpret_cast<const V*>(qtbl) + v);
        ps[v] = _mm_load_si128(reinterpret_cast<const V*>(vrj_idct_prescale) + v);
    }
    int16_t q0;
    std::memcpy(&q0, qtbl, sizeof q0);
    // Blocks go through the passes in pairs; DC-only blocks are done at once.
    // Every block is independent, so the order of completion is free.
    const std::ptrdiff_t step = stride;
    short* pending = nullptr;
    for (unsigned i = 0; i < count; ++i) {
        short* b = block + i * step;
        if (dc_only(b)) {
            dc_block(b, q0);
        } else if (pending) {
            idct_pair(pending, b, q, ps);
            pending = nullptr;
        } else {
            pending = b;
        }
    }
    if (pending) idct_pair(pending, pending, q, ps);
}
