// fuzz_libjpeg_buffered: the drop-in's buffered-image mode, an output pass per scan as input
// arrives.
//
// The first byte chooses the options and the source's chunk size; the rest
// is the datastream, fed through a suspending source manager. Errors end in
// the harness's error_exit, which longjmps out as clients do.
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

struct ChunkSource {
    jpeg_source_mgr pub;
    const std::uint8_t* data;
    std::size_t size, pos, chunk;
    bool ended;
};

void chunk_init(j_decompress_ptr) {}
// Hands out the next chunk every other call, and suspends in between.
boolean chunk_fill(j_decompress_ptr cinfo) {
    static const JOCTET kEOI[2] = {0xFF, JPEG_EOI};
    auto* s = reinterpret_cast<ChunkSource*>(cinfo->src);
    if (s->pos >= s->size) {
        s->pub.next_input_byte = kEOI;
        s->pub.bytes_in_buffer = 2;
        s->ended = true;
        return TRUE;
    }
    std::size_t take = s->size - s->pos;
    if (take > s->chunk) take = s->chunk;
    s->pub.next_input_byte = s->data + s->pos;
    s->pub.bytes_in_buffer = take;
    s->pos += take;
    return (s->pos / s->chunk) % 2 ? TRUE : FALSE;
}
void chunk_skip(j_decompress_ptr cinfo, long n) {
    auto* s = reinterpret_cast<ChunkSource*>(cinfo->src);
    while (n > 0) {
        if (s->pub.bytes_in_buffer == 0) {
            if (s->ended) return;
            chunk_fill(cinfo);
        }
        const std::size_t k = static_cast<std::size_t>(n) < s->pub.bytes_in_buffer
                                  ? static_cast<std::size_t>(n)
                                  : s->pub.bytes_in_buffer;
        s->pub.next_input_byte += k;
        s->pub.bytes_in_buffer -= k;
        n -= static_cast<long>(k);
    }
}
void chunk_term(j_decompress_ptr) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const unsigned o = data[0];
    ChunkSource src{};
    src.data = data + 1;
    src.size = size - 1;
    src.chunk = 1 + (o & 0x1F) * 61;
    src.pub.init_source = chunk_init;
    src.pub.fill_input_buffer = chunk_fill;
    src.pub.skip_input_data = chunk_skip;
    src.pub.resync_to_restart = jpeg_resync_to_restart;
    src.pub.term_source = chunk_term;

    jpeg_decompress_struct cinfo;
    FuzzError err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = fuzz_error_exit;
    err.pub.emit_message = fuzz_emit;
    unsigned char* volatile row = nullptr;  // set after setjmp: kept in memory
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::free(row);
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.src = &src.pub;
    int guard = 0;  // every suspension gets the source further; bound it anyway
    while (jpeg_read_header(&cinfo, TRUE) == JPEG_SUSPENDED)
        if (++guard > (1 << 20)) longjmp(err.jump, 1);
    if (static_cast<unsigned long long>(cinfo.image_width) * cinfo.image_height > (1u << 20)) {
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    cinfo.buffered_image = TRUE;
    cinfo.scale_num = 1;
    cinfo.scale_denom = 1u << ((o >> 5) & 3);
    if (cinfo.scale_denom == 8) cinfo.scale_num = 1 + (o & 15);  // every N/8
    if (o & 0x80) {
        cinfo.quantize_colors = TRUE;
        cinfo.desired_number_of_colors = 64;
    }
    while (!jpeg_start_decompress(&cinfo))
        if (++guard > (1 << 20)) longjmp(err.jump, 1);
    row = static_cast<unsigned char*>(
        std::malloc(static_cast<std::size_t>(cinfo.output_width) * 4 + 8));
    int passes = 0;
    while (!jpeg_input_complete(&cinfo) && passes < 64) {
        int status;
        do {
            status = jpeg_consume_input(&cinfo);
            if (++guard > (1 << 20)) longjmp(err.jump, 1);
        } while (status != JPEG_SUSPENDED && status != JPEG_REACHED_EOI &&
                 status != JPEG_REACHED_SOS);
        jpeg_start_output(&cinfo, cinfo.input_scan_number);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW rows[1] = {row};
            jpeg_read_scanlines(&cinfo, rows, 1);
        }
        while (!jpeg_finish_output(&cinfo))
            if (++guard > (1 << 20)) longjmp(err.jump, 1);
        ++passes;
    }
    while (!jpeg_finish_decompress(&cinfo))
        if (++guard > (1 << 20)) longjmp(err.jump, 1);
    jpeg_destroy_decompress(&cinfo);
    std::free(row);
    return 0;
}
