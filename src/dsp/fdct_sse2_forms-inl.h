// The SSE2 forms of the forward DCTs and quantization: the plain one and the accurate one.
// Compiled by fdct_sse2.cpp, and by fdct_neon.cpp over the Neon operations under Neon names.
#ifndef VRJ_DSP_FDCT_SSE2_FORMS_INL_H
#define VRJ_DSP_FDCT_SSE2_FORMS_INL_H
#include "common/internal.h"
#include "dsp/accurate_ops_sse2-inl.h"
#include "dsp/fdct_accurate_sse2-inl.h"
#include "dsp/fdct_sse2-inl.h"
#include "dsp/kernels.h"

// The SIMD forms take samples 0 to 256, as the converters give them (the row
// pass runs in 16-bit lanes); they equal the portable form on that range.
void vrj_fdct_quantize_sse2(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    const Quant qt(divisors);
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
            const __m128i lo = _mm_srai_epi32(_mm_add_epi32(v[k].lo, eight), 4);
            const __m128i hi = _mm_srai_epi32(_mm_add_epi32(v[k].hi, eight), 4);
            __m128i row = _mm_setzero_si128();
            if (k < 4 || !quantizes_to_zero(lo, hi, qt, 8 * k))
                row = _mm_packs_epi32(quantize4(lo, _mm_srai_epi32(v[k].lo, 31), qt, 8 * k),
                                      quantize4(hi, _mm_srai_epi32(v[k].hi, 31), qt, 8 * k + 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * k), row);
        }
    }
}

namespace {}  // namespace

// The accurate form: one block at a time, the quantization of the plain form.
void vrj_fdct_accurate_sse2(short* block, int stride, const int* divisors, unsigned count) {
    if (count == 0) return;
    int qd[64];
    vrj_fdct_accurate_divisors(divisors, qd);
    const Quant qt(qd);
    const __m128i level = _mm_set1_epi16(2048);
    for (unsigned b = 0; b < count; ++b, block += stride) {
        V r[8], lo[8], hi[8];
        for (int y = 0; y < 8; ++y)
            r[y] = _mm_sub_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(block + 8 * y)), level);
        vrj_fdct_accurate::transform<VrJAccurateOps128>(r, lo, hi);
        for (int u = 0; u < 8; ++u) {
            __m128i row = _mm_setzero_si128();
            if (u < 4 || !quantizes_to_zero(lo[u], hi[u], qt, 8 * u))
                row = _mm_packs_epi32(quantize4(lo[u], _mm_srai_epi32(lo[u], 31), qt, 8 * u),
                                      quantize4(hi[u], _mm_srai_epi32(hi[u], 31), qt, 8 * u + 4));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * u), row);
        }
    }
}

#endif
