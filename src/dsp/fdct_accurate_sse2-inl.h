// The passes of the accurate forward DCT written once for any vector width:
// Ops supplies the 128-bit (SSE2) or 256-bit (AVX2) operations, which all
// work within 128-bit lanes, so a 256-bit register carries two blocks. The
// constants and the transpose are the accurate inverse DCT's. Included by
// fdct_sse2.cpp and fdct_avx2.cpp only; each compiles its own copy.
#ifndef VRJ_DSP_FDCT_ACCURATE_SSE2_INL_H
#define VRJ_DSP_FDCT_ACCURATE_SSE2_INL_H

#include "dsp/idct_accurate_sse2-inl.h"

namespace {
namespace vrj_fdct_accurate {

using vrj_accurate::C1;
using vrj_accurate::C2;
using vrj_accurate::C3;
using vrj_accurate::C4;
using vrj_accurate::C4b;
using vrj_accurate::C5;
using vrj_accurate::C6;
using vrj_accurate::C7;

// One pass over eight registers of 16-bit inputs (register n: position n),
// the outputs of frequency u as 32-bit lanes, lo[u] from the low four
// 16-bit lanes and hi[u] from the high four, (sum + round) >> Shift. Every
// sum is exact in 32 bits, as in the portable form.
template <class O, int Shift, short K4>
inline void pass32(const typename O::V* r, typename O::V* lo, typename O::V* hi) {
    using V = typename O::V;
    const V t0 = O::add16(r[0], r[7]), d0 = O::sub16(r[0], r[7]);
    const V t1 = O::add16(r[1], r[6]), d1 = O::sub16(r[1], r[6]);
    const V t2 = O::add16(r[2], r[5]), d2 = O::sub16(r[2], r[5]);
    const V t3 = O::add16(r[3], r[4]), d3 = O::sub16(r[3], r[4]);
    const V round = O::set32(1 << (Shift - 1));
    for (int h = 0; h < 2; ++h) {
        V* out = h ? hi : lo;
        auto d = [&](V v) { return O::template sra32<Shift>(O::add32(v, round)); };
#if defined(__aarch64__)
        // Neon multiplies and accumulates 16-bit lanes without pairing them:
        // the same sums, t0 a0 + t1 a1 + t2 b0 + t3 b1 of dot() below.
        auto part = [&](V v) {
            const int16x8_t x = vreinterpretq_s16_s32(v);
            return h ? vget_high_s16(x) : vget_low_s16(x);
        };
        const int16x4_t e[4] = {part(t0), part(t1), part(t2), part(t3)};
        const int16x4_t o[4] = {part(d0), part(d1), part(d2), part(d3)};
        auto dot = [&](const int16x4_t* x, short a0, short a1, short b0, short b1) {
            return vmlal_n_s16(vmlal_n_s16(vmlal_n_s16(vmull_n_s16(x[0], a0), x[1], a1), x[2], b0),
                               x[3], b1);
        };
        out[0] = d(dot(e, K4, K4, K4, K4));
        out[4] = d(dot(e, K4, -K4, -K4, K4));
        out[2] = d(dot(e, C2, C6, -C6, -C2));
        out[6] = d(dot(e, C6, -C2, C2, -C6));
        out[1] = d(dot(o, C1, C3, C5, C7));
        out[3] = d(dot(o, C3, -C7, -C1, -C5));
        out[5] = d(dot(o, C5, -C1, C7, C3));
        out[7] = d(dot(o, C7, -C5, C3, -C1));
#else
        // The even part from the pairs (t0, t1) and (t2, t3): the sums of
        // four of them would not fit 16 bits in the second pass.
        const V p01 = h ? O::hi16(t0, t1) : O::lo16(t0, t1);
        const V p23 = h ? O::hi16(t2, t3) : O::lo16(t2, t3);
        const V q01 = h ? O::hi16(d0, d1) : O::lo16(d0, d1);
        const V q23 = h ? O::hi16(d2, d3) : O::lo16(d2, d3);
        auto dot = [&](V a, short a0, short a1, V b, short b0, short b1) {
            return O::add32(O::madd(a, O::pair(a0, a1)), O::madd(b, O::pair(b0, b1)));
        };
        out[0] = d(dot(p01, K4, K4, p23, K4, K4));
        out[4] = d(dot(p01, K4, -K4, p23, -K4, K4));
        out[2] = d(dot(p01, C2, C6, p23, -C6, -C2));
        out[6] = d(dot(p01, C6, -C2, p23, C2, -C6));
        out[1] = d(dot(q01, C1, C3, q23, C5, C7));
        out[3] = d(dot(q01, C3, -C7, q23, -C1, -C5));
        out[5] = d(dot(q01, C5, -C1, q23, C7, C3));
        out[7] = d(dot(q01, C7, -C5, q23, C3, -C1));
#endif
    }
}
// Rows of samples minus 2048 (r[y], 16-bit, 4 fractional bits) to F x 2^15 rounded, as 32-bit
// lanes: lo[u] holds horizontal frequencies 0-3 of row u, hi[u] 4-7.
template <class O>
inline void transform(typename O::V* r, typename O::V* lo, typename O::V* hi) {
    vrj_accurate::transpose8<O>(r);  // r[x] lane y
    pass32<O, 13, C4>(r, lo, hi);    // frequency v of every row y
    for (int k = 0; k < 8; ++k) r[k] = O::packs32(lo[k], hi[k]);
    vrj_accurate::transpose8<O>(r);  // r[y] lane v
    // F x 2^19, then (+ 8) >> 4: the portable form's d.
    pass32<O, 4, C4b>(r, lo, hi);
}

}  // namespace vrj_fdct_accurate
}  // namespace

#endif
