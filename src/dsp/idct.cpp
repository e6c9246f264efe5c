// Dequantization and the inverse DCT, portable forms of both families (32-bit scalar, 16-bit).
#include <cstring>

#include "common/internal.h"
#include "dsp/kernels.h"

// ===========================================================================
// Scalar family: 32-bit arithmetic, natural coefficient order.
// ===========================================================================

// AAN scale factors folded into dequantization: S[8i + j] =
// round(8192 s_i s_j), s_0 = 1, s_k = sqrt(2) cos(k pi / 16); 13 fractional bits.
const int vrj_idct_scale[64] = {
    8192,  11363, 10703, 9633,  8192,  6436,  4433,  2260,  11363, 15760, 14846, 13361, 11363,
    8928,  6149,  3135,  10703, 14846, 13985, 12586, 10703, 8410,  5793,  2953,  9633,  13361,
    12586, 11327, 9633,  7568,  5213,  2658,  8192,  11363, 10703, 9633,  8192,  6436,  4433,
    2260,  6436,  8928,  8410,  7568,  6436,  5057,  3483,  1776,  4433,  6149,  5793,  5213,
    4433,  3483,  2399,  1223,  2260,  3135,  2953,  2658,  2260,  1776,  1223,  624};

void vrj_prepare_scalar(int* qtbl) {
    for (int k = 0; k < 64; ++k)
        qtbl[k] = static_cast<int>(static_cast<uint32_t>(qtbl[k]) *
                                   static_cast<uint32_t>(vrj_idct_scale[k]));
}

namespace {

// All scalar arithmetic wraps at 32 bits, as two's complement; it is done on
// uint32_t so that no signed overflow occurs, and right shifts are arithmetic.
typedef uint32_t W;

inline W sar8(W a) { return static_cast<W>(static_cast<int32_t>(a) >> 8); }
// Multiply by a constant with 8 fractional bits, rounding the input first.
inline W mul8(W a, W k) { return sar8(a + 128u) * k; }

// One 8-point AAN inverse transform (T.81 A.3.3 up to the folded scale).
inline void idct1d(W x0, W x1, W x2, W x3, W x4, W x5, W x6, W x7, W* o) {
    const W t10 = x0 + x4, t11 = x0 - x4, t13 = x2 + x6;
    const W t12 = mul8(x2 - x6, 362) - t13;
    const W e0 = t10 + t13, e3 = t10 - t13, e1 = t11 + t12, e2 = t11 - t12;
    const W z11 = x1 + x7, z12 = x1 - x7, z13 = x5 + x3, z10 = x5 - x3;
    const W z5 = mul8(z10 - z12, 196);
    const W t7 = z11 + z13;
    const W t6 = mul8(z12, 277) - t7 - z5;
    const W t5 = mul8(z11 - z13, 362) - t6;
    const W t4 = mul8(z10, 669) - z5 - t5;
    o[0] = e0 + t7;
    o[7] = e0 - t7;
    o[1] = e1 + t6;
    o[6] = e1 - t6;
    o[2] = e2 + t5;
    o[5] = e2 - t5;
    o[3] = e3 + t4;
    o[4] = e3 - t4;
}

// Result with 16 fractional bits -> sample. Only the low 16 bits of the
// descaled value count: out of 0..255 there, the sign bit picks 0 or 255.
inline short scalar_sample(W o) {
    const uint16_t s = static_cast<uint16_t>((static_cast<int32_t>(o + 32768u) >> 16) + 128);
    if (s & 0xFF00u) return (s & 0x8000u) ? 0 : 255;
    return static_cast<short>(s);
}

// True when the seven AC values of a coefficient row are all zero.
inline bool row_ac_zero(const short* c) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t lo, hi;
    std::memcpy(&lo, c, 8);
    std::memcpy(&hi, c + 4, 8);
    return ((lo >> 16) | hi) == 0;
#else
    return (c[1] | c[2] | c[3] | c[4] | c[5] | c[6] | c[7]) == 0;
#endif
}

inline bool row_zero(const short* c) {
    uint64_t lo, hi;
    std::memcpy(&lo, c, 8);
    std::memcpy(&hi, c + 4, 8);
    return (lo | hi) == 0;
}

// Pass 2: columns (horizontal position j), vertical frequencies -> rows.
inline void scalar_pass2(const W* ws, short* c) {
    for (int j = 0; j < 8; ++j) {
        const W* w = ws + j;
        if ((w[8] | w[16] | w[24] | w[32] | w[40] | w[48] | w[56]) == 0) {
            const short s = scalar_sample(w[0]);
            for (int i = 0; i < 8; ++i) c[8 * i + j] = s;
            continue;
        }
        W o[8];
        idct1d(w[0], w[8], w[16], w[24], w[32], w[40], w[48], w[56], o);
        for (int i = 0; i < 8; ++i) c[8 * i + j] = scalar_sample(o[i]);
    }
}

void idct_scalar_block(short* c, const int* q) {
    W ws[64];  // pass-1 results, row = vertical frequency, column = horizontal position
    const W* Q = reinterpret_cast<const W*>(q);

    // Rows 1..7 entirely zero leave only row 0 for pass 2; with a zero AC
    // part of row 0 too the block is flat. Both are the common case.
    bool lower_zero = true;
    for (int r = 1; r < 8; ++r)
        if (!row_zero(c + 8 * r)) {
            lower_zero = false;
            break;
        }

    if (lower_zero) {
        const W x0 = static_cast<W>(c[0]) * Q[0];
        if (row_ac_zero(c)) {
            const short s = scalar_sample(x0);
            for (int k = 0; k < 64; ++k) c[k] = s;
            return;
        }
        // Pass 2 sees a single nonzero input in every column: result = w0.
        W o[8];
        idct1d(x0, static_cast<W>(c[1]) * Q[1], static_cast<W>(c[2]) * Q[2],
               static_cast<W>(c[3]) * Q[3], static_cast<W>(c[4]) * Q[4],
               static_cast<W>(c[5]) * Q[5], static_cast<W>(c[6]) * Q[6],
               static_cast<W>(c[7]) * Q[7], o);
        short s[8];
        for (int j = 0; j < 8; ++j) s[j] = scalar_sample(o[j]);
        for (int i = 0; i < 8; ++i) std::memcpy(c + 8 * i, s, sizeof s);
        return;
    }

    // Pass 1: rows (vertical frequency r), dequantizing on the way in.
    for (int r = 0; r < 8; ++r) {
        const short* cr = c + 8 * r;
        const W* qr = Q + 8 * r;
        W* wr = ws + 8 * r;
        const W x0 = static_cast<W>(cr[0]) * qr[0];
        if (row_ac_zero(cr)) {
            for (int j = 0; j < 8; ++j) wr[j] = x0;
            continue;
        }
        idct1d(x0, static_cast<W>(cr[1]) * qr[1], static_cast<W>(cr[2]) * qr[2],
               static_cast<W>(cr[3]) * qr[3], static_cast<W>(cr[4]) * qr[4],
               static_cast<W>(cr[5]) * qr[5], static_cast<W>(cr[6]) * qr[6],
               static_cast<W>(cr[7]) * qr[7], wr);
    }

    scalar_pass2(ws, c);
}

}  // namespace

void vrj_idct_scalar(short* block, int stride, const int* qtbl, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        idct_scalar_block(block + static_cast<std::ptrdiff_t>(i) * stride, qtbl);
}

// ===========================================================================
// 16-bit family: saturating 16-bit arithmetic, transposed coefficient order.
// ===========================================================================

// Prescale, indexed by storage position 8v + u (v horizontal, u vertical
// frequency): 16384 m s_u s_v with 14 fractional bits, m = 2 in row 5
// columns 4..7 and row 6, m = 4 in row 7 to keep the 16-bit range filled.
alignas(16) const short vrj_idct_prescale[64] = {
    16384, 22725, 21407, 19266, 16384, 12873, 8867,  4520,  22725, 31521, 29692, 26722, 22725,
    17855, 12299, 6270,  21407, 29692, 27969, 25172, 21407, 16819, 11585, 5906,  19266, 26722,
    25172, 22654, 19266, 15137, 10426, 5315,  16384, 22725, 21407, 19266, 16384, 12873, 8867,
    4520,  12873, 17855, 16819, 15137, 25746, 20228, 13933, 7103,  17734, 24598, 23170, 20853,
    17734, 13933, 9597,  4892,  18081, 25080, 23624, 21261, 18081, 14206, 9785,  4988};

// The raw natural-order values become 64 int16 entries 16 q(u, v) (low 16
// bits, 4 fractional bits) at 8v + u, written over the first half of the table.
void vrj_prepare_mmx(int* qtbl) {
    int16_t t[64];
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u)
            t[8 * v + u] = static_cast<int16_t>(
                static_cast<uint16_t>(static_cast<uint32_t>(qtbl[8 * u + v]) << 4));
    std::memcpy(qtbl, t, sizeof t);
}

namespace {

// Lane operations of the 16-bit kernel, on values held in int.
inline int sat16(int a) { return a < -32768 ? -32768 : (a > 32767 ? 32767 : a); }
inline int adds(int a, int b) { return sat16(a + b); }
inline int subs(int a, int b) { return sat16(a - b); }
inline int shl(int a, int n) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(a) << n));
}
inline int mulhi(int a, int b) { return (a * b) >> 16; }
inline int mullo(int a, int b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(a * b)));
}

// Pass 1 for vertical frequencies 0..3: D[v] horizontal frequencies in,
// X[x] horizontal positions out.
inline void pass1_low(const int* D, int* X) {
    const int a1 = adds(D[0], D[4]) >> 1, h6 = D[6] >> 1, a3 = adds(D[2], h6), a4 = a3 >> 1;
    const int a5 = adds(a1, a4);
    const int f = subs(D[0], D[4]) >> 2;
    const int g = subs(mulhi(subs(D[2], h6), 23170), a3 >> 2);
    const int e1 = shl(adds(g, f), 1), e2 = shl(subs(f, g), 1), e3 = subs(a1, a4);
    const int q7 = D[7] >> 2, a8 = adds(D[1], q7) >> 1, a10 = adds(D[5], D[3]) >> 1;
    const int a11 = adds(a8, a10), d = subs(D[1], q7), z = subs(D[5], D[3]);
    const int m = mulhi(subs(z >> 1, d >> 1), 25080);
    const int t6 = subs(shl(subs(mulhi(d, 17734), m), 1), a11);
    const int t5 = subs(shl(mulhi(subs(a8, a10), 23170), 2), t6);
    const int t4 = adds(shl(subs(m, shl(mulhi(z, 21407), 1)), 1), t5);
    X[0] = adds(a5, a11);
    X[7] = subs(a5, a11);
    X[1] = adds(e1, t6);
    X[6] = subs(e1, t6);
    X[2] = adds(e2, t5);
    X[5] = subs(e2, t5);
    X[3] = subs(e3, t4);
    X[4] = adds(e3, t4);
}

// Pass 1 for vertical frequencies 4..7 (prescale doubled in rows 5..7).
// D7 goes in without a rounding bias: a bias there would shift a
// zero block to 127 at 24 positions and DC-only blocks two levels low.
inline void pass1_high(const int* D, int* X) {
    const int a0 = adds(D[0], D[4]), d2 = shl(D[2], 1), a2 = adds(d2, D[6]), a3 = a2 >> 1;
    const int a5 = adds(a0, a3) >> 1;
    const int a7 = D[7] >> 2, a8 = adds(D[1], a7), d3 = shl(D[3], 1), a11 = adds(D[5], d3) >> 1;
    const int a13 = adds(a8, a11) >> 1;
    const int f = subs(D[0], D[4]) >> 1;
    const int g = subs(mulhi(subs(d2, D[6]), 23170), a2 >> 2);
    const int e1 = adds(f, g), e2 = subs(f, g), e3 = subs(a0, a3) >> 1;
    const int d = subs(D[1], a7), z = subs(D[5], d3);
    const int m = mulhi(subs(z >> 1, d), 25080);
    const int t6 = subs(subs(mulhi(shl(d, 1), 17734), m), a13);
    const int t5 = subs(shl(mulhi(subs(a8, a11), 23170), 1), t6);
    const int t4 = adds(subs(m, shl(mulhi(z, 21407), 1)), t5);
    X[0] = adds(a5, a13);
    X[7] = subs(a5, a13);
    X[1] = adds(e1, t6);
    X[6] = subs(e1, t6);
    X[2] = adds(e2, t5);
    X[5] = subs(e2, t5);
    X[3] = subs(e3, t4);
    X[4] = adds(e3, t4);
}

// Pass 2: P[u] vertical frequencies in, Y[y] vertical positions out.
inline void pass2(const int* P, int* Y) {
    const int a0 = adds(P[0], P[4]), a1 = adds(P[2], P[6]), a2 = adds(a0, a1);
    const int a3 = adds(P[1], P[7]), a4 = adds(P[5], P[3]), a5 = adds(a3, a4);
    const int f = subs(P[0], P[4]);
    const int g = subs(shl(mulhi(subs(P[2], P[6]), 23170), 2), a1);
    const int e1 = adds(f, g), e2 = subs(f, g), e3 = subs(a0, a1);
    const int d = subs(P[1], P[7]), z = subs(P[5], P[3]);
    const int m = mulhi(subs(z, d), 25080);
    const int t6 = subs(shl(subs(shl(mulhi(d, 17734), 1), m), 1), a5);
    const int t5 = subs(shl(mulhi(subs(a3, a4), 23170), 2), t6);
    const int t4 = adds(shl(subs(m, shl(mulhi(z, 21407), 2)), 1), t5);
    Y[0] = adds(a2, a5);
    Y[7] = subs(a2, a5);
    Y[1] = adds(e1, t6);
    Y[6] = subs(e1, t6);
    Y[2] = adds(e2, t5);
    Y[5] = subs(e2, t5);
    Y[3] = subs(e3, t4);
    Y[4] = adds(e3, t4);
}

// Number formats: D = mulhi(c 16q, PS) is the dequantized coefficient times
// s_u s_v with 2 fractional bits (times m in rows 5..7); the multipliers
// 23170, 21407, 17734, 25080 carry 15 fractional bits and go through mulhi,
// so each multiply also halves, which the shifts of the passes restore.
void idct_mmx_block(short* c, const int16_t* q) {
    const short* ps = vrj_idct_prescale;
    int X[8][8];  // X[u][x]: pass-1 output of vertical frequency u at horizontal position x
    for (int u = 0; u < 8; ++u) {
        int D[8];
        for (int v = 0; v < 8; ++v) D[v] = mulhi(mullo(c[8 * v + u], q[8 * v + u]), ps[8 * v + u]);
        if (u < 4)
            pass1_low(D, X[u]);
        else
            pass1_high(D, X[u]);
    }
    for (int x = 0; x < 8; ++x) {
        int P[8], Y[8];
        for (int u = 0; u < 8; ++u) P[u] = X[u][x];
        pass2(P, Y);
        // Y has 4 fractional bits; the output offset is added wrapping.
        for (int y = 0; y < 8; ++y) {
            const int s = static_cast<int16_t>(static_cast<uint16_t>((Y[y] >> 4) + 128));
            c[8 * y + x] = static_cast<short>(s < 0 ? 0 : (s > 255 ? 255 : s));
        }
    }
}

}  // namespace

void vrj_idct_mmx_portable(short* block, int stride, const int* qtbl, unsigned count) {
    int16_t q[64];
    std::memcpy(q, qtbl, sizeof q);
    for (unsigned i = 0; i < count; ++i)
        idct_mmx_block(block + static_cast<std::ptrdiff_t>(i) * stride, q);
}
