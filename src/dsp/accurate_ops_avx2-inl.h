// The 256-bit operations the accurate transforms' passes are written in, for
// the AVX2 forms: each works within 128-bit lanes, so a register carries two
// blocks. Include only where AVX2 is enabled.
#ifndef VRJ_DSP_ACCURATE_OPS_AVX2_INL_H
#define VRJ_DSP_ACCURATE_OPS_AVX2_INL_H
#include <immintrin.h>

namespace {

struct VrJAccurateOps256 {
    typedef __m256i V;
    static V lo16(V a, V b) { return _mm256_unpacklo_epi16(a, b); }
    static V hi16(V a, V b) { return _mm256_unpackhi_epi16(a, b); }
    static V lo32(V a, V b) { return _mm256_unpacklo_epi32(a, b); }
    static V hi32(V a, V b) { return _mm256_unpackhi_epi32(a, b); }
    static V lo64(V a, V b) { return _mm256_unpacklo_epi64(a, b); }
    static V hi64(V a, V b) { return _mm256_unpackhi_epi64(a, b); }
    static V add16(V a, V b) { return _mm256_add_epi16(a, b); }
    static V sub16(V a, V b) { return _mm256_sub_epi16(a, b); }
    static V madd(V a, V b) { return _mm256_madd_epi16(a, b); }
    static V add32(V a, V b) { return _mm256_add_epi32(a, b); }
    static V sub32(V a, V b) { return _mm256_sub_epi32(a, b); }
    static V set32(int k) { return _mm256_set1_epi32(k); }
    template <int S>
    static V sra32(V a) {
        return _mm256_srai_epi32(a, S);
    }
    static V packs32(V a, V b) { return _mm256_packs_epi32(a, b); }
    static V pair(short a, short b) {
        return _mm256_set_epi16(b, a, b, a, b, a, b, a, b, a, b, a, b, a, b, a);
    }
};

}  // namespace

#endif
