// The accurate inverse DCT, SSE2 form: the portable form's arithmetic with
// pmaddwd on interleaved pairs of rows, eight columns at a time; identical
// in result (every sum is exact in 32 bits, so the order of the additions
// does not matter).
// Compiled by idct_accurate_sse2.cpp, and by idct_accurate_neon.cpp over the Neon operations under
// Neon names.
#ifndef VRJ_DSP_IDCT_ACCURATE_SSE2_FORMS_INL_H
#define VRJ_DSP_IDCT_ACCURATE_SSE2_FORMS_INL_H
#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif

#include <cstring>

#include "common/internal.h"
#include "dsp/accurate_ops_sse2-inl.h"
#include "dsp/idct_accurate_sse2-inl.h"
#include "dsp/kernels.h"

namespace {

typedef __m128i V;
using namespace vrj_accurate;

}  // namespace

void vrj_idct_accurate_sse2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride,
                            int transposed) {
    V qr[8];
    for (int k = 0; k < 8; ++k) qr[k] = _mm_loadu_si128(reinterpret_cast<const V*>(q + 8 * k));
    const V offset = _mm_set1_epi16(128);
    for (unsigned i = 0; i < count; ++i) {
        const short* c = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* o = out + static_cast<std::ptrdiff_t>(i) * step;
        V r[8];
        V any = _mm_setzero_si128();
        for (int k = 0; k < 8; ++k) {
            r[k] = _mm_mullo_epi16(_mm_loadu_si128(reinterpret_cast<const V*>(c + 8 * k)), qr[k]);
            any = _mm_or_si128(any, k ? r[k] : _mm_srli_si128(r[k], 2));
        }
        // A block of only a DC term (the common case) is flat: the value the
        // two passes give it, as the portable form computes it.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
            const unsigned char s = dc_sample(static_cast<short>(_mm_cvtsi128_si32(r[0])));
            for (int y = 0; y < 8; ++y) std::memset(o + y * outStride, s, 8);
            continue;
        }
        transform<VrJAccurateOps128>(r, transposed != 0);
        for (int y = 0; y < 8; y += 2) {
            const V b =
                _mm_packus_epi16(_mm_adds_epi16(r[y], offset), _mm_adds_epi16(r[y + 1], offset));
            _mm_storel_epi64(reinterpret_cast<V*>(o + y * outStride), b);
            _mm_storel_epi64(reinterpret_cast<V*>(o + (y + 1) * outStride), _mm_srli_si128(b, 8));
        }
    }
}

#endif
