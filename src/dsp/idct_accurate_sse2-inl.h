// The passes of the accurate inverse DCT written once for any vector width:
// Ops supplies the 128-bit (SSE2) or 256-bit (AVX2) operations, which all
// work within 128-bit lanes, so a 256-bit register carries two blocks.
// Included by idct_accurate_sse2.cpp and idct_accurate_avx2.cpp only; each
// compiles its own copy with its own instruction set.
#ifndef VRJ_DSP_IDCT_ACCURATE_SSE2_INL_H
#define VRJ_DSP_IDCT_ACCURATE_SSE2_INL_H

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

// One pass over the eight registers (inputs indexed by frequency), outputs
// descaled by Shift and limited to 16 bits.
template <class O, int Shift, short C4>
inline void pass(typename O::V* r) {
    typename O::V lo[8], hi[8];
    half<O, Shift, C4>(O::lo16(r[0], r[4]), O::lo16(r[2], r[6]), O::lo16(r[1], r[3]),
                       O::lo16(r[5], r[7]), lo);
    half<O, Shift, C4>(O::hi16(r[0], r[4]), O::hi16(r[2], r[6]), O::hi16(r[1], r[3]),
                       O::hi16(r[5], r[7]), hi);
    for (int k = 0; k < 8; ++k) r[k] = O::packs32(lo[k], hi[k]);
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
