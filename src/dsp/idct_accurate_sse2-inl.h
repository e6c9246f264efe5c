// The passes of the accurate inverse DCT written once for any vector width:
// Ops supplies the 128-bit (SSE2) or 256-bit (AVX2) operations, which all
// work within 128-bit lanes, so a 256-bit register carries two blocks.
// Included by idct_accurate_sse2.cpp and idct_accurate_avx2.cpp only; each
// compiles its own copy with its own instruction set.
#ifndef VRJ_DSP_IDCT_ACCURATE_SSE2_INL_H
#define VRJ_DSP_IDCT_ACCURATE_SSE2_INL_H

#if defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace {
namespace vrj_accurate {

constexpr short C1 = 8035, C2 = 7568, C3 = 6811, C4 = 5793, C5 = 4551, C6 = 3135, C7 = 1598;
// The second pass's C4 (see idct_accurate.cpp).
constexpr short C4b = 5792;

template <class O>
inline void transpose8(typename O::V* r) {
    using V = typename O::V;
    const V a0 = O::lo16(r[0], r[1]), a1 = O::hi16(r[0], r[1]);
    const V a2 = O::lo16(r[2], r[3]), a3 = O::hi16(r[2], r[3]);
    const V a4 = O::lo16(r[4], r[5]), a5 = O::hi16(r[4], r[5]);
    const V a6 = O::lo16(r[6], r[7]), a7 = O::hi16(r[6], r[7]);
    const V b0 = O::lo32(a0, a2), b1 = O::hi32(a0, a2);
    const V b2 = O::lo32(a1, a3), b3 = O::hi32(a1, a3);
    const V b4 = O::lo32(a4, a6), b5 = O::hi32(a4, a6);
    const V b6 = O::lo32(a5, a7), b7 = O::hi32(a5, a7);
    r[0] = O::lo64(b0, b4);
    r[1] = O::hi64(b0, b4);
    r[2] = O::lo64(b1, b5);
    r[3] = O::hi64(b1, b5);
    r[4] = O::lo64(b2, b6);
    r[5] = O::hi64(b2, b6);
    r[6] = O::lo64(b3, b7);
    r[7] = O::hi64(b3, b7);
}

// Four 32-bit lanes (per 128-bit lane) of one half of the eight columns.
template <class O, int Shift, short C4>
inline void half(typename O::V p04, typename O::V p26, typename O::V p13, typename O::V p57,
                 typename O::V* x) {
    using V = typename O::V;
    const V a0 = O::madd(p04, O::pair(C4, C4)), a1 = O::madd(p04, O::pair(C4, -C4));
    const V b0 = O::madd(p26, O::pair(C2, C6)), b1 = O::madd(p26, O::pair(C6, -C2));
    const V e0 = O::add32(a0, b0), e3 = O::sub32(a0, b0);
    const V e1 = O::add32(a1, b1), e2 = O::sub32(a1, b1);
    const V o0 = O::add32(O::madd(p13, O::pair(C1, C3)), O::madd(p57, O::pair(C5, C7)));
    const V o1 = O::add32(O::madd(p13, O::pair(C3, -C7)), O::madd(p57, O::pair(-C1, -C5)));
    const V o2 = O::add32(O::madd(p13, O::pair(C5, -C1)), O::madd(p57, O::pair(C7, C3)));
    const V o3 = O::add32(O::madd(p13, O::pair(C7, -C5)), O::madd(p57, O::pair(C3, -C1)));
    const V round = O::set32(1 << (Shift - 1));
    auto d = [&](V v) { return O::template sra32<Shift>(O::add32(v, round)); };
    x[0] = d(O::add32(e0, o0));
    x[7] = d(O::sub32(e0, o0));
    x[1] = d(O::add32(e1, o1));
    x[6] = d(O::sub32(e1, o1));
    x[2] = d(O::add32(e2, o2));
    x[5] = d(O::sub32(e2, o2));
    x[3] = d(O::add32(e3, o3));
    x[4] = d(O::sub32(e3, o3));
}

#if defined(__aarch64__)
// half() on Neon, which multiplies 16-bit lanes and accumulates into 32 bits
// without pairing them first: the same sums (all wrap at 32 bits), r[k]
// being frequency k's four lanes.
template <int Shift, short C4>
inline void half_neon(const int16x4_t* r, int32x4_t* x) {
    const int32x4_t a0 = vmlal_n_s16(vmull_n_s16(r[0], C4), r[4], C4);
    const int32x4_t a1 = vmlsl_n_s16(vmull_n_s16(r[0], C4), r[4], C4);
    const int32x4_t b0 = vmlal_n_s16(vmull_n_s16(r[2], C2), r[6], C6);
    const int32x4_t b1 = vmlsl_n_s16(vmull_n_s16(r[2], C6), r[6], C2);
    const int32x4_t e0 = vaddq_s32(a0, b0), e3 = vsubq_s32(a0, b0);
    const int32x4_t e1 = vaddq_s32(a1, b1), e2 = vsubq_s32(a1, b1);
    const int32x4_t o0 =
        vmlal_n_s16(vmlal_n_s16(vmlal_n_s16(vmull_n_s16(r[1], C1), r[3], C3), r[5], C5), r[7], C7);
    const int32x4_t o1 =
        vmlsl_n_s16(vmlsl_n_s16(vmlsl_n_s16(vmull_n_s16(r[1], C3), r[3], C7), r[5], C1), r[7], C5);
    const int32x4_t o2 =
        vmlal_n_s16(vmlal_n_s16(vmlsl_n_s16(vmull_n_s16(r[1], C5), r[3], C1), r[5], C7), r[7], C3);
    const int32x4_t o3 =
        vmlsl_n_s16(vmlal_n_s16(vmlsl_n_s16(vmull_n_s16(r[1], C7), r[3], C5), r[5], C3), r[7], C1);
    const int32x4_t round = vdupq_n_s32(1 << (Shift - 1));
    auto d = [&](int32x4_t v) { return vshrq_n_s32(vaddq_s32(v, round), Shift); };
    x[0] = d(vaddq_s32(e0, o0));
    x[7] = d(vsubq_s32(e0, o0));
    x[1] = d(vaddq_s32(e1, o1));
    x[6] = d(vsubq_s32(e1, o1));
    x[2] = d(vaddq_s32(e2, o2));
    x[5] = d(vsubq_s32(e2, o2));
    x[3] = d(vaddq_s32(e3, o3));
    x[4] = d(vsubq_s32(e3, o3));
}
#endif

// One pass over the eight registers (inputs indexed by frequency), outputs
// descaled by Shift and limited to 16 bits.
template <class O, int Shift, short C4>
inline void pass(typename O::V* r) {
#if defined(__aarch64__)
    int16x4_t lo16[8], hi16[8];
    for (int k = 0; k < 8; ++k) {
        lo16[k] = vget_low_s16(vreinterpretq_s16_s32(r[k]));
        hi16[k] = vget_high_s16(vreinterpretq_s16_s32(r[k]));
    }
    int32x4_t lo[8], hi[8];
    half_neon<Shift, C4>(lo16, lo);
    half_neon<Shift, C4>(hi16, hi);
    for (int k = 0; k < 8; ++k)
        r[k] = vreinterpretq_s32_s16(vcombine_s16(vqmovn_s32(lo[k]), vqmovn_s32(hi[k])));
#else
    typename O::V lo[8], hi[8];
    half<O, Shift, C4>(O::lo16(r[0], r[4]), O::lo16(r[2], r[6]), O::lo16(r[1], r[3]),
                       O::lo16(r[5], r[7]), lo);
    half<O, Shift, C4>(O::hi16(r[0], r[4]), O::hi16(r[2], r[6]), O::hi16(r[1], r[3]),
                       O::hi16(r[5], r[7]), hi);
    for (int k = 0; k < 8; ++k) r[k] = O::packs32(lo[k], hi[k]);
#endif
}

// Dequantized rows (vertical frequencies first unless transposed) to rows
// of samples plus the level shift still to be added: both passes and the
// transposes between.
template <class O>
inline void transform(typename O::V* r, bool transposed) {
    if (transposed) transpose8<O>(r);
    pass<O, 10, C4>(r);
    transpose8<O>(r);
    pass<O, 18, C4b>(r);
    transpose8<O>(r);
}

// The sample of a block holding only its DC term d0, as the passes give it.
inline unsigned char dc_sample(int d0) {
    int v = (d0 * C4 + (1 << 9)) >> 10;
    v = v < -32768 ? -32768 : (v > 32767 ? 32767 : v);
    v = ((v * C4b + (1 << 17)) >> 18) + 128;
    return static_cast<unsigned char>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

}  // namespace vrj_accurate
}  // namespace

#endif
