// compress_stubs: placeholders of the compression side and the virtual arrays, to be replaced.
//
// Every compression entry point fails cleanly with JERR_NOT_COMPILED until
// the compression side lands; the object functions keep the error manager
// usable so that a client can still destroy what it created.
#include "dropin_internal.h"

namespace {

// Every overload ends in dropin_raise. A client's error_exit normally doesn't return, but if it
// does, control comes back to the stub, so the stubs with a result still return null or 0
// afterwards.
void not_yet(j_common_ptr cinfo) { dropin_raise(cinfo, JERR_NOT_COMPILED); }
// The cast holds because the compress, decompress and common structs start with the same fields,
// the error manager among them.
void not_yet(j_compress_ptr cinfo) { not_yet(reinterpret_cast<j_common_ptr>(cinfo)); }
void not_yet(j_decompress_ptr cinfo) { not_yet(reinterpret_cast<j_common_ptr>(cinfo)); }

}  // namespace

// Nothing to undo: jpeg_CreateCompress raises before it builds any compression state.
void dropin_compress_abort(j_compress_ptr) {}
void dropin_compress_release(j_compress_ptr) {}

// Raises at the request, so the client learns at once that it has no array rather than at its
// first access.
jvirt_sarray_ptr dropin_request_virt_sarray(j_common_ptr cinfo, int, boolean, JDIMENSION,
                                            JDIMENSION, JDIMENSION) {
    not_yet(cinfo);
    return nullptr;
}
jvirt_barray_ptr dropin_request_virt_barray(j_common_ptr cinfo, int, boolean, JDIMENSION,
                                            JDIMENSION, JDIMENSION) {
    not_yet(cinfo);
    return nullptr;
}
// Does nothing instead of raising: the request functions above hand out no array, so there is no
// memory to provide, and a caller that requested none can go on.
void dropin_realize_virt_arrays(j_common_ptr) {}
JSAMPARRAY dropin_access_virt_sarray(j_common_ptr cinfo, jvirt_sarray_ptr, JDIMENSION, JDIMENSION,
                                     boolean) {
    not_yet(cinfo);
    return nullptr;
}
JBLOCKARRAY dropin_access_virt_barray(j_common_ptr cinfo, jvirt_barray_ptr, JDIMENSION,
                                      JDIMENSION, boolean) {
    not_yet(cinfo);
    return nullptr;
}

extern "C" {

void jpeg_CreateCompress(j_compress_ptr cinfo, int, size_t) { not_yet(cinfo); }
// Goes to the shared jpeg_destroy rather than not_yet, so cleaning up after a failed call doesn't
// raise a second error.
void jpeg_destroy_compress(j_compress_ptr cinfo) {
    jpeg_destroy(reinterpret_cast<j_common_ptr>(cinfo));
}
void jpeg_abort_compress(j_compress_ptr cinfo) { jpeg_abort(reinterpret_cast<j_common_ptr>(cinfo)); }
void jpeg_stdio_dest(j_compress_ptr cinfo, FILE*) { not_yet(cinfo); }
void jpeg_mem_dest(j_compress_ptr cinfo, unsigned char**, unsigned long*) { not_yet(cinfo); }
void jpeg_set_defaults(j_compress_ptr cinfo) { not_yet(cinfo); }
void jpeg_set_colorspace(j_compress_ptr cinfo, J_COLOR_SPACE) { not_yet(cinfo); }
void jpeg_default_colorspace(j_compress_ptr cinfo) { not_yet(cinfo); }
void jpeg_set_quality(j_compress_ptr cinfo, int, boolean) { not_yet(cinfo); }
void jpeg_set_linear_quality(j_compress_ptr cinfo, int, boolean) { not_yet(cinfo); }
void jpeg_add_quant_table(j_compress_ptr cinfo, int, const unsigned int*, int, boolean) {
    not_yet(cinfo);
}
// There is no cinfo to raise an error on, so the value comes back unchanged: 75 gives 75.
int jpeg_quality_scaling(int quality) { return quality; }
void jpeg_simple_progression(j_compress_ptr cinfo) { not_yet(cinfo); }
void jpeg_suppress_tables(j_compress_ptr cinfo, boolean) { not_yet(cinfo); }
void jpeg_start_compress(j_compress_ptr cinfo, boolean) { not_yet(cinfo); }
// Zero tells a caller whose error_exit returned that no line was taken.
JDIMENSION jpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY, JDIMENSION) {
    not_yet(cinfo);
    return 0;
}
void jpeg_finish_compress(j_compress_ptr cinfo) { not_yet(cinfo); }
JDIMENSION jpeg_write_raw_data(j_compress_ptr cinfo, JSAMPIMAGE, JDIMENSION) {
    not_yet(cinfo);
    return 0;
}
void jpeg_write_marker(j_compress_ptr cinfo, int, const JOCTET*, unsigned int) { not_yet(cinfo); }
void jpeg_write_m_header(j_compress_ptr cinfo, int, unsigned int) { not_yet(cinfo); }
void jpeg_write_m_byte(j_compress_ptr cinfo, int) { not_yet(cinfo); }
void jpeg_write_tables(j_compress_ptr cinfo) { not_yet(cinfo); }
void jpeg_write_icc_profile(j_compress_ptr cinfo, const JOCTET*, unsigned int) { not_yet(cinfo); }
jvirt_barray_ptr* jpeg_read_coefficients(j_decompress_ptr cinfo) {
    not_yet(cinfo);
    return nullptr;
}
void jpeg_write_coefficients(j_compress_ptr cinfo, jvirt_barray_ptr*) { not_yet(cinfo); }
// The error goes to the destination's error manager; the source object is left untouched.
void jpeg_copy_critical_parameters(j_decompress_ptr, j_compress_ptr dstinfo) { not_yet(dstinfo); }

}  // extern "C"
