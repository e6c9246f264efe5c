// decompress: libjpeg's decompression calls over VrJDecompressor, fed from the gathered datastream.
#include <cstdlib>
#include <cstring>
#include <new>

#include "decode/decode_options.h"
#include "decompress_internal.h"
#include "dsp/kernels.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

j_common_ptr common(j_decompress_ptr cinfo) { return reinterpret_cast<j_common_ptr>(cinfo); }

// A colour space without a libjpeg counterpart becomes JCS_UNKNOWN, for which finish_header also
// picks unknown output, so the samples are passed on as stored.
J_COLOR_SPACE to_jcs(VrJColorSpace cs) {
    switch (cs) {
        case VrJCS_Gray:
            return JCS_GRAYSCALE;
        case VrJCS_RGB:
            return JCS_RGB;
        case VrJCS_YCbCr:
            return JCS_YCbCr;
        case VrJCS_CMYK:
            return JCS_CMYK;
        case VrJCS_YCCK:
            return JCS_YCCK;
        default:
            return JCS_UNKNOWN;
    }
}

// Used for the input side alone, when the client overrides jpeg_color_space. The extended RGB
// orders describe output layouts and therefore map to unknown here.
VrJColorSpace to_vrj(int cs) {
    switch (cs) {
        case JCS_GRAYSCALE:
            return VrJCS_Gray;
        case JCS_RGB:
            return VrJCS_RGB;
        case JCS_YCbCr:
            return VrJCS_YCbCr;
        case JCS_CMYK:
            return VrJCS_CMYK;
        case JCS_YCCK:
            return VrJCS_YCCK;
        default:
            return VrJCS_Unknown;
    }
}

// The range test relies on the JCS_EXT_ constants being consecutive from JCS_EXT_RGB to
// JCS_EXT_ARGB.
bool is_rgb_order(int cs) { return cs == JCS_RGB || (cs >= JCS_EXT_RGB && cs <= JCS_EXT_ARGB); }

// Byte positions of red, green, blue and the filler in one pixel.
struct RgbOrder {
    int r, g, b, x, size;
};

// An x of -1 means the pixel has no filler byte. The default serves JCS_RGB and JCS_EXT_RGB. For
// JCS_EXT_BGRX the pixel red 10, green 20, blue 30 is stored as 30, 20, 10, 255, the last byte
// being set by deliver_row.
RgbOrder rgb_order(int cs) {
    switch (cs) {
        case JCS_EXT_RGBX:
        case JCS_EXT_RGBA:
            return {0, 1, 2, 3, 4};
        case JCS_EXT_BGR:
            return {2, 1, 0, -1, 3};
        case JCS_EXT_BGRX:
        case JCS_EXT_BGRA:
            return {2, 1, 0, 3, 4};
        case JCS_EXT_XBGR:
        case JCS_EXT_ABGR:
            return {3, 2, 1, 0, 4};
        case JCS_EXT_XRGB:
        case JCS_EXT_ARGB:
            return {1, 2, 3, 0, 4};
        default:
            return {0, 1, 2, -1, 3};
    }
}

// Counts the bytes of a client pixel, filler included, so the four-byte RGB orders give 4 although
// the codec delivers 3 for them. An unknown space keeps the file's own component count.
int color_components(int cs, int jpegComponents) {
    switch (cs) {
        case JCS_GRAYSCALE:
            return 1;
        case JCS_RGB:
        case JCS_YCbCr:
        case JCS_EXT_RGB:
        case JCS_EXT_BGR:
            return 3;
        case JCS_CMYK:
        case JCS_YCCK:
        case JCS_EXT_RGBX:
        case JCS_EXT_BGRX:
        case JCS_EXT_XBGR:
        case JCS_EXT_XRGB:
        case JCS_EXT_RGBA:
        case JCS_EXT_BGRA:
        case JCS_EXT_ABGR:
        case JCS_EXT_ARGB:
            return 4;
        default:
            return jpegComponents;
    }
}

// The scaled block size, 1 to 16: the fewest eighths at least as large as
// scale_num / scale_denom, as libjpeg picks them.
int scaled_block(j_decompress_ptr cinfo) {
    // Widened to 64 bits so that the products below can't wrap for large client values.
    const unsigned long long num = cinfo->scale_num, den = cinfo->scale_denom;
    // Compares by multiplication, which avoids rounding and a division by zero. For 1/3 the test
    // is 8 <= 3n, first true at n = 3, so the image comes out at 3/8. For 2/1 it is 16 <= n, which
    // no n below 16 meets, and the result is 16. Larger ratios end at 16 too.
    for (int n = 1; n < 16; ++n)
        if (num * 8 <= den * static_cast<unsigned long long>(n)) return n;
    return 16;
}

// The decoder goes first because it was built on the stream and the header, and the prefix goes
// last because the stream may have been opened on it. Each pointer is cleared, so a second call
// does nothing.
void release_decoder(jpeg_decomp_master* m) {
    delete m->decoder;
    m->decoder = nullptr;
    delete m->stream;
    m->stream = nullptr;
    delete m->decoderHeader;
    m->decoderHeader = nullptr;
    std::free(m->prefix);
    m->prefix = nullptr;
}

// Reads the JFIF version from the first JFIF APP0 of the gathered header.
void jfif_version(const unsigned char* data, std::size_t size, UINT8* major, UINT8* minor) {
    // Starts behind the two bytes of the SOI marker.
    std::size_t pos = 2;
    // The marker and its length field take four bytes, all of which must lie inside the data
    // before they are read.
    while (pos + 4 <= size && data[pos] == 0xFF) {
        const int code = data[pos + 1];
        // The length is big-endian and counts its own two bytes but not the marker.
        const std::size_t len = (static_cast<std::size_t>(data[pos + 2]) << 8) | data[pos + 3];
        // A JFIF segment without a thumbnail has length 16, the least accepted here. The whole
        // segment must be present, and the comparison covers the zero byte after the letters. If
        // nothing matches, major and minor keep the values the caller gave them.
        if (code == JPEG_APP0 && len >= 16 && pos + 2 + len <= size &&
            std::memcmp(data + pos + 4, "JFIF", 5) == 0) {
            *major = data[pos + 9];
            *minor = data[pos + 10];
            return;
        }
        // After SOS comes entropy-coded data that can't be walked by lengths, and a length under 2
        // can't even cover its own field.
        if (code == DROPIN_SOS || len < 2) return;
        // A segment at offset 2 with length 16 puts the next marker at offset 20.
        pos += 2 + len;
    }
}

// The code of the first frame marker (SOFn) of the gathered header; 0 if none.
int frame_marker(const unsigned char* data, std::size_t size) {
    std::size_t pos = 2;
    while (pos + 4 <= size && data[pos] == 0xFF) {
        const int code = data[pos + 1];
        // The range 0xC0 to 0xCF also holds DHT (0xC4), JPG (0xC8) and DAC (0xCC), which start no
        // frame.
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC)
            return code;
        const std::size_t len = (static_cast<std::size_t>(data[pos + 2]) << 8) | data[pos + 3];
        // Same stopping rule as in jfif_version.
        if (code == DROPIN_SOS || len < 2) return 0;
        pos += 2 + len;
    }
    return 0;
}

// Parses the header gathered up to the first scan and fills the public
// fields. False when error_exit returned.
bool finish_header(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    // Segments are kept as soon as one marker type has a nonzero limit; the limits themselves are
    // applied when the marker list is built.
    bool keep = false;
    for (unsigned limit : m->saveLimits) keep = keep || limit;
    SegmentRef* segments = nullptr;
    int segmentCount = 0;
    // Codec calls run inside dropin_run, and a failure is reported after it has returned. A
    // client's error_exit may longjmp, which must not jump over the destructor of a C++ object
    // such as s.
    const bool ok = dropin_run(common(cinfo), [&] {
        VrJMemIStream s(m->data, m->size);
        // An earlier tables-only datastream supplies the starting tables, and the image's own
        // header is read over a copy, so the stored tables stay as they were for later images. The
        // copy is put in m->header before parsing, so m owns it even if parsing fails.
        if (m->tablesHeader) {
            auto* h = new VrJDInfoHeader(*m->tablesHeader);
            m->header = h;
            h->SetKeepSegments(keep);
            h->OverrideFromStream(&s, 1);
        } else {
            m->header = new VrJDInfoHeader(&s, 1, keep ? 1 : 0);
        }
        if (keep) {
            segmentCount = m->header->SegmentCount();
            // The extra element keeps the size above zero when there are no segments, so a null
            // result means failure and nothing else.
            segments = static_cast<SegmentRef*>(
                std::calloc(static_cast<std::size_t>(segmentCount) + 1, sizeof(SegmentRef)));
            // Thrown inside dropin_run, so it takes the same failure path as a codec error.
            if (!segments) throw std::bad_alloc();
            // The segments are reduced to plain structs here, so the marker loop further down
            // needs no codec call between its pool allocations.
            for (int i = 0; i < segmentCount; ++i) {
                const VrJSegment seg = m->header->Segment(i);
                segments[i] = SegmentRef{seg.Marker, seg.Data, seg.Length};
            }
        }
    });
    if (!ok) {
        // Freed before the error is raised, since error_exit may not come back. The refusals below
        // do the same.
        std::free(segments);
        // The frame's own marker code for an unsupported process.
        if (cinfo->err->msg_code == JERR_SOF_UNSUPPORTED) {
            // The code has to be in msg_parm before dropin_error_exit runs, as the client's
            // handler may format the message from there. A lossless frame would give 0xC3, for
            // example.
            const int code = frame_marker(m->data, m->size);
            if (code) cinfo->err->msg_parm.i[0] = code;
        }
        dropin_error_exit(common(cinfo));
        // Reached when the client's error_exit returned; callers then stop without changing the
        // state.
        return false;
    }
    const VrJDInfoHeader& h = *m->header;
    // A header can parse without error and still describe no image, so this is checked apart from
    // ok.
    if (!h.HasImage()) {
        std::free(segments);
        dropin_raise(common(cinfo), JERR_NO_IMAGE);
        return false;
    }
    // libjpeg's own limits, so that clients see the same refusals.
    if (h.Width() > JPEG_MAX_DIMENSION || h.Height() > JPEG_MAX_DIMENSION) {
        std::free(segments);
        dropin_raise(common(cinfo), JERR_IMAGE_TOO_BIG, static_cast<int>(JPEG_MAX_DIMENSION));
        return false;
    }
    // Checked before anything is sized by the component count.
    if (h.ComponentNumber() > MAX_COMPONENTS) {
        std::free(segments);
        dropin_raise(common(cinfo), JERR_COMPONENT_COUNT, h.ComponentNumber(), MAX_COMPONENTS);
        return false;
    }
    // Everything below is plain: pool allocations may call error_exit.
    // The segment list is moved into the object first, so a longjmp out of
    // an allocation leaves nothing behind that jpeg_abort cannot free.
    m->segments = segments;
    cinfo->image_width = static_cast<JDIMENSION>(h.Width());
    cinfo->image_height = static_cast<JDIMENSION>(h.Height());
    cinfo->num_components = h.ComponentNumber();
    cinfo->jpeg_color_space = to_jcs(h.ColorSpace());
    cinfo->data_precision = h.Precision();
    cinfo->progressive_mode = h.CompType() == VrJCT_Progressive;
    cinfo->arith_code = !h.IsHuffmanEntropyEncoded();
    cinfo->restart_interval = h.RestartInterval();
    cinfo->saw_JFIF_marker = h.IsJFIF() ? TRUE : FALSE;
    // Version 1.1 stands in when there is no JFIF marker, or when jfif_version finds none it can
    // read.
    cinfo->JFIF_major_version = 1;
    cinfo->JFIF_minor_version = 1;
    if (h.IsJFIF())
        jfif_version(m->data, m->size, &cinfo->JFIF_major_version, &cinfo->JFIF_minor_version);
    // These are the JFIF unit codes: 1 for dots per inch, 2 for dots per cm, and 0 when the
    // densities give just an aspect ratio.
    switch (h.ResUnits()) {
        case VrJDInfoHeader::RU_DotsPerInch:
            cinfo->density_unit = 1;
            break;
        case VrJDInfoHeader::RU_DotsPerCm:
            cinfo->density_unit = 2;
            break;
        default:
            cinfo->density_unit = 0;
            break;
    }
    cinfo->X_density = h.ResX();
    cinfo->Y_density = h.ResY();
    cinfo->saw_Adobe_marker = h.IsAdobe() ? TRUE : FALSE;
    cinfo->Adobe_transform = static_cast<UINT8>(h.AdobeTransform());
    cinfo->CCIR601_sampling = FALSE;

    // A table the header lacks is skipped, so its public slot keeps what it held before.
    for (int i = 0; i < NUM_QUANT_TBLS; ++i) {
        const VrJQuantTbl* q = h.QuantTable(i);
        if (!q) continue;
        // An existing slot is reused and overwritten; a table is allocated just for an empty one.
        if (!cinfo->quant_tbl_ptrs[i])
            cinfo->quant_tbl_ptrs[i] = jpeg_alloc_quant_table(common(cinfo));
        for (int k = 0; k < DCTSIZE2; ++k) cinfo->quant_tbl_ptrs[i]->quantval[k] = (*q)[k];
    }
    for (int ac = 0; ac < 2; ++ac) {
        for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
            const VrJHuffTbl* t = h.HuffTable(i, ac);
            if (!t) continue;
            JHUFF_TBL** slot = ac ? &cinfo->ac_huff_tbl_ptrs[i] : &cinfo->dc_huff_tbl_ptrs[i];
            if (!*slot) *slot = jpeg_alloc_huff_table(common(cinfo));
            // The number of symbols is the sum of the counts for code lengths 1 to 16.
            int total = 0;
            (*slot)->bits[0] = 0;
            for (int k = 1; k <= 16; ++k) {
                (*slot)->bits[k] = static_cast<UINT8>(t->Counts()[k]);
                total += t->Counts()[k];
            }
            // huffval has room for 256 symbols, while the sixteen counts could add up to more;
            // without the cap the copy would run past the table.
            if (total > 256) total = 256;
            std::memcpy((*slot)->huffval, t->Values(), static_cast<std::size_t>(total));
        }
    }

    const int n = cinfo->num_components;
    // Taken from the image pool, so the array lives as long as the image and nothing here has to
    // free it.
    cinfo->comp_info = static_cast<jpeg_component_info*>((*cinfo->mem->alloc_small)(
        common(cinfo), JPOOL_IMAGE, sizeof(jpeg_component_info) * static_cast<std::size_t>(n)));
    // Zeroed because the loop below doesn't set every field; quant_table, for one, stays null for
    // a component without a usable table number.
    std::memset(cinfo->comp_info, 0, sizeof(jpeg_component_info) * static_cast<std::size_t>(n));
    // The largest factors must be known before any size is computed, hence two loops. Starting at
    // 1 keeps the divisors below from being zero.
    int maxH = 1, maxV = 1;
    for (int c = 0; c < n; ++c) {
        const VrJCompInfo& ci = h.CompInfo(c);
        if (ci.H > maxH) maxH = ci.H;
        if (ci.V > maxV) maxV = ci.V;
    }
    cinfo->max_h_samp_factor = maxH;
    cinfo->max_v_samp_factor = maxV;
    for (int c = 0; c < n; ++c) {
        const VrJCompInfo& ci = h.CompInfo(c);
        jpeg_component_info* comp = &cinfo->comp_info[c];
        comp->component_id = ci.Id;
        comp->component_index = c;
        comp->h_samp_factor = ci.H;
        comp->v_samp_factor = ci.V;
        comp->quant_tbl_no = ci.Tq;
        comp->DCT_scaled_size = DCTSIZE;
        // Rounds up to whole blocks. For an image 100 wide with a largest factor of 2, a component
        // with H = 2 gets 200 / 16, rounded up to 13 blocks, and one with H = 1 gets 100 / 16,
        // rounded up to 7.
        comp->width_in_blocks = static_cast<JDIMENSION>(jdiv_round_up(
            static_cast<long>(cinfo->image_width) * ci.H, static_cast<long>(maxH) * DCTSIZE));
        comp->height_in_blocks = static_cast<JDIMENSION>(jdiv_round_up(
            static_cast<long>(cinfo->image_height) * ci.V, static_cast<long>(maxV) * DCTSIZE));
        // Counts samples rather than blocks: in the same example the component with H = 1 is 50
        // samples wide.
        comp->downsampled_width = static_cast<JDIMENSION>(
            jdiv_round_up(static_cast<long>(cinfo->image_width) * ci.H, maxH));
        comp->downsampled_height = static_cast<JDIMENSION>(
            jdiv_round_up(static_cast<long>(cinfo->image_height) * ci.V, maxV));
        comp->component_needed = TRUE;
        // A lone component is coded with one block per MCU whatever its sampling factors are.
        comp->MCU_width = n == 1 ? 1 : ci.H;
        comp->MCU_height = n == 1 ? 1 : ci.V;
        comp->MCU_blocks = comp->MCU_width * comp->MCU_height;
        comp->MCU_sample_width = comp->MCU_width * DCTSIZE;
        // The check keeps a table number from the file from indexing outside the array.
        if (ci.Tq >= 0 && ci.Tq < NUM_QUANT_TBLS) comp->quant_table = cinfo->quant_tbl_ptrs[ci.Tq];
    }
    cinfo->min_DCT_scaled_size = DCTSIZE;
    // With a height of 100 and a largest vertical factor of 2 an iMCU row covers 16 lines, which
    // gives 7 rows, the last one partly filled.
    cinfo->total_iMCU_rows = static_cast<JDIMENSION>(
        jdiv_round_up(static_cast<long>(cinfo->image_height), static_cast<long>(maxV) * DCTSIZE));
    // The first scan's header says whether more scans follow.
    const int firstScanComponents = m->lastSOS + 4 < m->size ? m->data[m->lastSOS + 4] : n;
    // A three-component file whose first scan carries one component must have more scans to come.
    m->multipleScans = cinfo->progressive_mode || firstScanComponents < n;

    // Saved markers, in file order, cut to the client's limits.
    jpeg_saved_marker_ptr* tail = &cinfo->marker_list;
    // The tail pointer refers to the link to be filled next, at first the list head, so appending
    // keeps file order without walking the list.
    cinfo->marker_list = nullptr;
    for (int i = 0; i < segmentCount; ++i) {
        const int code = m->segments[i].marker;
        // APPn uses slot n and COM uses slot 16, the same numbering as in jpeg_save_markers. APP2
        // gives slot 2.
        const int slot = code == JPEG_COM ? 16 : code - JPEG_APP0;
        // Markers of other kinds fall outside the slots, and a limit of 0 means the client didn't
        // ask for that type.
        if (slot < 0 || slot > 16 || m->saveLimits[slot] == 0) continue;
        unsigned long len = m->segments[i].length;
        // A segment of 5000 bytes under a limit of 100 yields data_length 100 and original_length
        // 5000, so the client can see that it was cut.
        const unsigned long saved = len < m->saveLimits[slot] ? len : m->saveLimits[slot];
        // One allocation holds the struct and the bytes right behind it, so both last until the
        // image pool is released.
        auto* mk = static_cast<jpeg_saved_marker_ptr>((*cinfo->mem->alloc_small)(
            common(cinfo), JPOOL_IMAGE, sizeof(jpeg_marker_struct) + saved));
        mk->next = nullptr;
        mk->marker = static_cast<UINT8>(code);
        mk->original_length = static_cast<unsigned int>(len);
        mk->data_length = static_cast<unsigned int>(saved);
        mk->data = reinterpret_cast<JOCTET*>(mk + 1);
        if (saved) std::memcpy(mk->data, m->segments[i].data, saved);
        *tail = mk;
        tail = &mk->next;
    }
    // The list now has its own copies of the bytes, so the references are no longer needed.
    std::free(m->segments);
    m->segments = nullptr;

    // Default decompression parameters.
    switch (dropin_int_of(cinfo->jpeg_color_space)) {
        case JCS_GRAYSCALE:
            cinfo->out_color_space = JCS_GRAYSCALE;
            break;
        // Both default to RGB; stored RGB then passes through decoder_params without a conversion.
        case JCS_YCbCr:
        case JCS_RGB:
            cinfo->out_color_space = JCS_RGB;
            break;
        // YCCK is converted to CMYK by default, not to RGB; a client that wants RGB has to set
        // out_color_space itself.
        case JCS_CMYK:
        case JCS_YCCK:
            cinfo->out_color_space = JCS_CMYK;
            break;
        default:
            cinfo->out_color_space = JCS_UNKNOWN;
            break;
    }
    // The client may change these settings after jpeg_read_header. They are read again in
    // jpeg_start_decompress, which computes the output size from them and opens the codec.
    cinfo->scale_num = 1;
    cinfo->scale_denom = 1;
    cinfo->output_gamma = 1.0;
    cinfo->buffered_image = FALSE;
    cinfo->raw_data_out = FALSE;
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->do_fancy_upsampling = TRUE;
    cinfo->do_block_smoothing = TRUE;
    cinfo->quantize_colors = FALSE;
    cinfo->dither_mode = JDITHER_FS;
    cinfo->two_pass_quantize = TRUE;
    cinfo->desired_number_of_colors = 256;
    cinfo->colormap = nullptr;
    cinfo->enable_1pass_quant = FALSE;
    cinfo->enable_external_quant = FALSE;
    cinfo->enable_2pass_quant = FALSE;
    cinfo->input_scan_number = m->scans;
    cinfo->output_scan_number = 0;
    return true;
}

// The codec's parameters for the client's request; false when the
// conversion is not one the codec makes (JERR_CONVERSION_NOTIMPL raised).
bool decoder_params(j_decompress_ptr cinfo, VrJDecompressor::InpParams* p) {
    jpeg_decomp_master* m = cinfo->master;
    const int in = dropin_int_of(cinfo->jpeg_color_space);
    const int out = dropin_int_of(cinfo->out_color_space);
    // The client may have overwritten jpeg_color_space. Comparing it with the header's own value
    // shows whether the codec has to be told to read the samples differently.
    const int fileSpace = to_jcs(m->header->ColorSpace());
    if (in != fileSpace) {
        p->OverrideColorSpace = 1;
        p->InColorSpace = to_vrj(in);
    }
    bool ok = true;
    if (out == in || (out == JCS_UNKNOWN && in == JCS_UNKNOWN)) {
        // as stored
    } else if (out == JCS_GRAYSCALE) {
        // Gray output is made from the spaces that carry luma. Stored RGB or CMYK is refused
        // below.
        ok = in == JCS_YCbCr || in == JCS_YCCK;
        p->ConvertColorSpace = 1;
        p->ExtendedConversion = 1;
        p->OutColorSpace = VrJCS_Gray;
    } else if (is_rgb_order(out)) {
        // The codec is left to deliver plain RGB, and deliver_row puts the bytes in the client's
        // order.
        if (in == JCS_RGB) {
            // as stored, reordered
        } else {
            ok = in == JCS_YCbCr || in == JCS_GRAYSCALE || in == JCS_CMYK || in == JCS_YCCK;
            p->ConvertColorSpace = 1;
            // Plain YCbCr to RGB goes without this flag; gray, CMYK and YCCK sources need it.
            p->ExtendedConversion = in != JCS_YCbCr;
            p->OutColorSpace = VrJCS_RGB;
        }
    } else if (out == JCS_CMYK && in == JCS_YCCK) {
        p->ConvertColorSpace = 1;
        p->OutColorSpace = VrJCS_CMYK;
    } else {
        // Other pairs, such as CMYK to YCbCr, have no path in the codec.
        ok = false;
    }
    // The parameters may be partly filled by now, so a caller must not use p after false.
    if (!ok) {
        dropin_raise(common(cinfo), JERR_CONVERSION_NOTIMPL);
        return false;
    }
    // Eighths of full size: 8 leaves the image as it is, 4 halves it.
    p->ScaleEighths = scaled_block(cinfo);
    // libjpeg's reduced transforms average the full-size samples.
    p->ScaledMeans = 1;
    // At 1/8 libjpeg replicates chroma even when asked for fancy upsampling.
    p->SmoothUpsampling = cinfo->do_fancy_upsampling && scaled_block(cinfo) > 1 ? 1 : 0;
    // JDCT_IFAST selects the quicker transform; the other methods get the accurate one.
    p->AccurateIdct = dropin_int_of(cinfo->dct_method) == JDCT_IFAST ? 0 : 1;
    // Lets decoding go on past damage, which the codec lists as problems; emit_problems turns them
    // into libjpeg warnings.
    p->Tolerant = 1;
    return true;
}

// Opens the codec on size bytes of data (the gathered stream or a prefix).
bool open_decoder(j_decompress_ptr cinfo, const unsigned char* data, std::size_t size) {
    jpeg_decomp_master* m = cinfo->master;
    // Spelled out instead of calling release_decoder because that would also free m->prefix, and
    // data may point to it when jpeg_start_output is the caller.
    delete m->decoder;
    m->decoder = nullptr;
    delete m->stream;
    m->stream = nullptr;
    delete m->decoderHeader;
    m->decoderHeader = nullptr;
    // The new decoder numbers its problems from zero again.
    m->problemsSeen = 0;
    if (!dropin_check_gathered_tables(cinfo)) return false;
    VrJDecompressor::InpParams params;
    if (!decoder_params(cinfo, &params)) return false;
    // Problem offsets refer to these bytes, so emit_problems needs the same buffer the decoder was
    // opened on, be it the whole stream or a prefix.
    m->decodeData = data;
    m->decodeSize = size;
    const bool ok = dropin_run(common(cinfo), [&] {
        m->stream = new VrJMemIStream(data, size);
        if (m->tablesHeader) {
            // Each pass gets a fresh copy, so what the decoder does with its header can't alter
            // the tables kept for later images.
            m->decoderHeader = new VrJDInfoHeader(*m->tablesHeader);
            m->decoder = new VrJDecompressor(m->stream, params, m->decoderHeader, 1);
        } else {
            m->decoder = new VrJDecompressor(m->stream, params, 1);
        }
        m->codecComponents = m->decoder->OutputComponents();
    });
    if (!ok) {
        dropin_error_exit(common(cinfo));
        return false;
    }
    // The rows must be what the client's buffers and the quantizer expect.
    int expected =
        is_rgb_order(dropin_int_of(cinfo->out_color_space)) ? 3 : cinfo->out_color_components;
    // Quantizing works on the codec's colour samples, so its own component count applies rather
    // than the single byte per pixel the client receives.
    if (cinfo->quantize_colors) expected = dropin_quantize_components(cinfo);
    // deliver_row copies and steps by codecComponents, so a row of another layout would overrun or
    // misfill the client's buffer. For JCS_EXT_BGRA the codec must give 3 although
    // out_color_components is 4, as the filler is added later.
    if (m->codecComponents != expected) {
        dropin_raise(common(cinfo), JERR_CONVERSION_NOTIMPL);
        return false;
    }
    return true;
}

// The bytes from offset up to the next marker of the data, and that marker:
// the parameters of libjpeg's extraneous-data warning.
void bytes_before_marker(const unsigned char* data, std::size_t size, unsigned long offset,
                         int* count, int* marker) {
    *count = 0;
    *marker = 0;
    // Scans bytes such as 12 34 FF D9 to a count of 2 and marker D9. FF 00 is a stuffed data byte
    // and FF FF is padding, so neither ends the search. With no marker ahead, marker stays 0.
    std::size_t pos = offset;
    while (pos + 1 < size) {
        if (data[pos] == 0xFF && data[pos + 1] != 0 && data[pos + 1] != 0xFF) {
            *marker = data[pos + 1];
            return;
        }
        ++pos;
        ++*count;
    }
}

}  // namespace

// The offsets must refer to data. Nothing here runs inside dropin_run, so a client's message
// handler is free to longjmp out of a warning.
void dropin_warn_problems(j_decompress_ptr cinfo, const int* kinds, const unsigned long* offsets,
                          int count, const unsigned char* data, std::size_t size) {
    jpeg_decomp_master* m = cinfo->master;
    for (int i = 0; i < count; ++i) {
        int bytes, marker;
        switch (kinds[i]) {
            case VrJPK_ExtraneousBytes:
            case VrJPK_DataAfterScan:
                // Fills in both warning parameters: how many bytes were passed over and the marker
                // after them.
                bytes_before_marker(data, size, offsets[i], &bytes, &marker);
                dropin_warn(common(cinfo), JWRN_EXTRANEOUS_DATA, bytes, marker);
                break;
            case VrJPK_BadHuffmanCode:
                dropin_warn(common(cinfo), JWRN_HUFF_BAD_CODE);
                break;
            case VrJPK_ACRunOverflow:
                break;  // libjpeg drops the excess silently
            case VrJPK_RestartMissing:
            case VrJPK_RestartOutOfOrder:
            case VrJPK_RestartResync:
                bytes_before_marker(data, size, offsets[i], &bytes, &marker);
                // Tells the client which marker was found where a restart marker was due; the
                // second parameter is always sent as 0.
                dropin_warn(common(cinfo), JWRN_MUST_RESYNC, marker, 0);
                break;
            case VrJPK_PrematureEnd:
                // The source said so already when it ran dry.
                if (!m->fakeEOI) dropin_warn(common(cinfo), JWRN_HIT_MARKER);
                break;
            default:
                // A kind not listed above still gives a warning, so new codec problems don't pass
                // unseen.
                dropin_warn(common(cinfo), JWRN_HIT_MARKER);
                break;
        }
    }
}

namespace {

// Warnings for the damage the codec met since the last call.
void emit_problems(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    // Silent for a partial pass of a buffered image, where the cut end of the data would show up
    // as damage.
    if (!m->decoder || !m->warnProblems) return;
    for (;;) {
        // Fixed arrays on the stack leave nothing to free if a warning ends in a longjmp. Twenty
        // problems are reported as 16 and then 4, and the third round finds none and returns.
        int kinds[16];
        unsigned long offsets[16];
        int got = 0;
        // The codec is queried inside dropin_run; the warnings go out after it has ended.
        dropin_run(common(cinfo), [&] {
            const int count = m->decoder->ProblemCount();
            while (got < 16 && m->problemsSeen + got < count) {
                const VrJProblem p = m->decoder->Problem(m->problemsSeen + got);
                kinds[got] = p.Kind;
                offsets[got] = p.Offset;
                ++got;
            }
        });
        // Also ends the loop if the query failed before it yielded anything.
        if (got == 0) return;
        // Moved on before the warnings go out, so a handler that jumps away doesn't get the same
        // ones again on the next call.
        m->problemsSeen += got;
        dropin_warn_problems(cinfo, kinds, offsets, got, m->decodeData, m->decodeSize);
    }
}

bool ensure_scratch(j_decompress_ptr cinfo, std::size_t bytes) {
    jpeg_decomp_master* m = cinfo->master;
    // The buffer grows but doesn't shrink until the image is aborted.
    if (m->scratchSize >= bytes) return true;
    auto* p = static_cast<unsigned char*>(std::realloc(m->scratch, bytes));
    // When realloc fails the old block is still valid, and because m->scratch hasn't been touched
    // yet it is neither lost nor freed twice.
    if (!p) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 20);
        return false;
    }
    m->scratch = p;
    m->scratchSize = bytes;
    return true;
}

// Hands one codec row to the client in the format asked for.
void deliver_row(j_decompress_ptr cinfo, const unsigned char* row, JSAMPROW out) {
    jpeg_decomp_master* m = cinfo->master;
    const int cc = m->codecComponents;
    // The codec decodes full-width rows even under a crop, so the left edge is skipped here. With
    // cropX 16 and 3 components the copy starts 48 bytes in.
    const unsigned char* src = row + static_cast<std::size_t>(m->cropX) * cc;
    const JDIMENSION w = cinfo->output_width;
    // Comes first because quantized output is an index per pixel, for which byte order has no
    // meaning.
    if (cinfo->quantize_colors) {
        dropin_quantize_row(cinfo, src, out);
    } else if (m->reorder) {
        const int ps = m->pixelSize;
        // The source steps by the codec's 3 bytes and the output by the client's pixel size.
        // output_width is already the cropped width.
        for (JDIMENSION x = 0; x < w; ++x, src += 3, out += ps) {
            out[m->red] = src[0];
            out[m->green] = src[1];
            out[m->blue] = src[2];
            // The filler, or alpha, is set to opaque; orders without one have -1 here.
            if (m->alpha >= 0) out[m->alpha] = 0xFF;
        }
    } else {
        std::memcpy(out, src, static_cast<std::size_t>(w) * cc);
    }
}

void set_output_format(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    // Reset on each pass, as out_color_space may have changed since the last one.
    m->reorder = false;
    m->alpha = -1;
    if (is_rgb_order(dropin_int_of(cinfo->out_color_space))) {
        const RgbOrder o = rgb_order(dropin_int_of(cinfo->out_color_space));
        m->red = o.r;
        m->green = o.g;
        m->blue = o.b;
        m->alpha = o.x;
        m->pixelSize = o.size;
        // Plain three-byte RGB matches the codec's layout, so deliver_row can use memcpy for it.
        m->reorder = !(o.r == 0 && o.g == 1 && o.b == 2 && o.size == 3);
    }
}

// Starts an output pass on the whole stream or on a prefix of its scans.
bool start_pass(j_decompress_ptr cinfo, const unsigned char* data, std::size_t size) {
    jpeg_decomp_master* m = cinfo->master;
    // Each pass starts uncropped, so a client that wants a crop must ask for it again after every
    // jpeg_start_output.
    m->cropX = 0;
    cinfo->output_width = m->fullWidth;
    if (!open_decoder(cinfo, data, size)) return false;
    set_output_format(cinfo);
    cinfo->output_scanline = 0;
    return true;
}

bool read_rows(j_decompress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION count) {
    jpeg_decomp_master* m = cinfo->master;
    // Counts output_scanline up row by row, so after a failure it shows exactly how many rows the
    // client has received.
    for (JDIMENSION i = 0; i < count; ++i) {
        const unsigned char* row = nullptr;
        if (!dropin_run(common(cinfo), [&] { row = m->decoder->GetNextImageRow(); })) {
            dropin_error_exit(common(cinfo));
            return false;
        }
        // Runs outside dropin_run and before the next GetNextImageRow, since the row belongs to
        // the decoder and may be reused.
        deliver_row(cinfo, row, scanlines[i]);
        cinfo->output_scanline++;
    }
    return true;
}

void progress(j_decompress_ptr cinfo) {
    // The monitor is optional in libjpeg; a null pointer means the client set none.
    if (!cinfo->progress) return;
    cinfo->progress->pass_counter = static_cast<long>(cinfo->output_scanline);
    cinfo->progress->pass_limit = static_cast<long>(cinfo->output_height);
    (*cinfo->progress->progress_monitor)(common(cinfo));
}

int consume_header(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    // Done on the first call for an image. After a suspension the state is DROPIN_DSTATE_INHEADER,
    // so init_source isn't called twice and the bytes already gathered are kept.
    if (cinfo->global_state == DROPIN_DSTATE_START) {
        if (!cinfo->src) {
            dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
            return JPEG_SUSPENDED;
        }
        dropin_gather_reset(m);
        (*cinfo->src->init_source)(cinfo);
        cinfo->global_state = DROPIN_DSTATE_INHEADER;
    }
    // Picks up where the last call stopped, so a suspended client simply calls again once it has
    // more data.
    const DropinGatherEvent e = dropin_gather(cinfo, true);
    if (e == GATHER_REACHED_SOS) {
        // The state moves to ready after the header has been accepted, not before.
        if (!finish_header(cinfo)) return JPEG_SUSPENDED;
        cinfo->global_state = DROPIN_DSTATE_READY;
        return JPEG_REACHED_SOS;
    }
    if (e == GATHER_REACHED_EOI) {
        // A tables-only datastream: its tables serve the images that follow.
        const bool ok = dropin_run(common(cinfo), [&] {
            VrJMemIStream s(m->data, m->size);
            // Parsed before the old tables are deleted, so they survive if this datastream turns
            // out to be bad.
            auto* tables = new VrJDInfoHeader(&s, 1);
            delete m->tablesHeader;
            m->tablesHeader = tables;
        });
        if (!ok) {
            dropin_error_exit(common(cinfo));
            return JPEG_SUSPENDED;
        }
        return JPEG_REACHED_EOI;
    }
    return JPEG_SUSPENDED;
}

}  // namespace

// Frees what belongs to one image. The master itself, the marker limits and processors, the
// scanEnds array and the tables header stay for the next image on the same object.
void dropin_decompress_abort(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    // There is no master if creation failed early, and destroying such an object must still work.
    if (!m) return;
    dropin_quantize_release(cinfo);
    release_decoder(m);
    delete m->header;
    m->header = nullptr;
    std::free(m->segments);
    m->segments = nullptr;
    std::free(m->data);
    m->data = nullptr;
    m->capacity = 0;
    std::free(m->scratch);
    m->scratch = nullptr;
    m->scratchSize = 0;
    dropin_gather_reset(m);
}

void dropin_decompress_release(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    if (!m) return;
    // Takes care of the per-image memory first; what follows is what outlives an image.
    dropin_decompress_abort(cinfo);
    std::free(m->scanEnds);
    delete m->tablesHeader;
    delete m;
    // Makes a second release return at once.
    cinfo->master = nullptr;
}

extern "C" {

void jpeg_CreateDecompress(j_decompress_ptr cinfo, int version, size_t structsize) {
    // Cleared before the checks, so that destroying an object whose creation failed doesn't use a
    // stray pointer as its memory manager.
    cinfo->mem = nullptr;
    if (version != JPEG_LIB_VERSION) {
        dropin_raise(common(cinfo), JERR_BAD_LIB_VERSION, JPEG_LIB_VERSION, version);
        return;
    }
    // A client built with another struct layout must be stopped before the memset, which writes
    // our full size into its memory.
    if (structsize != sizeof(jpeg_decompress_struct)) {
        dropin_raise(common(cinfo), JERR_BAD_STRUCT_SIZE,
                     static_cast<int>(sizeof(jpeg_decompress_struct)),
                     static_cast<int>(structsize));
        return;
    }
    // The client sets these two before creation, so they are carried over the clearing.
    jpeg_error_mgr* err = cinfo->err;
    void* client = cinfo->client_data;
    std::memset(cinfo, 0, sizeof(*cinfo));
    cinfo->err = err;
    cinfo->client_data = client;
    cinfo->is_decompressor = TRUE;
    if (!dropin_memory_init(common(cinfo))) return;
    // The nothrow form gives a null that can be reported through libjpeg's error manager; an
    // exception must not pass into a C caller.
    cinfo->master = new (std::nothrow) jpeg_decomp_master;
    if (!cinfo->master) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 3);
        return;
    }
    // Set last, so an object that was only half built never accepts a call that checks for this
    // state.
    cinfo->global_state = DROPIN_DSTATE_START;
}

void jpeg_destroy_decompress(j_decompress_ptr cinfo) { jpeg_destroy(common(cinfo)); }

void jpeg_abort_decompress(j_decompress_ptr cinfo) { jpeg_abort(common(cinfo)); }

void jpeg_save_markers(j_decompress_ptr cinfo, int marker_code, unsigned int length_limit) {
    // Slots 0 to 15 stand for APP0 to APP15 and 16 for COM; other markers can't be saved.
    int slot = -1;
    if (marker_code == JPEG_COM) slot = 16;
    if (marker_code >= JPEG_APP0 && marker_code <= JPEG_APP0 + 15) slot = marker_code - JPEG_APP0;
    if (slot < 0) {
        dropin_raise(common(cinfo), JERR_UNKNOWN_MARKER, marker_code);
        return;
    }
    // The limits are read when the header is finished, so this call must come before
    // jpeg_read_header completes. A limit of 0 turns saving off for that marker.
    cinfo->master->saveLimits[slot] = length_limit;
}

void jpeg_set_marker_processor(j_decompress_ptr cinfo, int marker_code,
                               jpeg_marker_parser_method routine) {
    // Uses the same slots as jpeg_save_markers, so a marker's limit and its routine share an
    // index.
    int slot = -1;
    if (marker_code == JPEG_COM) slot = 16;
    if (marker_code >= JPEG_APP0 && marker_code <= JPEG_APP0 + 15) slot = marker_code - JPEG_APP0;
    if (slot < 0) {
        dropin_raise(common(cinfo), JERR_UNKNOWN_MARKER, marker_code);
        return;
    }
    cinfo->master->processors[slot] = routine;
}

int jpeg_consume_input(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    switch (cinfo->global_state) {
        case DROPIN_DSTATE_START:
        case DROPIN_DSTATE_INHEADER:
            return consume_header(cinfo);
        // Takes in nothing more, which leaves the client time to set its parameters before
        // jpeg_start_decompress.
        case DROPIN_DSTATE_READY:
            return JPEG_REACHED_SOS;
        case DROPIN_DSTATE_PRELOAD:
        case DROPIN_DSTATE_SCANNING:
        case DROPIN_DSTATE_RAW_OK:
        case DROPIN_DSTATE_BUFIMAGE:
        case DROPIN_DSTATE_BUFPOST:
        case DROPIN_DSTATE_RDCOEFS:
        case DROPIN_DSTATE_STOPPING: {
            // Once EOI has been seen no more input is asked for, as bytes after it don't belong to
            // this image.
            if (m->eoi) return JPEG_REACHED_EOI;
            const DropinGatherEvent e = dropin_gather(cinfo, true);
            // Updated even when the input suspends, since a new scan may have begun before it ran
            // dry.
            cinfo->input_scan_number = m->scans;
            if (e == GATHER_REACHED_SOS) return JPEG_REACHED_SOS;
            if (e == GATHER_REACHED_EOI) return JPEG_REACHED_EOI;
            return JPEG_SUSPENDED;
        }
        default:
            dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
            return JPEG_SUSPENDED;
    }
}

int jpeg_read_header(j_decompress_ptr cinfo, boolean require_image) {
    if (!dropin_check_state(common(cinfo), DROPIN_DSTATE_START, DROPIN_DSTATE_INHEADER))
        return JPEG_SUSPENDED;
    const int r = jpeg_consume_input(cinfo);
    if (r == JPEG_REACHED_SOS) return JPEG_HEADER_OK;
    if (r == JPEG_REACHED_EOI) {
        // EOI before any scan means a tables-only datastream, which is an error when the client
        // insisted on an image.
        if (require_image) {
            dropin_raise(common(cinfo), JERR_NO_IMAGE);
            return JPEG_SUSPENDED;
        }
        // Readies the object for the next image. The tables just read aren't lost, since
        // dropin_decompress_abort leaves m->tablesHeader alone.
        jpeg_abort(common(cinfo));
        return JPEG_HEADER_TABLES_ONLY;
    }
    return JPEG_SUSPENDED;
}

void jpeg_calc_output_dimensions(j_decompress_ptr cinfo) {
    if (!dropin_check_state(common(cinfo), DROPIN_DSTATE_READY)) return;
    // A scale of 1/2 gives n = 4, so a width of 101 becomes 404 / 8, rounded up to 51.
    const int n = scaled_block(cinfo);
    cinfo->output_width =
        static_cast<JDIMENSION>(jdiv_round_up(static_cast<long>(cinfo->image_width) * n, DCTSIZE));
    cinfo->output_height =
        static_cast<JDIMENSION>(jdiv_round_up(static_cast<long>(cinfo->image_height) * n, DCTSIZE));
    cinfo->min_DCT_scaled_size = n;
    for (int c = 0; c < cinfo->num_components; ++c) cinfo->comp_info[c].DCT_scaled_size = n;
    cinfo->out_color_components =
        color_components(dropin_int_of(cinfo->out_color_space), cinfo->num_components);
    // Quantized output is one colormap index per pixel.
    cinfo->output_components = cinfo->quantize_colors ? 1 : cinfo->out_color_components;
    cinfo->rec_outbuf_height = 1;
    // jpeg_crop_scanline narrows output_width, so the full value is kept for the crop checks and
    // for the reset in start_pass.
    cinfo->master->fullWidth = cinfo->output_width;
}

boolean jpeg_start_decompress(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    // Runs once per image. If the input suspends further down, the state is already
    // DROPIN_DSTATE_PRELOAD, and the next call goes straight to the input loop.
    if (cinfo->global_state == DROPIN_DSTATE_READY) {
        jpeg_calc_output_dimensions(cinfo);
        // Raw output hands out the coded blocks at full size, so it can't be joined with scaling
        // or with buffered-image mode.
        if (cinfo->raw_data_out && (cinfo->buffered_image || scaled_block(cinfo) != DCTSIZE)) {
            dropin_raise(common(cinfo), JERR_NOTIMPL);
            return FALSE;
        }
        if (cinfo->quantize_colors && !dropin_quantize_start(cinfo)) return FALSE;
        // The client's virtual arrays (djpeg -bmp asks for one) get their
        // memory now, as libjpeg does at this point.
        (*cinfo->mem->realize_virt_arrays)(common(cinfo));
        if (cinfo->progress) {
            cinfo->progress->completed_passes = 0;
            cinfo->progress->total_passes = 1;
        }
        // Returns without reading further: in this mode the client drives input itself and opens
        // each pass with jpeg_start_output.
        if (cinfo->buffered_image) {
            cinfo->global_state = DROPIN_DSTATE_BUFIMAGE;
            return TRUE;
        }
        cinfo->global_state = DROPIN_DSTATE_PRELOAD;
    }
    if (!dropin_check_state(common(cinfo), DROPIN_DSTATE_PRELOAD)) return FALSE;
    // The input pass: the client's progress monitor sees every scan header
    // arrive (some stop files with too many scans there).
    for (;;) {
        const DropinGatherEvent e = dropin_gather(cinfo, true);
        cinfo->input_scan_number = m->scans;
        if (e == GATHER_REACHED_EOI) break;
        // Suspended or failed input returns FALSE; after a suspension the client calls again with
        // more data.
        if (e != GATHER_REACHED_SOS) return FALSE;
        if (cinfo->progress) {
            // The number of scans isn't known until EOI, so the limit is kept one ahead: during
            // scan 3 the monitor sees 3 of 4.
            cinfo->progress->pass_counter = m->scans;
            cinfo->progress->pass_limit = m->scans + 1;
            (*cinfo->progress->progress_monitor)(common(cinfo));
        }
    }
    cinfo->input_scan_number = m->scans;
    cinfo->output_scan_number = m->scans;
    if (dropin_quantize_needs_prescan(cinfo)) {
        // Two-pass quantization: the first pass only counts colours.
        if (!open_decoder(cinfo, m->data, m->size)) return FALSE;
        for (JDIMENSION y = 0; y < cinfo->output_height; ++y) {
            const unsigned char* row = nullptr;
            if (!dropin_run(common(cinfo), [&] { row = m->decoder->GetNextImageRow(); })) {
                dropin_error_exit(common(cinfo));
                return FALSE;
            }
            // Called outside dropin_run, like the other steps that may raise an error of their
            // own.
            dropin_quantize_count_row(cinfo, row);
        }
        if (!dropin_quantize_finish_prescan(cinfo)) return FALSE;
    }
    // Opening the decoder for the real pass resets problemsSeen, so damage met in the prescan as
    // well is reported just once.
    m->warnProblems = true;
    if (cinfo->raw_data_out) {
        // Coefficient mode: the components as coded, one MCU row at a time.
        if (!dropin_check_gathered_tables(cinfo)) return FALSE;
        // Apart from Tolerant the defaults stay, since coefficients are wanted and neither
        // conversion nor scaling applies.
        VrJDecompressor::InpParams params;
        params.Tolerant = 1;
        m->decodeData = m->data;
        m->decodeSize = m->size;
        const bool ok = dropin_run(common(cinfo), [&] {
            // Each object goes into m as soon as it exists, so jpeg_abort can free it if a later
            // step fails.
            m->stream = new VrJMemIStream(m->data, m->size);
            if (m->tablesHeader) {
                m->decoderHeader = new VrJDInfoHeader(*m->tablesHeader);
                m->decoder = new VrJDecompressor(m->stream, params, m->decoderHeader, 1);
            } else {
                m->decoder = new VrJDecompressor(m->stream, params, 1);
            }
        });
        if (!ok) {
            dropin_error_exit(common(cinfo));
            return FALSE;
        }
        // A single component comes in rows of one block, whatever its
        // sampling factors say.
        m->rawRows = DCTSIZE * (cinfo->num_components == 1 ? 1 : cinfo->max_v_samp_factor);
        cinfo->output_scanline = 0;
        cinfo->global_state = DROPIN_DSTATE_RAW_OK;
        return TRUE;
    }
    if (!start_pass(cinfo, m->data, m->size)) return FALSE;
    cinfo->global_state = DROPIN_DSTATE_SCANNING;
    return TRUE;
}

JDIMENSION jpeg_read_scanlines(j_decompress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION max_lines) {
    if (!dropin_check_state(common(cinfo), DROPIN_DSTATE_SCANNING, DROPIN_DSTATE_BUFPOST)) return 0;
    // Asking for rows after the last one is a warning, not an error, as in libjpeg.
    if (cinfo->output_scanline >= cinfo->output_height) {
        dropin_warn(common(cinfo), JWRN_TOO_MUCH_DATA);
        return 0;
    }
    progress(cinfo);
    JDIMENSION n = cinfo->output_height - cinfo->output_scanline;
    // With 3 lines left and 8 asked for, 3 are delivered.
    if (n > max_lines) n = max_lines;
    const JDIMENSION first = cinfo->output_scanline;
    // After a failure partway the result counts the rows that did reach the client.
    if (!read_rows(cinfo, scanlines, n)) return cinfo->output_scanline - first;
    emit_problems(cinfo);
    return n;
}

JDIMENSION jpeg_skip_scanlines(j_decompress_ptr cinfo, JDIMENSION num_lines) {
    if (!dropin_check_state(common(cinfo), DROPIN_DSTATE_SCANNING, DROPIN_DSTATE_BUFPOST)) return 0;
    jpeg_decomp_master* m = cinfo->master;
    JDIMENSION left = cinfo->output_height - cinfo->output_scanline;
    // Going past the end isn't an error; the result tells how many lines were really skipped.
    if (num_lines > left) num_lines = left;
    const std::size_t rowBytes = static_cast<std::size_t>(m->fullWidth) * 4 + 16;
    if (!ensure_scratch(cinfo, rowBytes)) return 0;
    for (JDIMENSION i = 0; i < num_lines; ++i) {
        // Rows come from the codec in order, so skipped ones are still decoded and merely not
        // delivered. Skipping saves the copy, not the decoding.
        if (!dropin_run(common(cinfo), [&] { m->decoder->GetNextImageRow(); })) {
            dropin_error_exit(common(cinfo));
            return i;
        }
        cinfo->output_scanline++;
    }
    emit_problems(cinfo);
    return num_lines;
}

void jpeg_crop_scanline(j_decompress_ptr cinfo, JDIMENSION* xoffset, JDIMENSION* width) {
    jpeg_decomp_master* m = cinfo->master;
    // A crop may be set just between the start of a pass and its first row, so all rows of the
    // pass have one width.
    if ((cinfo->global_state != DROPIN_DSTATE_SCANNING &&
         cinfo->global_state != DROPIN_DSTATE_BUFPOST) ||
        cinfo->output_scanline != 0) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return;
    }
    if (!xoffset || !width) {
        dropin_raise(common(cinfo), JERR_BAD_CROP_SPEC);
        return;
    }
    // The sum is formed in 64 bits, so a huge offset can't wrap around and pass the check.
    if (*width == 0 || static_cast<unsigned long long>(*xoffset) + *width > m->fullWidth) {
        dropin_raise(common(cinfo), JERR_BAD_CROP_SPEC);
        return;
    }
    // A full-width request can only have offset 0 at this point, so nothing changes.
    if (*width == m->fullWidth) return;
    // The crop starts on an iMCU column of the scaled output, as libjpeg's.
    const JDIMENSION align = static_cast<JDIMENSION>(
        cinfo->min_DCT_scaled_size * (cinfo->num_components > 1 ? cinfo->max_h_samp_factor : 1));
    // The offset moves left to the column boundary and the width grows by the same amount, which
    // keeps the right edge in place. With a boundary every 16 columns, offset 35 and width 50
    // become 32 and 53, both ending at 85. The client must size its rows by the returned width.
    const JDIMENSION wanted = *xoffset;
    *xoffset = wanted / align * align;
    *width += wanted - *xoffset;
    m->cropX = *xoffset;
    cinfo->output_width = *width;
}

boolean jpeg_finish_decompress(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    const int s = cinfo->global_state;
    if ((s == DROPIN_DSTATE_SCANNING || s == DROPIN_DSTATE_RAW_OK) && !cinfo->buffered_image) {
        // Unlike jpeg_abort_decompress, finishing requires that all lines were read or skipped.
        if (cinfo->output_scanline < cinfo->output_height) {
            dropin_raise(common(cinfo), JERR_TOO_LITTLE_DATA);
            return FALSE;
        }
        // Marks the checks as passed, so a call repeated after a suspension goes directly to the
        // remaining input.
        cinfo->global_state = DROPIN_DSTATE_STOPPING;
    } else if (s == DROPIN_DSTATE_BUFIMAGE) {
        cinfo->global_state = DROPIN_DSTATE_STOPPING;
    } else if (s != DROPIN_DSTATE_STOPPING) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, s);
        return FALSE;
    }
    // Reads on to EOI, so the source ends up behind this image.
    while (!m->eoi) {
        const DropinGatherEvent e = dropin_gather(cinfo, false);
        if (e == GATHER_SUSPENDED || e == GATHER_FAILED) return FALSE;
    }
    // Must come before jpeg_abort, while the gathered image and its state still exist.
    if (cinfo->src && cinfo->src->term_source) (*cinfo->src->term_source)(cinfo);
    jpeg_abort(common(cinfo));
    return TRUE;
}

// Raw data: each component's samples as coded, an iMCU row per call, from
// the codec's quantized coefficients through its accurate transform.
JDIMENSION jpeg_read_raw_data(j_decompress_ptr cinfo, JSAMPIMAGE data, JDIMENSION max_lines) {
    jpeg_decomp_master* m = cinfo->master;
    if (!dropin_check_state(common(cinfo), DROPIN_DSTATE_RAW_OK)) return 0;
    if (cinfo->output_scanline >= cinfo->output_height) {
        dropin_warn(common(cinfo), JWRN_TOO_MUCH_DATA);
        return 0;
    }
    const JDIMENSION lines = static_cast<JDIMENSION>(m->rawRows);
    // The client has to offer room for a full iMCU row, because a band can't be handed out in
    // parts.
    if (max_lines < lines) {
        dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
        return 0;
    }
    progress(cinfo);
    const bool ok = dropin_run(common(cinfo), [&] {
        const VrJCoefBand& band = m->decoder->GetNextCoefficientBand();
        const VrJIdctBytesFn idct = vrj_option_kernels(vrj_kernels()).Accurate8;
        // Bounded by both counts, since data has one entry per component of the public header.
        for (int c = 0; c < band.ComponentNumber && c < cinfo->num_components; ++c) {
            const VrJCoefBand::Component& comp = band.Comp[c];
            short q[64];
            // The transform takes its quantizer as 16-bit values, so the table is copied once per
            // component.
            for (int k = 0; k < 64; ++k) q[k] = static_cast<short>(comp.Quant[k]);
            for (int r = 0; r < comp.Rows; ++r) {
                // Rows of blocks are BlocksPerRow apart, which may be more than the WidthInBlocks
                // that get transformed.
                const short* blocks =
                    comp.Blocks + static_cast<std::size_t>(r) * comp.BlocksPerRow * 64;
                JSAMPROW out = data[c][r * DCTSIZE];
                // Rows of the client's buffer are apart by whatever it
                // allocated: one transform call per block row of 8 lines
                // needs them evenly spaced, so the lines go one by one
                // otherwise.
                bool even = true;
                // Compares each gap between neighbouring row pointers with the first gap. Rows 64
                // bytes apart throughout pass; a single row placed elsewhere fails.
                for (int y = 1; y < DCTSIZE && even; ++y)
                    even = data[c][r * DCTSIZE + y] - data[c][r * DCTSIZE + y - 1] ==
                           data[c][r * DCTSIZE + 1] - data[c][r * DCTSIZE];
                const std::ptrdiff_t stride = data[c][r * DCTSIZE + 1] - out;
                // Rows stored bottom up have a negative stride and take the slower path as well.
                if (even && stride > 0) {
                    idct(blocks, 64, q, static_cast<unsigned>(comp.WidthInBlocks), out, DCTSIZE,
                         stride, 0);
                } else {
                    // Each block is transformed into a small square and copied out line by line;
                    // block 3 lands at column 24. Every client row must therefore hold
                    // WidthInBlocks times 8 samples, padding included.
                    unsigned char tmp[DCTSIZE * DCTSIZE];
                    for (int b = 0; b < comp.WidthInBlocks; ++b) {
                        idct(blocks + static_cast<std::size_t>(b) * 64, 64, q, 1, tmp, DCTSIZE,
                             DCTSIZE, 0);
                        for (int y = 0; y < DCTSIZE; ++y)
                            std::memcpy(data[c][r * DCTSIZE + y] + b * DCTSIZE, tmp + y * DCTSIZE,
                                        DCTSIZE);
                    }
                }
            }
        }
    });
    if (!ok) {
        dropin_error_exit(common(cinfo));
        return 0;
    }
    // May run past output_height: at height 100 with 16 lines a call, seven calls end at 112. That
    // is why the end is tested with >= rather than for equality.
    cinfo->output_scanline += lines;
    emit_problems(cinfo);
    return lines;
}

boolean jpeg_has_multiple_scans(j_decompress_ptr cinfo) {
    // The range test depends on the numeric order of the state constants, from ready to stopping.
    if (cinfo->global_state < DROPIN_DSTATE_READY || cinfo->global_state > DROPIN_DSTATE_STOPPING) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return FALSE;
    }
    return cinfo->master->multipleScans ? TRUE : FALSE;
}

boolean jpeg_input_complete(j_decompress_ptr cinfo) {
    if (cinfo->global_state < DROPIN_DSTATE_START || cinfo->global_state > DROPIN_DSTATE_STOPPING) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return FALSE;
    }
    // Turns true when EOI has been gathered, which can be long before the last row is read.
    return cinfo->master->eoi ? TRUE : FALSE;
}

boolean jpeg_start_output(j_decompress_ptr cinfo, int scan_number) {
    jpeg_decomp_master* m = cinfo->master;
    if (!dropin_check_state(common(cinfo), DROPIN_DSTATE_BUFIMAGE)) return FALSE;
    if (scan_number <= 0) scan_number = 1;
    if (m->eoi && scan_number > m->scans) scan_number = m->scans;
    // Asking for scan 5 when 3 have begun shows scan 3, instead of waiting for input.
    if (scan_number > m->scans && m->scans > 0) scan_number = m->scans;
    cinfo->output_scan_number = scan_number;
    // Belongs to the previous pass, whose decoder jpeg_finish_output has already deleted.
    std::free(m->prefix);
    m->prefix = nullptr;
    const unsigned char* data = m->data;
    std::size_t size = m->size;
    // The gathered stream can be used as it is only when it is complete and its last scan is
    // wanted.
    const bool whole = m->eoi && scan_number >= m->scans;
    if (!whole) {
        // The scans up to scan_number (the last one as far as it came),
        // then EOI.
        std::size_t end;
        // scanEnds counts from 0, so scan 1 ends at entry 0. For a scan still arriving everything
        // gathered is used, except a trailing 0xFF whose second byte hasn't come yet, since it
        // could be data or the start of a marker.
        if (scan_number <= m->scanEndCount)
            end = m->scanEnds[scan_number - 1];
        else if (m->inScan)
            end = m->size - (m->step == GATHER_EFF ? 1 : 0);
        else
            end = m->scanEndCount ? m->scanEnds[m->scanEndCount - 1] : m->size;
        // Two bytes more than the data, for the EOI marker that makes the cut stream a complete
        // one.
        m->prefix = static_cast<unsigned char*>(std::malloc(end + 2));
        if (!m->prefix) {
            dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 21);
            return FALSE;
        }
        std::memcpy(m->prefix, m->data, end);
        m->prefix[end] = 0xFF;
        m->prefix[end + 1] = JPEG_EOI;
        data = m->prefix;
        size = end + 2;
    }
    // A partial image is no damage: only the final pass warns.
    m->warnProblems = whole;
    // The prefix stays in m->prefix while the pass reads it, so that
    // jpeg_abort frees it whatever happens.
    if (!start_pass(cinfo, data, size)) return FALSE;
    // Set after the decoder is open; from here the scanline calls are accepted.
    cinfo->global_state = DROPIN_DSTATE_BUFPOST;
    return TRUE;
}

boolean jpeg_finish_output(j_decompress_ptr cinfo) {
    jpeg_decomp_master* m = cinfo->master;
    if (cinfo->global_state == DROPIN_DSTATE_BUFPOST) {
        release_decoder(m);
        // Changed before any input is read, so a call repeated after a suspension skips the
        // release and carries on gathering.
        cinfo->global_state = DROPIN_DSTATE_BUFIMAGE;
    } else if (cinfo->global_state != DROPIN_DSTATE_BUFIMAGE) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return FALSE;
    }
    // Take in the input up to the end of the scan shown, so that the next
    // pass has more to show.
    while (!m->eoi && m->scans <= cinfo->output_scan_number) {
        // After showing scan 2 the loop runs until scan 3 has begun or EOI is reached.
        const DropinGatherEvent e = dropin_gather(cinfo, true);
        cinfo->input_scan_number = m->scans;
        if (e == GATHER_SUSPENDED || e == GATHER_FAILED) return FALSE;
    }
    return TRUE;
}

boolean jpeg_read_icc_profile(j_decompress_ptr cinfo, JOCTET** icc_data_ptr,
                              unsigned int* icc_data_len) {
    jpeg_decomp_master* m = cinfo->master;
    if (!icc_data_ptr || !icc_data_len) {
        dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
        return FALSE;
    }
    *icc_data_ptr = nullptr;
    *icc_data_len = 0;
    // The marker list is built with the header, so there is nothing to search before that.
    if (cinfo->global_state < DROPIN_DSTATE_READY || !m->header) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return FALSE;
    }
    // The chunks come from the saved APP2 markers, as libjpeg documents:
    // "ICC_PROFILE\0", sequence number, chunk count, then the bytes.
    (void)m;
    static const char kTag[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    // Indexed by the sequence number, which starts at 1 and fits in a byte, so 256 entries suffice
    // and entry 0 stays unused.
    unsigned int chunkLength[256] = {};
    const JOCTET* chunkData[256] = {};
    int count = 0;
    // Finds chunks only if the client called jpeg_save_markers for APP2 before the header was
    // read, with a limit large enough not to cut them.
    for (jpeg_saved_marker_ptr p = cinfo->marker_list; p; p = p->next) {
        // 14 bytes are the 12 of the tag plus the sequence number and the count; shorter or other
        // APP2 segments are passed over.
        if (p->marker != JPEG_APP0 + 2 || p->data_length < 14 ||
            std::memcmp(p->data, kTag, sizeof(kTag)) != 0)
            continue;
        const int seq = p->data[12], total = p->data[13];
        // The first chunk fixes the count, and all others must agree with it.
        if (count == 0) {
            count = total;
        } else if (total != count) {
            dropin_warn(common(cinfo), JWRN_BOGUS_ICC);
            return FALSE;
        }
        // Refuses a number out of range and a second chunk with a number already taken. A count of
        // 0 fails here too, as no number fits it.
        if (seq == 0 || seq > count || chunkData[seq]) {
            dropin_warn(common(cinfo), JWRN_BOGUS_ICC);
            return FALSE;
        }
        // Points into the saved marker, so nothing has to be freed on the early returns.
        chunkData[seq] = p->data + 14;
        chunkLength[seq] = p->data_length - 14;
    }
    // Having no profile is normal and gives no warning.
    if (count == 0) return FALSE;
    unsigned long length = 0;
    for (int i = 1; i <= count; ++i) {
        // A gap, such as chunks 1 and 3 out of 3, makes the profile unusable.
        if (!chunkData[i]) {
            dropin_warn(common(cinfo), JWRN_BOGUS_ICC);
            return FALSE;
        }
        length += chunkLength[i];
    }
    if (length == 0) return FALSE;
    // Allocated with malloc rather than from a pool, so it outlives the image; the client has to
    // free it.
    auto* copy = static_cast<JOCTET*>(std::malloc(length));
    if (!copy) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 0);
        return FALSE;
    }
    unsigned long at = 0;
    // Joins the chunks by sequence number, so their order in the file doesn't matter. The output
    // pointers are set after the copy is complete and stay null and 0 on every earlier return.
    for (int i = 1; i <= count; ++i) {
        std::memcpy(copy + at, chunkData[i], chunkLength[i]);
        at += chunkLength[i];
    }
    *icc_data_ptr = copy;
    *icc_data_len = static_cast<unsigned int>(length);
    return TRUE;
}

}  // extern "C"
