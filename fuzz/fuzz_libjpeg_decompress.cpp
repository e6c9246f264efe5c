// fuzz_libjpeg_decompress: the drop-in's decompression calls through a suspending source manager.
//
// The first two bytes choose the options (output colour space, scale, DCT,
// upsampling, quantization, crop and skip, the source's chunk size); the rest
// is the datastream. The source hands out a few bytes at a time and returns
// FALSE between them, so every call must suspend and resume at any byte.
// Errors end in the harness's error_exit, which longjmps out as clients do.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// clang-format off: jpeglib.h needs size_t and FILE first
#include <jerror.h>
#include <jpeglib.h>
// clang-format on

#include "fuzz_libjpeg_error.h"

namespace {

struct TrickleSource {
    jpeg_source_mgr pub;
    const std::uint8_t* data;
    std::size_t size, pos, chunk;
    unsigned char window[1 << 16];
};

void trickle_init(j_decompress_ptr) {}
boolean trickle_fill(j_decompress_ptr) { return FALSE; }
void trickle_skip(j_decompress_ptr cinfo, long n) {
    auto* s = reinterpret_cast<TrickleSource*>(cinfo->src);
    if (n <= 0) return;
    const std::size_t k = static_cast<std::size_t>(n);
    if (k <= s->pub.bytes_in_buffer) {
        s->pub.next_input_byte += k;
        s->pub.bytes_in_buffer -= k;
        return;
    }
    const std::size_t rest = k - s->pub.bytes_in_buffer;
    s->pub.bytes_in_buffer = 0;
    s->pos = rest > s->size - s->pos ? s->size : s->pos + rest;
}
void trickle_term(j_decompress_ptr) {}

// More input arrives: keeps the unread bytes; false once there is no more.
bool arrive(TrickleSource* s) {
    const std::size_t keep = s->pub.bytes_in_buffer;
    if (keep) std::memmove(s->window, s->pub.next_input_byte, keep);
    std::size_t take = s->size - s->pos;
    if (take > s->chunk) take = s->chunk;
    if (keep + take > sizeof(s->window)) take = sizeof(s->window) - keep;
    std::memcpy(s->window + keep, s->data + s->pos, take);
    s->pos += take;
    s->pub.next_input_byte = s->window;
    s->pub.bytes_in_buffer = keep + take;
    return take > 0;
}

const J_COLOR_SPACE kSpaces[] = {JCS_RGB,  JCS_GRAYSCALE, JCS_EXT_BGRA, JCS_EXT_XRGB,
                                 JCS_CMYK, JCS_YCbCr,     JCS_EXT_BGR,  JCS_UNKNOWN};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const unsigned o1 = data[0], o2 = data[1];
    auto* src = static_cast<TrickleSource*>(std::calloc(1, sizeof(TrickleSource)));
    src->data = data + 2;
    src->size = size - 2;
    src->chunk = 1 + (o2 & 0x3F) * 37;
    src->pub.init_source = trickle_init;
    src->pub.fill_input_buffer = trickle_fill;
    src->pub.skip_input_data = trickle_skip;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = trickle_term;

    jpeg_decompress_struct cinfo;
    FuzzError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = fuzz_error_exit;
    err.pub.emit_message = fuzz_emit;
    unsigned char* volatile row = nullptr;  // set after setjmp: kept in memory
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(row);
        std::free(src);
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.src = &src->pub;
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
    jpeg_save_markers(&cinfo, JPEG_COM, o1 & 1 ? 0xFFFF : 16);
    // Suspension loops end: the source runs dry, then the library is told
    // so by an empty fill (the standard sources' EOI).
    while (jpeg_read_header(&cinfo, TRUE) == JPEG_SUSPENDED)
        if (!arrive(src))
            src->pub.fill_input_buffer = [](j_decompress_ptr) -> boolean { return TRUE; };
    // Keep the fuzzer's time on the parsing: large frames are refused here.
    if (static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height > (1u << 22)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(src);
        return 0;
    }
    JOCTET* icc = nullptr;
    unsigned int iccLen = 0;
    if (jpeg_read_icc_profile(&cinfo, &icc, &iccLen)) std::free(icc);
    cinfo.out_color_space = kSpaces[(o1 >> 1) & 7];
    cinfo.scale_num = 1;
    cinfo.scale_denom = 1u << ((o1 >> 4) & 3);
    if (cinfo.scale_denom == 8) {  // every N/8, 1/8 to 16/8
        cinfo.scale_num = 1 + ((o2 >> 1) & 15);
    }
    cinfo.dct_method = (o1 & 0x40) ? JDCT_IFAST : JDCT_ISLOW;
    cinfo.do_fancy_upsampling = (o1 & 0x80) ? FALSE : TRUE;
    const bool raw = (o2 & 0xC0) == 0xC0 && cinfo.scale_denom == 1;
    if (raw) {
        cinfo.raw_data_out = TRUE;
    } else if (o2 & 0x40) {
        cinfo.quantize_colors = TRUE;
        cinfo.desired_number_of_colors = 2 + (o2 & 0x3F) * 4;
        cinfo.two_pass_quantize = (o2 & 0x80) ? TRUE : FALSE;
    }
    while (!jpeg_start_decompress(&cinfo))
        if (!arrive(src))
            src->pub.fill_input_buffer = [](j_decompress_ptr) -> boolean { return TRUE; };
    if (raw) {
        // One iMCU row of every component per call, in one buffer.
        JSAMPROW rowPtrs[MAX_COMPONENTS][4 * DCTSIZE];
        JSAMPARRAY planes[MAX_COMPONENTS];
        std::size_t total = 0;
        for (int c = 0; c < cinfo.num_components; ++c)
            total += static_cast<std::size_t>(cinfo.comp_info[c].width_in_blocks) * DCTSIZE * 4 *
                     DCTSIZE;
        row = static_cast<unsigned char*>(std::malloc(total + 1));
        std::size_t at = 0;
        for (int c = 0; c < cinfo.num_components; ++c) {
            const std::size_t stride =
                static_cast<std::size_t>(cinfo.comp_info[c].width_in_blocks) * DCTSIZE;
            for (int y = 0; y < 4 * DCTSIZE; ++y) rowPtrs[c][y] = row + at + stride * y;
            at += stride * 4 * DCTSIZE;
            planes[c] = rowPtrs[c];
        }
        while (cinfo.output_scanline < cinfo.output_height)
            if (jpeg_read_raw_data(&cinfo, planes, 4 * DCTSIZE) == 0) break;
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        std::free(row);
        std::free(src);
        return 0;
    }
    if (o2 & 0x80 && cinfo.output_width > 8) {
        JDIMENSION x = cinfo.output_width / 3, w = cinfo.output_width / 2;
        jpeg_crop_scanline(&cinfo, &x, &w);
    }
    const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * 4 + 8;
    row = static_cast<unsigned char*>(std::malloc(stride));
    if (o1 & 0x20) jpeg_skip_scanlines(&cinfo, cinfo.output_height / 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row};
        jpeg_read_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    std::free(row);
    std::free(src);
    return 0;
}
