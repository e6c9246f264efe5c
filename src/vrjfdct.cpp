// vrjfdct: the forward DCT (Arai-Agui-Nakajima, 8-bit constants) and quantization.
#include "vrjint.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// round(32768 s_u s_v), s_0 = 1, s_k = sqrt(2) cos(k pi / 16): the AAN output
// scale, folded into the divisors so quantization is one division.
const int vrj_fdct_scale[64] = {
    32768, 45451, 42813, 38531, 32768, 25746, 17734, 9041,
    45451, 63042, 59384, 53444, 45451, 35710, 24598, 12540,
    42813, 59384, 55938, 50343, 42813, 33638, 23170, 11812,
    38531, 53444, 50343, 45308, 38531, 30274, 20853, 10631,
    32768, 45451, 42813, 38531, 32768, 25746, 17734, 9041,
    25746, 35710, 33638, 30274, 25746, 20228, 13933, 7103,
    17734, 24598, 23170, 20853, 17734, 13933, 9598,  4893,
    9041,  12540, 11812, 10631, 9041,  7103,  4893,  2494,
};

namespace {

// x >> 8 rounded, times a constant with 8 fractional bits. Arithmetic shift
// of a negative value (GCC defines it as floor).
inline std::int32_t mul8(std::int32_t x, std::int32_t c) { return ((x + 128) >> 8) * c; }

// The 8-point AAN butterfly of ITU-T T.81 A.3.3 in the scaled form; in and out
// are 8 values step apart. Works in place.
inline void butterfly(std::int32_t* p, int step) {
    const std::int32_t x0 = p[0], x1 = p[step], x2 = p[2 * step], x3 = p[3 * step];
    const std::int32_t x4 = p[4 * step], x5 = p[5 * step], x6 = p[6 * step], x7 = p[7 * step];
    const std::int32_t t0 = x0 + x7, t7 = x0 - x7;
    const std::int32_t t1 = x1 + x6, t6 = x1 - x6;
    const std::int32_t t2 = x2 + x5, t5 = x2 - x5;
    const std::int32_t t3 = x3 + x4, t4 = x3 - x4;

    const std::int32_t t10 = t0 + t3, t13 = t0 - t3;
    const std::int32_t t11 = t1 + t2, t12 = t1 - t2;
    const std::int32_t z1 = mul8(t12 + t13, 181);
    p[0] = t10 + t11;
    p[4 * step] = t10 - t11;
    p[2 * step] = t13 + z1;
    p[6 * step] = t13 - z1;

    const std::int32_t u10 = t4 + t5, u11 = t5 + t6, u12 = t6 + t7;
    // z5 from u12 - u10, subtracted: the order matters in the last unit.
    const std::int32_t z5 = mul8(u12 - u10, 98);
    const std::int32_t z2 = mul8(u10, 139) - z5;
    const std::int32_t z4 = mul8(u12, 334) - z5;
    const std::int32_t z3 = mul8(u11, 181);
    const std::int32_t z11 = t7 + z3, z13 = t7 - z3;
    p[5 * step] = z13 + z2;
    p[3 * step] = z13 - z2;
    p[step] = z11 + z4;
    p[7 * step] = z11 - z4;
}

// Exact division by multiplication (Granlund-Montgomery): for 0 <= n < 2^31,
// n / q == (n * mul) >> shift with shift = 31 + ceil(log2 q) and
// mul = ceil(2^shift / q) (at most 2^32, so the product fits in 64 bits).
struct Reciprocal {
    std::uint64_t mul;
    int shift;
};

inline Reciprocal make_reciprocal(std::uint32_t q) {
    int l = 0;
    while ((std::uint64_t(1) << l) < q) ++l;
    const int shift = 31 + l;
    const std::uint64_t p = std::uint64_t(1) << shift;
    return Reciprocal{(p + q - 1) / q, shift};
}

}  // namespace

// Samples (0 to 256) in, quantized coefficients in natural order out. Row pass
// values carry 16 fractional bits (x 65536), the column pass adds the AAN gain;
// the divisors (table value x scale, 15 fractional bits) undo both. This is
// the reference form; the SSE2 form below gives identical results.
void vrj_fdct_quantize_portable(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    Reciprocal rec[64];
    std::int32_t half[64];
    for (int k = 0; k < 64; ++k) {
        const std::uint32_t q = divisors[k] > 0 ? static_cast<std::uint32_t>(divisors[k]) : 1u;
        rec[k] = make_reciprocal(q);
        half[k] = static_cast<std::int32_t>(q >> 1);
    }
    std::int32_t ws[64];
    for (unsigned b = 0; b < count; ++b, block += stride) {
        for (int i = 0; i < 64; ++i) ws[i] = (block[i] - 128) * 65536;
        for (int r = 0; r < 8; ++r) butterfly(ws + 8 * r, 1);
        for (int c = 0; c < 8; ++c) butterfly(ws + c, 8);
        for (int k = 0; k < 64; ++k) {
            const std::int32_t y = ws[k];
            // Round half away from zero: |t| / q, then the sign back.
            const std::int32_t d = (y + 8) >> 4;
            const std::int64_t t = y >= 0 ? std::int64_t(d) + half[k] : std::int64_t(d) - half[k];
            const std::uint64_t mag = static_cast<std::uint64_t>(t < 0 ? -t : t);
            const std::int32_t v = static_cast<std::int32_t>((mag * rec[k].mul) >> rec[k].shift);
            block[k] = static_cast<short>(t < 0 ? -v : v);
        }
    }
}

#if defined(__SSE2__)

namespace {

// Eight 32-bit lanes in two registers.
struct V8 {
    __m128i lo, hi;
};

inline V8 operator+(V8 a, V8 b) { return {_mm_add_epi32(a.lo, b.lo), _mm_add_epi32(a.hi, b.hi)}; }
inline V8 operator-(V8 a, V8 b) { return {_mm_sub_epi32(a.lo, b.lo), _mm_sub_epi32(a.hi, b.hi)}; }

// x * c as shifts and additions (SSE2 has no 32-bit multiply); lane shifts
// are bitwise, so negative lanes are fine and the result equals the product.
template <int C>
inline __m128i mulc(__m128i x) {
    __m128i r = _mm_setzero_si128();
    if (C & 1) r = _mm_add_epi32(r, x);
    if (C & 2) r = _mm_add_epi32(r, _mm_slli_epi32(x, 1));
    if (C & 4) r = _mm_add_epi32(r, _mm_slli_epi32(x, 2));
    if (C & 8) r = _mm_add_epi32(r, _mm_slli_epi32(x, 3));
    if (C & 16) r = _mm_add_epi32(r, _mm_slli_epi32(x, 4));
    if (C & 32) r = _mm_add_epi32(r, _mm_slli_epi32(x, 5));
    if (C & 64) r = _mm_add_epi32(r, _mm_slli_epi32(x, 6));
    if (C & 128) r = _mm_add_epi32(r, _mm_slli_epi32(x, 7));
    if (C & 256) r = _mm_add_epi32(r, _mm_slli_epi32(x, 8));
    return r;
}

// M(x, c) = ((x + 128) >> 8) x c, lane by lane.
template <int C>
inline V8 m8(V8 x) {
    const __m128i r = _mm_set1_epi32(128);
    return {mulc<C>(_mm_srai_epi32(_mm_add_epi32(x.lo, r), 8)),
            mulc<C>(_mm_srai_epi32(_mm_add_epi32(x.hi, r), 8))};
}

// The same butterfly as the portable form, on eight independent lanes.
inline void butterfly8(V8* x) {
    const V8 t0 = x[0] + x[7], t7 = x[0] - x[7];
    const V8 t1 = x[1] + x[6], t6 = x[1] - x[6];
    const V8 t2 = x[2] + x[5], t5 = x[2] - x[5];
    const V8 t3 = x[3] + x[4], t4 = x[3] - x[4];
    const V8 t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    const V8 z1 = m8<181>(t12 + t13);
    x[0] = t10 + t11;
    x[4] = t10 - t11;
    x[2] = t13 + z1;
    x[6] = t13 - z1;
    const V8 u10 = t4 + t5, u11 = t5 + t6, u12 = t6 + t7;
    const V8 z5 = m8<98>(u12 - u10);
    const V8 z2 = m8<139>(u10) - z5;
    const V8 z4 = m8<334>(u12) - z5;
    const V8 z3 = m8<181>(u11);
    const V8 z11 = t7 + z3, z13 = t7 - z3;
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

}  // namespace

// Quantization by a double reciprocal slightly above 1/q: with |t| < 2^31 and
// q < 2^31 the product lands in [t/q, t/q + (|t| + q) 2^-39], which never
// reaches the next integer, so truncation gives exactly t / q.
void vrj_fdct_quantize(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    alignas(16) double recip[64];
    alignas(16) std::int32_t half[64];
    for (int k = 0; k < 64; ++k) {
        const int q = divisors[k] > 0 ? divisors[k] : 1;
        recip[k] = (1.0 + 1.0 / (1 << 20) / (1 << 20)) / q;
        half[k] = q >> 1;
    }
    const __m128i level = _mm_set1_epi32(128 << 16);
    const __m128i eight = _mm_set1_epi32(8);
    const __m128i zero = _mm_setzero_si128();
    for (unsigned b = 0; b < count; ++b, block += stride) {
        // Rows in, x 65536 and level-shifted: v[r] lane k = sample(r, k).
        V8 v[8];
        for (int r = 0; r < 8; ++r) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r));
            v[r].lo = _mm_sub_epi32(_mm_unpacklo_epi16(zero, s), level);
            v[r].hi = _mm_sub_epi32(_mm_unpackhi_epi16(zero, s), level);
        }
        transpose8(v);  // v[k] lane r = x_k of row r
        butterfly8(v);  // v[k] lane r = workspace(r, k)
        transpose8(v);  // v[r] lane c = workspace(r, c)
        butterfly8(v);  // v[k] lane c = output (k, c)
        for (int k = 0; k < 8; ++k) {
            __m128i out[2];
            for (int h = 0; h < 2; ++h) {
                const __m128i y = h ? v[k].hi : v[k].lo;
                const int base = 8 * k + 4 * h;
                const __m128i d = _mm_srai_epi32(_mm_add_epi32(y, eight), 4);
                const __m128i m = _mm_srai_epi32(y, 31);  // all ones where y < 0
                const __m128i hv = _mm_load_si128(reinterpret_cast<const __m128i*>(half + base));
                const __m128i t = _mm_add_epi32(d, _mm_sub_epi32(_mm_xor_si128(hv, m), m));
                const __m128d t01 = _mm_cvtepi32_pd(t);
                const __m128d t23 = _mm_cvtepi32_pd(_mm_shuffle_epi32(t, 0x0E));
                const __m128i q01 = _mm_cvttpd_epi32(_mm_mul_pd(t01, _mm_load_pd(recip + base)));
                const __m128i q23 = _mm_cvttpd_epi32(_mm_mul_pd(t23, _mm_load_pd(recip + base + 2)));
                out[h] = _mm_unpacklo_epi64(q01, q23);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * k), _mm_packs_epi32(out[0], out[1]));
        }
    }
}

#else

void vrj_fdct_quantize(short* block, int stride, const int* divisors, unsigned count) {
    vrj_fdct_quantize_portable(block, stride, divisors, count);
}

#endif
