// The SSE2 form of the forward DCT and quantization.
#include "common/internal.h"
#include "dsp/fdct_sse2-inl.h"
#include "dsp/kernels.h"

// The SIMD forms take samples 0 to 256, as the converters give them (the row
// pass runs in 16-bit lanes); they equal the portable form on that range.
void vrj_fdct_quantize_sse2(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    const Quant qt(divisors);
    const double* recip = qt.recip;
    const std::int32_t* half = qt.half;
    const __m128i level = _mm_set1_epi16(128);
    const __m128i eight = _mm_set1_epi32(8);
    for (unsigned b = 0; b < count; ++b, block += stride) {
        V c[8];  // c[k] lane r = sample(r, k) - 128
        for (int r = 0; r < 8; ++r)
            c[r] = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(block + 8 * r)), level);
        transpose16(c);
        V8 v[8];
        row_pass(c, v);  // v[k] lane r = workspace(r, k) / 256
        transpose8(v);   // v[r] lane c = workspace(r, c) / 256
        column_pass(v);  // v[k] lane c = output (k, c)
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
                const __m128i q23 =
                    _mm_cvttpd_epi32(_mm_mul_pd(t23, _mm_load_pd(recip + base + 2)));
                out[h] = _mm_unpacklo_epi64(q01, q23);
            }
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * k),
                             _mm_packs_epi32(out[0], out[1]));
        }
    }
}
