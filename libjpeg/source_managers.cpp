// source_managers: the standard data sources (stdio, memory) and the default restart resync.
#include <cstdlib>

#include "dropin_internal.h"

namespace {

// Larger than libjpeg's 4 KB: the whole stream is read up front, in few calls.
constexpr std::size_t kStdioBufferSize = 65536;

struct StdioSource {
    jpeg_source_mgr pub;  // first: cinfo->src points here
    FILE* file;
    JOCTET* buffer;
    bool startOfFile;
};

const JOCTET kFakeEOI[2] = {0xFF, JPEG_EOI};

j_common_ptr common(j_decompress_ptr cinfo) { return reinterpret_cast<j_common_ptr>(cinfo); }

void stdio_init(j_decompress_ptr cinfo) {
    reinterpret_cast<StdioSource*>(cinfo->src)->startOfFile = true;
}

// An empty file is an error; a file cut short gets a warning and an EOI,
// so that the decoder ends the image with what it has.
boolean stdio_fill(j_decompress_ptr cinfo) {
    auto* src = reinterpret_cast<StdioSource*>(cinfo->src);
    const std::size_t n = std::fread(src->buffer, 1, kStdioBufferSize, src->file);
    if (n == 0) {
        if (src->startOfFile) dropin_raise(common(cinfo), JERR_INPUT_EMPTY);
        dropin_warn(common(cinfo), JWRN_JPEG_EOF);
        src->pub.next_input_byte = kFakeEOI;
        src->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    src->pub.next_input_byte = src->buffer;
    src->pub.bytes_in_buffer = n;
    src->startOfFile = false;
    return TRUE;
}

void skip_data(j_decompress_ptr cinfo, long num_bytes) {
    jpeg_source_mgr* src = cinfo->src;
    if (num_bytes <= 0) return;
    while (num_bytes > static_cast<long>(src->bytes_in_buffer)) {
        num_bytes -= static_cast<long>(src->bytes_in_buffer);
        (*src->fill_input_buffer)(cinfo);  // these sources never suspend
    }
    src->next_input_byte += num_bytes;
    src->bytes_in_buffer -= static_cast<std::size_t>(num_bytes);
}

void term_source(j_decompress_ptr) {}

void mem_init(j_decompress_ptr) {}

boolean mem_fill(j_decompress_ptr cinfo) {
    dropin_warn(common(cinfo), JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = kFakeEOI;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

}  // namespace

extern "C" {

void jpeg_stdio_src(j_decompress_ptr cinfo, FILE* infile) {
    // The source is kept for later images of the same object, as libjpeg
    // does, unless another kind of source took its place.
    if (!cinfo->src || cinfo->src->init_source != stdio_init) {
        auto* src = static_cast<StdioSource*>(
            (*cinfo->mem->alloc_small)(common(cinfo), JPOOL_PERMANENT, sizeof(StdioSource)));
        if (!src) return;
        src->buffer = static_cast<JOCTET*>(
            (*cinfo->mem->alloc_small)(common(cinfo), JPOOL_PERMANENT, kStdioBufferSize));
        if (!src->buffer) return;
        cinfo->src = &src->pub;
    }
    auto* src = reinterpret_cast<StdioSource*>(cinfo->src);
    src->pub.init_source = stdio_init;
    src->pub.fill_input_buffer = stdio_fill;
    src->pub.skip_input_data = skip_data;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = term_source;
    src->file = infile;
    src->pub.bytes_in_buffer = 0;
    src->pub.next_input_byte = nullptr;
}

void jpeg_mem_src(j_decompress_ptr cinfo, const unsigned char* inbuffer, unsigned long insize) {
    if (!inbuffer || insize == 0) {
        dropin_raise(common(cinfo), JERR_INPUT_EMPTY);
        return;
    }
    if (!cinfo->src || cinfo->src->init_source != mem_init) {
        auto* src = static_cast<jpeg_source_mgr*>(
            (*cinfo->mem->alloc_small)(common(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
        if (!src) return;
        cinfo->src = src;
    }
    jpeg_source_mgr* src = cinfo->src;
    src->init_source = mem_init;
    src->fill_input_buffer = mem_fill;
    src->skip_input_data = skip_data;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = term_source;
    src->bytes_in_buffer = insize;
    src->next_input_byte = inbuffer;
}

// The codec resynchronizes at restart markers on its own (from the gathered
// bytes); this default exists for sources that name it. It tells the
// caller to go on with the marker it met: the marker is left unread.
boolean jpeg_resync_to_restart(j_decompress_ptr cinfo, int desired) {
    const int marker = cinfo->unread_marker;
    dropin_warn(common(cinfo), JWRN_MUST_RESYNC, marker, desired);
    return TRUE;
}

}  // extern "C"
