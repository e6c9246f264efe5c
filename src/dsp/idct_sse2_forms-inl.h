// SSE2 form of the 16-bit inverse DCT, identical in result to the portable form.
// Compiled by idct_sse2.cpp, and by idct_neon.cpp over the Neon operations under Neon names.
#ifndef VRJ_DSP_IDCT_SSE2_FORMS_INL_H
#define VRJ_DSP_IDCT_SSE2_FORMS_INL_H
#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"  // the Neon forms compile this source
#else
#include <emmintrin.h>
#endif

#include <cstring>

#include "common/internal.h"
#include "dsp/idct_sse2-inl.h"
#include "dsp/kernels.h"

namespace {

using namespace vrj_fast16;

}  // namespace

void vrj_idct_mmx_sse2(short* block, int stride, const int* qtbl, unsigned count) {
    V q[8], ps[8];
    for (int v = 0; v < 8; ++v) {
        q[v] = _mm_loadu_si128(reinterpret_cast<const V*>(qtbl) + v);
        ps[v] = _mm_load_si128(reinterpret_cast<const V*>(vrj_idct_prescale) + v);
    }
    int16_t q0;
    std::memcpy(&q0, qtbl, sizeof q0);
    // Blocks go through the passes in pairs; DC-only blocks are done at once.
    // Every block is independent, so the order of completion is free.
    const std::ptrdiff_t step = stride;
    short* pending = nullptr;
    for (unsigned i = 0; i < count; ++i) {
        short* b = block + i * step;
        if (dc_only(b)) {
            dc_block(b, q0);
        } else if (pending) {
            idct_pair(pending, b, q, ps);
            pending = nullptr;
        } else {
            pending = b;
        }
    }
    if (pending) idct_pair(pending, pending, q, ps);
}

#endif
