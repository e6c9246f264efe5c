// Row colour conversion of the decoding options, SSE2 form, identical in result
// to the portable form; the option kernels of the SSE2 level.
// Compiled by color_rows_sse2.cpp, and by color_rows_neon.cpp over the Neon operations under Neon
// names.
#ifndef VRJ_DSP_COLOR_ROWS_SSE2_FORMS_INL_H
#define VRJ_DSP_COLOR_ROWS_SSE2_FORMS_INL_H
#include "dsp/color_rows_sse2-inl.h"

#ifndef VRJ_FORM_NAME
#define VRJ_FORM_NAME "sse2"  // the Neon forms compile this source under their name
#endif

void vrj_ycc_rgb_row_sse2(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                          unsigned n, unsigned char* out) {
    ycc_rgb_row_simd<false>(y, cb, cr, n, out);
}

void vrj_ycc_rgb_row_accurate_sse2(const unsigned char* y, const unsigned char* cb,
                                   const unsigned char* cr, unsigned n, unsigned char* out) {
    ycc_rgb_row_simd<true>(y, cb, cr, n, out);
}

const VrJOptionKernels vrj_option_sse2 = {
    vrj_idct_accurate_sse2,       vrj_idct_scaled4_sse2,        vrj_idct_scaled2_portable,
    vrj_idct_scaled1_portable,    vrj_upsample21_sse2,          vrj_upsample22_sse2,
    vrj_ycc_rgb_row_sse2,         vrj_upsample_dup_sse2,        vrj_pack_blocks_sse2,
    vrj_upsample21_accurate_sse2, vrj_upsample22_accurate_sse2, vrj_ycc_rgb_row_accurate_sse2,
    vrj_idct_means4_sse2,         vrj_idct_means2_portable,     VRJ_FORM_NAME};

#endif
