// fuzz_libjpeg_compress: the drop-in's compressor with parameters, rows and a destination the input
// picks.
//
// The first bytes choose the size, colour spaces, sampling, quality, tables,
// scan script, restarts, DCT, raw data and markers, and whether the
// destination suspends; the rest are the samples. Every call must either
// work or end in a clean longjmp out of error_exit; a file that was
// finished must then be read back by the drop-in's own decompressor.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE first.
#include <jpeglib.h>

#include "fuzz_libjpeg_error.h"

namespace {

// Compresses an image whose settings and samples are drawn from one byte string, then decompresses
// the result. Option bytes are taken in order through one cursor, so a byte used by an optional
// step shifts the meaning of those after it. Compressed output passes through a small client
// buffer into a vector, which must decode if compression finished. The compressor object is then
// aborted and reused for a fixed small image, which has to succeed whatever happened before.
// Errors come back by longjmp to the nearest armed setjmp, so state is mostly static and reset by
// hand on each run.
struct Bytes {
    const std::uint8_t* p;
    std::size_t n;
    // Yields 0 once the bytes run out, so options can be read without length checks; a short input
    // simply ends in zero options.
    unsigned next() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
};

// A client destination: a small buffer, drained into a vector; it
// suspends (returns FALSE) every other call when asked to.
struct ClientDest {
    // Must stay the first member: the callbacks cast cinfo->dest, a pointer to this field, back to
    // the whole ClientDest.
    jpeg_destination_mgr pub;
    unsigned char buf[97];
    std::vector<unsigned char>* file;
    bool suspend;
    bool flip;
};

void dest_init(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<ClientDest*>(cinfo->dest);
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = sizeof(d->buf);
}

// Appends the used part of buf and marks it empty again. With 40 bytes free, 97 - 40 = 57 bytes go
// to the vector. The write loops also call it directly after a stall, outside the library's
// callbacks.
void dest_take(ClientDest* d) {
    d->file->insert(d->file->end(), d->buf, d->buf + (sizeof(d->buf) - d->pub.free_in_buffer));
    d->pub.next_output_byte = d->buf;
    d->pub.free_in_buffer = sizeof(d->buf);
}

boolean dest_empty(j_compress_ptr cinfo) {
    auto* d = reinterpret_cast<ClientDest*>(cinfo->dest);
    // The assignment inside the condition is deliberate: flip starts false, so the first call
    // turns it true and suspends, the second turns it false and drains. Without suspend, the short
    // circuit leaves flip alone.
    if (d->suspend && (d->flip = !d->flip)) return FALSE;
    dest_take(d);
    return TRUE;
}

void dest_term(j_compress_ptr cinfo) { dest_take(reinterpret_cast<ClientDest*>(cinfo->dest)); }

const J_COLOR_SPACE kInSpaces[] = {JCS_GRAYSCALE, JCS_RGB,     JCS_YCbCr,    JCS_CMYK,
                                   JCS_YCCK,      JCS_EXT_BGR, JCS_EXT_RGBX, JCS_EXT_XBGR,
                                   JCS_EXT_ARGB,  JCS_UNKNOWN, JCS_EXT_BGRA};
const J_COLOR_SPACE kOutSpaces[] = {JCS_GRAYSCALE, JCS_RGB,  JCS_YCbCr,
                                    JCS_CMYK,      JCS_YCCK, JCS_UNKNOWN};

// Gives the samples per pixel that input_components must match. The default covers CMYK, YCCK and
// the four-byte extended RGB orders; a new three-byte space in kInSpaces needs its own case here.
int pixel_size(J_COLOR_SPACE cs, int unknown) {
    switch (cs) {
        case JCS_GRAYSCALE:
            return 1;
        case JCS_RGB:
        case JCS_YCbCr:
        case JCS_EXT_BGR:
            return 3;
        case JCS_UNKNOWN:
            return unknown;
        default:
            return 4;
    }
}

// Reads the file back with the drop-in's decompressor; false when refused.
bool read_back(const std::vector<unsigned char>& file) {
    static jpeg_decompress_struct d;
    static FuzzError err;
    d.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = fuzz_error_exit;
    err.pub.emit_message = fuzz_emit;
    jpeg_create_decompress(&d);
    // Set to true only as the last step of the guarded block, so after a longjmp it still holds
    // false.
    bool ok = false;
    if (!setjmp(err.jump)) {
        jpeg_mem_src(&d, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&d, TRUE);
        jpeg_start_decompress(&d);
        std::vector<unsigned char> row(static_cast<std::size_t>(d.output_width) *
                                       d.output_components);
        JSAMPROW rows[1] = {row.data()};
        while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, rows, 1);
        jpeg_finish_decompress(&d);
        ok = true;
    }
    jpeg_destroy_decompress(&d);
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    Bytes in{data, size};
    static jpeg_compress_struct c;
    static FuzzError err;
    static ClientDest dest;
    static std::vector<unsigned char> file;
    static std::vector<unsigned char> pixels;
    static jpeg_scan_info script[16];
    file.clear();

    const JDIMENSION width = 1 + in.next() % 96, height = 1 + in.next() % 80;
    const J_COLOR_SPACE inSpace = kInSpaces[in.next() % (sizeof(kInSpaces) / sizeof(kInSpaces[0]))];
    const unsigned flags = in.next() | (in.next() << 8);
    const int unknownComps = 1 + static_cast<int>(in.next() % 5);
    const int ps = pixel_size(inSpace, unknownComps);

    c.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = fuzz_error_exit;
    err.pub.emit_message = fuzz_emit;
    jpeg_create_compress(&c);
    bool finished = false;
    if (!setjmp(err.jump)) {
        // Size, colour space and component count come before jpeg_set_defaults, which derives the
        // file's colour space and component setup from in_color_space.
        c.image_width = width;
        c.image_height = height;
        c.in_color_space = inSpace;
        c.input_components = ps;
        jpeg_set_defaults(&c);
        if (flags & 1)
            jpeg_set_colorspace(
                &c, kOutSpaces[in.next() % (sizeof(kOutSpaces) / sizeof(kOutSpaces[0]))]);
        jpeg_set_quality(&c, static_cast<int>(in.next() % 101), (flags & 2) ? TRUE : FALSE);
        if (flags & 4) {
            unsigned int table[64];
            // Entries run from 1 to 1 + 255 * 3 = 766, and the scale below from 1 to 256 percent.
            // With force_baseline FALSE, results above 255 are kept: 766 at 256 percent becomes
            // 1961.
            for (unsigned int& v : table) v = 1 + in.next() * 3;
            jpeg_add_quant_table(&c, static_cast<int>(in.next() % 4), table,
                                 1 + static_cast<int>(in.next()), FALSE);
        }
        for (int i = 0; i < c.num_components && (flags & 8); ++i) {
            c.comp_info[i].h_samp_factor = 1 + static_cast<int>(in.next() % 4);
            c.comp_info[i].v_samp_factor = 1 + static_cast<int>(in.next() % 4);
            c.comp_info[i].quant_tbl_no = static_cast<int>(in.next() % 2);
        }
        if (flags & 16) jpeg_simple_progression(&c);
        if (flags & 32) {
            // A script of the input's own: the library must check it.
            const int n = 1 + static_cast<int>(in.next() % 16);
            // At most 16 scans, which is the size of script. Component indexes reach 4, and Se may
            // fall below Ss, so invalid scripts are common. This script replaces the one from
            // jpeg_simple_progression when both flags are set.
            for (int i = 0; i < n; ++i) {
                jpeg_scan_info& s = script[i];
                s.comps_in_scan = 1 + static_cast<int>(in.next() % 4);
                for (int k = 0; k < 4; ++k) s.component_index[k] = static_cast<int>(in.next() % 5);
                s.Ss = static_cast<int>(in.next() % 64);
                s.Se = static_cast<int>(in.next() % 64);
                s.Ah = static_cast<int>(in.next() % 14);
                s.Al = static_cast<int>(in.next() % 14);
            }
            c.scan_info = script;
            c.num_scans = n;
        }
        c.optimize_coding = (flags & 64) ? TRUE : FALSE;
        if (flags & 128) c.restart_interval = in.next();
        // A nonzero value takes precedence over restart_interval, since libjpeg converts rows to
        // an MCU count itself.
        if (flags & 256) c.restart_in_rows = static_cast<int>(in.next() % 4);
        c.dct_method = static_cast<J_DCT_METHOD>(in.next() % 3);
        c.raw_data_in = (flags & 512) ? TRUE : FALSE;
        if (flags & 1024) c.arith_code = TRUE;
        if (flags & 2048) c.smoothing_factor = static_cast<int>(in.next() % 3);
        c.write_JFIF_header = (flags & 4096) ? FALSE : c.write_JFIF_header;
        c.write_Adobe_marker = (flags & 8192) ? TRUE : c.write_Adobe_marker;

        // A client Huffman table or table slot changed: the library checks
        // it, or codes with it (and meets the codes it lacks).
        const unsigned huff = in.next();
        // Bit 0 enables the table edit, bit 1 picks AC over DC, bit 2 the slot, bit 3 the
        // reassignment below, bits 4-5 and 6-7 its DC and AC numbers. For 0x9D: DC table, slot 1
        // is edited, then a component gets DC table 1 and AC table 2.
        if (huff & 1) {
            const int slot = static_cast<int>((huff >> 2) & 1);
            JHUFF_TBL* t = (huff & 2) ? c.ac_huff_tbl_ptrs[slot] : c.dc_huff_tbl_ptrs[slot];
            if (t) {
                // The index stays within 1 to 16, the code lengths; bits[0] is unused. A byte
                // index cannot leave the 256 entries of huffval.
                t->bits[1 + in.next() % 16] = static_cast<UINT8>(in.next());
                t->huffval[in.next()] = static_cast<UINT8>(in.next());
            }
        }
        if ((huff & 8) && c.num_components > 0) {
            jpeg_component_info& ci = c.comp_info[in.next() % c.num_components];
            ci.dc_tbl_no = static_cast<int>((huff >> 4) & 3);
            ci.ac_tbl_no = static_cast<int>((huff >> 6) & 3);
        }
        dest.file = &file;
        dest.suspend = (flags & 16384) != 0;
        // The destination is static, so flip is reset to make the suspension pattern depend on
        // this input alone.
        dest.flip = false;
        dest.pub.init_destination = dest_init;
        dest.pub.empty_output_buffer = dest_empty;
        dest.pub.term_destination = dest_term;
        c.dest = &dest.pub;
        // Calls dest_init, so the destination must be in place by now. Markers may be written only
        // between this call and the first row.
        jpeg_start_compress(&c, TRUE);
        const unsigned markers = in.next() % 3;
        for (unsigned m = 0; m < markers; ++m) {
            // Static: a longjmp out of this block must leave nothing to destroy.
            static JOCTET body[255 * 7];
            // At most 255 * 7 = 1785 bytes, exactly the size of body.
            const unsigned len = in.next() * 7;
            std::memset(body, static_cast<int>(m), len);
            jpeg_write_marker(&c, static_cast<int>(JPEG_APP0 + in.next() % 16), body, len);
        }
        if (flags & 32768) {
            static const JOCTET icc[300] = {1, 2, 3};
            jpeg_write_icc_profile(&c, icc, sizeof(icc));
        }
        // The samples: the rest of the input, repeated.
        const std::size_t stride = static_cast<std::size_t>(width) * ps;
        pixels.resize(stride * height);
        // Cycles over the unread bytes without consuming them; with none left, the samples count
        // up from 0 and wrap at 256.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = in.n ? in.p[i % in.n] : static_cast<unsigned char>(i);
        if (!c.raw_data_in) {
            int stalls = 0;
            while (c.next_scanline < c.image_height && stalls < 100000) {
                // Recomputed from next_scanline on each turn, so a row refused by a suspension is
                // offered again after the drain.
                JSAMPROW row = pixels.data() + stride * c.next_scanline;
                const JDIMENSION before = c.next_scanline;
                const JDIMENSION got = jpeg_write_scanlines(&c, &row, 1);
                if (got == 0) {
                    dest_take(&dest);  // make room, as a suspending client does
                    ++stalls;
                } else if (c.next_scanline != before + got) {
                    std::abort();
                }
            }
        } else {
            // Raw data: one iMCU row of each component per call, from the same samples.
            const int mv = c.max_v_samp_factor;
            static std::vector<JSAMPROW> rowsBy[MAX_COMPONENTS];
            JSAMPARRAY planes[MAX_COMPONENTS];
            for (int ci = 0; ci < c.num_components; ++ci) {
                // One pointer per sample row of an iMCU row: a vertical factor of 2 gives 16. They
                // all point at the same first row of samples.
                rowsBy[ci].assign(static_cast<std::size_t>(c.comp_info[ci].v_samp_factor) * DCTSIZE,
                                  pixels.data());
                planes[ci] = rowsBy[ci].data();
            }
            int stalls = 0;
            while (c.next_scanline < c.image_height && stalls < 100000)
                if (jpeg_write_raw_data(&c, planes, static_cast<JDIMENSION>(mv * DCTSIZE)) == 0) {
                    dest_take(&dest);
                    ++stalls;
                }
        }
        // Starts jpeg_finish_compress with an empty buffer. libjpeg does not allow suspension
        // there, so a refusal ends in error_exit and finished stays false.
        if (dest.pub.free_in_buffer < sizeof(dest.buf)) dest_take(&dest);
        jpeg_finish_compress(&c);
        finished = true;
    }
    if (finished && !read_back(file)) std::abort();
    // The same object, after whatever happened, must make a sound small file.
    static unsigned char* mem;
    static unsigned long memSize;
    // Null makes jpeg_mem_dest allocate a buffer of its own; a pointer kept from the previous run
    // would already be freed.
    mem = nullptr;
    memSize = 0;
    // Brings the object back to its idle state from wherever a longjmp left it, keeping it
    // allocated; parameters cannot be set in the middle of a file.
    jpeg_abort_compress(&c);
    // Arms the jump again, so an error from here on lands in the else branch and not in the first
    // block's exit.
    if (!setjmp(err.jump)) {
        static JSAMPLE px[3 * 16];
        // One row of 16 RGB pixels, written three times; the largest value is 47 * 5 = 235.
        for (int i = 0; i < 48; ++i) px[i] = static_cast<JSAMPLE>(i * 5);
        c.image_width = 16;
        c.image_height = 3;
        c.in_color_space = JCS_RGB;
        c.input_components = 3;
        c.scan_info = nullptr;
        c.num_scans = 0;
        jpeg_set_defaults(&c);
        c.dest = nullptr;  // the client's manager goes; a standard one comes
        jpeg_mem_dest(&c, &mem, &memSize);
        jpeg_start_compress(&c, TRUE);
        JSAMPROW row = px;
        while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, &row, 1);
        jpeg_finish_compress(&c);
    } else {
        // fuzz_error_exit prints nothing, but the error manager still holds the message, so it can
        // be formatted here.
        char text[JMSG_LENGTH_MAX];
        (*err.pub.format_message)(reinterpret_cast<j_common_ptr>(&c), text);
        std::fprintf(stderr, "the reused object failed: %s\n", text);
        std::abort();
    }
    jpeg_destroy_compress(&c);
    // The memory destination's buffer comes from malloc and not from the object's pools, so it
    // outlives the destroy call and is freed here.
    file.assign(mem, mem + memSize);
    std::free(mem);
    if (!read_back(file)) std::abort();
    return 0;
}
