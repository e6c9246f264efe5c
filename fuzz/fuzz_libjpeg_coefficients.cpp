// fuzz_libjpeg_coefficients: the drop-in's coefficient path as jpegtran drives it, on any input.
//
// Reads the input's coefficients (jpeg_read_coefficients), changes a few
// through access_virt_barray, writes them again (jpeg_write_coefficients
// with copied parameters, options taken from the input's last byte, a
// marker), then reads the result back: it must hold exactly the
// coefficients that were written. Every failure must be a clean longjmp
// out of error_exit.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

#include "fuzz_libjpeg_error.h"

namespace {

// Enough for any real image the fuzzer finds, small enough for its memory limit.
constexpr unsigned long kMaxPixels = 1024UL * 1024UL;

struct Reader {
    jpeg_decompress_struct cinfo;
    FuzzError err;
};

// Opens data and reads its coefficients; null when the library refused it.
jvirt_barray_ptr* read_coefs(Reader* r, const unsigned char* data, std::size_t size) {
    r->cinfo.err = jpeg_std_error(&r->err.pub);
    r->err.pub.error_exit = fuzz_error_exit;
    r->err.pub.emit_message = fuzz_emit;
    jpeg_create_decompress(&r->cinfo);
    if (setjmp(r->err.jump)) return nullptr;
    jpeg_mem_src(&r->cinfo, data, static_cast<unsigned long>(size));
    jpeg_save_markers(&r->cinfo, JPEG_COM, 0xFFFF);
    if (jpeg_read_header(&r->cinfo, TRUE) != JPEG_HEADER_OK) return nullptr;
    if (static_cast<unsigned long>(r->cinfo.image_width) * r->cinfo.image_height > kMaxPixels)
        return nullptr;
    return jpeg_read_coefficients(&r->cinfo);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned opts = data[size - 1];
    static Reader src, back;
    static jpeg_compress_struct dst;
    static FuzzError dstErr;
    static unsigned char* out;
    static unsigned long outSize;
    out = nullptr;
    outSize = 0;

    jvirt_barray_ptr* coefs = read_coefs(&src, data, size - 1);
    if (!coefs) {
        jpeg_destroy_decompress(&src.cinfo);
        return 0;
    }
    // Touch the first and last block rows the way a transform does.
    for (int c = 0; c < src.cinfo.num_components; ++c) {
        jpeg_component_info* ci = &src.cinfo.comp_info[c];
        if (setjmp(src.err.jump)) break;
        JBLOCKARRAY rows = (*src.cinfo.mem->access_virt_barray)(
            reinterpret_cast<j_common_ptr>(&src.cinfo), coefs[c], 0,
            static_cast<JDIMENSION>(ci->v_samp_factor), TRUE);
        rows[0][0][0] = static_cast<JCOEF>(rows[0][0][0] / 2);
        rows[0][ci->width_in_blocks - 1][63] = 0;
    }

    dst.err = jpeg_std_error(&dstErr.pub);
    dstErr.pub.error_exit = fuzz_error_exit;
    dstErr.pub.emit_message = fuzz_emit;
    jpeg_create_compress(&dst);
    bool written = false;
    if (!setjmp(dstErr.jump)) {
        jpeg_copy_critical_parameters(&src.cinfo, &dst);
        dst.optimize_coding = (opts & 1) ? TRUE : FALSE;
        if (opts & 2) jpeg_simple_progression(&dst);
        if (opts & 4) dst.restart_interval = opts >> 4;
        if (opts & 8) dst.write_JFIF_header = FALSE;
        jpeg_mem_dest(&dst, &out, &outSize);
        jpeg_write_coefficients(&dst, coefs);
        static const JOCTET kNote[] = "fuzz";
        jpeg_write_marker(&dst, JPEG_COM, kNote, sizeof(kNote));
        for (jpeg_saved_marker_ptr m = src.cinfo.marker_list; m; m = m->next)
            jpeg_write_marker(&dst, m->marker, m->data, m->data_length);
        jpeg_finish_compress(&dst);
        written = true;
    }
    jpeg_destroy_compress(&dst);

    if (written) {
        // What was written must read back, block for block.
        jvirt_barray_ptr* again = read_coefs(&back, out, outSize);
        if (!again || back.cinfo.num_components != src.cinfo.num_components) std::abort();
        if (setjmp(back.err.jump)) std::abort();
        if (setjmp(src.err.jump)) std::abort();
        for (int c = 0; c < src.cinfo.num_components; ++c) {
            const jpeg_component_info* ci = &src.cinfo.comp_info[c];
            const jpeg_component_info* co = &back.cinfo.comp_info[c];
            if (ci->width_in_blocks != co->width_in_blocks ||
                ci->height_in_blocks != co->height_in_blocks)
                std::abort();
            for (JDIMENSION y = 0; y < ci->height_in_blocks; ++y) {
                JBLOCKARRAY a = (*src.cinfo.mem->access_virt_barray)(
                    reinterpret_cast<j_common_ptr>(&src.cinfo), coefs[c], y, 1, FALSE);
                JBLOCKARRAY b = (*back.cinfo.mem->access_virt_barray)(
                    reinterpret_cast<j_common_ptr>(&back.cinfo), again[c], y, 1, FALSE);
                if (std::memcmp(a[0], b[0], ci->width_in_blocks * sizeof(JBLOCK)) != 0)
                    std::abort();
            }
        }
        jpeg_destroy_decompress(&back.cinfo);
    }
    jpeg_destroy_decompress(&src.cinfo);
    std::free(out);
    return 0;
}
