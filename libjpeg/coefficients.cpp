// coefficients: jpeg_read_coefficients, jpeg_write_coefficients and jpeg_copy_critical_parameters.
#include <new>

#include "compress_internal.h"
#include "vrjstreams.h"

namespace {

// Moves quantized DCT coefficients between libjpeg's virtual block arrays and the codec's bands,
// with no detour through pixels. On the read side the compressed data is gathered, the arrays are
// sized and realized, and one decoder run fills them. The write side is split:
// jpeg_write_coefficients plans and starts the output but merely stores the array pointers, and
// dropin_write_coefficient_data later copies the blocks out and encodes them. Both sides size
// components with the same geometry helper and run codec work inside dropin_run, reporting its
// failure after it has returned. jpeg_copy_critical_parameters belongs between the two, before the
// write starts.
j_common_ptr common(j_decompress_ptr cinfo) { return reinterpret_cast<j_common_ptr>(cinfo); }
j_common_ptr common(j_compress_ptr cinfo) { return reinterpret_cast<j_common_ptr>(cinfo); }

// Next multiple of b, by integer division: 13 with b = 2 gives 14 / 2 * 2 = 14, while 14 stays 14.
// b is a sampling factor and must be at least 1.
JDIMENSION round_up(JDIMENSION a, int b) {
    const JDIMENSION m = static_cast<JDIMENSION>(b);
    return (a + m - 1) / m * m;
}

// A progressive file may hold many scans, and each costs the whole image's
// coefficients in time; no real file comes near this.
constexpr int kMaxScans = 1000;

// The geometry of one component as libjpeg gives it.
struct CompGeometry {
    // Blocks needed to cover the component's samples, without padding. Encoding copies no more
    // than this, while decoding also fills the padding up to arrayWidth and arrayRows.
    JDIMENSION widthInBlocks, heightInBlocks;
    JDIMENSION arrayWidth, arrayRows;  // rounded up to whole MCUs of the component
};

// Sampling factors count relative to the largest one in the image. For width 100 with factors 2,
// 1, 1, the first component gets (200 + 15) / 16 = 13 blocks, rounded up to 14 in the array, and
// the others get (100 + 15) / 16 = 7. With one component the factor cancels out of the block
// count, but still rounds the array size.
void geometry(JDIMENSION width, JDIMENSION height, const jpeg_component_info* comps, int n,
              CompGeometry* out) {
    int maxH = 1, maxV = 1;
    for (int i = 0; i < n; ++i) {
        if (comps[i].h_samp_factor > maxH) maxH = comps[i].h_samp_factor;
        if (comps[i].v_samp_factor > maxV) maxV = comps[i].v_samp_factor;
    }
    for (int i = 0; i < n; ++i) {
        const int h = comps[i].h_samp_factor, v = comps[i].v_samp_factor;
        out[i].widthInBlocks = static_cast<JDIMENSION>(
            (static_cast<unsigned long>(width) * h + DCTSIZE * maxH - 1) / (DCTSIZE * maxH));
        out[i].heightInBlocks = static_cast<JDIMENSION>(
            (static_cast<unsigned long>(height) * v + DCTSIZE * maxV - 1) / (DCTSIZE * maxV));
        out[i].arrayWidth = round_up(out[i].widthInBlocks, h);
        out[i].arrayRows = round_up(out[i].heightInBlocks, v);
    }
}

// The problem records a tolerant decode keeps, as libjpeg's warnings.
constexpr int kMaxWarnings = 64;

// Decodes every band into the arrays (whole in memory, row pointers in
// rows[c]) and copies the problem records. Inside dropin_run only.

void decode_into(const unsigned char* data, std::size_t size, int n, JBLOCKARRAY* rows,
                 const CompGeometry* geo, JQUANT_TBL** latched, int* problems, int* kinds,
                 unsigned long* offsets) {
    // Declared before dec, so that it is destroyed after it: the decoder is given this object's
    // address.
    VrJMemIStream stream(data, size);
    VrJDecompressor::InpParams params;
    params.Tolerant = 1;  // damage decodes as far as it goes, with a warning, as in libjpeg
    params.MaxScans = kMaxScans;
    std::unique_ptr<VrJDecompressor> dec(new VrJDecompressor(&stream, params, 1));
    // rows, geo and latched have n entries, counted from cinfo. If the codec read another
    // component count from the same bytes, the loops below would not match its bands.
    if (dec->GetInfoHeader().ComponentNumber() != n) VrJExcept_BadParams::raise(__FILE__, __LINE__);
    const unsigned long bands = dec->CoefficientBandCount();
    for (unsigned long b = 0; b < bands; ++b) {
        const VrJCoefBand& band = dec->GetNextCoefficientBand();
        for (int c = 0; c < n; ++c) {
            const VrJCoefBand::Component& bc = band.Comp[c];
            // Row number of the band's first block row within the whole component. This counts on
            // bc.Rows being the same in each band: with 2 rows per band, band 3 starts at row 6.
            const unsigned long first = b * static_cast<unsigned long>(bc.Rows);
            JDIMENSION blocks = static_cast<JDIMENSION>(bc.BlocksPerRow);
            // Source and destination row lengths are computed separately, so the shorter one
            // decides. Blocks that are not copied keep the zeros the array was requested with.
            if (blocks > geo[c].arrayWidth) blocks = geo[c].arrayWidth;
            for (int r = 0; r < bc.Rows; ++r) {
                // The last band may reach below the array; its surplus rows are dropped.
                if (first + static_cast<unsigned long>(r) >= geo[c].arrayRows) break;
                const short* src =
                    bc.Blocks + static_cast<std::size_t>(r) * bc.BlocksPerRow * DCTSIZE2;
                std::memcpy(rows[c][first + r], src,
                            static_cast<std::size_t>(blocks) * sizeof(JBLOCK));
            }
        }
    }
    for (int c = 0; c < n; ++c) {
        // These values become each component's quant_table, which jpeg_copy_critical_parameters
        // later compares with the table in the numbered slot.
        const unsigned short* q = dec->QuantValues(c);
        for (int k = 0; k < DCTSIZE2; ++k) latched[c]->quantval[k] = q[k];
    }
    *problems = dec->ProblemCount() < kMaxWarnings ? dec->ProblemCount() : kMaxWarnings;
    // Copied into the caller's plain arrays because dec is gone when this function returns, while
    // the warnings are issued afterwards. Of 70 problems the first 64 are kept.
    for (int i = 0; i < *problems; ++i) {
        const VrJProblem p = dec->Problem(i);
        kinds[i] = p.Kind;
        offsets[i] = p.Offset;
    }
}

// The whole image's rows of a block array that jpeg_write_coefficients
// or jpeg_read_coefficients hold; null (after error_exit) if it is not
// large enough.
JBLOCKARRAY whole_array(j_common_ptr cinfo, jvirt_barray_ptr a, JDIMENSION width, JDIMENSION rows) {
    // A null array takes the same error path as one that is too small.
    JBLOCKARRAY all = a ? dropin_barray_rows(a, width, rows) : nullptr;
    if (!all) dropin_raise(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    return all;
}

// Hands the arrays to the codec band by band, once or twice. Inside
// dropin_run only.
void encode_from(j_compress_ptr cinfo, jpeg_comp_master* st, int n, const VrJCompInfo* comps,
                 const VrJQuantTbl* const* tables, JBLOCKARRAY const* rows, const CompGeometry* geo,
                 unsigned long bands, JDIMENSION mcusPerRow) {
    VrJCompressor::Options o;
    o.CoefComps = comps;
    o.CoefTables = tables;
    o.WithSOI = 0;
    o.TwoPasses = 1;
    o.Segments = &st->segments;
    dropin_codec_options(cinfo, st, &o);
    st->codec.reset(new VrJCompressor(st->out.get(), st->params, o));
    // Damaged files hold values the output cannot code; libjpeg writes them
    // on, so they are clamped to the nearest codable rather than refused.
    st->codec->SetClampCoefficients(1);
    // A single component is one block per MCU.
    int h[MAX_COMPONENTS], v[MAX_COMPONENTS];
    std::size_t total = 0, offset[MAX_COMPONENTS];
    for (int c = 0; c < n; ++c) {
        // Must agree with the MCU width the caller used for mcusPerRow, which also treats a lone
        // component as 1x1 whatever its sampling factors say.
        h[c] = n == 1 ? 1 : comps[c].H;
        v[c] = n == 1 ? 1 : comps[c].V;
        offset[c] = total;
        // One buffer holds a band of all components, one after the other. With 7 MCUs per row and
        // factors 2x2, 1x1, 1x1 the parts are 1792, 448 and 448 shorts, at offsets 0, 1792 and
        // 2240.
        total += static_cast<std::size_t>(mcusPerRow) * h[c] * v[c] * DCTSIZE2;
    }
    std::unique_ptr<short[]> buf(new short[total]);
    // Clearing once is enough for the padding at the right edge, because the copies below stop at
    // widthInBlocks. With 14 blocks per row and 13 in the image, the last block of each row stays
    // zero.
    std::memset(buf.get(), 0, total * sizeof(short));
    VrJCoefBand band{};
    band.ComponentNumber = n;
    for (int c = 0; c < n; ++c) {
        band.Comp[c].Blocks = buf.get() + offset[c];
        band.Comp[c].BlocksPerRow = static_cast<int>(mcusPerRow) * h[c];
        band.Comp[c].Rows = v[c];
        band.Comp[c].WidthInBlocks = static_cast<int>(geo[c].widthInBlocks);
        band.Comp[c].Quant = &(*tables[comps[c].Tq])[0];
    }
    const int passes = st->codec->CoefficientPasses();
    // Each pass replays all bands from index 0 out of the client's arrays, so these must not
    // change between passes.
    for (int pass = 0; pass < passes; ++pass) {
        for (unsigned long b = 0; b < bands; ++b) {
            band.Index = b;
            for (int c = 0; c < n; ++c) {
                VrJCoefBand::Component& bc = band.Comp[c];
                const unsigned long first = b * static_cast<unsigned long>(v[c]);
                // Signed, so that a band starting below the component gives a negative count,
                // which becomes 0, and not a huge unsigned one. With 13 block rows and v = 2, band
                // 6 starts at row 12 and has 1 valid row; bands 0 to 5 have 2.
                long valid = static_cast<long>(geo[c].heightInBlocks) - static_cast<long>(first);
                bc.ValidRows = static_cast<int>(valid < v[c] ? (valid < 0 ? 0 : valid) : v[c]);
                const std::size_t blocks =
                    geo[c].widthInBlocks < static_cast<JDIMENSION>(bc.BlocksPerRow)
                        ? geo[c].widthInBlocks
                        : static_cast<std::size_t>(bc.BlocksPerRow);
                // Rows past ValidRows are not read from the arrays: the caller asked for
                // heightInBlocks rows, not for the number rounded up to whole MCUs.
                for (int r = 0; r < bc.ValidRows; ++r)
                    std::memcpy(
                        bc.Blocks + static_cast<std::size_t>(r) * bc.BlocksPerRow * DCTSIZE2,
                        rows[c][first + r], blocks * sizeof(JBLOCK));
            }
            st->codec->PutNextCoefficientBand(band);
        }
    }
}

// Takes an int, as dropin_enum delivers it, so a number outside libjpeg's enumeration also ends in
// a defined case.
VrJColorSpace codec_space(int cs) {
    switch (cs) {
        case JCS_GRAYSCALE:
            return VrJCS_Gray;
        case JCS_YCbCr:
            return VrJCS_YCbCr;
        case JCS_CMYK:
            return VrJCS_CMYK;
        case JCS_YCCK:
            return VrJCS_YCCK;
        default:  // RGB and anything else: plain components, Adobe transform 0
            return VrJCS_Unknown;
    }
}

}  // namespace

// Does the encoding that jpeg_write_coefficients prepared. The client's arrays are read here for
// the first time, so they must stay allocated, with their final contents, until this has run.
// False means that an error has been reported.
bool dropin_write_coefficient_data(j_compress_ptr cinfo) {
    jpeg_comp_master* st = cinfo->master;
    const int n = cinfo->num_components;
    CompGeometry geo[MAX_COMPONENTS];
    geometry(cinfo->image_width, cinfo->image_height, cinfo->comp_info, n, geo);
    JBLOCKARRAY rows[MAX_COMPONENTS];
    VrJCompInfo comps[MAX_COMPONENTS];
    for (int c = 0; c < n; ++c) {
        const jpeg_component_info& ci = cinfo->comp_info[c];
        rows[c] = whole_array(common(cinfo), st->coefArrays ? st->coefArrays[c] : nullptr,
                              geo[c].widthInBlocks, geo[c].heightInBlocks);
        if (!rows[c]) return false;
        comps[c] =
            VrJCompInfo{ci.component_id, ci.h_samp_factor, ci.v_samp_factor, ci.quant_tbl_no};
        // Checked before the encoding starts, because the lambda below indexes its tables and
        // dereferences the slot without a further test.
        const int q = ci.quant_tbl_no;
        if (q < 0 || q >= NUM_QUANT_TBLS || !cinfo->quant_tbl_ptrs[q]) {
            dropin_raise(common(cinfo), JERR_NO_QUANT_TABLE, q);
            return false;
        }
    }
    // A lone component is coded one block per MCU. At width 100 and factor 2 the MCU is therefore
    // 8 samples wide and a row has 13 MCUs, not 7 of 16 samples.
    const int mh = n == 1 ? 1 : cinfo->max_h_samp_factor;
    const JDIMENSION mcuW = static_cast<JDIMENSION>(DCTSIZE * mh);
    const JDIMENSION mcusPerRow = (cinfo->image_width + mcuW - 1) / mcuW;
    const unsigned long bands = cinfo->total_iMCU_rows;
    if (!dropin_run(common(cinfo), [&] {
            VrJQuantTbl* tables[NUM_QUANT_TBLS] = {};
            std::unique_ptr<VrJQuantTbl> owned[NUM_QUANT_TBLS];
            for (int c = 0; c < n; ++c) {
                const int q = comps[c].Tq;
                // Components may share a slot, as Cb and Cr usually do; its table is built once.
                if (owned[q]) continue;
                unsigned short vals[DCTSIZE2];
                for (int k = 0; k < DCTSIZE2; ++k) {
                    const UINT16 x = cinfo->quant_tbl_ptrs[q]->quantval[k];
                    // A quantization step of 0 is not valid in a JPEG file, so it is written as 1.
                    // The coefficients are already quantized and are not rescaled.
                    vals[k] = x ? x : 1;
                }
                owned[q].reset(new VrJQuantTbl(vals, 0));
                tables[q] = owned[q].get();
                // Tables of 16 bits need the extended process.
                if (tables[q]->GetPrecision() == 16 && st->params.CompType == VrJCT_Baseline)
                    st->params.CompType = VrJCT_Extended;
            }
            encode_from(cinfo, st, n, comps, tables, rows, geo, bands, mcusPerRow);
        })) {
        // Reported after dropin_run has returned: a client's error_exit commonly leaves by
        // longjmp, which would skip the destructors of the tables and buffers inside the lambda.
        dropin_error_exit(common(cinfo));
        return false;
    }
    return true;
}

extern "C" {

// Returns null on an error or when the source has no more data for now. After a suspension the
// client supplies more input and calls again.
jvirt_barray_ptr* jpeg_read_coefficients(j_decompress_ptr cinfo) {
    if (!dropin_check_state(common(cinfo), DROPIN_DSTATE_READY, DROPIN_DSTATE_RDCOEFS))
        return nullptr;
    // Set before gathering, so that a call repeated after a suspension passes the state check
    // above.
    cinfo->global_state = DROPIN_DSTATE_RDCOEFS;
    const int gathered = dropin_gather_all(cinfo);
    if (gathered == JPEG_SUSPENDED) return nullptr;
    const int n = cinfo->num_components;
    if (n < 1 || n > MAX_COMPONENTS || !cinfo->comp_info) {
        dropin_raise(common(cinfo), JERR_COMPONENT_COUNT, n, MAX_COMPONENTS);
        return nullptr;
    }
    CompGeometry geo[MAX_COMPONENTS];
    geometry(cinfo->image_width, cinfo->image_height, cinfo->comp_info, n, geo);
    // Every block costs a complete file at least one bit (its DC code), so
    // a file with 2048 times fewer bytes than its arrays need is cut short:
    // its few bytes must not buy gigabytes of zeros. The client's own limit
    // (max_memory_to_use, JPEGMEM) holds too.
    const std::size_t size = dropin_gathered_size(cinfo);
    // A double, so the product cannot wrap around. A block takes 128 bytes here and at least one
    // bit in the file, so a file byte accounts for at most 1024 array bytes; 2048 leaves a margin
    // of two. A 16384 x 16384 gray image needs 512 MiB, so with the 64 MiB allowance its file must
    // have at least 229376 bytes. One of 4096 x 4096 needs 32 MiB and passes at any size.
    double need = 0;
    for (int c = 0; c < n; ++c)
        need += static_cast<double>(geo[c].arrayWidth) * geo[c].arrayRows * sizeof(JBLOCK);
    const double limit = cinfo->mem->max_memory_to_use > 0
                             ? static_cast<double>(cinfo->mem->max_memory_to_use)
                             : static_cast<double>(size) * 2048.0 + 64.0 * 1024 * 1024;
    if (need > limit || need > static_cast<double>(static_cast<std::size_t>(-1) / 2)) {
        dropin_raise(common(cinfo), JERR_OUT_OF_MEMORY, 4);
        return nullptr;
    }
    // Taken from the image pool, like the arrays and tables below: the library frees them with the
    // image, and the client must not.
    auto* arrays = static_cast<jvirt_barray_ptr*>(
        (*cinfo->mem->alloc_small)(common(cinfo), JPOOL_IMAGE, sizeof(jvirt_barray_ptr) * n));
    if (!arrays) return nullptr;
    JQUANT_TBL* latched[MAX_COMPONENTS];
    for (int c = 0; c < n; ++c) {
        jpeg_component_info& ci = cinfo->comp_info[c];
        ci.width_in_blocks = geo[c].widthInBlocks;
        ci.height_in_blocks = geo[c].heightInBlocks;
        // TRUE asks for zeroed storage, so blocks that a damaged file never delivers read as zero.
        // The size is rounded up to whole MCUs, unlike width_in_blocks and height_in_blocks, so
        // that the padding blocks of the file fit too.
        arrays[c] = (*cinfo->mem->request_virt_barray)(common(cinfo), JPOOL_IMAGE, TRUE,
                                                       geo[c].arrayWidth, geo[c].arrayRows,
                                                       static_cast<JDIMENSION>(ci.v_samp_factor));
        if (!arrays[c]) return nullptr;
        latched[c] = static_cast<JQUANT_TBL*>(
            (*cinfo->mem->alloc_small)(common(cinfo), JPOOL_IMAGE, sizeof(JQUANT_TBL)));
        if (!latched[c]) return nullptr;
        latched[c]->sent_table = FALSE;
    }
    // The client's own requests (a transform's workspace) are realized too.
    (*cinfo->mem->realize_virt_arrays)(common(cinfo));
    JBLOCKARRAY rows[MAX_COMPONENTS];
    for (int c = 0; c < n; ++c) {
        // Must follow realize_virt_arrays: a requested array has no storage before that.
        rows[c] = whole_array(common(cinfo), arrays[c], geo[c].arrayWidth, geo[c].arrayRows);
        if (!rows[c]) return nullptr;
    }
    if (!dropin_check_gathered_tables(cinfo)) return nullptr;
    const unsigned char* data = dropin_gathered_data(cinfo);
    int problems = 0;
    int kinds[kMaxWarnings];
    unsigned long offsets[kMaxWarnings];
    if (!dropin_run(common(cinfo), [&] {
            decode_into(data, size, n, rows, geo, latched, &problems, kinds, offsets);
        })) {
        dropin_error_exit(common(cinfo));
        return nullptr;
    }
    // Done after a successful decode, so a failed one never leaves components pointing at unfilled
    // tables.
    for (int c = 0; c < n; ++c) cinfo->comp_info[c].quant_table = latched[c];
    // Kept outside dropin_run because warnings reach the client's error handler, which may choose
    // not to return.
    dropin_warn_problems(cinfo, kinds, offsets, problems, data, size);
    // The check at the top does not accept this state, so the coefficients are read once per
    // image.
    cinfo->global_state = DROPIN_DSTATE_STOPPING;
    return arrays;
}

// Call this before changing other settings of dstinfo, since the defaults set here overwrite them.
// The order inside matters too: size and colour space first, then the defaults derived from them,
// then the source's own values on top.
void jpeg_copy_critical_parameters(j_decompress_ptr srcinfo, j_compress_ptr dstinfo) {
    if (!dropin_check_state(common(dstinfo), DROPIN_CSTATE_START)) return;
    dstinfo->image_width = srcinfo->image_width;
    dstinfo->image_height = srcinfo->image_height;
    dstinfo->input_components = srcinfo->num_components;
    const int space = dropin_enum(srcinfo->jpeg_color_space);
    // Copies the bytes of the number and so carries over a value outside the enumeration without
    // converting it.
    std::memcpy(&dstinfo->in_color_space, &space, sizeof space);
    jpeg_set_defaults(dstinfo);
    // This fills in the usual component settings for the colour space, so the loop that copies
    // ids, sampling factors and table numbers has to come later.
    dropin_set_colorspace(dstinfo, space);
    dstinfo->data_precision = srcinfo->data_precision;
    dstinfo->CCIR601_sampling = srcinfo->CCIR601_sampling;
    // Copies each slot the source has defined, used or not, over the default tables. Slots that
    // are empty in the source keep what dstinfo has.
    for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
        if (!srcinfo->quant_tbl_ptrs[t]) continue;
        JQUANT_TBL** slot = &dstinfo->quant_tbl_ptrs[t];
        if (!*slot) *slot = jpeg_alloc_quant_table(common(dstinfo));
        if (!*slot) return;
        std::memcpy((*slot)->quantval, srcinfo->quant_tbl_ptrs[t]->quantval,
                    sizeof((*slot)->quantval));
        (*slot)->sent_table = FALSE;
    }
    const int n = srcinfo->num_components;
    // Guards the loop below, which indexes comp_info on both sides.
    if (n < 1 || n > MAX_COMPONENTS) {
        dropin_raise(common(dstinfo), JERR_COMPONENT_COUNT, n, MAX_COMPONENTS);
        return;
    }
    dstinfo->num_components = n;
    for (int c = 0; c < n; ++c) {
        const jpeg_component_info& in = srcinfo->comp_info[c];
        jpeg_component_info& out = dstinfo->comp_info[c];
        out.component_id = in.component_id;
        out.h_samp_factor = in.h_samp_factor;
        out.v_samp_factor = in.v_samp_factor;
        out.quant_tbl_no = in.quant_tbl_no;
        // The table the data was coded with must be the one in its slot.
        const int q = in.quant_tbl_no;
        if (q < 0 || q >= NUM_QUANT_TBLS || !srcinfo->quant_tbl_ptrs[q]) {
            dropin_raise(common(dstinfo), JERR_NO_QUANT_TABLE, q);
            return;
        }
        // A file may redefine a slot between scans. If a component was decoded with a step of 16
        // and its slot now holds 8, writing the slot's table would halve that coefficient on
        // decoding, so this is an error. Without a recorded table there is nothing to compare.
        if (in.quant_table &&
            std::memcmp(in.quant_table->quantval, srcinfo->quant_tbl_ptrs[q]->quantval,
                        sizeof(in.quant_table->quantval)) != 0) {
            dropin_raise(common(dstinfo), JERR_MISMATCHED_QUANT_TABLE, q);
            return;
        }
    }
    if (srcinfo->saw_JFIF_marker) {
        // Another major version is not carried over and the default stays, but the density is
        // copied in either case.
        if (srcinfo->JFIF_major_version == 1 || srcinfo->JFIF_major_version == 2) {
            dstinfo->JFIF_major_version = srcinfo->JFIF_major_version;
            dstinfo->JFIF_minor_version = srcinfo->JFIF_minor_version;
        }
        dstinfo->density_unit = srcinfo->density_unit;
        dstinfo->X_density = srcinfo->X_density;
        dstinfo->Y_density = srcinfo->Y_density;
    }
}

// Starts the output without encoding a block. Both the pointer list and the arrays must outlive
// this call.
void jpeg_write_coefficients(j_compress_ptr cinfo, jvirt_barray_ptr* coef_arrays) {
    if (!dropin_check_state(common(cinfo), DROPIN_CSTATE_START)) return;
    if (!cinfo->dest) {
        dropin_raise(common(cinfo), JERR_BAD_STATE, cinfo->global_state);
        return;
    }
    // FALSE marks the tables as not yet sent, so that the new file contains all it needs.
    jpeg_suppress_tables(cinfo, FALSE);
    jpeg_comp_master* st = dropin_compress_state(cinfo);
    if (!st) return;
    // Drops what an earlier compression left in the state before a new one is planned.
    dropin_compress_abort(cinfo);
    // The client's own arrays become usable now, as the documentation says.
    (*cinfo->mem->realize_virt_arrays)(common(cinfo));
    if (!dropin_compress_plan(cinfo, st)) return;
    // Set after dropin_compress_plan, so that these values stand, and before dropin_compress_begin
    // starts the output.
    st->params.ColorSpace = codec_space(dropin_enum(cinfo->jpeg_color_space));
    st->params.ComponentNumber = cinfo->num_components;
    if (!dropin_compress_begin(cinfo)) return;
    // Picked up by dropin_write_coefficient_data, which raises an error if it is null.
    st->coefArrays = coef_arrays;
    cinfo->next_scanline = 0;
    cinfo->global_state = DROPIN_CSTATE_WRCOEFS;
}

}  // extern "C"
