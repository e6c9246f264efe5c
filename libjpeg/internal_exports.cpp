// internal_exports: libjpeg's internal module entry points, exported for the ABI only.
//
// The system library exports its internal modules' entry points too, so a
// program linked against it may name them. This library has none of those
// modules: each entry point fails cleanly with JERR_NOT_COMPILED through the
// caller's error manager (those without one do nothing).
#include "dropin_internal.h"

namespace {

void not_compiled(j_common_ptr cinfo) {
    if (cinfo && cinfo->err) dropin_raise(cinfo, JERR_NOT_COMPILED);
}

}  // namespace

extern "C" {

void jinit_1pass_quantizer(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_2pass_quantizer(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_arith_decoder(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_arith_encoder(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_c_coef_controller(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_c_main_controller(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_c_master_control(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_c_prep_controller(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_color_converter(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_color_deconverter(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_compress_master(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_d_coef_controller(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_d_main_controller(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_d_post_controller(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_downsampler(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_forward_dct(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_huff_decoder(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_huff_encoder(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_input_controller(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_inverse_dct(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_marker_reader(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_marker_writer(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_master_decompress(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_merged_upsampler(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_phuff_decoder(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_phuff_encoder(j_common_ptr cinfo) { not_compiled(cinfo); }
void jinit_upsampler(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_10x10(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_11x11(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_12x12(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_13x13(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_14x14(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_15x15(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_16x16(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_1x1(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_2x2(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_3x3(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_4x4(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_5x5(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_6x6(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_7x7(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_9x9(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_float(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_ifast(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_idct_islow(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_make_c_derived_tbl(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_make_d_derived_tbl(j_common_ptr cinfo) { not_compiled(cinfo); }
void jpeg_gen_optimal_table(j_common_ptr cinfo) { not_compiled(cinfo); }
// These take a coder's working state, not an object: nothing to report to.
void jpeg_fdct_islow(void*) {}
void jpeg_fdct_ifast(void*) {}
void jpeg_fdct_float(void*) {}
int jpeg_fill_bit_buffer(void*) { return 0; }
int jpeg_huff_decode(void*) { return 0; }

// The arithmetic coder's probability table: arithmetic coding is not
// supported, so the table only holds its place in the ABI.
extern const long jpeg_aritab[114];
const long jpeg_aritab[114] = {};

}  // extern "C"
