// The AVX2 form of the forward DCT and quantization: the SSE2 row pass, the column pass eight
// lanes wide. The SSE2 form's helpers are compiled here for AVX2; the kernel table takes this
// form only where the processor and the OS have AVX2.
#include <immintrin.h>

#include "common/internal.h"
#include "dsp/fdct_sse2-inl.h"

namespace {

typedef __m256i W;

// v[k] lane r = m(k, r) before, v[r] lane k = m(k, r) after.
inline void transpose8x32(W* v) {
    W t[8], u[8];
    for (int i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_epi32(v[i], v[i + 1]);
        t[i + 1] = _mm256_unpackhi_epi32(v[i], v[i + 1]);
    }
    for (int i = 0; i < 8; i += 4) {
        u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
        u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
        u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
        u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
    }
    for (int i = 0; i < 4; ++i) {
        v[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
        v[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
    }
}

inline W add(W a, W b) { return _mm256_add_epi32(a, b); }
inline W sub(W a, W b) { return _mm256_sub_epi32(a, b); }
inline W mulc(W a, int c) { return _mm256_mullo_epi32(a, _mm256_set1_epi32(c)); }
inline W shl8(W a) { return _mm256_slli_epi32(a, 8); }

// The column pass of the SSE2 form on eight columns in one register each.
inline void column_pass8(W* x) {
    const W t0 = add(x[0], x[7]), t7 = sub(x[0], x[7]);
    const W t1 = add(x[1], x[6]), t6 = sub(x[1], x[6]);
    const W t2 = add(x[2], x[5]), t5 = sub(x[2], x[5]);
    const W t3 = add(x[3], x[4]), t4 = sub(x[3], x[4]);
    const W t10 = add(t0, t3), t13 = sub(t0, t3), t11 = add(t1, t2), t12 = sub(t1, t2);
    const W z1 = mulc(add(t12, t13), 181);
    const W s13 = shl8(t13);
    x[0] = shl8(add(t10, t11));
    x[4] = shl8(sub(t10, t11));
    x[2] = add(s13, z1);
    x[6] = sub(s13, z1);
    const W u10 = add(t4, t5), u11 = add(t5, t6), u12 = add(t6, t7);
    const W z5 = mulc(sub(u12, u10), 98);
    const W z2 = sub(mulc(u10, 139), z5);
    const W z4 = sub(mulc(u12, 334), z5);
    const W z3 = mulc(u11, 181);
    const W s7 = shl8(t7);
    const W z11 = add(s7, z3), z13 = sub(s7, z3);
    x[5] = add(z13, z2);
    x[3] = sub(z13, z2);
    x[1] = add(z11, z4);
    x[7] = sub(z11, z4);
}

}  // namespace

// The SSE2 row pass, then the column pass and quantization eight lanes wide
// (the same double reciprocal as the SSE2 form, four coefficients per step).
void vrj_fdct_quantize_avx2(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    const Quant qt(divisors);
    const __m128i level = _mm_set1_epi16(128);
    const W eight = _mm256_set1_epi32(8);
    for (unsigned b = 0; b < count; ++b, block += stride) {
        V c[8];  // c[k] lane r = sample(r, k) - 128
        for (int r = 0; r < 8; ++r)
            c[r] = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(block + 8 * r)), level);
        transpose16(c);
        V8 z[8];
        row_pass(c, z);  // z[k] lane r = workspace(r, k) / 256
        W v[8];
        for (int k = 0; k < 8; ++k)
            v[k] = _mm256_inserti128_si256(_mm256_castsi128_si256(z[k].lo), z[k].hi, 1);
        transpose8x32(v);  // v[r] lane c = workspace(r, c) / 256
        column_pass8(v);   // v[k] lane c = output (k, c)
        for (int k = 0; k < 8; ++k) {
            const W y = v[k];
            const W d = _mm256_srai_epi32(_mm256_add_epi32(y, eight), 4);
            const W m = _mm256_srai_epi32(y, 31);  // all ones where y < 0
            const W hv = _mm256_load_si256(reinterpret_cast<const W*>(qt.half + 8 * k));
            const W t = _mm256_add_epi32(d, _mm256_sub_epi32(_mm256_xor_si256(hv, m), m));
            const __m256d t0 = _mm256_cvtepi32_pd(_mm256_castsi256_si128(t));
            const __m256d t1 = _mm256_cvtepi32_pd(_mm256_extracti128_si256(t, 1));
            const __m128i q0 =
                _mm256_cvttpd_epi32(_mm256_mul_pd(t0, _mm256_load_pd(qt.recip + 8 * k)));
            const __m128i q1 =
                _mm256_cvttpd_epi32(_mm256_mul_pd(t1, _mm256_load_pd(qt.recip + 8 * k + 4)));
            _mm_storeu_si128(reinterpret_cast<V*>(block + 8 * k), _mm_packs_epi32(q0, q1));
        }
    }
}
