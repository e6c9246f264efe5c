// SSE2 forms of the compressor's RGB to YCbCr converters, identical in result to the portable
// forms.
// Compiled by rgb_to_ycc_sse2.cpp, and by rgb_to_ycc_neon.cpp over the Neon operations under Neon
// names.
#ifndef VRJ_DSP_RGB_TO_YCC_SSE2_FORMS_INL_H
#define VRJ_DSP_RGB_TO_YCC_SSE2_FORMS_INL_H
#include "common/internal.h"
#include "dsp/kernels.h"
#include "dsp/rgb_to_ycc_sse2-inl.h"

#ifndef VRJ_FORM_NAME
#define VRJ_FORM_NAME "sse2"  // the Neon forms compile this source under their name
#endif

namespace {

// Sums of horizontal pairs of two rows' chroma (16 values), floor of the mean.
inline V mean4(V a0, V a1, V b0, V b1) {
    const V one = k16(1);
    const V s0 = _mm_madd_epi16(_mm_add_epi16(a0, b0), one);  // 32-bit pair sums
    const V s1 = _mm_madd_epi16(_mm_add_epi16(a1, b1), one);
    return _mm_srli_epi16(_mm_packs_epi32(s0, s1), 2);
}

void rgb22_pair_sse2(const unsigned char* r0, const unsigned char* r1, int j, unsigned mcus,
                     short* band, int stride) {
    short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
    short* cb = band + 256 + 8 * j;
    for (unsigned m = 0; m < mcus; ++m, r0 += 48, r1 += 48, yb += stride, cb += stride) {
        const Ycc a0 = convert8(r0), a1 = convert8(r0 + 24);
        const Ycc b0 = convert8(r1), b1 = convert8(r1 + 24);
        store(yb, a0.y);
        store(yb + 64, a1.y);
        store(yb + 8, b0.y);
        store(yb + 72, b1.y);
        store(cb, mean4(a0.cb, a1.cb, b0.cb, b1.cb));
        store(cb + 64, mean4(a0.cr, a1.cr, b0.cr, b1.cr));
    }
}

// Sums of horizontal pairs of two rows (16 values each side) in 16-bit lanes.
inline V sum4(V a0, V a1, V b0, V b1) {
    const V one = k16(1);
    return _mm_packs_epi32(_mm_madd_epi16(_mm_add_epi16(a0, b0), one),
                           _mm_madd_epi16(_mm_add_epi16(a1, b1), one));
}

void rgb22_pair_accurate_sse2(const unsigned char* r0, const unsigned char* r1, int j,
                              unsigned mcus, short* band, int stride) {
    short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
    short* cb = band + 256 + 8 * j;
    for (unsigned m = 0; m < mcus; ++m, r0 += 48, r1 += 48, yb += stride, cb += stride) {
        V r[4], g[4], b[4];  // row 0 pixels 0-7, 8-15, row 1 pixels 0-7, 8-15
        load_rgb8(r0, r[0], g[0], b[0]);
        load_rgb8(r0 + 24, r[1], g[1], b[1]);
        load_rgb8(r1, r[2], g[2], b[2]);
        load_rgb8(r1 + 24, r[3], g[3], b[3]);
        store(yb, accurate_y(r[0], g[0], b[0]));
        store(yb + 64, accurate_y(r[1], g[1], b[1]));
        store(yb + 8, accurate_y(r[2], g[2], b[2]));
        store(yb + 72, accurate_y(r[3], g[3], b[3]));
        V vcb, vcr;
        accurate_chroma<2>(sum4(r[0], r[1], r[2], r[3]), sum4(g[0], g[1], g[2], g[3]),
                           sum4(b[0], b[1], b[2], b[3]), vcb, vcr);
        store(cb, vcb);
        store(cb + 64, vcr);
    }
}

void rgb22_pair_whole_sse2(const unsigned char* r0, const unsigned char* r1, int j, unsigned mcus,
                           short* band, int stride) {
    short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
    short* cb = band + 256 + 8 * j;
    for (unsigned m = 0; m < mcus; ++m, r0 += 48, r1 += 48, yb += stride, cb += stride) {
        V r[4], g[4], b[4];  // row 0 pixels 0-7, 8-15, row 1 pixels 0-7, 8-15
        load_rgb8(r0, r[0], g[0], b[0]);
        load_rgb8(r0 + 24, r[1], g[1], b[1]);
        load_rgb8(r1, r[2], g[2], b[2]);
        load_rgb8(r1 + 24, r[3], g[3], b[3]);
        store(yb, _mm_slli_epi16(whole_y(r[0], g[0], b[0]), 4));
        store(yb + 64, _mm_slli_epi16(whole_y(r[1], g[1], b[1]), 4));
        store(yb + 8, _mm_slli_epi16(whole_y(r[2], g[2], b[2]), 4));
        store(yb + 72, _mm_slli_epi16(whole_y(r[3], g[3], b[3]), 4));
        // Each pixel's levels; their sum of four is the mean with 2 fractional bits.
        V wcb[4], wcr[4];
        for (int i = 0; i < 4; ++i) whole_chroma(r[i], g[i], b[i], wcb[i], wcr[i]);
        store(cb, _mm_slli_epi16(sum4(wcb[0], wcb[1], wcb[2], wcb[3]), 2));
        store(cb + 64, _mm_slli_epi16(sum4(wcr[0], wcr[1], wcr[2], wcr[3]), 2));
    }
}

}  // namespace

const VrJRgbKernels vrj_rgb_whole_sse2 = {rgb_row_whole_simd, rgb22_pair_whole_sse2,
                                          rgb11_row_whole_simd, "whole-" VRJ_FORM_NAME};
const VrJRgbKernels vrj_rgb_sse2 = {rgb_row_simd<false>, rgb22_pair_sse2, rgb11_row_simd<false>,
                                    VRJ_FORM_NAME};
const VrJRgbKernels vrj_rgb_accurate_sse2 = {rgb_row_simd<true>, rgb22_pair_accurate_sse2,
                                             rgb11_row_simd<true>, "accurate-" VRJ_FORM_NAME};

#endif
