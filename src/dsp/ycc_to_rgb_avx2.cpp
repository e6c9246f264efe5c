// AVX2 forms of the decoder's colour converters: the SSSE3 source, with the
// chroma terms of 4:2:0 computed for two chroma rows and of 4:4:4 for two
// MCUs at once (one per 128-bit lane).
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

// Rows i and i + 2 of a 16-pixel-wide MCU row in the lanes: luma y0 (pixels
// 0-7) and y1 (8-15) plus the chroma terms repeated for pixel pairs.
inline void put16x2(unsigned char* row0, unsigned char* row2, W y0, W y1, const TermsOf<Ops256>& tl,
                    const TermsOf<Ops256>& th) {
    const W r = _mm256_packus_epi16(_mm256_add_epi16(y0, tl.r), _mm256_add_epi16(y1, th.r));
    const W g = _mm256_packus_epi16(_mm256_add_epi16(y0, tl.g), _mm256_add_epi16(y1, th.g));
    const W b = _mm256_packus_epi16(_mm256_add_epi16(y0, tl.b), _mm256_add_epi16(y1, th.b));
    store_rgb(row0, _mm256_castsi256_si128(r), _mm256_castsi256_si128(g),
              _mm256_castsi256_si128(b));
    store_rgb(row2, _mm256_extracti128_si256(r, 1), _mm256_extracti128_si256(g, 1),
              _mm256_extracti128_si256(b, 1));
}

void ycc22_avx2(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    // MCU of 16 x 16 pixels: Y top-left, top-right, bottom-left, bottom-right,
    // Cb, Cr; chroma rows i and i + 1 go through the lanes together.
    const W lo8 = Ops256::k16(0xFF);
    const short* mcu = band;
    for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
        const std::size_t at = static_cast<std::size_t>(m) * 48;
        for (int i = 0; i < 8; i += 2) {
            const TermsOf<Ops256> t = terms_of<Ops256>(load2(mcu + 256 + 8 * i, mcu + 264 + 8 * i),
                                                       load2(mcu + 320 + 8 * i, mcu + 328 + 8 * i));
            const TermsOf<Ops256> tl{_mm256_unpacklo_epi16(t.r, t.r),
                                     _mm256_unpacklo_epi16(t.g, t.g),
                                     _mm256_unpacklo_epi16(t.b, t.b)};
            const TermsOf<Ops256> th{_mm256_unpackhi_epi16(t.r, t.r),
                                     _mm256_unpackhi_epi16(t.g, t.g),
                                     _mm256_unpackhi_epi16(t.b, t.b)};
            // Luma rows 2i and 2i + 2 (then 2i + 1 and 2i + 3) of the left and right blocks.
            const short* lum = mcu + (i < 4 ? 0 : 128) + 16 * (i & 3);
            for (int h = 0; h < 2; ++h) {
                const short* p = lum + 8 * h;
                put16x2(rows[2 * i + h] + at, rows[2 * i + 2 + h] + at,
                        _mm256_and_si256(load2(p, p + 16), lo8),
                        _mm256_and_si256(load2(p + 64, p + 80), lo8), tl, th);
            }
        }
    }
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

const VrJColorKernels vrj_dcolor_avx2 = {ycc22_avx2, ycc21_simd,   ycc11_avx2,
                                         gray_simd,  ycc_row_simd, "avx2"};
