// SSSE3 forms of the decoder's colour converters: the SSE2 source with pshufb interleaving.
#define VRJ_YCC_PSHUFB 1
#include "dsp/ycc_to_rgb_sse2-inl.h"

const VrJColorKernels vrj_dcolor_ssse3 = {ycc22_simd, ycc21_simd,   ycc11_simd,
                                          gray_simd,  ycc_row_simd, "ssse3"};
