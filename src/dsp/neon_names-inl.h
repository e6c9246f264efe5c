// The Neon forms' names: each *_neon.cpp compiles its SSE2 twin's source over the Neon
// operations of dsp/sse2_neon-inl.h, with every SSE2 name turned into the Neon one.
#ifndef VRJ_DSP_NEON_NAMES_INL_H
#define VRJ_DSP_NEON_NAMES_INL_H

#define VRJ_FORM_NAME "neon"
#define vrj_idct_mmx_sse2 vrj_idct_mmx_neon
#define vrj_dcolor_sse2 vrj_dcolor_neon
#define vrj_fdct_quantize_sse2 vrj_fdct_quantize_neon
#define vrj_fdct_accurate_sse2 vrj_fdct_accurate_neon
#define vrj_rgb_sse2 vrj_rgb_neon
#define vrj_rgb_accurate_sse2 vrj_rgb_accurate_neon
#define vrj_rgb_whole_sse2 vrj_rgb_whole_neon
#define vrj_idct_accurate_sse2 vrj_idct_accurate_neon
#define vrj_idct_scaled4_sse2 vrj_idct_scaled4_neon
#define vrj_idct_means4_sse2 vrj_idct_means4_neon
#define vrj_upsample21_sse2 vrj_upsample21_neon
#define vrj_upsample22_sse2 vrj_upsample22_neon
#define vrj_upsample21_accurate_sse2 vrj_upsample21_accurate_neon
#define vrj_upsample22_accurate_sse2 vrj_upsample22_accurate_neon
#define vrj_pack_blocks_sse2 vrj_pack_blocks_neon
#define vrj_upsample_dup_sse2 vrj_upsample_dup_neon
#define vrj_ycc_rgb_row_sse2 vrj_ycc_rgb_row_neon
#define vrj_ycc_rgb_row_accurate_sse2 vrj_ycc_rgb_row_accurate_neon
#define vrj_option_sse2 vrj_option_neon

#endif
