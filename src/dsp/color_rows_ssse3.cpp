// Row colour conversion of the decoding options, SSSE3 form (the SSE2 source with pshufb
// interleaving), identical in result to the portable form; the option kernels of the SSSE3 level.
#define VRJ_ROWS_PSHUFB 1
#include "dsp/color_rows_sse2-inl.h"

void vrj_ycc_rgb_row_ssse3(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                           unsigned n, unsigned char* out) {
    ycc_rgb_row_simd<false>(y, cb, cr, n, out);
}

void vrj_ycc_rgb_row_accurate_ssse3(const unsigned char* y, const unsigned char* cb,
                                    const unsigned char* cr, unsigned n, unsigned char* out) {
    ycc_rgb_row_simd<true>(y, cb, cr, n, out);
}

const VrJOptionKernels vrj_option_ssse3 = {
    vrj_idct_accurate_sse2,       vrj_idct_scaled4_sse2,        vrj_idct_scaled2_portable,
    vrj_idct_scaled1_portable,    vrj_upsample21_sse2,          vrj_upsample22_sse2,
    vrj_ycc_rgb_row_ssse3,        vrj_upsample_dup_sse2,        vrj_pack_blocks_sse2,
    vrj_upsample21_accurate_sse2, vrj_upsample22_accurate_sse2, vrj_ycc_rgb_row_accurate_ssse3,
    vrj_idct_means4_sse2,         vrj_idct_means2_portable,     "ssse3"};
