// The drop-in's compression parameters: defaults, colour spaces, quantization tables, scripts.
#include <cstring>

#include "compress_internal.h"

namespace {

// Fills a compressor object with the parameters a later compression start reads: component layout,
// quantization and Huffman tables, and the progressive scan script. jpeg_set_defaults is the root
// of the flow. It allocates the component array, loads the tables, resets the coding options and
// lets the input colour space choose the file's colour space, which in turn fills the components.
// The other setters refine that result, so they belong after it, and the script builder also needs
// the colour space to be final. All state lives in the client's cinfo, and the table and component
// arrays are reused from call to call.
j_common_ptr common(j_compress_ptr cinfo) { return reinterpret_cast<j_common_ptr>(cinfo); }

// The script libjpeg's documentation calls the default progression: DC
// first, the luma's low band, the chroma, the luma's high band, then the
// refinements. The codec's own progressive script is this one.
int simple_script(jpeg_scan_info* s, int ncomps, bool ycc) {
    // Called twice for one script: with a null s it only counts, then it fills the space allocated
    // from that count. Both calls must take the same path, or the fill would overrun the space.
    // YCbCr gives 10 scans; otherwise up to four components give 2 + 4n, so gray gives 6 and three
    // RGB components 14.
    int n = 0;
    auto one = [&](int c, int ss, int se, int ah, int al) {
        if (s) {
            s[n].comps_in_scan = 1;
            s[n].component_index[0] = c;
            s[n].Ss = ss;
            s[n].Se = se;
            s[n].Ah = ah;
            s[n].Al = al;
        }
        ++n;
    };
    auto dc = [&](int ah, int al) {
        // A scan can interleave only MAX_COMPS_IN_SCAN components. With more, each gets a DC scan
        // of its own, so five components give five scans here instead of one.
        if (ncomps <= MAX_COMPS_IN_SCAN) {
            if (s) {
                s[n].comps_in_scan = ncomps;
                for (int c = 0; c < ncomps; ++c) s[n].component_index[c] = c;
                s[n].Ss = s[n].Se = 0;
                s[n].Ah = ah;
                s[n].Al = al;
            }
            ++n;
        } else {
            for (int c = 0; c < ncomps; ++c) one(c, 0, 0, ah, al);
        }
    };
    if (ycc) {
        dc(0, 1);
        // Al = 2 holds back the two lowest bits of the luma's AC coefficients; the later scans
        // with Ah/Al of 2/1 and 1/0 add them one at a time. The chroma starts at Al = 1 and needs
        // a single refinement. A refinement's Ah must equal the Al its band was last sent with, so
        // these lines can't be reordered freely.
        one(0, 1, 5, 0, 2);
        one(2, 1, 63, 0, 1);
        one(1, 1, 63, 0, 1);
        one(0, 6, 63, 0, 2);
        one(0, 1, 63, 2, 1);
        dc(1, 0);
        one(2, 1, 63, 1, 0);
        one(1, 1, 63, 1, 0);
        one(0, 1, 63, 1, 0);
        return n;
    }
    dc(0, 1);
    for (int c = 0; c < ncomps; ++c) one(c, 1, 5, 0, 2);
    for (int c = 0; c < ncomps; ++c) one(c, 6, 63, 0, 2);
    for (int c = 0; c < ncomps; ++c) one(c, 1, 63, 2, 1);
    dc(1, 0);
    for (int c = 0; c < ncomps; ++c) one(c, 1, 63, 1, 0);
    return n;
}

// The single t selects both the DC and the AC table slot. The array must already exist, and fields
// not named here keep their values.
void set_comp(j_compress_ptr cinfo, int i, int id, int h, int v, int q, int t) {
    jpeg_component_info* c = &cinfo->comp_info[i];
    c->component_id = id;
    c->h_samp_factor = h;
    c->v_samp_factor = v;
    c->quant_tbl_no = q;
    c->dc_tbl_no = t;
    c->ac_tbl_no = t;
    c->component_index = i;
}

// Slot 0 and 1 of one class from the codec's standard tables.
void std_huff_tables(j_compress_ptr cinfo) {
    for (int ac = 0; ac < 2; ++ac) {
        for (int chroma = 0; chroma < 2; ++chroma) {
            JHUFF_TBL** slot =
                ac ? &cinfo->ac_huff_tbl_ptrs[chroma] : &cinfo->dc_huff_tbl_ptrs[chroma];
            const VrJHuffTbl* t = ac ? StdACTbls[chroma] : StdDCTbls[chroma];
            // A table already in the slot is overwritten in place, so a client's own table in slot
            // 0 or 1 is replaced; higher slots are left alone.
            if (!*slot) *slot = jpeg_alloc_huff_table(common(cinfo));
            if (!*slot) return;
            std::memset((*slot)->bits, 0, sizeof((*slot)->bits));
            std::memset((*slot)->huffval, 0, sizeof((*slot)->huffval));
            // The counts per code length, 1 to 16 bits, add up to the number of symbols, which is
            // how many values the copy below takes. The rest of huffval stays zero from the
            // clearing above.
            int total = 0;
            for (int l = 1; l <= 16; ++l) {
                (*slot)->bits[l] = static_cast<UINT8>(t->Counts()[l]);
                total += t->Counts()[l];
            }
            std::memcpy((*slot)->huffval, t->Values(), static_cast<std::size_t>(total));
            (*slot)->sent_table = FALSE;
        }
    }
}

}  // namespace

void dropin_set_colorspace(j_compress_ptr cinfo, int cs) {
    if (!dropin_check_state(common(cinfo), DROPIN_CSTATE_START)) return;
    // Copied as raw bytes because cs may hold a value outside the enumeration, which must not pass
    // through the enum type.
    std::memcpy(&cinfo->jpeg_color_space, &cs, sizeof cs);
    // Both flags are cleared first so that a switch of colour space doesn't keep the marker of the
    // previous one.
    cinfo->write_JFIF_header = FALSE;
    cinfo->write_Adobe_marker = FALSE;
    switch (cs) {
        case JCS_GRAYSCALE:
            cinfo->write_JFIF_header = TRUE;
            cinfo->num_components = 1;
            set_comp(cinfo, 0, 1, 1, 1, 0, 0);
            break;
        case JCS_RGB:
            cinfo->write_Adobe_marker = TRUE;
            cinfo->num_components = 3;
            // The ids are the ASCII letters R, G and B; CMYK below does the same with its own
            // letters.
            set_comp(cinfo, 0, 0x52, 1, 1, 0, 0);
            set_comp(cinfo, 1, 0x47, 1, 1, 0, 0);
            set_comp(cinfo, 2, 0x42, 1, 1, 0, 0);
            break;
        case JCS_YCbCr:
            cinfo->write_JFIF_header = TRUE;
            cinfo->num_components = 3;
            // 2x2 against the chroma's 1x1 halves the chroma in both directions. Luma uses table
            // slot 0 and chroma slot 1, the slots that jpeg_set_linear_quality and std_huff_tables
            // fill.
            set_comp(cinfo, 0, 1, 2, 2, 0, 0);
            set_comp(cinfo, 1, 2, 1, 1, 1, 1);
            set_comp(cinfo, 2, 3, 1, 1, 1, 1);
            break;
        case JCS_CMYK:
            cinfo->write_Adobe_marker = TRUE;
            cinfo->num_components = 4;
            set_comp(cinfo, 0, 0x43, 1, 1, 0, 0);
            set_comp(cinfo, 1, 0x4D, 1, 1, 0, 0);
            set_comp(cinfo, 2, 0x59, 1, 1, 0, 0);
            set_comp(cinfo, 3, 0x4B, 1, 1, 0, 0);
            break;
        case JCS_YCCK:
            cinfo->write_Adobe_marker = TRUE;
            cinfo->num_components = 4;
            set_comp(cinfo, 0, 1, 2, 2, 0, 0);
            set_comp(cinfo, 1, 2, 1, 1, 1, 1);
            set_comp(cinfo, 2, 3, 1, 1, 1, 1);
            // The fourth component keeps full resolution and shares the luma's tables.
            set_comp(cinfo, 3, 4, 2, 2, 0, 0);
            break;
        case JCS_UNKNOWN:
            // Nothing is known of the components but their number, so input_components must be set
            // before this call. Ids count from 0 and nothing is subsampled.
            cinfo->num_components = cinfo->input_components;
            if (cinfo->num_components < 1 || cinfo->num_components > MAX_COMPONENTS) {
                dropin_raise(common(cinfo), JERR_COMPONENT_COUNT, cinfo->num_components,
                             MAX_COMPONENTS);
                return;
            }
            for (int i = 0; i < cinfo->num_components; ++i) set_comp(cinfo, i, i, 1, 1, 0, 0);
            break;
        default:
            dropin_raise(common(cinfo), JERR_BAD_J_COLORSPACE);
    }
}

extern "C" {

int jpeg_quality_scaling(int quality) {
    // Quality 50 is the table itself, 100 all ones, below 50 the scale grows as 5000 / q.
    if (quality <= 0) quality = 1;
    if (quality > 100) quality = 100;
    // The result is a percentage: quality 25 gives 200, 75 gives 50 and 100 gives 0, which
    // jpeg_add_quant_table then lifts to entries of 1.
    return quality < 50 ? 5000 / quality : 200 - quality * 2;
}

void jpeg_add_quant_table(j_compress_ptr cinfo, int which_tbl, const unsigned int* basic_table,
                          int scale_factor, boolean force_baseline) {
    if (!dropin_check_state(common(cinfo), DROPIN_CSTATE_START)) return;
    if (which_tbl < 0 || which_tbl >= NUM_QUANT_TBLS) {
        dropin_raise(common(cinfo), JERR_DQT_INDEX, which_tbl);
        return;
    }
    if (!basic_table) {
        dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
        return;
    }
    JQUANT_TBL** slot = &cinfo->quant_tbl_ptrs[which_tbl];
    if (!*slot) *slot = jpeg_alloc_quant_table(common(cinfo));
    if (!*slot) return;
    for (int i = 0; i < DCTSIZE2; ++i) {
        // Adding 50 rounds to nearest: an entry of 16 at scale 50 becomes 850 / 100 = 8.
        long v = (static_cast<long>(basic_table[i]) * scale_factor + 50L) / 100L;
        // A quantizer of zero would mean division by zero, so 1 is the floor.
        if (v <= 0L) v = 1L;
        if (v > 32767L) v = 32767L;
        // Baseline tables hold 8-bit entries: 99 at scale 5000 comes to 4950 and is cut to 255.
        if (force_baseline && v > 255L) v = 255L;
        (*slot)->quantval[i] = static_cast<UINT16>(v);
    }
    (*slot)->sent_table = FALSE;
}

void jpeg_set_linear_quality(j_compress_ptr cinfo, int scale_factor, boolean force_baseline) {
    // The codec's standard tables at quality 50 are the tables themselves.
    for (int chroma = 0; chroma < 2; ++chroma) {
        unsigned int base[DCTSIZE2];
        // Always starts from the unscaled table, so repeated calls replace the earlier quality and
        // don't compound with it.
        dropin_std_quant_values(chroma, base);
        jpeg_add_quant_table(cinfo, chroma, base, scale_factor, force_baseline);
    }
}

void jpeg_set_quality(j_compress_ptr cinfo, int quality, boolean force_baseline) {
    jpeg_set_linear_quality(cinfo, jpeg_quality_scaling(quality), force_baseline);
}

void jpeg_set_colorspace(j_compress_ptr cinfo, J_COLOR_SPACE colorspace) {
    dropin_set_colorspace(cinfo, dropin_enum(colorspace));
}

void jpeg_default_colorspace(j_compress_ptr cinfo) {
    switch (dropin_enum(cinfo->in_color_space)) {
        case JCS_GRAYSCALE:
            jpeg_set_colorspace(cinfo, JCS_GRAYSCALE);
            break;
        case JCS_RGB:
        case JCS_EXT_RGB:
        case JCS_EXT_RGBX:
        case JCS_EXT_BGR:
        case JCS_EXT_BGRX:
        case JCS_EXT_XBGR:
        case JCS_EXT_XRGB:
        case JCS_EXT_RGBA:
        case JCS_EXT_BGRA:
        case JCS_EXT_ABGR:
        case JCS_EXT_ARGB:
        case JCS_YCbCr:
            // RGB input in any pixel order defaults to a YCbCr file. A client that wants RGB
            // stored must call jpeg_set_colorspace after the defaults.
            jpeg_set_colorspace(cinfo, JCS_YCbCr);
            break;
        case JCS_CMYK:
            jpeg_set_colorspace(cinfo, JCS_CMYK);
            break;
        case JCS_YCCK:
            jpeg_set_colorspace(cinfo, JCS_YCCK);
            break;
        case JCS_UNKNOWN:
            jpeg_set_colorspace(cinfo, JCS_UNKNOWN);
            break;
        default:
            dropin_raise(common(cinfo), JERR_BAD_IN_COLORSPACE);
    }
}

// in_color_space must be set before this call, and input_components too when that space is
// JCS_UNKNOWN. Calling it again discards earlier choices, a scan script included.
void jpeg_set_defaults(j_compress_ptr cinfo) {
    if (!dropin_check_state(common(cinfo), DROPIN_CSTATE_START)) return;
    // Allocated once from the permanent pool, so it outlives each image, and at full
    // MAX_COMPONENTS size, so a later change of colour space never has to grow it.
    if (!cinfo->comp_info)
        cinfo->comp_info = static_cast<jpeg_component_info*>((*cinfo->mem->alloc_small)(
            common(cinfo), JPOOL_PERMANENT, MAX_COMPONENTS * sizeof(jpeg_component_info)));
    if (!cinfo->comp_info) return;
    std::memset(cinfo->comp_info, 0, MAX_COMPONENTS * sizeof(jpeg_component_info));
    cinfo->data_precision = BITS_IN_JSAMPLE;
    jpeg_set_quality(cinfo, 75, TRUE);
    std_huff_tables(cinfo);
    for (int i = 0; i < NUM_ARITH_TBLS; ++i) {
        cinfo->arith_dc_L[i] = 0;
        cinfo->arith_dc_U[i] = 1;
        cinfo->arith_ac_K[i] = 5;
    }
    cinfo->scan_info = nullptr;
    cinfo->num_scans = 0;
    cinfo->raw_data_in = FALSE;
    cinfo->arith_code = FALSE;
    cinfo->optimize_coding = FALSE;
    cinfo->CCIR601_sampling = FALSE;
    cinfo->smoothing_factor = 0;
    cinfo->dct_method = JDCT_ISLOW;
    cinfo->restart_interval = 0;
    cinfo->restart_in_rows = 0;
    cinfo->JFIF_major_version = 1;
    cinfo->JFIF_minor_version = 1;
    cinfo->density_unit = 0;
    cinfo->X_density = 1;
    cinfo->Y_density = 1;
    // Comes after the array is allocated and cleared, since it fills the component entries that
    // the clearing would wipe.
    jpeg_default_colorspace(cinfo);
}

void jpeg_simple_progression(j_compress_ptr cinfo) {
    if (!dropin_check_state(common(cinfo), DROPIN_CSTATE_START)) return;
    const int ncomps = cinfo->num_components;
    // The YCbCr script addresses components 0 to 2 directly, hence the check on the count as well
    // as the colour space.
    const bool ycc = ncomps == 3 && dropin_enum(cinfo->jpeg_color_space) == JCS_YCbCr;
    const int nscans = simple_script(nullptr, ncomps, ycc);
    // The space is kept from one image to the next while it is large enough.
    if (!cinfo->script_space || cinfo->script_space_size < nscans) {
        // Room for at least 10 scans lets an object that begins with gray (6 scans) move on to
        // YCbCr (10) in the same space.
        cinfo->script_space_size = nscans > 10 ? nscans : 10;
        cinfo->script_space = static_cast<jpeg_scan_info*>((*cinfo->mem->alloc_small)(
            common(cinfo), JPOOL_PERMANENT,
            static_cast<std::size_t>(cinfo->script_space_size) * sizeof(jpeg_scan_info)));
        if (!cinfo->script_space) return;
    }
    simple_script(cinfo->script_space, ncomps, ycc);
    cinfo->scan_info = cinfo->script_space;
    cinfo->num_scans = nscans;
}

// TRUE marks the tables as already sent, FALSE as still to be written. jpeg_add_quant_table resets
// the mark on the table it fills, so suppression has to follow any table changes. Empty slots are
// skipped.
void jpeg_suppress_tables(j_compress_ptr cinfo, boolean suppress) {
    for (int i = 0; i < NUM_QUANT_TBLS; ++i)
        if (cinfo->quant_tbl_ptrs[i]) cinfo->quant_tbl_ptrs[i]->sent_table = suppress;
    for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
        if (cinfo->dc_huff_tbl_ptrs[i]) cinfo->dc_huff_tbl_ptrs[i]->sent_table = suppress;
        if (cinfo->ac_huff_tbl_ptrs[i]) cinfo->ac_huff_tbl_ptrs[i]->sent_table = suppress;
    }
}

}  // extern "C"
