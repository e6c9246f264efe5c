// The forward DCT in SSE2 lanes: the row pass, the column pass and the
// quantization helpers of the SSE2 form (fdct_sse2.cpp), whose row pass the
// AVX2 form (fdct_avx2.cpp) shares. Each including source compiles its own
// copy with its own instruction set.
#ifndef VRJ_DSP_FDCT_SSE2_INL_H
#define VRJ_DSP_FDCT_SSE2_INL_H

#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif

#include <cstdint>

namespace {

typedef __m128i V;

// Eight 32-bit lanes in two registers.
struct V8 {
    V lo, hi;
};

inline V8 operator+(V8 a, V8 b) { return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)}; }
inline V8 operator-(V8 a, V8 b) { return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)}; }
inline V8 shl8(V8 a) { return {_mm_slli_epi32(a.lo, 8), _mm_slli_epi32(a.hi, 8)}; }

// x * c in 32-bit lanes for 0 < c < 2^15 (SSE2 has no 32-bit multiply):
// with x = 2^16 xh + xl, the product mod 2^32 is xl c + 2^16 (xh c) mod 2^32;
// mullo gives the low halves of xl c and xh c, mulhi_epu16 the high half of
// xl c. Equal to the product wherever that fits 32 bits.
template <int C>
inline V mul32(V x) {
#if defined(__aarch64__)
    return vmulq_n_s32(x, C);  // Neon multiplies 32-bit lanes: the same product mod 2^32
#else
    const V lo = _mm_mullo_epi16(x, _mm_set1_epi16(C));
    const V hi = _mm_mulhi_epu16(x, _mm_set1_epi32(C));
    return _mm_add_epi32(lo, _mm_slli_epi32(hi, 16));
#endif
}
template <int C>
inline V8 mul32(V8 x) {
    return {mul32<C>(x.lo), mul32<C>(x.hi)};
}

// Two 16-bit factors (a for the even, b for the odd 16-bit lane) for madd.
inline V pair(int a, int b) {
    return _mm_set1_epi32(
        static_cast<int>((static_cast<unsigned>(b) << 16) | (static_cast<unsigned>(a) & 0xFFFFu)));
}

// a x ca + b x cb, lane by lane, from eight 16-bit a and b into 32-bit lanes.
inline V8 dot(V a, V b, V c) {
    return {_mm_madd_epi16(_mm_unpacklo_epi16(a, b), c),
            _mm_madd_epi16(_mm_unpackhi_epi16(a, b), c)};
}

// 8 x 8 16-bit transpose: r[i] lane j = m(i, j) before, m(j, i) after.
inline void transpose16(V* r) {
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

// Row pass. Its inputs (s - 128) x 65536 are multiples of 65536, and so is
// every input of M, where M(x, c) = (x / 256) c exactly: the pass is an
// integer linear map. Here it runs in units of 256 on x = s - 128 (-128..128)
// in 16-bit lanes (every sum below stays within +-1024), and each output is
// one or two 16 x 16-bit dot products:
//   y0, y4 = 256 (t10 +- t11)         y2, y6 = 256 t13 +- 181 (t12 + t13)
//   y5, y3 = (256 t7 - 181 u11) +- (139 u10 - 98 (u12 - u10))
//   y1, y7 = (256 t7 + 181 u11) +- (334 u12 - 98 (u12 - u10))
// c[k] lane r holds x(r, k); z[k] lane r gets workspace(r, k) / 256.
inline void row_pass(const V* c, V8* z) {
    const V t0 = _mm_add_epi16(c[0], c[7]), t7 = _mm_sub_epi16(c[0], c[7]);
    const V t1 = _mm_add_epi16(c[1], c[6]), t6 = _mm_sub_epi16(c[1], c[6]);
    const V t2 = _mm_add_epi16(c[2], c[5]), t5 = _mm_sub_epi16(c[2], c[5]);
    const V t3 = _mm_add_epi16(c[3], c[4]), t4 = _mm_sub_epi16(c[3], c[4]);
    const V t10 = _mm_add_epi16(t0, t3), t13 = _mm_sub_epi16(t0, t3);
    const V t11 = _mm_add_epi16(t1, t2), t12 = _mm_sub_epi16(t1, t2);
    z[0] = dot(t10, t11, pair(256, 256));
    z[4] = dot(t10, t11, pair(256, -256));
    const V p = _mm_add_epi16(t12, t13);
    z[2] = dot(t13, p, pair(256, 181));
    z[6] = dot(t13, p, pair(256, -181));
    const V u10 = _mm_add_epi16(t4, t5), u11 = _mm_add_epi16(t5, t6), u12 = _mm_add_epi16(t6, t7);
    const V q = _mm_sub_epi16(u12, u10);
    const V8 a1 = dot(t7, u11, pair(256, -181)), b1 = dot(u10, q, pair(139, -98));
    const V8 a2 = dot(t7, u11, pair(256, 181)), c1 = dot(u12, q, pair(334, -98));
    z[5] = a1 + b1;
    z[3] = a1 - b1;
    z[1] = a2 + c1;
    z[7] = a2 - c1;
}

// Column pass, the butterfly of the portable form on eight columns. Its
// inputs are workspace / 256; every input of M is then 256 T with T a sum
// of them, so M(256 T, c) = T c, and the terms without M take the factor 256.
// The products fit 32 bits as in the portable form.
inline void column_pass(V8* x) {
    const V8 t0 = x[0] + x[7], t7 = x[0] - x[7];
    const V8 t1 = x[1] + x[6], t6 = x[1] - x[6];
    const V8 t2 = x[2] + x[5], t5 = x[2] - x[5];
    const V8 t3 = x[3] + x[4], t4 = x[3] - x[4];
    const V8 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    const V8 z1 = mul32<181>(t12 + t13);
    const V8 s13 = shl8(t13);
    x[0] = shl8(t10 + t11);
    x[4] = shl8(t10 - t11);
    x[2] = s13 + z1;
    x[6] = s13 - z1;
    const V8 u10 = t4 + t5, u11 = t5 + t6, u12 = t6 + t7;
    const V8 z5 = mul32<98>(u12 - u10);
    const V8 z2 = mul32<139>(u10) - z5;
    const V8 z4 = mul32<334>(u12) - z5;
    const V8 z3 = mul32<181>(u11);
    const V8 s7 = shl8(t7);
    const V8 z11 = s7 + z3, z13 = s7 - z3;
    x[5] = z13 + z2;
    x[3] = z13 - z2;
    x[1] = z11 + z4;
    x[7] = z11 - z4;
}

inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
    const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
    a = _mm_unpacklo_epi64(t0, t1);
    b = _mm_unpackhi_epi64(t0, t1);
    c = _mm_unpacklo_epi64(t2, t3);
    d = _mm_unpackhi_epi64(t2, t3);
}

// v[k] lane j holds m(j, k) before, m(k, j) after.
inline void transpose8(V8* v) {
    transpose4(v[0].lo, v[1].lo, v[2].lo, v[3].lo);
    transpose4(v[4].hi, v[5].hi, v[6].hi, v[7].hi);
    transpose4(v[0].hi, v[1].hi, v[2].hi, v[3].hi);
    transpose4(v[4].lo, v[5].lo, v[6].lo, v[7].lo);
    for (int i = 0; i < 4; ++i) {
        const __m128i t = v[i].hi;
        v[i].hi = v[i + 4].lo;
        v[i + 4].lo = t;
    }
}

// Quantization by a double reciprocal slightly above 1/q: with |t| < 2^31 and
// q < 2^31 the product lands in [t/q, t/q + (|t| + q) 2^-39], which never
// reaches the next integer, so truncation gives exactly t / q.
struct Quant {
    alignas(32) double recip[64];
    alignas(32) std::int32_t half[64];
    alignas(32) std::int32_t zero[64];  // q - q / 2: |d| below it quantizes to 0
    explicit Quant(const int* divisors) {
        for (int k = 0; k < 64; ++k) {
            const int q = divisors[k] > 0 ? divisors[k] : 1;
            recip[k] = (1.0 + 1.0 / (1 << 20) / (1 << 20)) / q;
            half[k] = q >> 1;
            zero[k] = q - (q >> 1);
        }
    }
};

// Whether the eight coefficients k = base..base + 7 from lo and hi (the
// transform's output over 16) all quantize to 0: |d| + q / 2 < q. Most rows
// of a photo's high frequencies do, and the division is then passed over;
// the SSE2 forms ask for rows 4 to 7 only (measured: on fine texture the
// test costs about what it saves on the lower rows).
inline bool quantizes_to_zero(__m128i lo, __m128i hi, const Quant& qt, int base) {
    const __m128i* z = reinterpret_cast<const __m128i*>(qt.zero + base);
#if defined(__aarch64__)
    const uint32x4_t in = vandq_u32(vcltq_s32(vabsq_s32(lo), vld1q_s32(qt.zero + base)),
                                    vcltq_s32(vabsq_s32(hi), vld1q_s32(qt.zero + base + 4)));
    (void)z;
    return vminvq_u32(in) != 0;
#else
    const __m128i z0 = _mm_load_si128(z), z1 = _mm_load_si128(z + 1);
    const __m128i zero = _mm_setzero_si128();
    const __m128i in0 =
        _mm_and_si128(_mm_cmplt_epi32(lo, z0), _mm_cmpgt_epi32(lo, _mm_sub_epi32(zero, z0)));
    const __m128i in1 =
        _mm_and_si128(_mm_cmplt_epi32(hi, z1), _mm_cmpgt_epi32(hi, _mm_sub_epi32(zero, z1)));
    return _mm_movemask_epi8(_mm_and_si128(in0, in1)) == 0xFFFF;
#endif
}

// Four coefficients k = base..base + 3 from d (the transform's output over
// 16): (|d| + q / 2) / q with the sign of neg (all ones where negative).
inline __m128i quantize4(__m128i d, __m128i neg, const Quant& qt, int base) {
    const __m128i hv = _mm_load_si128(reinterpret_cast<const __m128i*>(qt.half + base));
    const __m128i t = _mm_add_epi32(d, _mm_sub_epi32(_mm_xor_si128(hv, neg), neg));
#if defined(__aarch64__)
    // The quotients fit 32 bits (|t| < 2^31, q >= 1), so Neon's truncation
    // to 64 bits and the low halves give the same values in fewer steps.
    const int64x2_t lo = vcvtq_s64_f64(
        vmulq_f64(vcvtq_f64_s64(vmovl_s32(vget_low_s32(t))), vld1q_f64(qt.recip + base)));
    const int64x2_t hi =
        vcvtq_s64_f64(vmulq_f64(vcvtq_f64_s64(vmovl_high_s32(t)), vld1q_f64(qt.recip + base + 2)));
    return vuzp1q_s32(vreinterpretq_s32_s64(lo), vreinterpretq_s32_s64(hi));
#else
    const __m128d t01 = _mm_cvtepi32_pd(t);
    const __m128d t23 = _mm_cvtepi32_pd(_mm_shuffle_epi32(t, 0x0E));
    const __m128i q01 = _mm_cvttpd_epi32(_mm_mul_pd(t01, _mm_load_pd(qt.recip + base)));
    const __m128i q23 = _mm_cvttpd_epi32(_mm_mul_pd(t23, _mm_load_pd(qt.recip + base + 2)));
    return _mm_unpacklo_epi64(q01, q23);
#endif
}

}  // namespace

#endif
