// The compressor driver: parameters, SOF/DRI, row intake, bands, end of stream, optimization pass.
#include <cstring>

#include "common/metadata.h"
#include "encode/compressor_state.h"
#include "encode/marker_writer.h"
#include "encode/trellis_quantizer.h"

namespace {

// Baseline frames need 8-bit tables.
int baseline_tables(const VrJCompressor::OutputParams& params) {
    return vrj_enum_value(params.CompType) == VrJCT_Baseline ? 1 : 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Progress indicator and encoder array
// ---------------------------------------------------------------------------

VrJCompressor::OptimizationPassProgressIndicator::~OptimizationPassProgressIndicator() {}

// Nothing is allocated until the first Add; m_step is handed to vrj_array_append as the growth
// step.
VrJCompressor::EncoderInfoArray::EncoderInfoArray()
    : m_alloc(nullptr), m_items(nullptr), m_capacity(0), m_count(0), m_step(16) {}

// The array owns the encoders and streams it holds. They go last scan first, and each encoder
// before the stream it was coding into.
VrJCompressor::EncoderInfoArray::~EncoderInfoArray() {
    for (int i = m_count - 1; i >= 0; --i) {
        delete m_items[i].Encoder;
        delete m_items[i].Stream;
    }
    VrOperatorDelete(m_items);
}

// The entry is stored as a pair of raw pointers that the array deletes from then on, so a caller
// must not delete them or add the same pair twice.
void VrJCompressor::EncoderInfoArray::Add(const EncoderInfo& info) {
    vrj_array_append(m_items, m_capacity, m_count, m_step, m_alloc, info);
}

// Deletes the pairs from the end, lowering m_count as it goes, and keeps m_items and its capacity,
// so later Adds can use the same storage.
void VrJCompressor::EncoderInfoArray::Clear() {
    for (; m_count > 0; --m_count) {
        delete m_items[m_count - 1].Encoder;
        delete m_items[m_count - 1].Stream;
    }
}

VrJCompressor::EncoderInfo& VrJCompressor::EncoderInfoArray::operator[](int i) {
    return vrj_array_at(m_items, m_count, i);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

namespace {

// The header a compressor built from Options owns: its tables, or a
// placeholder where the host's header or coefficient input gives them.
VrJCInfoHeader options_header(const VrJCompressor::OutputParams& params,
                              const VrJCompressor::Options& o) {
    // Coefficient tables are tested first and so win over a host header given with them, matching
    // the constructor below, which passes a null header to the state in that case.
    if (o.CoefTables) return VrJCInfoHeader(o.CoefTables);
    if (o.CoefComps || o.Header) return VrJCInfoHeader(1, 50, VrJCInfoHeader::RU_Unknown, 0, 0);
    return o.Jfif ? VrJCInfoHeader(baseline_tables(params), o.Quality, o.Units, o.XDensity,
                                   o.YDensity, o.QuantTables)
                  : VrJCInfoHeader(baseline_tables(params), o.Quality, VrJCInfoHeader::RU_Unknown,
                                   0, 0, o.QuantTables);
}

}  // namespace

// The host's header is used only when neither coefficient components nor coefficient tables are
// given. Otherwise the state's m_header points to its own header, built by options_header.
VrJCompressor::VrJCompressor(VrJOStream* stream, const OutputParams& params, const Options& o)
    : m_state(new VrJCompressorState(stream,
                                     o.Header && !o.CoefComps && !o.CoefTables ? o.Header : nullptr,
                                     o.Progress, options_header(params, o))) {
    // The host's scans and tables are read while the scans are set up.
    m_state->m_setup = &o;
    // Coefficient input takes its own way: init_coefficient_input gets the SOI flag and the
    // segments, and init_compressor is not called from here.
    if (o.CoefComps || o.CoefTables) {
        m_state->init_coefficient_input(params, o.CoefComps, o.CoefTables, o.WithSOI, o.TwoPasses,
                                        o.Segments);
    } else {
        if (!stream) VRJ_RAISE(VrJExcept_BadParams);
        if (o.Header) {
            if (o.WithSOI) vrj_put_soi(stream);
            if (o.Banner) VrJWriteBanner(stream);
        } else if (o.Segments) {
            // The segments go between the head and the tables.
            vrj_write_head(stream, m_state->m_ownHeader, o.Jfif, o.Banner);
        } else {
            // Without segments the head and the quantization tables can go out in one call. With
            // them, vrj_write_head leaves the tables for init_compressor to write after the
            // segments.
            m_state->m_ownHeader.WriteToStream(stream, o.Jfif, 0, o.Banner);
        }
        m_state->init_compressor(params, o.Segments);
    }
    // The options belong to the caller and need not outlive the constructor, so the pointer to
    // them must not stay in the state.
    m_state->m_setup = nullptr;
    // The setters refuse once a row or band has come in, which cannot have happened yet. A thread
    // count out of range still raises here, out of the constructor.
    SetThreads(o.Threads);
    SetAccurateEncoding(o.AccurateEncoding);
}

// The own header is built from 1 and 50 merely to have a valid object; m_header points to the
// host's header, whose tables are used. The host must keep that header alive, because the state
// holds its address and not a copy.
VrJCompressor::VrJCompressor(VrJOStream* stream, const OutputParams& params,
                             const VrJCInfoHeader* header,
                             OptimizationPassProgressIndicator* progress, int withSOI,
                             int withBanner)
    : m_state(new VrJCompressorState(stream, header, progress, 1, 50, VrJCInfoHeader::RU_Unknown, 0,
                                     0)) {
    // The tables come from the host's header; without one there is nothing to
    // quantize with.
    if (!header) VRJ_RAISE(VrJExcept_BadParams);
    if (!stream) VRJ_RAISE(VrJExcept_BadParams);
    if (withSOI) vrj_put_soi(stream);
    if (withBanner) VrJWriteBanner(stream);
    m_state->init_compressor(params);
}

VrJCompressor::VrJCompressor(VrJOStream* stream, const OutputParams& params, int quality,
                             OptimizationPassProgressIndicator* progress, int withBanner)
    : m_state(new VrJCompressorState(stream, nullptr, progress, baseline_tables(params), quality,
                                     VrJCInfoHeader::RU_Unknown, 0, 0)) {
    if (!stream) VRJ_RAISE(VrJExcept_BadParams);
    // The head and tables must be in the stream before init_compressor adds the SOF behind them.
    m_state->m_ownHeader.WriteToStream(stream, 0, 0, withBanner);
    m_state->init_compressor(params);
}

VrJCompressor::VrJCompressor(VrJOStream* stream, const OutputParams& params, int quality,
                             VrJCInfoHeader::ResolutionUnits units, unsigned short xDensity,
                             unsigned short yDensity, OptimizationPassProgressIndicator* progress,
                             int withBanner)
    : m_state(new VrJCompressorState(stream, nullptr, progress, baseline_tables(params), quality,
                                     units, xDensity, yDensity)) {
    if (!stream) VRJ_RAISE(VrJExcept_BadParams);
    m_state->m_ownHeader.WriteToStream(stream, 1, 0, withBanner);
    m_state->init_compressor(params);
}

VrJCompressor::VrJCompressor(VrJOStream* stream, const OutputParams& params,
                             const VrJCInfoHeader* header,
                             OptimizationPassProgressIndicator* progress, int withSOI,
                             int withBanner, const VrJSegmentList& segments)
    : m_state(new VrJCompressorState(stream, header, progress, 1, 50, VrJCInfoHeader::RU_Unknown, 0,
                                     0)) {
    if (!header) VRJ_RAISE(VrJExcept_BadParams);
    if (!stream) VRJ_RAISE(VrJExcept_BadParams);
    // Here the SOI and banner go first, then init_compressor writes the segments and the SOF. The
    // own header's tables are not written, since m_header is the host's.
    if (withSOI) vrj_put_soi(stream);
    if (withBanner) VrJWriteBanner(stream);
    m_state->init_compressor(params, &segments);
}

VrJCompressor::VrJCompressor(VrJOStream* stream, const OutputParams& params, int quality,
                             OptimizationPassProgressIndicator* progress, int withBanner,
                             const VrJSegmentList& segments)
    : m_state(new VrJCompressorState(stream, nullptr, progress, baseline_tables(params), quality,
                                     VrJCInfoHeader::RU_Unknown, 0, 0)) {
    if (!stream) VRJ_RAISE(VrJExcept_BadParams);
    // Writes the head without quantization tables; init_compressor adds them once the segments are
    // out.
    vrj_write_head(stream, m_state->m_ownHeader, 0, withBanner);
    m_state->init_compressor(params, &segments);
}

VrJCompressor::VrJCompressor(VrJOStream* stream, const OutputParams& params, int quality,
                             VrJCInfoHeader::ResolutionUnits units, unsigned short xDensity,
                             unsigned short yDensity, OptimizationPassProgressIndicator* progress,
                             int withBanner, const VrJSegmentList& segments)
    : m_state(new VrJCompressorState(stream, nullptr, progress, baseline_tables(params), quality,
                                     units, xDensity, yDensity)) {
    if (!stream) VRJ_RAISE(VrJExcept_BadParams);
    vrj_write_head(stream, m_state->m_ownHeader, 1, withBanner);
    m_state->init_compressor(params, &segments);
}

VrJCompressor::~VrJCompressor() {}

VrJCompressorState::~VrJCompressorState() {}

// The calls, as the state makes them.
void VrJCompressor::PutNextImageRow(const unsigned char* row) { m_state->PutNextImageRow(row); }
void VrJCompressor::PutNextCoefficientBand(const VrJCoefBand& band) {
    m_state->PutNextCoefficientBand(band);
}
// The number of times the host has to hand over the complete set of bands.
int VrJCompressor::CoefficientPasses() const { return m_state->TwoPasses() ? 2 : 1; }
void VrJCompressor::SetThreads(int threads) { m_state->SetThreads(threads); }
// Gives the count after vrj_thread_count has resolved it, which can differ from the number passed
// to SetThreads.
int VrJCompressor::Threads() const { return m_state->m_threadCount; }
void VrJCompressor::SetAccurateEncoding(int on) { m_state->SetAccurateEncoding(on); }
void VrJCompressor::SetWholeLevels(int on) { m_state->SetWholeLevels(on); }
void VrJCompressor::SetStreamFirstScan(int on) { m_state->SetStreamFirstScan(on); }
int VrJCompressor::AccurateEncoding() const { return m_state->Accurate(); }
void VrJCompressor::SetClampCoefficients(int on) { m_state->SetClampCoefficients(on); }
int VrJCompressor::ClampCoefficients() const { return m_state->m_clamp; }
unsigned long VrJCompressor::ClampedCoefficients() const { return m_state->m_clamped; }
void VrJCompressor::SetTrellis(int on) { m_state->SetTrellis(on); }
void VrJCompressor::SetDeringing(int on) { m_state->SetDeringing(on); }
void VrJCompressor::SetScanSearch(int on) { m_state->SetScanSearch(on); }

// The order is fixed by the stream and by the data: init_vars fills and checks what the SOF
// states, segments and tables come before the SOF, and init_mcu_info works out the block layout
// before the scans and the conversion are set up.
void VrJCompressorState::init_compressor(const OutputParams& params,
                                         const VrJSegmentList* segments) {
    // QuantizeBand takes its transform from this table, so it has to be set before any band
    // arrives.
    m_kernels = &vrj_kernels();
    init_vars(params);
    if (segments) {
        write_segments(*segments);
        // The own header's tables follow the segments (its SOI, JFIF and
        // banner came before them); a host's header wrote its own.
        if (m_header == &m_ownHeader) vrj_write_quant_tables(m_stream, m_ownHeader);
    }
    write_sof();
    // An interval of 0 means no restarts, and then no DRI is written.
    if (m_restart != 0) write_dri();
    init_mcu_info();
    init_scans();
    init_downsampling_and_color_conversion();
}

void VrJCompressorState::set_comp_info(int index, int id, int h, int v, int tq, int td, int ta) {
    CompInfo& c = m_comps[index];
    c.Id = id;
    c.H = h;
    c.V = v;
    c.Tq = tq;
    c.Td = td;
    c.Ta = ta;
}

// Checks the host's parameters before anything of the frame is written. The colour space gives the
// component count and default sampling, the count is compared with the host's, and the host's own
// sampling then replaces the defaults.
void VrJCompressorState::init_vars(const OutputParams& params) {
    // Copied bytewise: the values are checked below (type in write_sof).
    std::memcpy(&m_colorSpace, &params.ColorSpace, sizeof(m_colorSpace));
    std::memcpy(&m_compType, &params.CompType, sizeof(m_compType));
    m_huffman = params.HuffmanCoding;
    m_optimize = params.OptimizeTables;
    m_restart = params.RestartInterval;
    m_compCount = params.ComponentNumber;

    if (params.Precision != 8) VRJ_RAISE(VrJExcept_PrecNot8NI);
    // The SOF fields are 16 bits wide.
    if (params.Width == 0 || params.Height == 0 || params.Width > 65535 || params.Height > 65535)
        VRJ_RAISE(VrJExcept_BadCompressParams);
    // The range check above makes both casts exact, also where unsigned long is 64 bits wide.
    m_width = static_cast<std::uint32_t>(params.Width);
    m_height = static_cast<std::uint32_t>(params.Height);
    if (m_compCount < 1) VRJ_RAISE(VrJExcept_BadCompressParams);
    // This must come before the loops below, which index m_comps by component; m_dcPred also has
    // just eight entries.
    if (m_compCount > 8) VRJ_RAISE(VrJExcept_NI);

    switch (vrj_enum_value(m_colorSpace)) {
        case VrJCS_Unknown:
            for (int i = 0; i < m_compCount; ++i) {
                // Without identifiers from the host the components are numbered from 0.
                const int id = params.CompIds ? params.CompIds[i] : i;
                // The SOF holds one byte per identifier, and scans find their
                // components by it: out-of-range or repeated ids would mislabel them.
                if (id < 0 || id > 255) VRJ_RAISE(VrJExcept_BadCompressParams);
                // Each identifier is compared with those before it, at most 28 comparisons for
                // eight components.
                for (int j = 0; j < i; ++j)
                    if (m_comps[j].Id == id) VRJ_RAISE(VrJExcept_BadCompressParams);
                set_comp_info(i, id, 1, 1, 0, 0, 0);
            }
            break;
        case VrJCS_Gray:
            // The count is overwritten with what the colour space requires; the comparison after
            // the switch then catches a host that announced another number.
            m_compCount = 1;
            set_comp_info(0, 1, 1, 1, 0, 0, 0);
            break;
        case VrJCS_RGB:
        case VrJCS_YCbCr:
            m_compCount = 3;
            // The first component defaults to 2 x 2 and the others to 1 x 1, so an MCU covers 16 x
            // 16 pixels and holds 4 + 1 + 1 = 6 blocks.
            set_comp_info(0, 1, 2, 2, 0, 0, 0);
            set_comp_info(1, 2, 1, 1, 1, 1, 1);
            set_comp_info(2, 3, 1, 1, 1, 1, 1);
            break;
        case VrJCS_CMYK:
            m_compCount = 4;
            // The identifiers are the character codes of the letters, 67, 77, 89 and 75. With no
            // subsampling an MCU is 8 x 8 pixels and four blocks.
            set_comp_info(0, 'C', 1, 1, 0, 0, 0);
            set_comp_info(1, 'M', 1, 1, 0, 0, 0);
            set_comp_info(2, 'Y', 1, 1, 0, 0, 0);
            set_comp_info(3, 'K', 1, 1, 0, 0, 0);
            break;
        default:
            // Reached by values outside the enumeration too, since the colour space was copied
            // bytewise and not checked before.
            VRJ_RAISE(VrJExcept_BadCompressParams);
    }
    // Has to precede the sampling loop: that one reads m_compCount entries of the host's array,
    // which is sized by the host's own count.
    if (params.ComponentNumber != m_compCount) VRJ_RAISE(VrJExcept_BadCompressParams);

    if (params.Sampling) {
        for (int i = m_compCount - 1; i >= 0; --i) {
            const int h = params.Sampling[i].H, v = params.Sampling[i].V;
            // JPEG allows factors from 1 to 4. Whether they divide the largest factor is checked
            // in init_mcu_info, when all of them are known.
            if (h < 1 || h > 4 || v < 1 || v > 4) VRJ_RAISE(VrJExcept_BadCompressParams);
            m_comps[i].H = h;
            m_comps[i].V = v;
        }
    }
    // A single component is one block per MCU whatever the host asked; the
    // SOF, written next, must already say 1 x 1.
    if (m_compCount == 1) m_comps[0].H = m_comps[0].V = 1;
    if (vrj_enum_value(m_compType) == VrJCT_Lossless) VRJ_RAISE(VrJExcept_LossLessNI);
    if (!m_huffman) VRJ_RAISE(VrJExcept_ArithmNI);
}

// The marker tells the decoder the coding process: SOF0, SOF1 or SOF2. Types without a case raise
// before a byte of the frame header is written.
void VrJCompressorState::write_sof() {
    int marker;
    switch (vrj_enum_value(m_compType)) {
        case VrJCT_Baseline:
            marker = 0xC0;
            break;
        case VrJCT_Extended:
            marker = 0xC1;
            break;
        case VrJCT_Progressive:
            marker = 0xC2;
            break;
        default:
            VRJ_RAISE(VrJExcept_NI);
    }
    VrJFrameHeaderComp comps[sizeof(m_comps) / sizeof(m_comps[0])] = {};
    for (int i = 0; i < m_compCount; ++i)
        comps[i] = {m_comps[i].Id, m_comps[i].H, m_comps[i].V, m_comps[i].Tq};
    // Height goes before width, the order the SOF has them in. The real size is written, not the
    // padded one.
    vrj_put_sof(m_stream, marker, m_height, m_width, m_compCount, comps);
}

void VrJCompressorState::write_dri() { vrj_put_dri(m_stream, m_restart); }

// Derives the MCU grid from the sampling factors, lays out the blocks of one MCU and allocates the
// coefficient and row buffers to match.
void VrJCompressorState::init_mcu_info() {
    m_maxH = m_maxV = 1;
    for (int i = 0; i < m_compCount; ++i) {
        if (m_comps[i].H > m_maxH) m_maxH = m_comps[i].H;
        if (m_comps[i].V > m_maxV) m_maxV = m_comps[i].V;
    }
    m_mcuWidth = 8 * m_maxH;
    m_mcuHeight = 8 * m_maxV;
    const std::uint32_t mw = static_cast<std::uint32_t>(m_mcuWidth);
    const std::uint32_t mh = static_cast<std::uint32_t>(m_mcuHeight);
    // Rounds up to whole MCUs: width 100 with 16-pixel MCUs gives 115 / 16 = 7, so 112 padded
    // pixels and 7 MCUs per row. Sizes are at most 65535, so the sum cannot overflow 32 bits.
    m_paddedWidth = (m_width + mw - 1) / mw * mw;
    m_paddedHeight = (m_height + mh - 1) / mh * mh;
    m_mcusPerRow = m_paddedWidth / mw;
    m_mcuRows = m_paddedHeight / mh;

    int first = 0;
    for (int i = 0; i < m_compCount; ++i) {
        CompInfo& c = m_comps[i];
        // Each component must be reduced by a whole factor. With a largest factor of 4, components
        // of 1, 2 and 4 pass; with 3, a component of 2 raises.
        if (m_maxH % c.H != 0 || m_maxV % c.V != 0) VRJ_RAISE(VrJExcept_FractSubSmplNI);
        // Components lie one after the other inside the MCU, and each call returns where the next
        // begins. For 2 x 2, 1 x 1, 1 x 1 the first blocks are 0, 4 and 5, and the final 6 is the
        // number of blocks per MCU.
        first = vrj_place_component(c, first, m_width, m_height, m_maxH, m_maxV);
    }
    m_blocksPerMCU = first;
    // Also the distance between the same block in neighbouring MCUs, 384 values for six blocks,
    // which QuantizeBand uses as its stride.
    m_coefsPerMCU = 64 * first;

    // Blocks of one MCU row, or of the whole image for the optimization pass
    // (the buffer checks the byte size against overflow).
    std::uint64_t blocks = std::uint64_t(m_mcusPerRow) * std::uint64_t(m_blocksPerMCU);
    // A two-pass compressor is given its bands again by the host, so one band is enough there.
    // Otherwise the optimization pass codes from this store: 7 MCUs of 6 blocks make 42 blocks a
    // band, and 5 bands make 210.
    if (m_optimize && !m_twoPass) blocks *= m_mcuRows;
    // The product is made in 64 bits; where unsigned long is narrower, a count it cannot hold is
    // treated as memory running out instead of being cut short.
    if (blocks > static_cast<unsigned long>(-1)) vr_standard_new_handler(0);
    m_coefs.allocate(static_cast<unsigned long>(blocks));
    m_curBand = m_coefs.Ptr();

    // The host's rows have the real width, the buffer's the padded one: for 100 pixels of three
    // components, 300 bytes are taken and 336 kept.
    m_inRowBytes = m_width * static_cast<std::uint32_t>(m_compCount);
    m_bufRowBytes = m_paddedWidth * static_cast<std::uint32_t>(m_compCount);
    m_rows.allocate(static_cast<unsigned>(m_mcuHeight), m_bufRowBytes);
    m_firstRow = m_rowsReceived = 0;
    // m_endBand is an absolute row number, the one at which the current band is full.
    m_endBand = mh;
}

// The pool is made from this count when the first row or band arrives, so a later change is
// refused instead of being ignored.
void VrJCompressorState::SetThreads(int threads) {
    // Coefficient input counts bands; its row count is at the end from the start.
    const bool started = m_coefInput ? m_bandsReceived > 0 || m_pass > 1 : m_rowsReceived > 0;
    if (threads < 0 || started || m_failure) VRJ_RAISE(VrJExcept_BadParams);
    m_threadCount = vrj_thread_count(threads);
}

// Tests the band counters alone, as clamping concerns coefficient bands; changing it midway would
// treat bands of one image differently.
void VrJCompressorState::SetClampCoefficients(int on) {
    if (m_bandsReceived > 0 || m_pass > 1 || m_failure) VRJ_RAISE(VrJExcept_BadParams);
    m_clamp = on ? 1 : 0;
}

// QuantizeBand chooses the transform anew for each band from this flag, so changing it after the
// first row would mix two transforms in one image.
void VrJCompressorState::SetAccurateEncoding(int on) {
    const bool started = m_coefInput ? m_bandsReceived > 0 || m_pass > 1 : m_rowsReceived > 0;
    if (started || m_failure) VRJ_RAISE(VrJExcept_BadParams);
    m_accurate = on ? 1 : 0;
}

void VrJCompressorState::SetWholeLevels(int on) {
    const bool started = m_coefInput ? m_bandsReceived > 0 || m_pass > 1 : m_rowsReceived > 0;
    if (started || m_failure) VRJ_RAISE(VrJExcept_BadParams);
    m_wholeLevels = on ? 1 : 0;
}

// make_encoding reads this after every band, and ignores it when tables are optimized, because the
// first coding's bytes are then not the final ones.
void VrJCompressorState::SetStreamFirstScan(int on) {
    const bool started = m_coefInput ? m_bandsReceived > 0 || m_pass > 1 : m_rowsReceived > 0;
    if (started || m_failure) VRJ_RAISE(VrJExcept_BadParams);
    m_streamFirst = on ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Row intake
// ---------------------------------------------------------------------------

void VrJCompressorState::PutNextImageRow(const unsigned char* row) {
    // A call that fails can leave a band half taken in (its last row counted,
    // its flush not done), and the scans' data stop somewhere inside a band;
    // nothing after it could be sound, so the first failure is raised again.
    if (m_failure) std::rethrow_exception(m_failure);
    try {
        take_row(row);
    } catch (...) {
        // The stored pointer keeps the exception object alive after this call, so later calls can
        // raise the same failure. The caller of this one gets it through the plain rethrow.
        m_failure = std::current_exception();
        throw;
    }
}

void VrJCompressorState::start_threads() {
    // The bands lie in the whole-image store when the optimization pass holds it.
    short* store = m_optimize && !m_twoPass ? m_coefs.Ptr() : nullptr;
    // Made at the first row, when the options can no longer change. With a null store each slot of
    // the pool allocates a band of its own.
    m_threads.reset(new VrJEncodeThreads(*this, m_script, m_encoders, store, m_stream, m_progress,
                                         m_threadCount));
}

void VrJCompressorState::take_row(const unsigned char* row) {
    // Once the last row is in, m_rowsReceived is at or above the height, so a row too many is
    // refused and compression cannot end twice.
    if (m_rowsReceived >= m_height) VRJ_RAISE(VrJExcept_BadParams);
    if (!row) VRJ_RAISE(VrJExcept_BadParams);
    if (m_threadCount > 1 && !m_threads) start_threads();
    // The last band is completed with copies of the last row.
    const std::uint32_t end = m_rowsReceived + 1 == m_height ? m_endBand : m_rowsReceived + 1;
    // Runs once for an ordinary row. For height 100 and 16-row bands, the last row is number 99
    // and end is 112, so it is stored 13 times, as rows 99 to 111.
    while (m_rowsReceived < end) {
        // The row's place within the current band, since the buffers hold one MCU row.
        const unsigned y = m_rowsReceived - m_firstRow;
        if (m_threads) {
            // Converted on the pool, with the band.
            unsigned char* dst = m_threads->Row(y);
            // The row is copied, as the band is converted later; the host may reuse its memory as
            // soon as the call returns.
            std::memcpy(dst, row, m_inRowBytes);
            make_last_pixel_padding(dst);
        } else if (m_converter) {
            unsigned char* dst = m_rows[y];
            std::memcpy(dst, row, m_inRowBytes);
            make_last_pixel_padding(dst);
        } else {
            // With no band converter the host's row goes straight to convert_row, without the copy
            // and padding of the other ways.
            convert_row(row, y);
        }
        ++m_rowsReceived;
    }
    // The flush must come before the end: the last row fills its band through the repeats above,
    // and end_compression expects that band to be coded or submitted.
    if (m_rowsReceived == m_endBand) flush_row_buffer();
    if (m_rowsReceived >= m_height) end_compression();
}

// Repeats the last pixel up to the padded width, so that the blocks at the right edge get no
// artificial step. At width 100 padded to 112 with three components, the pixel at byte 297 is
// copied to bytes 300 to 335.
void VrJCompressorState::make_last_pixel_padding(unsigned char* row) {
    if (m_paddedWidth == m_width) return;
    const std::size_t n = static_cast<std::size_t>(m_compCount);
    const unsigned char* last = row + (m_width - 1) * n;
    unsigned char* p = row + m_width * n;
    unsigned char* end = row + m_paddedWidth * n;
    // One byte per pixel allows a plain fill; otherwise whole pixels are copied, keeping the
    // components in their places.
    if (n == 1) {
        std::memset(p, *last, static_cast<std::size_t>(end - p));
        return;
    }
    for (; p < end; p += n) std::memcpy(p, last, n);
}

void VrJCompressorState::flush_row_buffer() {
    if (m_threads) {
        // The pool's task converts, quantizes and codes the band, and the next row goes into
        // another slot, so nothing is waited for here unless all slots are in use.
        m_threads->Submit();
    } else {
        // Without a converter, take_row has already passed each row through convert_row, and the
        // band is ready for quantization.
        if (m_converter) (this->*m_converter)(m_rows.Rows(), m_curBand, 0, m_mcusPerRow);
        // The band's index comes from its first row: row 96 with 16-row MCUs is band 6.
        // Quantization works in place and has to be done before make_encoding reads the band.
        QuantizeBand(m_curBand, m_firstRow / static_cast<std::uint32_t>(m_mcuHeight), 0,
                     m_mcusPerRow);
        make_encoding();
        // The coefficients are kept for the optimization pass, so the next band goes behind this
        // one, 2688 values on for 7 MCUs of 6 blocks. Without optimization the same memory is
        // filled again.
        if (m_optimize) m_curBand += static_cast<std::size_t>(m_blocksPerMCU) * m_mcusPerRow * 64;
    }
    m_firstRow = m_rowsReceived;
    m_endBand = m_rowsReceived + static_cast<std::uint32_t>(m_mcuHeight);
}

// Handles count MCUs from first on, in place. The pool's tasks call it for different bands at
// once, and for a band's last MCU before the rest, so a call must keep to its own range.
void VrJFrameLayout::QuantizeBand(short* band, std::uint32_t index, unsigned first,
                                  unsigned count) const {
    if (m_rdo) return rdo_quantize(band, index, first, count);
    const VrJFdctFn fdct = m_accurate ? m_kernels->FdctAccurate : m_kernels->Fdct;
    short* const mcus = band + static_cast<std::size_t>(first) * m_coefsPerMCU;
    for (int c = 0; c < m_compCount; ++c) {
        const CompInfo& ci = m_comps[c];
        // Each call takes one block position through all the MCUs, stepping by m_coefsPerMCU. With
        // six blocks per MCU, block 4 of MCU 2 starts at 2 * 384 + 4 * 64 = 1024.
        for (int j = 0; j < ci.BlocksInMCU; ++j)
            fdct(mcus + (ci.FirstBlock + j) * 64, m_coefsPerMCU, ci.QTbl, count);
    }
}

// All scans code the band before the next one comes in, because without the optimization pass its
// memory is about to be reused. With that pass, this first coding supplies the counts for the
// tables.
void VrJCompressorState::make_encoding() {
    const int n = m_encoders.GetCount();
    for (int i = 0; i < n; ++i) m_encoders[i].Encoder->EncodeMCURow(m_curBand);
    // Without the optimization pass the first scan's bytes are final as they
    // are made: on request they go on to the stream now, not at the end.
    if (m_streamFirst && !m_optimize && n > 0 && m_encoders[0].Stream) {
        auto* own = static_cast<VrJMemOStream*>(m_encoders[0].Stream);
        // Copied and then emptied, so that the copy in end_compression adds just what came after
        // this band and repeats nothing.
        own->Copy(m_stream);
        own->Clear();
    }
}

void VrJCompressorState::end_compression() {
    // The pool must be finished first: until then bands may still be in flight, and the piece
    // encoders' counts are not yet added to the main encoders.
    if (m_threads) m_threads->EndScans();
    const int n = m_encoders.GetCount();
    for (int i = 0; i < n; ++i) m_encoders[i].Encoder->FinishScan();
    // Runs after the scans are finished and before the optimization pass, which then codes
    // whatever scans and coefficients are left by it.
    if (m_optimize && (m_rdo || m_scanSearch)) rdo_iterate();
    if (m_optimize) optimization_pass();
    // The count is asked for again instead of reusing n, since the scan search can settle on a
    // script with another number of scans. Streams are copied in scan order, the order a decoder
    // needs.
    for (int i = 0; i < m_encoders.GetCount(); ++i)
        if (m_encoders[i].Stream) m_encoders[i].Stream->Copy(m_stream);
    vrj_put_eoi(m_stream);
    m_stream->Flush();
}

// ---------------------------------------------------------------------------
// Optimization pass: every scan coded again from the stored coefficients with
// tables built from its own counts, straight into the host's stream.
// ---------------------------------------------------------------------------

void VrJCompressorState::optimization_pass() {
    const int scans = m_encoders.GetCount();
    // Values in one band of the store, the same step by which flush_row_buffer moved m_curBand.
    const std::size_t rowValues = static_cast<std::size_t>(m_blocksPerMCU) * m_mcusPerRow * 64;
    if (m_progress) {
        m_progress->Show(1);
        m_progress->SetPos(0);
        // One step is one MCU row of one scan: 7 rows and 3 scans give a range of 21.
        m_progress->SetRange(static_cast<int>(m_mcuRows * static_cast<std::uint32_t>(scans)));
    }
    // The tables last written, shared by all scans of the pass.
    VrJWrittenTbls written;
    try {
        int steps = 0;
        // Progressive scans with threads: all at once, each into memory.
        if (m_threads && !m_threads->Pieces()) m_threads->CodeScans(written, steps);
        // Three cases: without threads each scan is coded in this loop; with threads and pieces
        // the loop prepares each scan and CodeScan spreads its bands; with threads and no pieces
        // CodeScans has done everything, and the condition is false from the start.
        for (int i = 0; i < scans && !(m_threads && !m_threads->Pieces()); ++i) {
            VrJEnthropyEncoder* enc = m_encoders[i].Encoder;
            // Built from the counts of the first coding, so it must come before the tables are
            // written. Both kinds, 0 for DC and 1 for AC, have to reach the stream ahead of the
            // scan header that refers to them.
            enc->BuildOptimalTbls();
            enc->WriteTbls(written.Dc, 0);
            enc->WriteTbls(written.Ac, 1);
            enc->WriteScanHeader();
            if (m_threads && m_threads->Pieces()) {
                // CodeScan copies the tables just built into the pool's piece encoders, so it
                // cannot be moved ahead of BuildOptimalTbls. It advances steps itself.
                m_threads->CodeScan(i, steps);
            } else {
                const short* band = m_coefs.Ptr();
                // Walks the whole-image store band by band, from the start again for each scan.
                for (std::uint32_t r = 0; r < m_mcuRows; ++r, band += rowValues) {
                    enc->EncodeMCURow(band);
                    if (m_progress) m_progress->SetPos(++steps);
                }
            }
            enc->FinishScan();
        }
        if (m_progress) m_progress->Show(0);
    } catch (...) {
        // The indicator is hidden on failure as well, before the exception goes on to
        // PutNextImageRow, which keeps it for later calls.
        if (m_progress) m_progress->Show(0);
        throw;
    }
}
