// AVX2 forms of the decoder's colour converters: the SSSE3 source, with the
// chroma terms of 4:4:4 computed for two MCUs at once (one per 128-bit lane).
// Identical in result to the portable forms.
#include <immintrin.h>

#define VRJ_YCC_PSHUFB 1
#include "dsp/ycc_to_rgb_sse2-inl.h"

namespace {

typedef __m256i W;

struct Ops256 {
    typedef __m256i V;
    static W add(W a, W b) { return _mm256_add_epi16(a, b); }
    static W sub(W a, W b) { return _mm256_sub_epi16(a, b); }
    static W mul(W a, W b) { return _mm256_mullo_epi16(a, b); }
    static W sar(W a, int n) { return _mm256_srai_epi16(a, n); }
    static W and_(W a, W b) { return _mm256_and_si256(a, b); }
    static W k16(int k) { return _mm256_set1_epi16(static_cast<short>(k)); }
};

// Eight values from a in the low lane, eight from b in the high one.
inline W load2(const short* a, const short* b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(load(a)), load(b), 1);
}

// The 16 lanes limited to bytes 0..255, the low lane's first.
inline V pack_lanes(W x) {
    const W p = _mm256_packus_epi16(x, x);  // qwords: low lane twice, high lane twice
    return _mm256_castsi256_si128(_mm256_permute4x64_epi64(p, 0x08));
}

void ycc11_avx2(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    // MCUs of 8 x 8 pixels (Y, Cb, Cr) taken in pairs; an odd last one alone.
    const std::ptrdiff_t step = stride;
    const W lo8 = Ops256::k16(0xFF);
    for (unsigned m = 0; m < mcus; m += 2) {
        const short* a = band + static_cast<std::ptrdiff_t>(m) * step;
        const bool pair = m + 1 < mcus;
        const short* b = pair ? a + step : a;
        const std::size_t at = static_cast<std::size_t>(m) * 24;
        for (int y = 0; y < 8; ++y) {
            const int o = 8 * y;
            const TermsOf<Ops256> t =
                terms_of<Ops256>(load2(a + 64 + o, b + 64 + o), load2(a + 128 + o, b + 128 + o));
            const W l = _mm256_and_si256(load2(a + o, b + o), lo8);
            store_rgb(rows[y] + at, pack_lanes(_mm256_add_epi16(l, t.r)),
                      pack_lanes(_mm256_add_epi16(l, t.g)), pack_lanes(_mm256_add_epi16(l, t.b)),
                      pair);
        }
    }
}

}  // namespace

const VrJColorKernels vrj_dcolor_avx2 = {ycc22_simd, ycc21_simd,   ycc11_avx2,
                                         gray_simd,  ycc_row_simd, "avx2"};
