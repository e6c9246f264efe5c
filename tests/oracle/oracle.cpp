// oracle: the system libjpeg wrapped for the tests (encode, coefficients, decode).
#include "oracle/oracle.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace oracle {

// ---------------------------------------------------------------------------
// Errors
// ---------------------------------------------------------------------------

namespace {

// Works only when cinfo->err came from ErrorManager::attach(); an err pointer to a bare
// jpeg_error_mgr would be read as a larger object than it is.
ErrorManager* owner_of(j_common_ptr cinfo) {
    // mgr is the first member, so the error_mgr pointer is the manager.
    return reinterpret_cast<ErrorManager*>(cinfo->err);
}

// libjpeg requires error_exit not to return, so the throw unwinds out of the library call into the
// C++ caller. The Compress or Decompress object on that caller's stack then destroys the half-used
// libjpeg object.
[[noreturn]] void throw_error(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    // The message is copied into the exception before this stack buffer disappears.
    throw Error(text);
}

// Replaces libjpeg's emit_message, so it has to do the counting that the default version does.
// Negative levels are warnings about corrupt data.
void count_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;  // trace messages
    ErrorManager* em = owner_of(cinfo);
    // Only the first warning is formatted, because later ones are often consequences of it; the
    // count still covers them.
    if (em->warnings == 0) {
        char text[JMSG_LENGTH_MAX];
        (*cinfo->err->format_message)(cinfo, text);
        em->first_warning = text;
    }
    ++em->warnings;
    // libjpeg resets num_warnings when it starts a new stream, while em->warnings keeps adding up
    // over a tables stream and the image stream after it.
    ++cinfo->err->num_warnings;
}

// The default handler prints to stderr; this one keeps test output quiet.
void no_output(j_common_ptr) {}

}  // namespace

ErrorManager::ErrorManager() {
    // Fills in all the callbacks, so it has to run before the three overrides below or it would
    // undo them.
    jpeg_std_error(&mgr);
    mgr.error_exit = throw_error;
    mgr.emit_message = count_message;
    mgr.output_message = no_output;
}

J_COLOR_SPACE to_libjpeg(Space s) {
    switch (s) {
        case Space::Gray:
            return JCS_GRAYSCALE;
        case Space::RGB:
            return JCS_RGB;
        case Space::YCbCr:
            return JCS_YCbCr;
        case Space::CMYK:
            return JCS_CMYK;
        case Space::YCCK:
            return JCS_YCCK;
        default:
            // Unknown maps to JCS_UNKNOWN, and from_libjpeg turns every libjpeg space without a
            // counterpart into Unknown, so only the five named spaces survive a round trip
            // distinctly.
            return JCS_UNKNOWN;
    }
}

Space from_libjpeg(J_COLOR_SPACE s) {
    switch (s) {
        case JCS_GRAYSCALE:
            return Space::Gray;
        case JCS_RGB:
            return Space::RGB;
        case JCS_YCbCr:
            return Space::YCbCr;
        case JCS_CMYK:
            return Space::CMYK;
        case JCS_YCCK:
            return Space::YCCK;
        default:
            return Space::Unknown;
    }
}

const char* name(Space s) {
    switch (s) {
        case Space::Gray:
            return "gray";
        case Space::RGB:
            return "rgb";
        case Space::YCbCr:
            return "ycbcr";
        case Space::CMYK:
            return "cmyk";
        case Space::YCCK:
            return "ycck";
        default:
            return "unknown";
    }
}

// ---------------------------------------------------------------------------
// Synthetic images
// ---------------------------------------------------------------------------

namespace {

// Scrambles 32 bits reversibly: xor-shifts and odd multipliers lose nothing, so different inputs
// give different outputs. Zero maps to zero, which is why synth adds an offset to its seed.
std::uint32_t mix(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

}  // namespace

// Width and height must be at least 1, since both are used as divisors for the disc centre. The
// result depends on the arguments alone, so a test can rebuild the same image at will.
Image synth(int width, int height, int comps, std::uint32_t seed) {
    Image img;
    img.width = width;
    img.height = height;
    img.comps = comps;
    img.pixels.resize(static_cast<std::size_t>(width) * height * comps);
    // Dividing by size - 1 makes the gradients reach exactly 255 at the last column and row; the
    // max avoids a division by zero for an image one pixel wide or high.
    const int wd = std::max(1, width - 1), ht = std::max(1, height - 1);
    const std::uint32_t s = mix(seed * 2654435761U + 12345U);
    const int cx = static_cast<int>(s % static_cast<std::uint32_t>(width));
    // The shift takes the row from other bits than the column, so the two coordinates of the disc
    // centre are not tied together.
    const int cy = static_cast<int>((s >> 12) % static_cast<std::uint32_t>(height));
    const int r = std::max(2, std::min(width, height) / 5);
    // Gives at most 4 cells across and 3 down. For width 100 a cell is 26 wide and x / 26 runs
    // from 0 to 3; the + 1 keeps the divisor above zero for tiny images.
    const int cellW = width / 4 + 1, cellH = height / 3 + 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int dx = x - cx, dy = y - cy;
            const bool disc = dx * dx + dy * dy < r * r;
            const bool checker = ((x / cellW + y / cellH) & 1) != 0;
            for (int c = 0; c < comps; ++c) {
                int v;
                if (disc) {
                    // Components 0 to 3 get 250, 255, 90 and 255.
                    v = (c % 2) ? 255 : 250 - 80 * (c % 3);  // flat, partly saturated
                } else {
                    const int gx = x * 255 / wd, gy = y * 255 / ht;
                    // The two weights add up to 4, so this is an average that stays within 0..255.
                    // Component 0 uses 1:3, component 1 uses 2:2 and component 2 uses 3:1, which
                    // makes the gradient directions differ.
                    v = (gx * (c % 3 + 1) + gy * (3 - c % 3)) / 4;
                    // A sawtooth of period 32 shifted to -16..15, with a slope that changes with
                    // the component.
                    v += ((x * (3 + c) + y * (5 + 2 * c)) & 31) - 16;  // fine stripes
                    // Hashing position, component and seed gives noise of -8..7 without generator
                    // state, so a pixel's value does not depend on the order of the loops.
                    v += static_cast<int>(mix(s + static_cast<std::uint32_t>(c) * 1000003U +
                                              static_cast<std::uint32_t>(y * width + x)) &
                                          15) -
                         8;                                // noise
                    if (checker) v += (c % 2) ? 40 : -40;  // hard edges
                }
                // Stripes, noise and checker can together move a value by -64 to +62, so it is
                // clamped before narrowing to 8 bits.
                img.pixels[(static_cast<std::size_t>(y) * width + x) * comps + c] =
                    static_cast<std::uint8_t>(std::min(255, std::max(0, v)));
            }
        }
    }
    return img;
}

// ---------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------

namespace {

// Owns a libjpeg compressor and its output buffer. It must stay where it was built: cinfo points
// to em, and start_output hands libjpeg the addresses of buf and size. The usual order is
// parameters, start_output, start, data, finish, take.
struct Compress {
    ErrorManager em;
    jpeg_compress_struct cinfo;
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    // Backing store for cinfo.scan_info, which is a plain pointer, so the vector has to live and
    // stay unchanged until compression has finished.
    std::vector<jpeg_scan_info> script;
    Compress() {
        // The error manager goes in first because jpeg_create_compress already reports its errors
        // through it.
        cinfo.err = em.attach();
        jpeg_create_compress(&cinfo);
    }
    ~Compress() {
        // Runs while em still exists, as members are destroyed after this body.
        jpeg_destroy_compress(&cinfo);
        // libjpeg allocates this buffer with malloc, hence free and not delete.
        std::free(buf);
    }
    // Has to come before jpeg_start_compress, jpeg_write_tables or jpeg_write_coefficients. A null
    // buf with size 0 tells jpeg_mem_dest to allocate and grow its own buffer.
    void start_output() {
        std::free(buf);
        buf = nullptr;
        size = 0;
        jpeg_mem_dest(&cinfo, &buf, &size);
    }
    // Call it after jpeg_finish_compress or jpeg_write_tables, which is when libjpeg stores the
    // final pointer and length in buf and size. Clearing both afterwards keeps the destructor from
    // freeing the buffer twice.
    std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> out(buf, buf + size);
        std::free(buf);
        buf = nullptr;
        size = 0;
        return out;
    }
};

// Scan structure, restart and Huffman options, shared by encode and transcode.
void apply_scan_options(Compress& c, const EncodeOptions& o) {
    // Must follow jpeg_set_defaults or jpeg_copy_critical_parameters, since those reset the fields
    // written here.
    jpeg_compress_struct& ci = c.cinfo;
    ci.optimize_coding = o.optimize ? TRUE : FALSE;
    ci.restart_interval = o.restart_interval;
    ci.restart_in_rows = o.restart_in_rows;
    // A custom script takes precedence over the progressive flag.
    if (!o.scans.empty()) {
        c.script.clear();
        for (const Scan& s : o.scans) {
            jpeg_scan_info si{};
            si.comps_in_scan = static_cast<int>(s.comps.size());
            // The copy stops at the array's capacity, but comps_in_scan keeps the full count, so
            // libjpeg's script check rejects an oversized scan with an error.
            for (std::size_t i = 0; i < s.comps.size() && i < MAX_COMPS_IN_SCAN; ++i)
                si.component_index[i] = s.comps[i];
            si.Ss = s.Ss;
            si.Se = s.Se;
            si.Ah = s.Ah;
            si.Al = s.Al;
            c.script.push_back(si);
        }
        // Taken only after the last push_back, because growing the vector may move its elements.
        ci.scan_info = c.script.data();
        ci.num_scans = static_cast<int>(c.script.size());
    } else if (o.progressive) {
        // Builds its script from the component count and the JPEG colour space, so both must be
        // set by now.
        jpeg_simple_progression(&ci);
    }
}

// The order matters: each libjpeg helper overwrites fields set by earlier steps, so the general
// defaults come first and the per-component overrides last.
void setup_compress(Compress& c, const Image& img, const EncodeOptions& o) {
    jpeg_compress_struct& ci = c.cinfo;
    ci.image_width = static_cast<JDIMENSION>(img.width);
    ci.image_height = static_cast<JDIMENSION>(img.height);
    ci.input_components = img.comps;
    ci.in_color_space = to_libjpeg(o.in);
    // Reads in_color_space to choose its defaults, so the input fields above have to be set
    // already.
    jpeg_set_defaults(&ci);
    // Resets component ids, sampling factors, table numbers and the JFIF/Adobe flags, which is why
    // all of these are overridden further down.
    jpeg_set_colorspace(&ci, to_libjpeg(o.jpeg));
    jpeg_set_quality(&ci, o.quality, o.force_baseline ? TRUE : FALSE);
    // A scale of 100 keeps the given values: (v * 100 + 50) / 100 is v. libjpeg still clamps them
    // to 1..32767, or to 255 at most with force_baseline. Slots beyond the list keep the tables
    // made from quality.
    for (std::size_t t = 0; t < o.quant.size() && t < NUM_QUANT_TBLS; ++t)
        jpeg_add_quant_table(&ci, static_cast<int>(t), o.quant[t].data(), 100,
                             o.force_baseline ? TRUE : FALSE);
    // Each list may be shorter than the component count; the remaining components keep libjpeg's
    // settings.
    for (int i = 0; i < ci.num_components; ++i) {
        if (i < static_cast<int>(o.sampling.size())) {
            ci.comp_info[i].h_samp_factor = o.sampling[i][0];
            ci.comp_info[i].v_samp_factor = o.sampling[i][1];
        }
        if (i < static_cast<int>(o.ids.size())) ci.comp_info[i].component_id = o.ids[i];
        if (i < static_cast<int>(o.quant_index.size()))
            ci.comp_info[i].quant_tbl_no = o.quant_index[i];
    }
    if (o.write_jfif >= 0) ci.write_JFIF_header = o.write_jfif ? TRUE : FALSE;
    if (o.write_adobe >= 0) ci.write_Adobe_marker = o.write_adobe ? TRUE : FALSE;
    apply_scan_options(c, o);
}

void write_pixels(Compress& c, const Image& img, const EncodeOptions& o) {
    // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
    for (const Marker& m : o.markers)
        jpeg_write_marker(&c.cinfo, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
    while (c.cinfo.next_scanline < c.cinfo.image_height) {
        // The cast only satisfies the API's non-const row type; libjpeg reads the row and does not
        // modify it.
        JSAMPROW row = const_cast<JSAMPROW>(img.row(static_cast<int>(c.cinfo.next_scanline)));
        jpeg_write_scanlines(&c.cinfo, &row, 1);
    }
    jpeg_finish_compress(&c.cinfo);
}

}  // namespace

std::vector<std::uint8_t> encode(const Image& img, const EncodeOptions& o) {
    Compress c;
    setup_compress(c, img, o);
    c.start_output();
    // Suppressing marks all tables as already sent. Passing TRUE to jpeg_start_compress would
    // clear those marks and write the tables after all, so the two arguments have to be opposite.
    if (o.abbreviated) jpeg_suppress_tables(&c.cinfo, TRUE);
    jpeg_start_compress(&c.cinfo, o.abbreviated ? FALSE : TRUE);
    write_pixels(c, img, o);
    return c.take();
}

// One Compress object makes both streams, because the sent marks set by the first are what keep
// the tables out of the second.
TablesAndImage encode_abbreviated(const Image& img, const EncodeOptions& o) {
    Compress c;
    setup_compress(c, img, o);
    TablesAndImage out;
    c.start_output();
    jpeg_write_tables(&c.cinfo);  // marks every table as sent
    out.tables = c.take();
    c.start_output();
    // FALSE preserves the sent marks.
    jpeg_start_compress(&c.cinfo, FALSE);
    write_pixels(c, img, o);
    out.image = c.take();
    return out;
}

// ---------------------------------------------------------------------------
// Coefficients
// ---------------------------------------------------------------------------

namespace {

// Decoding counterpart of Compress, tied to its place in the same way because cinfo points to em.
// Tables read from one stream stay in cinfo for the next, which abbreviated streams depend on.
struct Decompress {
    ErrorManager em;
    jpeg_decompress_struct cinfo;
    Decompress() {
        cinfo.err = em.attach();
        jpeg_create_decompress(&cinfo);
    }
    ~Decompress() { jpeg_destroy_decompress(&cinfo); }
    // libjpeg keeps a pointer to the bytes and does not copy them, so data must outlive all
    // reading. It may be called again for a second stream once the first has ended.
    void source(const std::vector<std::uint8_t>& data) {
        jpeg_mem_src(&cinfo, data.data(), static_cast<unsigned long>(data.size()));
    }
};

// Copies everything out of libjpeg's memory, so it must run before jpeg_finish_decompress, which
// releases the coefficient arrays.
Coefficients collect(Decompress& d, jvirt_barray_ptr* arrays) {
    jpeg_decompress_struct& ci = d.cinfo;
    Coefficients out;
    out.width = static_cast<int>(ci.image_width);
    out.height = static_cast<int>(ci.image_height);
    out.space = from_libjpeg(ci.jpeg_color_space);
    out.progressive = ci.progressive_mode != 0;
    out.max_h = ci.max_h_samp_factor;
    out.max_v = ci.max_v_samp_factor;
    for (int i = 0; i < ci.num_components; ++i) {
        const jpeg_component_info& info = ci.comp_info[i];
        Component comp;
        comp.id = info.component_id;
        comp.h = info.h_samp_factor;
        comp.v = info.v_samp_factor;
        comp.quant_index = info.quant_tbl_no;
        comp.width_in_blocks = static_cast<int>(info.width_in_blocks);
        comp.height_in_blocks = static_cast<int>(info.height_in_blocks);
        // Rounds up to whole MCUs, matching the size of libjpeg's arrays. A 33-pixel-wide
        // component with h = 2 at full resolution has 5 blocks across and holds 6.
        comp.array_width = (comp.width_in_blocks + comp.h - 1) / comp.h * comp.h;
        comp.array_height = (comp.height_in_blocks + comp.v - 1) / comp.v * comp.v;
        // Prefers the table libjpeg saved when the component's first scan began, because a later
        // DQT may redefine the slot. With neither present, comp.quant stays all zero.
        const JQUANT_TBL* q =
            info.quant_table ? info.quant_table : ci.quant_tbl_ptrs[info.quant_tbl_no];
        if (q)
            for (int k = 0; k < 64; ++k) comp.quant[k] = q->quantval[k];
        comp.blocks.assign(static_cast<std::size_t>(comp.array_width) * comp.array_height * 64, 0);
        for (int by = 0; by < comp.array_height; ++by) {
            // Fetches one block row, read-only. The returned pointer holds only until the next
            // access, so the row is copied at once.
            JBLOCKARRAY rows =
                (*ci.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&ci), arrays[i],
                                              static_cast<JDIMENSION>(by), 1, FALSE);
            for (int bx = 0; bx < comp.array_width; ++bx)
                std::memcpy(comp.blocks.data() +
                                (static_cast<std::size_t>(by) * comp.array_width + bx) * 64,
                            rows[0][bx], 64 * sizeof(std::int16_t));
        }
        out.comps.push_back(std::move(comp));
    }
    return out;
}

}  // namespace

Coefficients read_coefficients(const std::vector<std::uint8_t>& jpeg) {
    Decompress d;
    d.source(jpeg);
    jpeg_read_header(&d.cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d.cinfo);
    Coefficients out = collect(d, arrays);
    jpeg_finish_decompress(&d.cinfo);
    // Read after finishing, since libjpeg reads on to the end of the image there and may still
    // warn.
    out.warnings = d.em.warnings;
    return out;
}

Coefficients read_coefficients(const std::vector<std::uint8_t>& tables,
                               const std::vector<std::uint8_t>& image) {
    Decompress d;
    d.source(tables);
    // FALSE allows a stream without an image; with TRUE libjpeg would raise its own error. The
    // tables stay loaded for the image stream read next through the same object.
    if (jpeg_read_header(&d.cinfo, FALSE) != JPEG_HEADER_TABLES_ONLY)
        throw Error("not a tables-only stream");
    d.source(image);
    jpeg_read_header(&d.cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d.cinfo);
    Coefficients out = collect(d, arrays);
    jpeg_finish_decompress(&d.cinfo);
    out.warnings = d.em.warnings;
    return out;
}

// The compressor reads its coefficients directly from the decompressor's arrays, so nothing is
// dequantized or rounded.
std::vector<std::uint8_t> transcode(const std::vector<std::uint8_t>& jpeg, const EncodeOptions& o) {
    Decompress d;
    d.source(jpeg);
    jpeg_read_header(&d.cinfo, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d.cinfo);
    Compress c;
    // Copies size, colour space, components and quantization tables and sets defaults for the
    // rest, so the scan options have to follow it.
    jpeg_copy_critical_parameters(&d.cinfo, &c.cinfo);
    apply_scan_options(c, o);
    c.start_output();
    jpeg_write_coefficients(&c.cinfo, arrays);
    // The coefficients are actually encoded here, not in jpeg_write_coefficients, so the
    // decompressor that owns the arrays may be finished only afterwards.
    jpeg_finish_compress(&c.cinfo);
    jpeg_finish_decompress(&d.cinfo);
    return c.take();
}

// Works in a fixed order: describe the frame, request the arrays, let jpeg_write_coefficients
// allocate them, fill them, then encode in jpeg_finish_compress.
std::vector<std::uint8_t> write_coefficients(const Coefficients& coefs, const EncodeOptions& o) {
    Compress c;
    jpeg_compress_struct& ci = c.cinfo;
    const int n = static_cast<int>(coefs.comps.size());
    ci.image_width = static_cast<JDIMENSION>(coefs.width);
    ci.image_height = static_cast<JDIMENSION>(coefs.height);
    ci.input_components = n;
    ci.in_color_space = to_libjpeg(coefs.space);
    jpeg_set_defaults(&ci);
    jpeg_set_colorspace(&ci, to_libjpeg(coefs.space));
    if (o.write_jfif >= 0) ci.write_JFIF_header = o.write_jfif ? TRUE : FALSE;
    if (o.write_adobe >= 0) ci.write_Adobe_marker = o.write_adobe ? TRUE : FALSE;
    int maxH = 1, maxV = 1;
    for (const Component& comp : coefs.comps) {
        maxH = std::max(maxH, comp.h);
        maxV = std::max(maxV, comp.v);
    }
    std::vector<jvirt_barray_ptr> arrays(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const Component& comp = coefs.comps[i];
        jpeg_component_info& info = ci.comp_info[i];
        info.component_id = comp.id;
        info.h_samp_factor = comp.h;
        info.v_samp_factor = comp.v;
        info.quant_tbl_no = comp.quant_index;
        // jpeg_set_defaults creates only slots 0 and 1, so higher slots need a table allocated
        // first.
        if (!ci.quant_tbl_ptrs[comp.quant_index])
            ci.quant_tbl_ptrs[comp.quant_index] =
                jpeg_alloc_quant_table(reinterpret_cast<j_common_ptr>(&ci));
        JQUANT_TBL* q = ci.quant_tbl_ptrs[comp.quant_index];
        // Components sharing a slot write to the same table, so the last one's values are the ones
        // that count.
        for (int k = 0; k < 64; ++k) q->quantval[k] = static_cast<UINT16>(comp.quant[k]);
        // Same rounding as libjpeg's own. With width 33 and maxH 2, a component with h = 1 is (33
        // + 1) / 2 = 17 samples wide, which makes 3 blocks; one with h = 2 has 33 samples, 5
        // blocks, padded to 6.
        const long w = (static_cast<long>(coefs.width) * comp.h + maxH - 1) / maxH;
        const long h = (static_cast<long>(coefs.height) * comp.v + maxV - 1) / maxV;
        const long wb = (w + 7) / 8, hb = (h + 7) / 8;
        // This only reserves the array; it cannot be accessed until libjpeg allocates it. The TRUE
        // asks for zeroed memory, so padding blocks that are not filled below hold zeros.
        arrays[i] = (*ci.mem->request_virt_barray)(
            reinterpret_cast<j_common_ptr>(&ci), JPOOL_IMAGE, TRUE,
            static_cast<JDIMENSION>((wb + comp.h - 1) / comp.h * comp.h),
            static_cast<JDIMENSION>((hb + comp.v - 1) / comp.v * comp.v),
            static_cast<JDIMENSION>(comp.v));
    }
    apply_scan_options(c, o);
    c.start_output();
    // Allocates the requested arrays and computes the width_in_blocks and height_in_blocks used by
    // the loops below.
    jpeg_write_coefficients(&ci, arrays.data());
    for (int i = 0; i < n; ++i) {
        const Component& comp = coefs.comps[i];
        const jpeg_component_info& info = ci.comp_info[i];
        for (JDIMENSION by = 0; by < info.height_in_blocks; ++by) {
            JBLOCKARRAY rows = (*ci.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&ci),
                                                             arrays[i], by, 1, TRUE);
            for (JDIMENSION bx = 0; bx < info.width_in_blocks; ++bx) {
                // The frame may need more blocks than the caller's component holds; those are
                // written as zeros instead of reading past comp.blocks.
                const bool inside = static_cast<int>(bx) < comp.array_width &&
                                    static_cast<int>(by) < comp.array_height;
                for (int k = 0; k < 64; ++k)
                    rows[0][bx][k] =
                        inside ? comp.block(static_cast<int>(bx), static_cast<int>(by))[k] : 0;
            }
        }
    }
    jpeg_finish_compress(&ci);
    return c.take();
}

// ---------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------

namespace {

// Takes an existing Decompress so that tables loaded earlier can serve this stream.
Decoded decode_with(Decompress& d, const std::vector<std::uint8_t>& jpeg, const DecodeOptions& o) {
    d.source(jpeg);
    jpeg_read_header(&d.cinfo, TRUE);
    // jpeg_read_header sets the default output parameters, so overrides go after it and before
    // jpeg_start_decompress, which fixes them.
    if (o.out != Space::Unknown) d.cinfo.out_color_space = to_libjpeg(o.out);
    d.cinfo.do_fancy_upsampling = o.fancy_upsampling ? TRUE : FALSE;
    d.cinfo.do_block_smoothing = o.block_smoothing ? TRUE : FALSE;
    d.cinfo.dct_method = o.dct;
    d.cinfo.scale_num = 1;
    d.cinfo.scale_denom = o.scale_denom;
    d.cinfo.scale_num = o.scale_num;
    jpeg_start_decompress(&d.cinfo);
    Decoded out;
    out.img.width = static_cast<int>(d.cinfo.output_width);
    out.img.height = static_cast<int>(d.cinfo.output_height);
    out.img.comps = d.cinfo.output_components;
    // Uses the output size, which scaling changes: a width of 100 at 1/8 comes out as 13.
    out.img.pixels.resize(static_cast<std::size_t>(out.img.width) * out.img.height * out.img.comps);
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW row = out.img.row(static_cast<int>(d.cinfo.output_scanline));
        jpeg_read_scanlines(&d.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&d.cinfo);
    out.warnings = d.em.warnings;
    return out;
}

}  // namespace

Decoded decode(const std::vector<std::uint8_t>& jpeg, const DecodeOptions& o) {
    Decompress d;
    return decode_with(d, jpeg, o);
}

Decoded decode(const std::vector<std::uint8_t>& tables, const std::vector<std::uint8_t>& image,
               const DecodeOptions& o) {
    Decompress d;
    d.source(tables);
    if (jpeg_read_header(&d.cinfo, FALSE) != JPEG_HEADER_TABLES_ONLY)
        throw Error("not a tables-only stream");
    return decode_with(d, image, o);
}

std::vector<Marker> read_markers(const std::vector<std::uint8_t>& jpeg) {
    Decompress d;
    d.source(jpeg);
    // Saving has to be requested before the header is read, or the markers are skipped. The limit
    // 0xFFFF exceeds the largest possible payload, 65533 bytes, as the length field counts its own
    // two bytes.
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&d.cinfo, JPEG_APP0 + m, 0xFFFF);
    jpeg_save_markers(&d.cinfo, JPEG_COM, 0xFFFF);
    // Stops at the first SOS, so markers placed later are not in the list. No pixels are decoded.
    jpeg_read_header(&d.cinfo, TRUE);
    std::vector<Marker> out;
    for (jpeg_saved_marker_ptr m = d.cinfo.marker_list; m; m = m->next) {
        if (m->data_length != m->original_length) throw Error("marker cut short by libjpeg");
        out.push_back(
            Marker{m->marker, std::vector<std::uint8_t>(m->data, m->data + m->data_length)});
    }
    return out;
}

std::vector<std::size_t> row_data_ends(const std::vector<std::uint8_t>& jpeg) {
    Decompress d;
    d.source(jpeg);
    jpeg_read_header(&d.cinfo, TRUE);
    // With several scans libjpeg reads them all before delivering rows, so the position would say
    // nothing about single rows.
    if (jpeg_has_multiple_scans(&d.cinfo)) throw Error("row_data_ends: not a single-scan file");
    d.cinfo.do_fancy_upsampling = FALSE;
    d.cinfo.raw_data_out = FALSE;
    jpeg_start_decompress(&d.cinfo);
    int maxV = 1;
    for (int c = 0; c < d.cinfo.num_components; ++c)
        maxV = std::max(maxV, d.cinfo.comp_info[c].v_samp_factor);
    // A scan with one component has single-block MCUs, 8 lines high. With several, the tallest
    // sampling factor decides: 16 lines for maxV 2.
    const int mcuHeight = d.cinfo.num_components == 1 ? 8 : 8 * maxV;
    std::vector<std::uint8_t> row(static_cast<std::size_t>(d.cinfo.output_width) *
                                  d.cinfo.output_components);
    std::vector<std::size_t> ends;
    while (d.cinfo.output_scanline < d.cinfo.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&d.cinfo, &r, 1);
        const unsigned line = d.cinfo.output_scanline;
        // output_scanline now equals the number of lines delivered. A height of 20 with 8-line
        // MCUs records at 8, 16 and 20, the last row being partial. The memory source holds the
        // whole stream, so size minus bytes left is what was consumed.
        if (line % mcuHeight == 0 || line == d.cinfo.output_height)
            ends.push_back(jpeg.size() - d.cinfo.src->bytes_in_buffer);
    }
    jpeg_finish_decompress(&d.cinfo);
    return ends;
}

// ---------------------------------------------------------------------------
// Comparisons and stream surgery
// ---------------------------------------------------------------------------

double psnr(const Image& a, const Image& b) {
    if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        const double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
        sum += d * d;
    }
    // Equal images would otherwise divide by zero below.
    if (sum == 0.0) return std::numeric_limits<double>::infinity();
    const double mse = sum / static_cast<double>(a.pixels.size());
    // If every sample is off by 1, mse is 1 and the result is about 48.13 dB.
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

int max_abs_diff(const Image& a, const Image& b) {
    // 256 is above any possible 8-bit difference, so a size mismatch fails every tolerance check.
    if (a.pixels.size() != b.pixels.size()) return 256;
    int m = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        m = std::max(m, std::abs(static_cast<int>(a.pixels[i]) - b.pixels[i]));
    return m;
}

// Walks the bytes without libjpeg, so it also copes with truncated streams. Each segment ends at
// least one byte past its code, so the loop always advances.
std::vector<Segment> segments(const std::vector<std::uint8_t>& jpeg) {
    std::vector<Segment> out;
    std::size_t i = 0;
    const std::size_t n = jpeg.size();
    while (i + 1 < n) {
        if (jpeg[i] != 0xFF) {
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        while (j < n && jpeg[j] == 0xFF) ++j;  // fill bytes
        if (j >= n) break;
        const int code = jpeg[j];
        // FF 00 is a data byte of 0xFF with its stuffing, not a marker.
        if (code == 0x00) {
            i = j + 1;
            continue;
        }
        // Points to the last 0xFF before the code, leaving fill bytes outside the segment.
        const std::size_t start = j - 1;
        std::size_t end = j + 1;
        // TEM, RSTn, SOI and EOI carry no length field.
        const bool standalone = code == 0x01 || (code >= 0xD0 && code <= 0xD9);
        // The big-endian length includes its own two bytes. For FF E0 00 10 at offset 2, end
        // starts at 4 and becomes 20.
        if (!standalone && end + 1 < n)
            end += (static_cast<std::size_t>(jpeg[end]) << 8) | jpeg[end + 1];
        if (code == 0xDA) {
            // Entropy-coded data up to the next marker that is not RSTn.
            while (end + 1 < n) {
                // Stuffed zeros, fill bytes and restart markers do not end a scan, so RSTn markers
                // inside it get no segment of their own.
                if (jpeg[end] == 0xFF && jpeg[end + 1] != 0x00 && jpeg[end + 1] != 0xFF &&
                    !(jpeg[end + 1] >= 0xD0 && jpeg[end + 1] <= 0xD7))
                    break;
                ++end;
            }
        }
        // A length field may claim more bytes than the stream has.
        end = std::min(end, n);
        out.push_back(Segment{start, code, end});
        i = end;
    }
    return out;
}

std::vector<std::uint8_t> truncate_after_scans(const std::vector<std::uint8_t>& jpeg, int n) {
    int seen = 0;
    for (const Segment& s : segments(jpeg)) {
        // The counter rises only for SOS segments, so n starts at 1; zero or a negative n ends in
        // the exception below.
        if (s.code == 0xDA && ++seen == n) {
            std::vector<std::uint8_t> out(jpeg.begin(),
                                          jpeg.begin() + static_cast<std::ptrdiff_t>(s.end));
            // The cut drops everything after the scan, including any original EOI, so one is added
            // back.
            out.push_back(0xFF);
            out.push_back(0xD9);
            return out;
        }
    }
    throw Error("stream has fewer scans");
}

// offset must not exceed jpeg.size(); when equal to it, the bytes are appended.
std::vector<std::uint8_t> insert_at(const std::vector<std::uint8_t>& jpeg, std::size_t offset,
                                    const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(offset));
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(offset), jpeg.end());
    return out;
}

}  // namespace oracle
