// SSE2 forms of the compressor's RGB to YCbCr converters, identical in result to the portable
// forms.
#include "common/internal.h"
#include "dsp/rgb_to_ycc_sse2-inl.h"

namespace {

// Sums of horizontal pairs of two rows' chroma (16 values), floor of the mean.
inline V mean4(V a0, V a1, V b0, V b1) {
    const V one = k16(1);
    const V s0 = _mm_madd_epi16(_mm_add_epi16(a0, b0), one);  // 32-bit pair sums
    const V s1 = _mm_madd_epi16(_mm_add_epi16(a1, b1), one);
    return _mm_srli_epi16(_mm_packs_epi32(s0, s1), 2);
}

void rgb22_sse2(const unsigned char* const* rows, unsigned mcus, short* band, int stride) {
    for (unsigned m = 0; m < mcus; ++m, band += stride) {
        const std::size_t at = static_cast<std::size_t>(m) * 48;
        for (int j = 0; j < 8; ++j) {  // row pair 2j, 2j + 1 gives chroma row j
            const unsigned char* r0 = rows[2 * j] + at;
            const unsigned char* r1 = rows[2 * j + 1] + at;
            const Ycc a0 = convert8(r0), a1 = convert8(r0 + 24);
            const Ycc b0 = convert8(r1), b1 = convert8(r1 + 24);
            short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
            store(yb, a0.y);
            store(yb + 64, a1.y);
            store(yb + 8, b0.y);
            store(yb + 72, b1.y);
            store(band + 256 + 8 * j, mean4(a0.cb, a1.cb, b0.cb, b1.cb));
            store(band + 320 + 8 * j, mean4(a0.cr, a1.cr, b0.cr, b1.cr));
        }
    }
}

}  // namespace

const VrJRgbKernels vrj_rgb_sse2 = {rgb_row_simd, rgb22_sse2, "sse2"};
