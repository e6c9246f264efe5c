// destinations: the standard destination managers, to a stdio stream and to memory.
#include <cstdlib>
#include <cstring>

#include "dropin_internal.h"

namespace {

j_common_ptr common(j_compress_ptr cinfo) { return reinterpret_cast<j_common_ptr>(cinfo); }

constexpr std::size_t kStdioBuffer = 4096;
constexpr std::size_t kMemInitial = 4096;

// pub must stay the first member: cinfo->dest points at it, and each callback casts that pointer
// back to the whole struct. The struct comes from the permanent pool, while its buffer is
// allocated again for each image by stdio_init.
struct StdioDest {
    jpeg_destination_mgr pub;
    FILE* outfile;
    JOCTET* buffer;
};

void stdio_init(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<StdioDest*>(cinfo->dest);
    d->buffer = static_cast<JOCTET*>(
        (*cinfo->mem->alloc_small)(common(cinfo), JPOOL_IMAGE, kStdioBuffer * sizeof(JOCTET)));
    d->pub.next_output_byte = d->buffer;
    // If the allocation yields null, the free count is zero, so no room is advertised behind a
    // null pointer.
    d->pub.free_in_buffer = d->buffer ? kStdioBuffer : 0;
}

// Writes the full kStdioBuffer bytes without looking at free_in_buffer, so it must be called only
// when the buffer is completely full.
boolean stdio_empty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<StdioDest*>(cinfo->dest);
    if (std::fwrite(d->buffer, 1, kStdioBuffer, d->outfile) != kStdioBuffer)
        dropin_raise(common(cinfo), JERR_FILE_WRITE);
    d->pub.next_output_byte = d->buffer;
    d->pub.free_in_buffer = kStdioBuffer;
    return TRUE;
}

void stdio_term(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<StdioDest*>(cinfo->dest);
    // The bytes still pending are the buffer size less the free room: with 4000 of 4096 free, 96
    // are written.
    const std::size_t n = kStdioBuffer - d->pub.free_in_buffer;
    if (n > 0 && std::fwrite(d->buffer, 1, n, d->outfile) != n) {
        dropin_raise(common(cinfo), JERR_FILE_WRITE);
        return;
    }
    // stdio may hold data back, so a write error can surface only at the flush; ferror is
    // therefore checked after it. The stream stays open for its owner to close.
    std::fflush(d->outfile);
    if (std::ferror(d->outfile)) dropin_raise(common(cinfo), JERR_FILE_WRITE);
}

// As in StdioDest, pub has to come first for the casts. buffer is where output currently goes;
// newbuffer equals it once the manager has allocated, and is null while the client's own buffer is
// in use.
struct MemDest {
    jpeg_destination_mgr pub;
    unsigned char** outbuffer;
    unsigned long* outsize;
    unsigned char* newbuffer;  // what this manager allocated, freed when it grows again
    JOCTET* buffer;
    std::size_t bufsize;
};

// Nothing is left to do here, because jpeg_mem_dest has already set the write position and free
// count.
void mem_init(j_compress_ptr) {}

// Doubles a full buffer: 4096 bytes become 8192, with writing resumed at offset 4096 and 4096
// bytes free.
boolean mem_empty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<MemDest*>(cinfo->dest);
    // Above half the size_t range, doubling would wrap to a smaller size.
    if (d->bufsize > static_cast<std::size_t>(-1) / 2) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 10);
        return FALSE;
    }
    const std::size_t size = d->bufsize * 2;
    auto* grown = static_cast<JOCTET*>(std::malloc(size));
    if (!grown) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 10);
        return FALSE;
    }
    // The copy must precede the free, as buffer and newbuffer may be the same block. A client's
    // buffer is never freed here, since newbuffer is still null then.
    std::memcpy(grown, d->buffer, d->bufsize);
    std::free(d->newbuffer);
    d->newbuffer = grown;
    d->pub.next_output_byte = grown + d->bufsize;
    d->pub.free_in_buffer = d->bufsize;
    d->buffer = grown;
    d->bufsize = size;
    return TRUE;
}

// Only here does the client learn the final buffer and length: 8192 bytes with 3000 free gives
// 5192.
void mem_term(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<MemDest*>(cinfo->dest);
    *d->outbuffer = d->buffer;
    *d->outsize = static_cast<unsigned long>(d->bufsize - d->pub.free_in_buffer);
}

}  // namespace

extern "C" {

void jpeg_stdio_dest(j_compress_ptr cinfo, FILE* outfile) {
    if (!outfile) {
        dropin_raise(common(cinfo), JERR_FILE_WRITE);
        return;
    }
    // The manager lives in the permanent pool, so it can serve several images.
    if (!cinfo->dest) {
        cinfo->dest = static_cast<jpeg_destination_mgr*>(
            (*cinfo->mem->alloc_small)(common(cinfo), JPOOL_PERMANENT, sizeof(StdioDest)));
        if (!cinfo->dest) return;
    } else if (cinfo->dest->init_destination != stdio_init) {
        // Another manager's object cannot be reused as this one.
        dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
        return;
    }
    auto* d = reinterpret_cast<StdioDest*>(cinfo->dest);
    d->pub.init_destination = stdio_init;
    d->pub.empty_output_buffer = stdio_empty;
    d->pub.term_destination = stdio_term;
    d->outfile = outfile;
}

void jpeg_mem_dest(j_compress_ptr cinfo, unsigned char** outbuffer, unsigned long* outsize) {
    if (!outbuffer || !outsize) {
        dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
        return;
    }
    if (!cinfo->dest) {
        cinfo->dest = static_cast<jpeg_destination_mgr*>(
            (*cinfo->mem->alloc_small)(common(cinfo), JPOOL_PERMANENT, sizeof(MemDest)));
        if (!cinfo->dest) return;
        reinterpret_cast<MemDest*>(cinfo->dest)->newbuffer = nullptr;
    } else if (cinfo->dest->init_destination != mem_init) {
        dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
        return;
    }
    auto* d = reinterpret_cast<MemDest*>(cinfo->dest);
    d->pub.init_destination = mem_init;
    d->pub.empty_output_buffer = mem_empty;
    d->pub.term_destination = mem_term;
    d->outbuffer = outbuffer;
    d->outsize = outsize;
    // A buffer of the manager's own when the client gives none; the client
    // frees what it gets back.
    d->newbuffer = nullptr;
    // On entry *outsize is the capacity of the client's buffer, so a size of zero counts as no
    // buffer.
    if (!*outbuffer || *outsize == 0) {
        d->newbuffer = static_cast<unsigned char*>(std::malloc(kMemInitial));
        if (!d->newbuffer) {
            dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 10);
            return;
        }
        *outbuffer = d->newbuffer;
        *outsize = kMemInitial;
    }
    d->pub.next_output_byte = d->buffer = *outbuffer;
    d->pub.free_in_buffer = d->bufsize = *outsize;
}

}  // extern "C"
