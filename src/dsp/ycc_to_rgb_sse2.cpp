// SSE2 forms of the decoder's colour converters, identical in result to the portable forms.
#include "dsp/ycc_to_rgb_sse2-inl.h"

#ifndef VRJ_FORM_NAME
#define VRJ_FORM_NAME "sse2"  // the Neon forms compile this source under their name
#endif

const VrJColorKernels vrj_dcolor_sse2 = {ycc22_simd, ycc21_simd,   ycc11_simd,
                                         gray_simd,  ycc_row_simd, VRJ_FORM_NAME};
