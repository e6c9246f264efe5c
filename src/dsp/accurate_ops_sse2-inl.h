// The 128-bit operations the accurate transforms' passes are written in (the
// Ops of idct_accurate_sse2-inl.h and fdct_accurate_sse2-inl.h), for the SSE2
// forms and, over dsp/sse2_neon-inl.h, the Neon ones.
#ifndef VRJ_DSP_ACCURATE_OPS_SSE2_INL_H
#define VRJ_DSP_ACCURATE_OPS_SSE2_INL_H
#if defined(__aarch64__)
#include "dsp/sse2_neon-inl.h"
#else
#include <emmintrin.h>
#endif

namespace {

struct VrJAccurateOps128 {
    typedef __m128i V;
    static V lo16(V a, V b) { return _mm_unpacklo_epi16(a, b); }
    static V hi16(V a, V b) { return _mm_unpackhi_epi16(a, b); }
    static V lo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
    static V hi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
    static V lo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
    static V hi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
    static V add16(V a, V b) { return _mm_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm_sub_epi16(a, b); }
    static V madd(V a, V b) { return _mm_madd_epi16(a, b); }
    static V add32(V a, V b) { return _mm_add_epi32(a, b); }
    static V sub32(V a, V b) { return _mm_sub_epi32(a, b); }
    static V set32(int k) { return _mm_set1_epi32(k); }
    template <int S>
    static V sra32(V a) {
        return _mm_srai_epi32(a, S);
    }
    static V packs32(V a, V b) { return _mm_packs_epi32(a, b); }
    static V pair(short a, short b) { return _mm_set_epi16(b, a, b, a, b, a, b, a); }
};

}  // namespace

#endif
