// SSE2 forms of the decoder's colour converters, identical in result to the portable forms.
// Compiled by ycc_to_rgb_sse2.cpp, and by ycc_to_rgb_neon.cpp over the Neon operations under Neon
// names.
#ifndef VRJ_DSP_YCC_TO_RGB_SSE2_FORMS_INL_H
#define VRJ_DSP_YCC_TO_RGB_SSE2_FORMS_INL_H
#include "dsp/ycc_to_rgb_sse2-inl.h"

#ifndef VRJ_FORM_NAME
#define VRJ_FORM_NAME "sse2"  // the Neon forms compile this source under their name
#endif

const VrJColorKernels vrj_dcolor_sse2 = {ycc22_simd, ycc21_simd,   ycc11_simd,
                                         gray_simd,  ycc_row_simd, VRJ_FORM_NAME};

#endif
