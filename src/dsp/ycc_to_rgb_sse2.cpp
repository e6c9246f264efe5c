// SSE2 forms of the decoder's colour converters, identical in result to the portable forms.
#include "dsp/ycc_to_rgb_sse2-inl.h"

const VrJColorKernels vrj_dcolor_sse2 = {ycc22_simd, ycc21_simd,   ycc11_simd,
                                         gray_simd,  ycc_row_simd, "sse2"};
