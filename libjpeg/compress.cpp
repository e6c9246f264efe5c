// compress: the drop-in's compressor object, jpeg_start_compress to jpeg_finish_compress, and
// markers.
#include <new>

#include "compress_internal.h"
#include "dsp/kernels.h"

namespace {

// The cast rests on libjpeg's layout: compression and decompression objects begin with the same
// common fields, so the shared error, memory and progress code can take either one.
j_common_ptr common(j_compress_ptr cinfo) { return reinterpret_cast<j_common_ptr>(cinfo); }

// The image size libjpeg accepts; the codec's 16-bit frame fields hold it.
constexpr JDIMENSION kMaxDimension = 65500;

// The range test relies on the extended orders having consecutive enum values from JCS_EXT_RGB to
// JCS_EXT_ARGB. JCS_RGB lies outside that run and is compared by itself.
bool is_rgb_family(int cs) { return cs == JCS_RGB || (cs >= JCS_EXT_RGB && cs <= JCS_EXT_ARGB); }

// Samples per pixel and where R, G and B sit in each RGB order.
void rgb_layout(int cs, int* size, int* r, int* g, int* b) {
    *size = 3;
    *r = 0, *g = 1, *b = 2;
    // JCS_RGB and JCS_EXT_RGB match no case and keep the values set above: three bytes per pixel,
    // in the order R, G, B.
    switch (cs) {
        case JCS_EXT_RGBX:
        case JCS_EXT_RGBA:
            *size = 4;
            break;
        case JCS_EXT_BGR:
            *r = 2, *b = 0;
            break;
        // With bytes B, G, R, X, red is read from byte 2 and blue from byte 0; green stays at 1.
        // The fourth byte widens the step from pixel to pixel and is not read.
        case JCS_EXT_BGRX:
        case JCS_EXT_BGRA:
            *size = 4, *r = 2, *b = 0;
            break;
        case JCS_EXT_XBGR:
        case JCS_EXT_ABGR:
            *size = 4, *r = 3, *g = 2, *b = 1;
            break;
        case JCS_EXT_XRGB:
        case JCS_EXT_ARGB:
            *size = 4, *r = 1, *g = 2, *b = 3;
            break;
        default:
            break;
    }
}

// A single scan that does not carry coefficients 0 to 63 at full precision makes the whole script
// progressive, and check_script then holds every scan to the progressive rules.
bool progressive_script(const jpeg_scan_info* scans, int n) {
    for (int i = 0; i < n; ++i)
        if (scans[i].Ss != 0 || scans[i].Se != DCTSIZE2 - 1 || scans[i].Ah != 0 || scans[i].Al != 0)
            return true;
    return false;
}

// The checks libjpeg makes of a scan script, with its message codes.
bool check_script(j_compress_ptr cinfo, bool* progressive) {
    // dropin_compress_plan has already held num_components to MAX_COMPONENTS, which is what keeps
    // the component indexes within sent and last below.
    const int n = cinfo->num_scans;
    const jpeg_scan_info* s = cinfo->scan_info;
    if (n <= 0) {
        dropin_raise(common(cinfo), JERR_BAD_SCAN_SCRIPT, 0);
        return false;
    }
    *progressive = progressive_script(s, n);
    // Sequential: whether a scan carried the component; progressive: per
    // coefficient -1 until sent, then the Al of the last scan that sent it.
    bool sent[MAX_COMPONENTS] = {};
    // The mark for "not sent" is -1 because 0 is a real Al: it says the coefficient has been sent
    // down to its last bit.
    int last[MAX_COMPONENTS][DCTSIZE2];
    for (auto& row : last)
        for (int& v : row) v = -1;
    for (int i = 0; i < n; ++i) {
        const jpeg_scan_info& e = s[i];
        // This has to come before the loops that read component_index, since comps_in_scan is
        // their bound.
        if (e.comps_in_scan < 1 || e.comps_in_scan > MAX_COMPS_IN_SCAN) {
            dropin_raise(common(cinfo), JERR_COMPONENT_COUNT, e.comps_in_scan, MAX_COMPS_IN_SCAN);
            return false;
        }
        for (int c = 0; c < e.comps_in_scan; ++c) {
            const int idx = e.component_index[c];
            // Indexes must rise strictly within a scan, which rules out a duplicate as well as a
            // wrong order. They are range-checked here because the code below uses them to index
            // last and sent. Scan numbers in the messages count from 1.
            if (idx < 0 || idx >= cinfo->num_components ||
                (c > 0 && idx <= e.component_index[c - 1])) {
                dropin_raise(common(cinfo), JERR_BAD_SCAN_SCRIPT, i + 1);
                return false;
            }
        }
        if (*progressive) {
            // The band must lie within 0 to 63. A DC scan carries coefficient 0 alone and may hold
            // several components; an AC scan belongs to one component. The loop below runs only
            // when these tests pass, so its reads of p[k] stay in range.
            bool bad = e.Ss < 0 || e.Ss >= DCTSIZE2 || e.Se < e.Ss || e.Se >= DCTSIZE2 ||
                       e.Ah < 0 || e.Ah > 10 || e.Al < 0 || e.Al > 10 || (e.Ss == 0 && e.Se != 0) ||
                       (e.Ss != 0 && e.comps_in_scan != 1);
            // A value is sent once, after its component's DC, then refined
            // one bit at a time.
            for (int c = 0; c < e.comps_in_scan && !bad; ++c) {
                const int* p = last[e.component_index[c]];
                if (e.Ss > 0 && p[0] < 0) bad = true;
                // For example, a scan with Ss 1, Se 5, Ah 0, Al 2 records 2 for coefficients 1 to
                // 5. A refinement with Ah 2, Al 1 then passes; Ah 2, Al 0 skips a bit and fails,
                // and so does a second scan of the band with Ah 0.
                for (int k = e.Ss; k <= e.Se && !bad; ++k)
                    bad = e.Ah == 0 ? p[k] >= 0 : p[k] != e.Ah || e.Al != e.Ah - 1;
            }
            if (bad) {
                dropin_raise(common(cinfo), JERR_BAD_PROG_SCRIPT, i + 1);
                return false;
            }
            // The record changes only after the whole scan has passed, so each scan is judged
            // against the scans before it.
            for (int c = 0; c < e.comps_in_scan; ++c)
                for (int k = e.Ss; k <= e.Se; ++k) last[e.component_index[c]][k] = e.Al;
        } else {
            bool bad = e.Ss != 0 || e.Se != DCTSIZE2 - 1 || e.Ah != 0 || e.Al != 0;
            for (int c = 0; c < e.comps_in_scan; ++c) {
                // A sequential scan codes its components completely, so a component that turns up
                // in a second scan is an error.
                bool& carried = sent[e.component_index[c]];
                bad = bad || carried;
                carried = true;
            }
            if (bad) {
                dropin_raise(common(cinfo), JERR_BAD_SCAN_SCRIPT, i + 1);
                return false;
            }
        }
    }
    // Every component in some scan; in a progressive script its DC.
    for (int c = 0; c < cinfo->num_components; ++c) {
        // A progressive script may leave AC coefficients unsent or not fully refined; only a
        // component without any DC scan is refused.
        if (*progressive ? last[c][0] < 0 : !sent[c]) {
            dropin_raise(common(cinfo), JERR_MISSING_DATA);
            return false;
        }
    }
    return true;
}

// The scans the codec writes: the client's script, or one scan of every
// component (one per component where they cannot share one, as the codec
// does), each component with the client's table slots. True when a slot is
// above 1, which a baseline frame cannot name.
bool plan_scans(j_compress_ptr cinfo, jpeg_comp_master* st) {
    // The state object outlives an image, so the list may still hold the scans of the one before.
    st->scans.clear();
    bool wide = false;
    // Fills one component entry of a scan and notes in wide any table slot above 1, for both the
    // scripted and the default scans.
    auto entry = [&](VrJScanInfo& scan, int at, int idx) {
        const jpeg_component_info& ci = cinfo->comp_info[idx];
        scan.Comp[at] = {idx, ci.component_id, ci.dc_tbl_no, ci.ac_tbl_no};
        wide = wide || ci.dc_tbl_no > 1 || ci.ac_tbl_no > 1;
    };
    const int n = cinfo->num_components;
    // check_script has accepted the script by now, so its counts and indexes are used without
    // further tests.
    if (cinfo->scan_info) {
        for (int i = 0; i < cinfo->num_scans; ++i) {
            const jpeg_scan_info& e = cinfo->scan_info[i];
            VrJScanInfo scan{};
            scan.CompNumber = e.comps_in_scan;
            for (int c = 0; c < e.comps_in_scan; ++c) entry(scan, c, e.component_index[c]);
            scan.Ss = e.Ss, scan.Se = e.Se, scan.Ah = e.Ah, scan.Al = e.Al;
            st->scans.push_back(scan);
        }
        return wide;
    }
    // Counts the blocks one interleaved MCU would hold. With factors 2x2, 1x1 and 1x1 that is 4 +
    // 1 + 1 = 6, which fits in one scan; four components of 2x2 need 16, over the limit of 10, and
    // get a scan each.
    int blocks = 0;
    for (int c = 0; c < n; ++c)
        blocks +=
            n == 1 ? 1 : cinfo->comp_info[c].h_samp_factor * cinfo->comp_info[c].v_samp_factor;
    const bool together = n <= MAX_COMPS_IN_SCAN && blocks <= C_MAX_BLOCKS_IN_MCU;
    // The step is n when the components share a scan, so the loop then runs once; otherwise it
    // makes one scan for each component.
    for (int c = 0; c < n; c += together ? n : 1) {
        VrJScanInfo scan{};
        scan.CompNumber = together ? n : 1;
        for (int k = 0; k < scan.CompNumber; ++k) entry(scan, k, c + k);
        // Ah and Al keep the zeros of the initializer: a full-precision scan of all 64
        // coefficients.
        scan.Ss = 0, scan.Se = DCTSIZE2 - 1;
        st->scans.push_back(scan);
    }
    return wide;
}

// libjpeg's checks of a Huffman table it codes with: at most 256 symbols,
// the code of all 1-bits left free, no symbol twice, DC symbols up to 15.
bool huff_table_sound(const JHUFF_TBL* t, bool dc) {
    // Measures code space in units of the longest code: a code of length len takes 2^(16 - len) of
    // the 65536 units. One code of length 1 and one of length 2 take 32768 + 16384 = 49152 and
    // pass. Two codes of length 1 take all 65536, which uses up the all-ones code, and are
    // refused.
    long space = 0;
    int count = 0;
    for (int len = 1; len <= 16; ++len) {
        count += t->bits[len];
        space += static_cast<long>(t->bits[len]) << (16 - len);
    }
    // The count is tested before the loop below, which reads that many entries of huffval, an
    // array of 256.
    if (count > 256 || space >= 65536L) return false;
    bool seen[256] = {};
    for (int i = 0; i < count; ++i) {
        const int v = t->huffval[i];
        // A symbol listed twice would have two codes. A DC symbol is the bit length of a
        // difference, hence its lower limit.
        if (seen[v] || (dc && v > 15)) return false;
        seen[v] = true;
    }
    return true;
}

// The client's tables the scans code with, when they are not optimized.
bool check_huff_tables(j_compress_ptr cinfo, const jpeg_comp_master* st) {
    // Reads the scan list, so plan_scans must have run. It applies to sequential files only, where
    // each scan codes both DC and AC, so both tables are required of every component.
    for (const VrJScanInfo& scan : st->scans) {
        for (int c = 0; c < scan.CompNumber; ++c) {
            for (int ac = 0; ac < 2; ++ac) {
                const int slot = ac ? scan.Comp[c].Ta : scan.Comp[c].Td;
                JHUFF_TBL* const* tables = ac ? cinfo->ac_huff_tbl_ptrs : cinfo->dc_huff_tbl_ptrs;
                // The slot comes from the client's comp_info and is range-checked before it
                // indexes the table array.
                if (slot < 0 || slot >= NUM_HUFF_TBLS || !tables[slot]) {
                    dropin_raise(common(cinfo), JERR_NO_HUFF_TABLE, slot);
                    return false;
                }
                if (!huff_table_sound(tables[slot], ac == 0)) {
                    dropin_raise(common(cinfo), JERR_BAD_HUFF_TABLE);
                    return false;
                }
            }
        }
    }
    return true;
}

// Raw data is in the file's colour space already: the codec takes it as is.
bool plan_raw_colors(j_compress_ptr cinfo, jpeg_comp_master* st) {
    VrJCompressor::OutputParams& p = st->params;
    const int nc = cinfo->num_components;
    bool ok = true;
    // The component count must match the colour space, since no conversion takes place that could
    // change it.
    switch (dropin_enum(cinfo->jpeg_color_space)) {
        case JCS_GRAYSCALE:
            p.ColorSpace = VrJCS_Gray;
            ok = nc == 1;
            break;
        case JCS_YCbCr:
            p.ColorSpace = VrJCS_YCbCr;
            ok = nc == 3;
            break;
        case JCS_CMYK:
            p.ColorSpace = VrJCS_CMYK;
            ok = nc == 4;
            break;
        // Both are handed over as plain components with no colour meaning to the codec, so no
        // particular count is asked for.
        case JCS_RGB:
        case JCS_UNKNOWN:
            p.ColorSpace = VrJCS_Unknown;
            break;
        // YCCK and the extended pixel orders end here: neither has a raw form in this mapping.
        default:
            ok = false;
    }
    if (!ok) {
        dropin_raise(common(cinfo), JERR_CONVERSION_NOTIMPL);
        return false;
    }
    p.ComponentNumber = nc;
    st->rowForm = ROWS_DIRECT;
    st->pixelSize = nc;
    // Chroma of YCbCr uses the codec's table slot 1 and everything else slot 0. plan_tables later
    // uses codecTq to place the client's tables.
    for (int i = 0; i < nc; ++i) st->codecTq[i] = p.ColorSpace == VrJCS_YCbCr && i > 0 ? 1 : 0;
    return true;
}

// The codec's form of the client's colour spaces, and how rows get there.
bool plan_colors(j_compress_ptr cinfo, jpeg_comp_master* st) {
    // With raw data there are no pixels to convert, so in_color_space is not looked at.
    if (cinfo->raw_data_in) return plan_raw_colors(cinfo, st);
    const int in = dropin_enum(cinfo->in_color_space), out = dropin_enum(cinfo->jpeg_color_space);
    const int ic = cinfo->input_components, nc = cinfo->num_components;
    VrJCompressor::OutputParams& p = st->params;
    st->rowForm = ROWS_DIRECT;
    st->pixelSize = ic;
    st->firstTableOnly = false;
    bool inOk = true;
    if (is_rgb_family(in)) {
        int size;
        // The offsets are stored for put_row, which uses them when it reorders pixels or computes
        // luma. The size is needed only to check input_components.
        rgb_layout(in, &size, &st->rOff, &st->gOff, &st->bOff);
        inOk = ic == size;
    } else if (in == JCS_GRAYSCALE) {
        inOk = ic == 1;
    } else if (in == JCS_YCbCr) {
        inOk = ic == 3;
    } else if (in == JCS_CMYK || in == JCS_YCCK) {
        inOk = ic == 4;
    } else if (in != JCS_UNKNOWN) {
        dropin_raise(common(cinfo), JERR_BAD_IN_COLORSPACE);
        return false;
    }
    // The range test matters most for JCS_UNKNOWN input, which has no fixed sample count of its
    // own.
    if (!inOk || ic < 1 || ic > MAX_COMPONENTS) {
        dropin_raise(common(cinfo), JERR_BAD_IN_COLORSPACE);
        return false;
    }
    bool ok = false;
    // A case that cannot serve the input leaves ok false, and the code after the switch turns that
    // into the error.
    switch (out) {
        case JCS_GRAYSCALE:
            if (nc != 1) break;
            p.ColorSpace = VrJCS_Gray;
            ok = true;
            // Gray output takes gray rows as they are, computes luma from the RGB orders, and
            // keeps only the first sample of YCbCr and YCCK pixels, which is Y already.
            if (in == JCS_GRAYSCALE)
                st->rowForm = ROWS_DIRECT;
            else if (is_rgb_family(in))
                st->rowForm = ROWS_LUMA;
            else if (in == JCS_YCbCr || in == JCS_YCCK)
                st->rowForm = ROWS_FIRST;
            else
                ok = false;
            break;
        case JCS_YCbCr:
            if (nc != 3) break;
            if (is_rgb_family(in)) {
                // The colour space given to the codec is that of the rows, not of the file: it
                // receives RGB and does the conversion to YCbCr itself.
                p.ColorSpace = VrJCS_RGB;
                // Rows already in three-byte R, G, B order go to the codec untouched; the other
                // orders are first copied into that form by put_row.
                st->rowForm = in == JCS_RGB || in == JCS_EXT_RGB ? ROWS_DIRECT : ROWS_REORDER;
                ok = true;
            } else if (in == JCS_YCbCr) {
                p.ColorSpace = VrJCS_YCbCr;
                ok = true;
            }
            break;
        case JCS_RGB:
            // Stored as RGB: three plain components under their own identifiers.
            if (nc != 3 || !is_rgb_family(in)) break;
            p.ColorSpace = VrJCS_Unknown;
            st->rowForm = in == JCS_RGB || in == JCS_EXT_RGB ? ROWS_DIRECT : ROWS_REORDER;
            ok = true;
            break;
        case JCS_CMYK:
            if (nc != 4 || in != JCS_CMYK) break;
            p.ColorSpace = VrJCS_CMYK;
            ok = true;
            break;
        case JCS_UNKNOWN:
            // The rows go to the codec unchanged, so each input sample must be one file component.
            if (in != JCS_UNKNOWN || nc != ic) break;
            p.ColorSpace = VrJCS_Unknown;
            ok = true;
            break;
        case JCS_YCCK:
            // The codec takes no YCCK rows: CMYK asked to be stored as YCCK
            // is stored as CMYK (Adobe transform 0), every component at full
            // resolution with the first component's table. A reader gets the
            // same samples back; the file is larger.
            if (nc != 4 || in != JCS_CMYK) break;
            p.ColorSpace = VrJCS_CMYK;
            // This overrides the factors that dropin_compress_plan copied from the client, so
            // plan_colors has to run after it. params.Sampling points at this same array and sees
            // the change.
            for (int i = 0; i < nc; ++i) st->sampling[i].H = st->sampling[i].V = 1;
            // All four CMYK components use codec slot 0. Taking the first component's table for
            // each of them keeps plan_tables from refusing a client whose components name
            // different tables.
            st->firstTableOnly = true;
            ok = true;
            break;
        default:
            break;
    }
    if (!ok) {
        // A value outside the enum is reported as a bad colour space; a known one that cannot be
        // made from this input is reported as a missing conversion.
        if (out < JCS_UNKNOWN || out > JCS_EXT_ARGB)
            dropin_raise(common(cinfo), JERR_BAD_J_COLORSPACE);
        else
            dropin_raise(common(cinfo), JERR_CONVERSION_NOTIMPL);
        return false;
    }
    p.ComponentNumber = nc;
    // The codec's table slot for each component: luma 0 and chroma 1 for
    // YCbCr, 0 for every other space.
    for (int i = 0; i < nc; ++i)
        st->codecTq[i] =
            (p.ColorSpace == VrJCS_RGB || p.ColorSpace == VrJCS_YCbCr) && i > 0 ? 1 : 0;
    return true;
}

}  // namespace

// Checks the client's settings and turns them into codec parameters, the scan list and the derived
// fields, without writing any output. Colour space and component number in the parameters are left
// to the caller. The order matters: later steps index arrays by counts that earlier ones have
// bounded.
bool dropin_compress_plan(j_compress_ptr cinfo, jpeg_comp_master* st) {
    if (cinfo->image_width == 0 || cinfo->image_height == 0 || cinfo->input_components <= 0) {
        dropin_raise(common(cinfo), JERR_EMPTY_IMAGE);
        return false;
    }
    if (cinfo->image_width > kMaxDimension || cinfo->image_height > kMaxDimension) {
        dropin_raise(common(cinfo), JERR_IMAGE_TOO_BIG, static_cast<int>(kMaxDimension));
        return false;
    }
    if (cinfo->data_precision != BITS_IN_JSAMPLE) {
        dropin_raise(common(cinfo), JERR_BAD_PRECISION, cinfo->data_precision);
        return false;
    }
    // Bounds the count before it is used to walk comp_info, sampling, compIds and the arrays in
    // check_script.
    if (cinfo->num_components < 1 || cinfo->num_components > MAX_COMPONENTS) {
        dropin_raise(common(cinfo), JERR_COMPONENT_COUNT, cinfo->num_components, MAX_COMPONENTS);
        return false;
    }
    if (!cinfo->comp_info) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return false;
    }
    if (cinfo->arith_code) {
        dropin_raise(common(cinfo), JERR_ARITH_NOTIMPL);
        return false;
    }
    if (cinfo->CCIR601_sampling) {
        dropin_raise(common(cinfo), JERR_CCIR601_NOTIMPL);
        return false;
    }
    // Input smoothing is not in the codec.
    if (cinfo->smoothing_factor != 0) {
        dropin_raise(common(cinfo), JERR_NOT_COMPILED);
        return false;
    }
    // The largest factors set the MCU size and the scale against which each component's own size
    // is worked out below.
    int maxH = 1, maxV = 1;
    for (int i = 0; i < cinfo->num_components; ++i) {
        const jpeg_component_info& c = cinfo->comp_info[i];
        if (c.h_samp_factor < 1 || c.h_samp_factor > MAX_SAMP_FACTOR || c.v_samp_factor < 1 ||
            c.v_samp_factor > MAX_SAMP_FACTOR) {
            dropin_raise(common(cinfo), JERR_BAD_SAMPLING);
            return false;
        }
        if (c.h_samp_factor > maxH) maxH = c.h_samp_factor;
        if (c.v_samp_factor > maxV) maxV = c.v_samp_factor;
    }
    bool progressive = false;
    // Without a script, progressive stays false and plan_scans makes up sequential scans.
    if (cinfo->scan_info && !check_script(cinfo, &progressive)) return false;

    VrJCompressor::OutputParams& p = st->params;
    p.Precision = 8;
    p.Width = cinfo->image_width;
    p.Height = cinfo->image_height;
    p.HuffmanCoding = 1;
    // Progressive files are always coded with tables of their own, as
    // libjpeg's progressive files are.
    p.OptimizeTables = cinfo->optimize_coding || progressive ? 1 : 0;
    p.CompType = progressive ? VrJCT_Progressive : VrJCT_Baseline;
    const int n = cinfo->num_components;
    for (int i = 0; i < n; ++i) {
        st->sampling[i].H = cinfo->comp_info[i].h_samp_factor;
        st->sampling[i].V = cinfo->comp_info[i].v_samp_factor;
        st->compIds[i] = cinfo->comp_info[i].component_id;
    }
    p.Sampling = st->sampling;
    p.CompIds = st->compIds;
    // Table slots above 1 need the extended process. (The list may fail to
    // grow: inside dropin_run.)
    bool wide = false;
    // The scan list can throw while it grows. dropin_run keeps the exception from crossing the C
    // interface, and dropin_error_exit is called only after it has returned.
    if (!dropin_run(common(cinfo), [&] { wide = plan_scans(cinfo, st); })) {
        dropin_error_exit(common(cinfo));
        return false;
    }
    // A progressive frame may already name slots above 1, so only baseline is raised.
    if (wide && p.CompType == VrJCT_Baseline) p.CompType = VrJCT_Extended;
    // libjpeg's passes: the rows (which code the first scan or count its
    // symbols), then each further scan, each optimized scan twice.
    const int scans = static_cast<int>(st->scans.size());
    // One interleaved scan with optimized tables makes 2 passes, and a progressive script of 10
    // scans makes 20. report_later_passes compares this number with the scan count to tell whether
    // scans are run twice.
    st->totalPasses = p.OptimizeTables ? 2 * scans : scans;
    // When the codec makes its own tables the client's are not used, so they are neither required
    // nor checked.
    st->clientTables = !p.OptimizeTables;
    if (st->clientTables && !check_huff_tables(cinfo, st)) return false;

    // A single component is coded one block per MCU.
    if (n == 1) maxH = maxV = 1;
    const JDIMENSION mcuW = static_cast<JDIMENSION>(DCTSIZE * maxH);
    const JDIMENSION mcuH = static_cast<JDIMENSION>(DCTSIZE * maxV);
    // Rounds up so that a partial MCU at the right edge counts. Width 100 with a largest factor of
    // 2 gives 16-pixel MCUs and (100 + 15) / 16 = 7 of them.
    const JDIMENSION mcusPerRow = (cinfo->image_width + mcuW - 1) / mcuW;
    unsigned long restart = cinfo->restart_interval;
    // A restart distance in MCU rows takes precedence over restart_interval: 2 rows of 7 MCUs
    // become an interval of 14. The result is written back to cinfo, where the client can read it.
    if (cinfo->restart_in_rows > 0) {
        restart = static_cast<unsigned long>(cinfo->restart_in_rows) * mcusPerRow;
        if (restart > 65535UL) restart = 65535UL;
        cinfo->restart_interval = static_cast<unsigned int>(restart);
    }
    // The restart interval is a 16-bit field in the file, so an interval set directly by the
    // client is capped as well.
    if (restart > 65535UL) restart = 65535UL;
    p.RestartInterval = static_cast<unsigned short>(restart);
    // Only JDCT_IFAST selects the codec's faster path; every other method gets the accurate one.
    st->accurate = dropin_enum(cinfo->dct_method) == JDCT_IFAST ? 0 : 1;

    // The derived fields clients may look at.
    cinfo->progressive_mode = progressive ? TRUE : FALSE;
    // jpeg_write_raw_data uses these two fields for its group height and sample mapping, and
    // report_later_passes counts by total_iMCU_rows, so they serve this code as well as the
    // client.
    cinfo->max_h_samp_factor = maxH;
    cinfo->max_v_samp_factor = maxV;
    cinfo->total_iMCU_rows = (cinfo->image_height + mcuH - 1) / mcuH;
    for (int i = 0; i < n; ++i) {
        jpeg_component_info& c = cinfo->comp_info[i];
        const int h = n == 1 ? 1 : c.h_samp_factor, v = n == 1 ? 1 : c.v_samp_factor;
        c.component_index = i;
        c.DCT_scaled_size = DCTSIZE;
        // Both sizes round up. For width 100, a component with factor 1 against a largest factor
        // of 2 has (100 + 15) / 16 = 7 blocks across and (100 + 1) / 2 = 50 samples.
        c.width_in_blocks = static_cast<JDIMENSION>(
            (static_cast<unsigned long>(cinfo->image_width) * h + DCTSIZE * maxH - 1) /
            (DCTSIZE * maxH));
        c.height_in_blocks = static_cast<JDIMENSION>(
            (static_cast<unsigned long>(cinfo->image_height) * v + DCTSIZE * maxV - 1) /
            (DCTSIZE * maxV));
        c.downsampled_width = static_cast<JDIMENSION>(
            (static_cast<unsigned long>(cinfo->image_width) * h + maxH - 1) / maxH);
        c.downsampled_height = static_cast<JDIMENSION>(
            (static_cast<unsigned long>(cinfo->image_height) * v + maxV - 1) / maxV);
        c.component_needed = TRUE;
    }
    return true;
}

namespace {

// The client's tables in the codec's slots. A component whose table the
// codec cannot give it (two components in one codec slot with different
// tables) is refused.
bool plan_tables(j_compress_ptr cinfo, jpeg_comp_master* st,
                 const JQUANT_TBL* slots[NUM_QUANT_TBLS]) {
    // A slot that no component uses stays null, and build_row_codec and start_frame skip it.
    for (int s = 0; s < NUM_QUANT_TBLS; ++s) slots[s] = nullptr;
    for (int i = 0; i < cinfo->num_components; ++i) {
        // The table number is the client's, while the slot it lands in, codecTq, is the codec's;
        // the two need not agree.
        const int no = cinfo->comp_info[st->firstTableOnly ? 0 : i].quant_tbl_no;
        const JQUANT_TBL* t = no >= 0 && no < NUM_QUANT_TBLS ? cinfo->quant_tbl_ptrs[no] : nullptr;
        if (!t) {
            dropin_raise(common(cinfo), JERR_NO_QUANT_TABLE, no);
            return false;
        }
        const int s = st->codecTq[i];
        // Two components may share a codec slot if they use the same table or tables with equal
        // values. Cb with table 1 and Cr with table 2 both land in slot 1 and pass only when the
        // 64 values match.
        if (slots[s] && slots[s] != t &&
            std::memcmp(slots[s]->quantval, t->quantval, sizeof(t->quantval)) != 0) {
            dropin_raise(common(cinfo), JERR_NOT_COMPILED);
            return false;
        }
        slots[s] = t;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pending bytes
// ---------------------------------------------------------------------------

long DropinPendingStream::do_write(const unsigned char* data, unsigned long count) {
    // The size does not exceed the capacity, so the subtraction cannot wrap.
    if (count > m_cap - m_size) {
        // Capacity doubles until the new bytes fit. With 60000 of 65536 bytes in use, a write of
        // 100000 goes through 131072, which leaves 71072, and stops at 262144.
        std::size_t cap = m_cap ? m_cap : 65536;
        while (cap - m_size < count) {
            // Doubling past half the range of size_t would wrap to a small value, and the loop
            // might then not end.
            if (cap > static_cast<std::size_t>(-1) / 2) throw std::bad_alloc();
            cap *= 2;
        }
        // The result goes into its own variable because realloc leaves the old block allocated
        // when it fails; m_data still owns that block when bad_alloc is thrown.
        auto* grown = static_cast<unsigned char*>(std::realloc(m_data, cap));
        if (!grown) throw std::bad_alloc();
        m_data = grown;
        m_cap = cap;
    }
    std::memcpy(m_data + m_size, data, count);
    m_size += count;
    return static_cast<long>(count);
}

// Pending bytes cannot be copied to another stream; any call raises the codec's internal error.
void DropinPendingStream::do_copy(VrJOStream*) const {
    VrJExcept_Internal::raise(__FILE__, __LINE__);
}

jpeg_comp_master* dropin_compress_state(j_compress_ptr cinfo) {
    // The state is created on first use and kept from image to image until dropin_compress_release
    // deletes it. The nothrow form keeps an exception from reaching C callers; if memory runs out
    // and the raise returns, the caller gets null.
    if (!cinfo->master) {
        cinfo->master = new (std::nothrow) jpeg_comp_master;
        if (!cinfo->master) dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 3);
    }
    return cinfo->master;
}

bool dropin_compress_drain(j_compress_ptr cinfo) {
    // Moves pending bytes into the client's buffer and returns true once none are left. On false
    // the rest stays in st->out in order, so a later call goes on from the same byte.
    jpeg_comp_master* st = cinfo->master;
    jpeg_destination_mgr* dest = cinfo->dest;
    // Counts calls in a row that reported success but left no room. The first is given another try
    // and the second raises the error; any copied bytes set the count back to zero.
    int stalls = 0;
    while (st->out && st->out->Size() > 0) {
        // The buffer is emptied only when it is full and more bytes are waiting. A buffer that has
        // just been filled is left for the next drain or for term_destination.
        if (dest->free_in_buffer == 0) {
            if (!(*dest->empty_output_buffer)(cinfo)) return false;
            // A manager that says it made room and did not would loop forever.
            if (dest->free_in_buffer == 0 && ++stalls > 1) {
                dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
                return false;
            }
            continue;
        }
        stalls = 0;
        std::size_t n = st->out->Size();
        if (n > dest->free_in_buffer) n = dest->free_in_buffer;
        std::memcpy(dest->next_output_byte, st->out->Data(), n);
        dest->next_output_byte += n;
        dest->free_in_buffer -= n;
        st->out->Consume(n);
    }
    return true;
}

void dropin_codec_options(j_compress_ptr cinfo, jpeg_comp_master* st, VrJCompressor::Options* o) {
    // The options only point into st, so the scan list must not be changed once these options have
    // been handed to a codec.
    o->Scans = st->scans.data();
    o->ScanCount = static_cast<int>(st->scans.size());
    if (!st->clientTables) return;
    // Tables left from an earlier image are dropped first; otherwise the test for an existing
    // table below would keep them in place of the client's current ones.
    for (int s = 0; s < NUM_HUFF_TBLS; ++s) {
        st->dcSlots[s] = st->acSlots[s] = nullptr;
        st->dcTables[s].reset();
        st->acTables[s].reset();
    }
    // The slots the scans name; check_huff_tables found them sound.
    for (const VrJScanInfo& scan : st->scans) {
        for (int c = 0; c < scan.CompNumber; ++c) {
            for (int ac = 0; ac < 2; ++ac) {
                const int slot = ac ? scan.Comp[c].Ta : scan.Comp[c].Td;
                std::unique_ptr<VrJHuffTbl>& t = ac ? st->acTables[slot] : st->dcTables[slot];
                // Several components may name the same slot, and the table is built once. Three
                // components using slots 0, 1 and 1 lead to two DC and two AC tables.
                if (t) continue;
                const JHUFF_TBL* h =
                    ac ? cinfo->ac_huff_tbl_ptrs[slot] : cinfo->dc_huff_tbl_ptrs[slot];
                // Entry 0 stays unused, as in the client's bits array, because no code has length
                // 0.
                int counts[17] = {0};
                for (int l = 1; l <= 16; ++l) counts[l] = h->bits[l];
                t.reset(new VrJHuffTbl(counts, h->huffval));
                (ac ? st->acSlots : st->dcSlots)[slot] = t.get();
            }
        }
    }
    o->DcTables = st->dcSlots;
    o->AcTables = st->acSlots;
}

void dropin_std_quant_values(int chroma, unsigned int* out) {
    // The values are read from a table the codec builds itself, so the drop-in needs no copy of
    // them here.
    const VrJQuantTbl t(50, chroma, 0, 8);
    for (int i = 0; i < DCTSIZE2; ++i) out[i] = t[i];
}

void dropin_compress_abort(j_compress_ptr cinfo) {
    jpeg_comp_master* st = cinfo->master;
    if (!st) return;
    // The codec goes first, since it was built with pointers to the header and the output stream
    // released below.
    st->codec.reset();
    st->header.reset();
    st->rowBuf.reset();
    st->lumaBuf.reset();
    st->rawRows.reset();
    st->iccChunks.reset();
    st->out.reset();
    st->markerLeft = 0;
    st->heldRow = false;
    st->firstTableOnly = false;
    // The pointer is only cleared here; nothing is freed through it.
    st->coefArrays = nullptr;
}

void dropin_compress_release(j_compress_ptr cinfo) {
    // Deleting a null pointer does nothing, so this may be called on an object that was never
    // started, or twice.
    delete cinfo->master;
    cinfo->master = nullptr;
}

bool dropin_compress_begin(j_compress_ptr cinfo) {
    jpeg_comp_master* st = cinfo->master;
    (*cinfo->dest->init_destination)(cinfo);
    st->markerLeft = 0;
    // The choice is only stored here. The segment list reaches the codec through its options in
    // build_row_codec.
    st->segments.SetAdobe(cinfo->write_Adobe_marker ? 1 : 0);
    // SOI and the JFIF APP0, as libjpeg writes them at the start; the
    // client's markers follow, then the frame from the codec.
    unsigned char jfif[14] = {'J', 'F', 'I', 'F', 0};
    // Fills the JFIF payload after its five-byte identifier. Densities are written high byte
    // first, so 300 becomes 1 and 44. The last two bytes stay zero: no thumbnail.
    jfif[5] = cinfo->JFIF_major_version;
    jfif[6] = cinfo->JFIF_minor_version;
    jfif[7] = cinfo->density_unit;
    jfif[8] = static_cast<unsigned char>(cinfo->X_density >> 8);
    jfif[9] = static_cast<unsigned char>(cinfo->X_density);
    jfif[10] = static_cast<unsigned char>(cinfo->Y_density >> 8);
    jfif[11] = static_cast<unsigned char>(cinfo->Y_density);
    const bool withJfif = cinfo->write_JFIF_header != FALSE;
    if (!dropin_run(common(cinfo), [&] {
            st->out.reset(new DropinPendingStream);
            st->out->PutMarker(0xD8);
            if (withJfif) {
                st->out->PutMarker(0xE0);
                // The length word counts its own two bytes, so the 14-byte payload gives 16.
                st->out->PutWord(2 + sizeof(jfif));
                st->out->Write(jfif, sizeof(jfif));
            }
            // Flushed so that the drain that follows finds the bytes in the pending store.
            st->out->Flush();
        })) {
        dropin_error_exit(common(cinfo));
        return false;
    }
    return dropin_compress_drain(cinfo);
}

namespace {

// Builds the codec for rows: the DQT segments of the client's tables, then
// the compressor (frame header, Huffman tables, scan headers). Inside
// dropin_run only.
void build_row_codec(j_compress_ptr cinfo, jpeg_comp_master* st, const JQUANT_TBL* const* slots,
                     const bool* writeDqt) {
    VrJQuantTbl* tables[NUM_QUANT_TBLS] = {};
    std::unique_ptr<VrJQuantTbl> owned[NUM_QUANT_TBLS];
    int wide = 0;
    for (int s = 0; s < NUM_QUANT_TBLS; ++s) {
        if (!slots[s]) continue;
        unsigned short v[DCTSIZE2];
        // A zero divisor cannot be used for quantization, so it becomes 1. jpeg_write_tables does
        // the same, which keeps the two kinds of output in agreement.
        for (int k = 0; k < DCTSIZE2; ++k) v[k] = slots[s]->quantval[k] ? slots[s]->quantval[k] : 1;
        owned[s].reset(new VrJQuantTbl(v, 0));
        tables[s] = owned[s].get();
        // This must be known before the codec is built, since the process type in the parameters
        // goes to its constructor.
        if (tables[s]->GetPrecision() == 16) wide = 1;
    }
    // Tables of 16 bits need the extended process.
    if (wide && st->params.CompType == VrJCT_Baseline) st->params.CompType = VrJCT_Extended;
    for (int s = 0; s < NUM_QUANT_TBLS; ++s) {
        // A table the client marked as sent is left out of the file but is still given to the
        // codec, which needs it for quantization.
        if (!tables[s] || !writeDqt[s]) continue;
        st->out->PutMarker(0xDB);
        st->out->PutWord(static_cast<unsigned short>(2 + tables[s]->GetLength()));
        tables[s]->WriteToStream(st->out.get(), s);
    }
    st->header.reset(new VrJCInfoHeader(tables));
    VrJCompressor::Options o;
    o.Header = st->header.get();
    // dropin_compress_begin has already written SOI, and client markers may have followed it.
    o.WithSOI = 0;
    o.Segments = &st->segments;
    o.AccurateEncoding = st->accurate;
    dropin_codec_options(cinfo, st, &o);
    st->codec.reset(new VrJCompressor(st->out.get(), st->params, o));
    // The destination gets the first scan as it is coded.
    st->codec->SetStreamFirstScan(1);
    // Whole levels, as libjpeg's conversion gives: pixels that were decoded
    // from a JPEG find their levels again.
    if (st->accurate) st->codec->SetWholeLevels(1);
    const std::size_t width = st->params.Width;
    const std::size_t comps = static_cast<std::size_t>(st->params.ComponentNumber);
    // Holds one row in the form the codec takes. Raw data input uses it too, with one sample of
    // each component per pixel.
    st->rowBuf.reset(new unsigned char[width * comps + 8]);
    if (st->rowForm == ROWS_LUMA) {
        // The colour kernel works on groups of eight pixels, so width 13 is padded to 16. It
        // writes three planes side by side, which is why lumaBuf has room for three rows although
        // only the first is used.
        const std::size_t padded = (width + 7) / 8 * 8;
        st->lumaBuf.reset(new short[padded * 3]);
        st->rawRows.reset(new unsigned char[padded * 3]);
    }
}

// One client row into the codec. Inside dropin_run only.
void put_row(jpeg_comp_master* st, const JSAMPLE* row) {
    const std::size_t width = st->params.Width;
    const std::size_t ps = static_cast<std::size_t>(st->pixelSize);
    // ROWS_DIRECT passes on the client's own row and returns. The other forms build the row in
    // rowBuf and share the call at the end.
    switch (st->rowForm) {
        case ROWS_DIRECT:
            st->codec->PutNextImageRow(row);
            return;
        case ROWS_REORDER: {
            unsigned char* d = st->rowBuf.get();
            for (std::size_t x = 0; x < width; ++x, row += ps, d += 3) {
                d[0] = row[st->rOff];
                d[1] = row[st->gOff];
                d[2] = row[st->bOff];
            }
            break;
        }
        case ROWS_FIRST: {
            unsigned char* d = st->rowBuf.get();
            for (std::size_t x = 0; x < width; ++x, row += ps) d[x] = row[0];
            break;
        }
        case ROWS_LUMA: {
            // The luma of the codec's whole-level RGB conversion (rounded to
            // nearest, as libjpeg's; the plain conversion runs half a level
            // high), on a row padded to whole groups of eight pixels.
            const std::size_t padded = (width + 7) / 8 * 8;
            unsigned char* rgb = st->rawRows.get();
            for (std::size_t x = 0; x < padded; ++x) {
                // Past the right edge the last pixel is repeated, so nothing beyond the client's
                // row is read. For width 13, positions 13 to 15 take pixel 12.
                const JSAMPLE* px = row + (x < width ? x : width - 1) * ps;
                rgb[3 * x] = px[st->rOff];
                rgb[3 * x + 1] = px[st->gOff];
                rgb[3 * x + 2] = px[st->bOff];
            }
            short* y = st->lumaBuf.get();
            vrj_kernels().RgbWhole->RgbRow(rgb, static_cast<unsigned>(padded), y, y + padded,
                                           y + 2 * padded);
            unsigned char* d = st->rowBuf.get();
            for (std::size_t x = 0; x < width; ++x) {
                // The kernel's samples carry extra low bits, which the shift removes; the clamp
                // then holds the value to what a byte can store.
                const int v = y[x] >> vrj_accurate_sample_bits;
                d[x] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
            break;
        }
        default:
            VrJExcept_Internal::raise(__FILE__, __LINE__);
    }
    st->codec->PutNextImageRow(st->rowBuf.get());
}

// The frame goes out with the first rows: the client's markers came before.
bool start_frame(j_compress_ptr cinfo, jpeg_comp_master* st) {
    // A marker whose announced bytes have not all been written would swallow the start of the
    // frame as its payload.
    if (st->markerLeft != 0) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return false;
    }
    const JQUANT_TBL* slots[NUM_QUANT_TBLS];
    if (!plan_tables(cinfo, st, slots)) return false;
    bool writeDqt[NUM_QUANT_TBLS];
    // Taken before the flags are set below; afterwards every table in use would look as if it had
    // been sent.
    for (int s = 0; s < NUM_QUANT_TBLS; ++s) writeDqt[s] = slots[s] && !slots[s]->sent_table;
    if (!dropin_run(common(cinfo), [&] { build_row_codec(cinfo, st, slots, writeDqt); })) {
        dropin_error_exit(common(cinfo));
        return false;
    }
    // What was written counts as sent, as libjpeg marks it.
    for (int s = 0; s < NUM_QUANT_TBLS; ++s)
        if (slots[s]) const_cast<JQUANT_TBL*>(slots[s])->sent_table = TRUE;
    // Every Huffman table the client holds is marked, whether or not the scans used it.
    for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
        if (cinfo->dc_huff_tbl_ptrs[i]) cinfo->dc_huff_tbl_ptrs[i]->sent_table = TRUE;
        if (cinfo->ac_huff_tbl_ptrs[i]) cinfo->ac_huff_tbl_ptrs[i]->sent_table = TRUE;
    }
    return true;
}

// dropin_run for coding rows. The client's tables were checked at the
// start, but only coding finds a symbol they have no code for; the codec
// then fails as it does for its own faults.
template <class F>
bool run_coding(j_compress_ptr cinfo, F&& body) {
    // The inner catch only notes the kind of failure and rethrows, so dropin_run still handles it.
    // Other exceptions, such as the one for a null row, pass through and keep their own message.
    bool missing = false;
    const bool ok = dropin_run(common(cinfo), [&] {
        try {
            body();
        } catch (const VrJExcept_Internal&) {
            missing = true;
            throw;
        }
    });
    // The code is replaced after dropin_run has returned and before the caller runs
    // dropin_error_exit, so the client sees this message. With tables made by the codec the
    // original code stands.
    if (!ok && missing && cinfo->master->clientTables)
        cinfo->err->msg_code = JERR_HUFF_MISSING_CODE;
    return ok;
}

void report_progress(j_compress_ptr cinfo) {
    if (!cinfo->progress) return;
    // The rows are reported as pass 0, counted in image lines; report_later_passes takes up the
    // count from pass 1.
    cinfo->progress->pass_counter = static_cast<long>(cinfo->next_scanline);
    cinfo->progress->pass_limit = static_cast<long>(cinfo->image_height);
    cinfo->progress->completed_passes = 0;
    cinfo->progress->total_passes = cinfo->master->totalPasses;
    (*cinfo->progress->progress_monitor)(common(cinfo));
}

// The passes after the rows, as libjpeg reports them from
// jpeg_finish_compress: one call per MCU row of each. The codec did their
// work with the last row; the monitor must not be called from inside it.
void report_later_passes(j_compress_ptr cinfo) {
    jpeg_progress_mgr* progress = cinfo->progress;
    const jpeg_comp_master* st = cinfo->master;
    if (!progress) return;
    const bool twice = st->totalPasses > static_cast<int>(st->scans.size());
    // Pass 0 was reported while the rows came in. With three optimized scans there are 6 passes:
    // pass 1 codes scan 0, passes 2 and 3 count and code scan 1, passes 4 and 5 do the same for
    // scan 2, which is what pass / 2 yields.
    for (int pass = 1; pass < st->totalPasses; ++pass) {
        // Counting the symbols of a DC refinement is no pass of calls: it
        // codes no symbols.
        const VrJScanInfo& scan = st->scans[static_cast<std::size_t>(twice ? pass / 2 : pass)];
        // Even passes are the counting ones. A skipped pass still uses up its number, so
        // completed_passes jumps by two there.
        if (twice && pass % 2 == 0 && cinfo->progressive_mode && scan.Ss == 0 && scan.Ah != 0)
            continue;
        progress->completed_passes = pass;
        progress->total_passes = st->totalPasses;
        progress->pass_limit = static_cast<long>(cinfo->total_iMCU_rows);
        for (JDIMENSION row = 0; row < cinfo->total_iMCU_rows; ++row) {
            progress->pass_counter = static_cast<long>(row);
            (*progress->progress_monitor)(common(cinfo));
        }
    }
}

}  // namespace

extern "C" {

void jpeg_CreateCompress(j_compress_ptr cinfo, int version, size_t structsize) {
    // Cleared before the first check that can fail, so that destroying the object after such an
    // error does not follow an uninitialized pointer.
    cinfo->mem = nullptr;
    if (version != JPEG_LIB_VERSION) {
        dropin_raise(common(cinfo), JERR_BAD_LIB_VERSION, JPEG_LIB_VERSION, version);
        return;
    }
    // The size must agree before the memset below, which would otherwise write past the end of a
    // smaller client structure.
    if (structsize != sizeof(jpeg_compress_struct)) {
        dropin_raise(common(cinfo), JERR_BAD_STRUCT_SIZE,
                     static_cast<int>(sizeof(jpeg_compress_struct)), static_cast<int>(structsize));
        return;
    }
    // Everything but the client's error manager and data goes back to zero.
    jpeg_error_mgr* err = cinfo->err;
    void* client = cinfo->client_data;
    std::memset(cinfo, 0, sizeof(jpeg_compress_struct));
    cinfo->err = err;
    cinfo->client_data = client;
    cinfo->is_decompressor = FALSE;
    if (!dropin_memory_init(common(cinfo))) return;
    cinfo->input_gamma = 1.0;
    // Set last, so an object whose memory manager failed to start is not taken for a ready one.
    cinfo->global_state = DROPIN_CSTATE_START;
}

void jpeg_destroy_compress(j_compress_ptr cinfo) { jpeg_destroy(common(cinfo)); }

void jpeg_abort_compress(j_compress_ptr cinfo) { jpeg_abort(common(cinfo)); }

void jpeg_start_compress(j_compress_ptr cinfo, boolean write_all_tables) {
    if (!dropin_check_state(common(cinfo), DROPIN_CSTATE_START)) return;
    // Clears the sent marks, so that start_frame writes every quantization table in use; without
    // this, tables marked earlier stay out of the file.
    if (write_all_tables) jpeg_suppress_tables(cinfo, FALSE);
    if (!cinfo->dest) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return;
    }
    jpeg_comp_master* st = dropin_compress_state(cinfo);
    if (!st) return;
    // Drops whatever an earlier image left behind, such as a codec, pending bytes or a held row,
    // before anything new is planned.
    dropin_compress_abort(cinfo);
    // The plan comes first because plan_colors may replace the sampling factors it sets. Both
    // finish before dropin_compress_begin touches the destination, so refused settings produce no
    // output.
    if (!dropin_compress_plan(cinfo, st) || !plan_colors(cinfo, st)) return;
    if (!dropin_compress_begin(cinfo)) return;
    cinfo->next_scanline = 0;
    // The state changes only once all steps have succeeded. The codec is not built yet: that waits
    // for the first row, which leaves the client time to write markers.
    cinfo->global_state = cinfo->raw_data_in ? DROPIN_CSTATE_RAW_OK : DROPIN_CSTATE_SCANNING;
}

JDIMENSION jpeg_write_scanlines(j_compress_ptr cinfo, JSAMPARRAY scanlines, JDIMENSION num_lines) {
    if (!dropin_check_state(common(cinfo), DROPIN_CSTATE_SCANNING)) return 0;
    jpeg_comp_master* st = cinfo->master;
    if (cinfo->next_scanline >= cinfo->image_height && !st->heldRow) {
        dropin_warn(common(cinfo), JWRN_TOO_MUCH_DATA);
        return 0;
    }
    report_progress(cinfo);
    // Bytes a suspending destination did not take last time go first.
    if (!dropin_compress_drain(cinfo)) return 0;
    JDIMENSION done = 0;
    if (st->heldRow) {
        // The row the codec took when the destination suspended: accepted now.
        st->heldRow = false;
        ++cinfo->next_scanline;
        done = 1;
        if (num_lines <= done || cinfo->next_scanline >= cinfo->image_height) return done;
    }
    if (!st->codec && !start_frame(cinfo, st)) return 0;
    // Lines beyond the image height are ignored, and the return value tells the client how many
    // were taken.
    JDIMENSION rows = cinfo->image_height - cinfo->next_scanline;
    if (rows > num_lines - done) rows = num_lines - done;
    if (rows > 0 && !scanlines) {
        dropin_raise(common(cinfo), JERR_BAD_BUFFER_MODE);
        return 0;
    }
    if (!run_coding(cinfo, [&] {
            for (JDIMENSION r = 0; r < rows; ++r) {
                // A null row raises a parameter error inside run_coding, which keeps it apart from
                // a missing Huffman code.
                if (!scanlines[done + r]) VrJExcept_BadParams::raise(__FILE__, __LINE__);
                put_row(st, scanlines[done + r]);
            }
            // Brings the coded bytes into the pending store, where the drain below can see them.
            st->out->Flush();
        })) {
        dropin_error_exit(common(cinfo));
        return 0;
    }
    cinfo->next_scanline += rows;
    // A suspending destination: the last row counts as not yet accepted, so
    // that the client comes back (with it) until every byte is out.
    if (!dropin_compress_drain(cinfo) && rows > 0) {
        // The row has been coded and must not be coded again, so the flag makes the next call
        // count it without passing it on.
        st->heldRow = true;
        --cinfo->next_scanline;
        return done + rows - 1;
    }
    return done + rows;
}

JDIMENSION jpeg_write_raw_data(j_compress_ptr cinfo, JSAMPIMAGE data, JDIMENSION num_lines) {
    if (!dropin_check_state(common(cinfo), DROPIN_CSTATE_RAW_OK)) return 0;
    jpeg_comp_master* st = cinfo->master;
    if (cinfo->next_scanline >= cinfo->image_height) {
        dropin_warn(common(cinfo), JWRN_TOO_MUCH_DATA);
        return 0;
    }
    report_progress(cinfo);
    if (!dropin_compress_drain(cinfo)) return 0;
    const int maxV = cinfo->max_v_samp_factor, maxH = cinfo->max_h_samp_factor;
    // One call takes one row of MCUs: 16 lines when the largest vertical factor is 2. The client
    // must supply at least that many, even for the last group.
    const JDIMENSION lines = static_cast<JDIMENSION>(DCTSIZE * maxV);
    if (st->heldRow) {
        // The rows the codec took when the destination suspended: accepted now.
        st->heldRow = false;
        // The group was coded in the earlier call, so the data passed now is not read; only the
        // line count held back then is added.
        cinfo->next_scanline += st->heldLines;
        return lines;
    }
    if (num_lines < lines || !data) {
        dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
        return 0;
    }
    const int n = cinfo->num_components;
    for (int c = 0; c < n; ++c) {
        // The plane pointers are checked here, before the frame is started; the row pointers
        // inside each plane are checked as they are used.
        if (!data[c]) {
            dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
            return 0;
        }
    }
    if (!st->codec && !start_frame(cinfo, st)) return 0;
    JDIMENSION rows = cinfo->image_height - cinfo->next_scanline;
    if (rows > lines) rows = lines;
    // Each sample is repeated over the pixels it stands for; the codec's
    // averaging downsampler then gives back exactly the client's samples.
    if (!run_coding(cinfo, [&] {
            const std::size_t width = cinfo->image_width;
            // The buffer exists because start_frame has built the codec by now.
            unsigned char* row = st->rowBuf.get();
            for (JDIMENSION y = 0; y < rows; ++y) {
                for (int c = 0; c < n; ++c) {
                    const jpeg_component_info& ci = cinfo->comp_info[c];
                    const int h = n == 1 ? 1 : ci.h_samp_factor, v = n == 1 ? 1 : ci.v_samp_factor;
                    const int mh = n == 1 ? 1 : maxH, mv = n == 1 ? 1 : maxV;
                    const JSAMPLE* src =
                        data[c][y * static_cast<JDIMENSION>(v) / static_cast<JDIMENSION>(mv)];
                    if (!src) VrJExcept_BadParams::raise(__FILE__, __LINE__);
                    const std::size_t last = ci.downsampled_width ? ci.downsampled_width - 1 : 0;
                    // A component with half the horizontal resolution gives sample 0 to pixels 0
                    // and 1, sample 1 to pixels 2 and 3, and so on. At width 5 it has 3 samples,
                    // and pixel 4 takes sample 2. Source lines are chosen in the same way from y.
                    for (std::size_t x = 0; x < width; ++x) {
                        std::size_t sx =
                            x * static_cast<std::size_t>(h) / static_cast<std::size_t>(mh);
                        row[x * static_cast<std::size_t>(n) + static_cast<std::size_t>(c)] =
                            src[sx < last ? sx : last];
                    }
                }
                st->codec->PutNextImageRow(row);
            }
            st->out->Flush();
        })) {
        dropin_error_exit(common(cinfo));
        return 0;
    }
    // A suspending destination: as for rows, the client is told that nothing
    // was accepted until every pending byte is out.
    if (!dropin_compress_drain(cinfo)) {
        st->heldRow = true;
        // The number is kept because the last group can be shorter than a full one; the next call
        // adds exactly these lines.
        st->heldLines = rows;
        return 0;
    }
    cinfo->next_scanline += rows;
    // A full group is reported even when fewer lines were left in the image; next_scanline has
    // moved only by the lines really coded.
    return lines;
}

void jpeg_finish_compress(j_compress_ptr cinfo) {
    // May be null if compression was never started; it is not used until the state check below has
    // passed.
    jpeg_comp_master* st = cinfo->master;
    const int state = cinfo->global_state;
    if (state == DROPIN_CSTATE_SCANNING || state == DROPIN_CSTATE_RAW_OK) {
        // A row held back by a suspending destination keeps next_scanline below the height, so the
        // client must have it accepted before finishing.
        if (cinfo->next_scanline < cinfo->image_height) {
            dropin_raise(common(cinfo), JERR_TOO_LITTLE_DATA);
            return;
        }
        report_later_passes(cinfo);
    } else if (state == DROPIN_CSTATE_WRCOEFS) {
        // In this state no rows were written: the coefficients are coded here, so this call does
        // the main work and can fail.
        if (!dropin_write_coefficient_data(cinfo)) return;
    } else {
        dropin_raise(common(cinfo), JERR_BAD_STATE, state);
        return;
    }
    if (!dropin_run(common(cinfo), [&] { st->out->Flush(); })) {
        dropin_error_exit(common(cinfo));
        return;
    }
    // Suspension is not possible here, as in libjpeg.
    if (!dropin_compress_drain(cinfo)) {
        dropin_raise(common(cinfo), JERR_CANT_SUSPEND);
        return;
    }
    (*cinfo->dest->term_destination)(cinfo);
    // Comes last, because it clears the image's state; afterwards the object can be started again.
    jpeg_abort(common(cinfo));
}

// ---------------------------------------------------------------------------
// Markers
// ---------------------------------------------------------------------------

void jpeg_write_m_header(j_compress_ptr cinfo, int marker, unsigned int datalen) {
    const int state = cinfo->global_state;
    jpeg_comp_master* st = cinfo->master;
    // Markers belong between the start of the file and the frame. Once the codec exists the frame
    // header has been written, so a later marker is refused even if no line has been counted yet.
    if (cinfo->next_scanline != 0 || !st || st->codec ||
        (state != DROPIN_CSTATE_SCANNING && state != DROPIN_CSTATE_RAW_OK &&
         state != DROPIN_CSTATE_WRCOEFS)) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, state);
        return;
    }
    // The 16-bit length word counts itself, so 65533 bytes of data give the largest value, 65535.
    if (datalen > 65533U || marker < 0 || marker > 0xFF) {
        dropin_raise(common(cinfo), JERR_BAD_LENGTH);
        return;
    }
    if (!dropin_run(common(cinfo), [&] {
            st->out->PutMarker(marker);
            st->out->PutWord(static_cast<unsigned short>(datalen + 2));
            st->out->Flush();
        })) {
        dropin_error_exit(common(cinfo));
        return;
    }
    // Records how many payload bytes are owed. jpeg_write_m_byte counts it down, and start_frame
    // refuses to go on until it is zero.
    st->markerLeft = datalen;
    // The result can be ignored: bytes the destination does not take stay pending and go out first
    // at the next drain.
    dropin_compress_drain(cinfo);
}

void jpeg_write_m_byte(j_compress_ptr cinfo, int val) {
    jpeg_comp_master* st = cinfo->master;
    // A zero count means that no header was written or that its payload is complete, so one byte
    // too many is an error here.
    if (!st || st->markerLeft == 0) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return;
    }
    if (!dropin_run(common(cinfo), [&] {
            st->out->PutByte(static_cast<unsigned char>(val));
            st->out->Flush();
        })) {
        dropin_error_exit(common(cinfo));
        return;
    }
    --st->markerLeft;
    dropin_compress_drain(cinfo);
}

void jpeg_write_marker(j_compress_ptr cinfo, int marker, const JOCTET* dataptr,
                       unsigned int datalen) {
    jpeg_write_m_header(cinfo, marker, datalen);
    jpeg_comp_master* st = cinfo->master;
    // The header call returns nothing, so its success is read from markerLeft, which it sets to
    // datalen when it accepts the marker.
    if (!st || st->markerLeft != datalen) return;
    if (datalen > 0 && !dataptr) {
        dropin_raise(common(cinfo), JERR_BAD_LENGTH);
        return;
    }
    if (!dropin_run(common(cinfo), [&] {
            st->out->Write(dataptr, datalen);
            st->out->Flush();
        })) {
        dropin_error_exit(common(cinfo));
        return;
    }
    // The payload was written in one piece, so nothing is owed any more and the frame or another
    // marker may follow.
    st->markerLeft = 0;
    dropin_compress_drain(cinfo);
}

void jpeg_write_icc_profile(j_compress_ptr cinfo, const JOCTET* icc_data_ptr,
                            unsigned int icc_data_len) {
    // ICC_PROFILE chunks of at most 65519 bytes, numbered from 1: the
    // library's segment list makes them (it refuses what 255 cannot hold).
    const unsigned int kChunk = 65533U - 14U;
    // The division rounds up: 65519 bytes make one chunk and 65520 make two. The chunk number is a
    // single byte, which limits a profile to 255 chunks, or 16707345 bytes.
    if (!icc_data_ptr || icc_data_len == 0 || (icc_data_len + kChunk - 1) / kChunk > 255U) {
        dropin_raise(common(cinfo), JERR_BUFFER_SIZE);
        return;
    }
    jpeg_comp_master* st = cinfo->master;
    if (!st) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return;
    }
    // The chunks live in the state: the destination may longjmp.
    if (!dropin_run(common(cinfo), [&] {
            st->iccChunks.reset(new VrJSegmentList);
            st->iccChunks->AddIccProfile(icc_data_ptr, icc_data_len);
        })) {
        dropin_error_exit(common(cinfo));
        return;
    }
    const VrJSegmentList* chunks = st->iccChunks.get();
    for (int i = 0; i < chunks->Count(); ++i) {
        const VrJSegment seg = chunks->Segment(i);
        const unsigned int len = static_cast<unsigned int>(seg.Length);
        // Going through the marker header applies its state checks to each chunk, so a profile
        // offered after the frame has begun is refused there.
        jpeg_write_m_header(cinfo, seg.Marker, len);
        // If the header was refused the rest is abandoned; the chunk list then stays in the state
        // until dropin_compress_abort or the next profile releases it.
        if (st->markerLeft != len) return;
        if (!dropin_run(common(cinfo), [&] {
                st->out->Write(seg.Data, seg.Length);
                st->out->Flush();
            })) {
            dropin_error_exit(common(cinfo));
            return;
        }
        st->markerLeft = 0;
        dropin_compress_drain(cinfo);
    }
    st->iccChunks.reset();
}

void jpeg_write_tables(j_compress_ptr cinfo) {
    // Allowed only before compression starts. The function leaves the state as it is, so an image
    // can be started right after it.
    if (!dropin_check_state(common(cinfo), DROPIN_CSTATE_START)) return;
    if (!cinfo->dest) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return;
    }
    jpeg_comp_master* st = dropin_compress_state(cinfo);
    if (!st) return;
    (*cinfo->dest->init_destination)(cinfo);
    // SOI, every table not yet sent, EOI: an abbreviated table stream.
    if (!dropin_run(common(cinfo), [&] {
            st->out.reset(new DropinPendingStream);
            st->out->PutMarker(0xD8);
            for (int s = 0; s < NUM_QUANT_TBLS; ++s) {
                JQUANT_TBL* q = cinfo->quant_tbl_ptrs[s];
                // Tables already marked as sent are left out; a client that wants them all must
                // clear the marks first.
                if (!q || q->sent_table) continue;
                unsigned short v[DCTSIZE2];
                for (int k = 0; k < DCTSIZE2; ++k) v[k] = q->quantval[k] ? q->quantval[k] : 1;
                const VrJQuantTbl t(v, 0);
                st->out->PutMarker(0xDB);
                st->out->PutWord(static_cast<unsigned short>(2 + t.GetLength()));
                t.WriteToStream(st->out.get(), s);
            }
            // DC then AC of each slot, in libjpeg's order.
            for (int s = 0; s < NUM_HUFF_TBLS; ++s) {
                // The value of ac is also passed to WriteToStream, where it tells a DC table from
                // an AC one within the same slot.
                for (int ac = 0; ac < 2; ++ac) {
                    JHUFF_TBL* h = ac ? cinfo->ac_huff_tbl_ptrs[s] : cinfo->dc_huff_tbl_ptrs[s];
                    if (!h || h->sent_table) continue;
                    int counts[17] = {0};
                    for (int l = 1; l <= 16; ++l) counts[l] = h->bits[l];
                    const VrJHuffTbl t(counts, h->huffval);
                    st->out->PutMarker(0xC4);
                    st->out->PutWord(static_cast<unsigned short>(2 + t.GetLength()));
                    t.WriteToStream(st->out.get(), s, ac);
                }
            }
            st->out->PutMarker(0xD9);
            st->out->Flush();
        })) {
        dropin_error_exit(common(cinfo));
        return;
    }
    // The whole stream has to leave in this one call, since there is no later call that could
    // resume it.
    if (!dropin_compress_drain(cinfo)) {
        dropin_raise(common(cinfo), JERR_CANT_SUSPEND);
        return;
    }
    // Marks the tables only after their bytes have reached the destination. An image then started
    // with write_all_tables false omits the quantization tables and relies on the reader having
    // this stream.
    jpeg_suppress_tables(cinfo, TRUE);
    (*cinfo->dest->term_destination)(cinfo);
    // Releases the pending stream but keeps the state object for the next image.
    dropin_compress_abort(cinfo);
}

}  // extern "C"
