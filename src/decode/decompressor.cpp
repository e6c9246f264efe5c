// The decompressor driver: construction checks, MCU geometry, scan
// setup, band decoding and row delivery.
#include <cstring>

#include "common/stream_window.h"
#include "decode/ac_skip.h"
#include "decode/band_pipeline.h"
#include "decode/decode_options.h"
#include "decode/decompressor_state.h"
#include "decode/entropy_decoder.h"
#include "decode/tolerance.h"

// ---------------------------------------------------------------------------
// DecoderInfoArray
// ---------------------------------------------------------------------------

VrJDecompressor::DecoderInfoArray::DecoderInfoArray()
    : m_alloc(nullptr), m_items(nullptr), m_capacity(0), m_count(0), m_step(16) {}

VrJDecompressor::DecoderInfoArray::~DecoderInfoArray() {
    for (int i = m_count - 1; i >= 0; --i) delete m_items[i].Decoder;
    VrOperatorDelete(m_items);
}

void VrJDecompressor::DecoderInfoArray::Add(const DecoderInfo& info) {
    vrj_array_append(m_items, m_capacity, m_count, m_step, m_alloc, info);
}

VrJDecompressor::DecoderInfo& VrJDecompressor::DecoderInfoArray::operator[](int i) {
    return vrj_array_at(m_items, m_count, i);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

VrJDecompressor::VrJDecompressor(VrJIStream* stream, const InpParams& params, int withSOI)
    : m_state(new VrJDecompressorState(stream, params, nullptr, withSOI)) {}

VrJDecompressor::VrJDecompressor(VrJIStream* stream, const InpParams& params,
                                 VrJDInfoHeader* header, int withSOI)
    : m_state() {
    if (!header) VRJ_RAISE(VrJExcept_BadParams);
    m_state.reset(new VrJDecompressorState(stream, params, header, withSOI));
}

VrJDecompressor::~VrJDecompressor() {}

VrJDecompressorState::VrJDecompressorState(VrJIStream* stream, const InpParams& params,
                                           VrJDInfoHeader* header, int withSOI)
    : m_stream(stream), m_params(params), m_header(header ? header : &m_ownHeader) {
    read_header(withSOI);
    init_decompressor();
}

VrJDecompressorState::~VrJDecompressorState() {}

// The public methods, answered by the state.
const VrJDInfoHeader& VrJDecompressor::GetInfoHeader() const { return *m_state->m_header; }
const unsigned char* VrJDecompressor::GetNextImageRow() { return m_state->GetNextImageRow(); }
int VrJDecompressor::OutputComponents() const { return m_state->m_outComps; }
unsigned long VrJDecompressor::OutputWidth() const { return m_state->m_outWidth; }
unsigned long VrJDecompressor::OutputHeight() const { return m_state->m_outHeight; }
int VrJDecompressor::ProblemCount() const { return m_state->m_problems.Count; }
const char* VrJDecompressor::FirstProblem() const { return m_state->m_problems.FirstText; }
const char* VrJDecompressor::FirstProblemClass() const { return m_state->m_problems.FirstClass; }
VrJProblem VrJDecompressor::Problem(int i) const { return m_state->Problem(i); }
VrJProblemKind VrJDecompressor::FirstProblemKind() const { return m_state->FirstProblemKind(); }
int VrJDecompressor::KeptProblemCount() const { return m_state->m_problems.Kept; }
const VrJCoefBand& VrJDecompressor::GetNextCoefficientBand() {
    return m_state->GetNextCoefficientBand();
}
unsigned long VrJDecompressor::CoefficientBandCount() const {
    return m_state->CoefficientBandCount();
}
const unsigned short* VrJDecompressor::QuantValues(int i) const {
    return m_state->m_quantValues[i];
}

// In tolerant mode a stream that ends inside the markers still gives an
// image once the frame has been read: no scan reads anything from it then.
void VrJDecompressorState::read_header(int withSOI) {
    if (m_params.KeepSegments) m_header->SetKeepSegments(1);
    // A header the host read first keeps what its markers had.
    take_header_problems();
    if (!m_params.Tolerant) {
        m_header->OverrideFromStream(m_stream, withSOI);
        take_header_problems();
        return;
    }
    try {
        m_header->OverrideFromStream(m_stream, withSOI);
    } catch (const VrJExcept_EOF& e) {
        if (!m_header->settle_cut_stream()) throw;
        take_header_problems();
        vrj_note_problem(&m_problems, e, VrJIStreamWindow::Offset(*m_stream), -1);
        m_problems.StreamEnded = 1;
    }
    take_header_problems();
}

void VrJDecompressorState::take_header_problems() {
    if (!m_header->m_strays) return;
    vrj_merge_problems(&m_problems, *m_header->m_strays);
    delete m_header->m_strays;
    m_header->m_strays = nullptr;
}

// The rest of the state is set here and by the steps, for both constructors.
void VrJDecompressorState::init_decompressor() {
    m_kernels = &vrj_kernels();
    m_firstRow = m_endRow = m_nextRow = 0;
    m_zeroBand = false;
    m_rowSet = nullptr;
    init_vars();
    init_mcu_info();
    init_scans();
    init_upsampling_and_color_conversion();
    m_rowSet = m_rows.Rows();
}

namespace {

int color_space_fits(int cs, int components) {
    switch (cs) {
        case VrJCS_Unknown:
            return 1;
        case VrJCS_Gray:
            return components == 1;
        case VrJCS_RGB:
        case VrJCS_YCbCr:
            return components == 3;
        case VrJCS_CMYK:
        case VrJCS_YCCK:
            return components == 4;
        default:
            return 0;
    }
}

// The header's Huffman tables per id, null where none was defined.
void gather_huff_tables(const VrJDInfoHeader& header, const VrJHuffTbl* dc[4],
                        const VrJHuffTbl* ac[4]) {
    for (int i = 0; i < 4; ++i) {
        dc[i] = header.HuffTable(i, 0);
        ac[i] = header.HuffTable(i, 1);
    }
}

// Where each component of an interleaved scan lies in the MCU, and its tables.
void fill_comp_entries(const VrJScanInfo& scan, const VrJCompInfoEx* comps,
                       VrJDecCompEntry entries[4]) {
    for (int i = 0; i < scan.CompNumber; ++i) {
        const VrJCompInfoEx& c = comps[scan.Comp[i].Index];
        entries[i] =
            VrJDecCompEntry{c.FirstBlock * 64, c.BlocksInMCU, i, scan.Comp[i].Td, scan.Comp[i].Ta};
    }
}

}  // namespace

void VrJDecompressorState::init_vars() {
    const VrJDInfoHeader& h = *m_header;
    if (!h.HasImage()) VRJ_RAISE(VrJExcept_NoImage);
    m_colorSpace = h.ColorSpace();
    m_compType = h.CompType();
    m_huffman = h.IsHuffmanEntropyEncoded();
    m_width = static_cast<std::uint32_t>(h.Width());
    m_height = static_cast<std::uint32_t>(h.Height());
    m_compCount = h.ComponentNumber();
    for (int i = 0; i < 8; ++i) m_comps[i] = h.CompInfo(i);
    if (!m_huffman) VRJ_RAISE(VrJExcept_ArithmNI);
    if (m_compType != VrJCT_Baseline && m_compType != VrJCT_Extended &&
        m_compType != VrJCT_Progressive)
        VRJ_RAISE(VrJExcept_SOFNI);
    // The colour fields are read as integers: a host may have stored any
    // value there, and one outside the enumeration must not be loaded as one.
    const int inSpace = vrj_enum_value(m_params.InColorSpace);
    const int outSpace = vrj_enum_value(m_params.OutColorSpace);
    if (m_params.OverrideColorSpace) {
        if (!color_space_fits(inSpace, m_compCount)) VRJ_RAISE(VrJExcept_BadParams);
        m_colorSpace = static_cast<VrJColorSpace>(inSpace);
    }
    if (outSpace == VrJCS_Unknown || outSpace == m_colorSpace) m_params.ConvertColorSpace = 0;
    if (m_params.ConvertColorSpace) {
        const bool toRGB = m_compCount == 3 && m_colorSpace == VrJCS_YCbCr && outSpace == VrJCS_RGB;
        const bool toCMYK =
            m_compCount == 4 && m_colorSpace == VrJCS_YCCK && outSpace == VrJCS_CMYK;
        const bool extended = m_params.ExtendedConversion &&
                              vrj_extended_conversion(m_colorSpace, m_compCount,
                                                      static_cast<VrJColorSpace>(outSpace));
        if (!toRGB && !toCMYK && !extended) VRJ_RAISE(VrJExcept_BadParams);
    }
    // A field not in use is ignored, as before; the copy kept for the later
    // steps holds valid values only.
    m_params.InColorSpace = m_colorSpace;
    if (!m_params.ConvertColorSpace) m_params.OutColorSpace = VrJCS_Unknown;
    m_outComps = m_compCount;
}

void VrJDecompressorState::init_mcu_info() {
    if (m_compCount == 1) m_comps[0].H = m_comps[0].V = 1;
    m_maxH = m_maxV = 1;
    for (int i = 0; i < m_compCount; ++i) {
        // The header parser refuses factors outside 1 to 4; a caller's
        // header goes through the same parser, so this only guards a bug.
        if (m_comps[i].H < 1 || m_comps[i].H > 4 || m_comps[i].V < 1 || m_comps[i].V > 4)
            VRJ_RAISE(VrJExcept_Internal);
        if (m_comps[i].H > m_maxH) m_maxH = m_comps[i].H;
        if (m_comps[i].V > m_maxV) m_maxV = m_comps[i].V;
    }
    m_mcuWidth = 8 * m_maxH;
    m_mcuHeight = 8 * m_maxV;
    const std::uint32_t mcuW = static_cast<std::uint32_t>(m_mcuWidth);
    m_paddedWidth = (m_width + mcuW - 1) / mcuW * mcuW;
    m_mcusPerRow = m_paddedWidth / mcuW;
    int first = 0;
    for (int i = 0; i < m_compCount; ++i)
        first = vrj_place_component(m_comps[i], first, m_width, m_height, m_maxH, m_maxV);
    m_blocksPerMCU = first;
    m_coefsPerMCU = 64 * first;
    // Sizes are bounded by the 16-bit frame fields (at most 8 components of
    // 4 x 4 blocks, 65535 columns); the allocators check the products.
    // With threads the pipeline's slots hold the bands, and on the plain
    // path their rows too.
    const bool threaded = vrj_thread_count(m_params.Threads) > 1;
    if (!threaded)
        m_band.allocate(static_cast<unsigned long>(m_mcusPerRow) *
                        static_cast<unsigned long>(m_blocksPerMCU));
    // The options may scale the rows and change the output components.
    init_output_options();
    // The options' path converts its rows one at a time.
    if (!threaded || m_output)
        m_rows.allocate(
            m_output ? 1u : static_cast<unsigned>(m_bandRows),
            static_cast<unsigned long>(m_outComps) *
                (m_paddedWidth / 8 * static_cast<std::uint32_t>(vrj_output_eighths(m_params))));
}

// ---------------------------------------------------------------------------
// Scan setup
// ---------------------------------------------------------------------------

void VrJDecompressorState::init_scans() {
    // Per component and zigzag index: -1 until sent, then the Al of the last
    // scan that sent or refined it.
    int progress[8][64];
    for (int c = 0; c < 8; ++c)
        for (int k = 0; k < 64; ++k) progress[c][k] = -1;

    const bool progressive = m_compType == VrJCT_Progressive;
    if (m_params.MaxScans < 0 || m_params.Threads < 0 || m_params.ThreadMemory < 0)
        VRJ_RAISE(VrJExcept_BadParams);
    const int threads = vrj_thread_count(m_params.Threads);
    if (threads > 1) m_pipeline.reset(new VrJBandPipeline(threads));
    bool prepared[8] = {};  // a table is in QTbl
    try {
        if (!m_problems.StreamEnded) walk_scans(progress, prepared, progressive);
    } catch (const VrJExcept_EOF& e) {
        // Tolerant mode: the scans read so far are all there is.
        if (!m_params.Tolerant) throw;
        take_header_problems();
        vrj_note_problem(&m_problems, e, VrJIStreamWindow::Offset(*m_stream), -1);
        m_problems.StreamEnded = 1;
    }
    bool unsent = false;
    for (int c = 0; c < m_compCount; ++c)
        for (int k = 0; k < 64; ++k)
            if (progress[c][k] == -1) unsent = true;
    if (unsent) {
        if (!m_params.Tolerant) VRJ_RAISE(VrJExcept_BadJPEGStream);
        // Coefficients that no scan sent stay zero.
        const VrJExcept_BadJPEGStream e(__FILE__, __LINE__);
        vrj_note_problem(&m_problems, e, VrJIStreamWindow::Offset(*m_stream), -1);
    }
    // A component that no scan reached still goes through the inverse DCT
    // (of zeros): give it a table.
    for (int c = 0; c < m_compCount; ++c) {
        if (prepared[c]) continue;
        static const unsigned short kOnes[64] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                                 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        const VrJQuantTbl ones(kOnes, 0);
        const VrJQuantTbl* q = m_header->QuantTable(m_comps[c].Tq);
        if (!q) q = &ones;
        for (int k = 0; k < 64; ++k) m_comps[c].QTbl[k] = m_quantValues[c][k] = (*q)[k];
        if (m_output) vrj_output_quant(*m_output, c, *q);
        m_kernels->Prepare(m_comps[c].QTbl);
    }
    // Scaled or gray output may leave some scans undecoded.
    if (m_output) vrj_output_plan_scans(*m_output);
    if (m_pipeline) start_pipeline();
}

void VrJDecompressorState::start_pipeline() {
    const int count = m_decoders.GetCount();
    std::unique_ptr<bool[]> keep;
    if (m_output) {
        keep.reset(new bool[static_cast<std::size_t>(count > 0 ? count : 1)]);
        for (int i = 0; i < count; ++i)
            keep[i] = i >= m_output->ScanCount || m_output->Scans[i].Keep;
    }
    VrJBandPipeline::Setup setup;
    setup.Bands = static_cast<std::uint32_t>(CoefficientBandCount());
    setup.BandBlocks =
        static_cast<std::size_t>(m_mcusPerRow) * static_cast<std::size_t>(m_blocksPerMCU);
    setup.Keep = keep.get();
    setup.Tolerant = m_params.Tolerant != 0;
    const std::size_t mib =
        m_params.ThreadMemory ? static_cast<std::size_t>(m_params.ThreadMemory) : 48;
    setup.MemoryLimit = mib > (std::size_t(-1) >> 20) ? std::size_t(-1) : mib << 20;
    m_pipeline->Start(setup);
}

namespace {

// A scan in a component's progress: 0 when it follows the history, -1 when
// it does not. Tolerant mode decodes a scan out of sequence (a refinement of
// bits that never came, a band sent again at a finer step), 1, when it makes
// every coefficient of its band more precise, as libjpeg decodes over it:
// the scans per coefficient stay bounded.
int record_progress(int* progress, const VrJScanInfo& scan, bool tolerant) {
    int before[64];
    std::memcpy(before, progress, sizeof before);
    if (vrj_record_progress(progress, scan)) return 0;
    std::memcpy(progress, before, sizeof before);
    if (!tolerant) return -1;
    for (int k = scan.Ss; k <= scan.Se; ++k)
        if (progress[k] != -1 && progress[k] <= scan.Al) return -1;
    for (int k = scan.Ss; k <= scan.Se; ++k) progress[k] = scan.Al;
    return 1;
}

}  // namespace

// Reads the scan headers and the markers between scans up to EOI, making a
// decoder per scan and passing over its data.
void VrJDecompressorState::walk_scans(int (*progress)[64], bool* prepared, bool progressive) {
    const int maxScans = m_params.MaxScans;
    const std::uint32_t bands = static_cast<std::uint32_t>(CoefficientBandCount());
    for (;;) {
        const unsigned long sosAt = VrJIStreamWindow::Offset(*m_stream);
        if (m_stream->GetByte() != 0xFF) break;
        if (m_stream->GetByte() != 0xDA) break;
        // Refused as soon as one scan too many begins, before its decoder exists.
        if (maxScans != 0 && m_decoders.GetCount() >= maxScans) VRJ_RAISE(VrJExcept_BadScan);
        VrJScanInfo scan;
        get_sos(&scan);
        const int index = m_decoders.GetCount();
        if (!progressive) {
            // A sequential frame has no use for these; other values say
            // the segment is damaged, though the scan decodes all the same.
            if (scan.Ss != 0 || scan.Se != 63 || scan.Ah != 0 || scan.Al != 0)
                vrj_record_problem(&m_problems, VrJPK_BadData, sosAt, index);
            scan.Ss = 0;
            scan.Se = 63;
            scan.Ah = 0;
            scan.Al = 0;
        } else if (!vrj_progression_valid(scan)) {
            VRJ_RAISE(VrJExcept_BadScan);
        }
        for (int i = 0; i < scan.CompNumber; ++i) {
            const int c = scan.Comp[i].Index;
            const int recorded = record_progress(progress[c], scan, m_params.Tolerant != 0);
            if (recorded < 0) VRJ_RAISE(VrJExcept_BadJPEGStream);
            if (recorded > 0) vrj_record_problem(&m_problems, VrJPK_BadData, sosAt, index);
            if (scan.Ah == 0) {
                const VrJQuantTbl* q = m_header->QuantTable(m_comps[c].Tq);
                if (!q) VRJ_RAISE(VrJExcept_BadJPEGStream);
                for (int k = 0; k < 64; ++k) m_comps[c].QTbl[k] = m_quantValues[c][k] = (*q)[k];
                if (m_output) vrj_output_quant(*m_output, c, *q);
                m_kernels->Prepare(m_comps[c].QTbl);
                prepared[c] = true;
            }
        }
        // Every scan adds or refines at least one coefficient, so a stream
        // holds at most 8 x 64 x 14 scans and as many decoders.
        m_decoders.Add(DecoderInfo());
        VrJEnthropyDecoder*& decoder = m_decoders[m_decoders.GetCount() - 1].Decoder;
        decoder = progressive ? create_progressive_enthropy_decoder(scan)
                              : create_sequential_enthropy_decoder(scan);
        // Every decoder the factories make is a Huffman decoder.
        VrJHuffDecoder* huff = static_cast<VrJHuffDecoder*>(decoder);
        huff->Attach(&m_problems, index, bands);
        if (m_params.Tolerant) huff->MakeTolerant();
        if (m_output) vrj_output_note_scan(*m_output, scan, progressive);
        if (m_pipeline) add_pipeline_scan(scan, progressive, huff);

        // The decoder has its own copy; pass over the segment here. Tolerant
        // mode also passes over codes that are no marker of this format
        // (0x01 to 0xBF): damaged data, which the decoder meets as such,
        // rather than a fault of the markers that refuses the whole file.
        int code;
        do {
            code = next_marker(m_stream);
        } while ((code >= 0xD0 && code <= 0xD7) || (m_params.Tolerant && code < 0xC0));
        m_stream->UngetMarker(code);
        if (m_pipeline) m_pipeline->EndScan(VrJIStreamWindow::Offset(*m_stream));
        m_header->OverrideFromStream(m_stream, 0);
        take_header_problems();
    }
}

// The scan's decoder and, with restart intervals, one more per extra lane,
// all made here at the start of its data.
void VrJDecompressorState::add_pipeline_scan(const VrJScanInfo& scan, bool progressive,
                                             VrJHuffDecoder* decoder) {
    const unsigned short restart = m_header->RestartInterval();
    std::uint32_t units = m_mcusPerRow;
    if (scan.CompNumber == 1) {
        const VrJCompInfoEx& c = m_comps[scan.Comp[0].Index];
        units = static_cast<std::uint32_t>(c.WidthInBlocks) * static_cast<std::uint32_t>(c.V);
    }
    m_pipeline->AddScan(decoder, restart, units, m_stream);
    for (int i = m_pipeline->ExtraDecoders(restart, !progressive && m_decoders.GetCount() == 1);
         i > 0; --i) {
        VrJHuffDecoder* extra =
            static_cast<VrJHuffDecoder*>(progressive ? create_progressive_enthropy_decoder(scan)
                                                     : create_sequential_enthropy_decoder(scan));
        m_pipeline->AddExtra(extra);
        extra->Attach(&m_problems, m_decoders.GetCount() - 1,
                      static_cast<std::uint32_t>(CoefficientBandCount()));
        if (m_params.Tolerant) extra->MakeTolerant();
    }
}

void VrJDecompressorState::get_sos(VrJScanInfo* scan) {
    const unsigned length = m_stream->GetWord();
    const int ns = m_stream->GetByte();
    if (length != 2u * static_cast<unsigned>(ns) + 6u) VRJ_RAISE(VrJExcept_BadScan);
    if (ns < 1 || ns > 4) VRJ_RAISE(VrJExcept_BadScan);
    scan->CompNumber = ns;
    for (int i = 0; i < ns; ++i) {
        const int id = m_stream->GetByte();
        int index = -1;
        for (int c = m_compCount - 1; c >= 0; --c) {
            if (m_comps[c].Id == id) {
                index = c;
                break;
            }
        }
        if (index < 0) VRJ_RAISE(VrJExcept_BadScan);
        const int tables = m_stream->GetByte();
        const int td = tables >> 4;
        const int ta = tables & 15;
        if (td > 3 || ta > 3) VRJ_RAISE(VrJExcept_BadScan);
        scan->Comp[i].Index = index;
        scan->Comp[i].Id = id;
        scan->Comp[i].Td = td;
        scan->Comp[i].Ta = ta;
    }
    scan->Ss = m_stream->GetByte();
    scan->Se = m_stream->GetByte();
    const int a = m_stream->GetByte();
    scan->Ah = a >> 4;
    scan->Al = a & 15;
}

namespace {

// What a scan's decoder takes from the decompressor.
struct ScanSetup {
    VrJIStream* Stream;
    const VrJDInfoHeader& Header;
    const VrJCompInfoEx* Comps;
    int McuStride;                // coefficients per MCU
    int McuCount;                 // MCUs per MCU row
    const VrJKernelSet& Kernels;  // the driver's, for the decoders' order tables
};

// The one factory of scan decoders. The frame's process and the scan's
// component count choose the family; in a progressive frame Ss = 0 marks a
// DC scan (several components are always one), and Ah a refinement.
VrJEnthropyDecoder* new_scan_decoder(const ScanSetup& f, const VrJScanInfo& scan,
                                     bool progressive) {
    const VrJHuffTbl* dc[4];
    const VrJHuffTbl* ac[4];
    gather_huff_tables(f.Header, dc, ac);
    const unsigned short restart = f.Header.RestartInterval();
    const int ss = scan.Ss, se = scan.Se, ah = scan.Ah, al = scan.Al;
    if (scan.CompNumber == 1) {
        const VrJCompInfoEx& c = f.Comps[scan.Comp[0].Index];
        const int td = scan.Comp[0].Td, ta = scan.Comp[0].Ta;
        const int bpr = c.WidthInBlocks, rows = c.HeightInBlocks, first = c.FirstBlock * 64;
        if (!progressive)
            return new VrJSeqCompDecoder(f.Stream, f.McuStride, bpr, rows, first, c.H, c.V, td, ta,
                                         dc, ac, restart, f.Kernels);
        if (ss == 0) {
            if (ah == 0)
                return new VrJPrgDCFirstCompDecoder(f.Stream, f.McuStride, bpr, rows, first, c.H,
                                                    c.V, al, td, dc, restart);
            return new VrJPrgDCRefineCompDecoder(f.Stream, f.McuStride, bpr, rows, first, c.H, c.V,
                                                 al, restart);
        }
        if (ah == 0)
            return new VrJPrgACFirstDecoder(f.Stream, f.McuStride, bpr, rows, first, c.H, c.V, ss,
                                            se, al, ta, ac, restart, f.Kernels);
        return new VrJPrgACRefineDecoder(f.Stream, f.McuStride, bpr, rows, first, c.H, c.V, ss, se,
                                         al, ta, ac, restart, f.Kernels);
    }
    VrJDecCompEntry entries[4];
    fill_comp_entries(scan, f.Comps, entries);
    const int n = scan.CompNumber;
    if (!progressive)
        return new VrJSeqDecoder(f.Stream, f.McuStride, f.McuCount, n, entries, dc, ac, restart,
                                 f.Kernels);
    if (ah == 0)
        return new VrJPrgDCFirstDecoder(f.Stream, f.McuStride, f.McuCount, n, al, entries, dc,
                                        restart);
    return new VrJPrgDCRefineDecoder(f.Stream, f.McuStride, f.McuCount, n, al, entries, restart);
}

}  // namespace

// The public header names one factory per process; both are the one above.
VrJEnthropyDecoder* VrJDecompressorState::create_sequential_enthropy_decoder(
    const VrJScanInfo& scan) const {
    std::unique_ptr<VrJEnthropyDecoder> d(new_scan_decoder(
        {m_stream, *m_header, m_comps, m_coefsPerMCU, static_cast<int>(m_mcusPerRow), *m_kernels},
        scan, false));
    if (m_output) vrj_output_drop_unread(*m_output, scan, static_cast<VrJHuffDecoder*>(d.get()));
    return d.release();
}

VrJEnthropyDecoder* VrJDecompressorState::create_progressive_enthropy_decoder(
    const VrJScanInfo& scan) const {
    return new_scan_decoder(
        {m_stream, *m_header, m_comps, m_coefsPerMCU, static_cast<int>(m_mcusPerRow), *m_kernels},
        scan, true);
}

// ---------------------------------------------------------------------------
// Band decoding and row delivery
// ---------------------------------------------------------------------------

const unsigned char* VrJDecompressorState::GetNextImageRow() {
    // A band that failed leaves the decoders somewhere inside their data;
    // later rows would look valid but are not, so the failure stays.
    if (m_failure) std::rethrow_exception(m_failure);
    if (m_nextRow >= m_outHeight) VRJ_RAISE(VrJExcept_BadParams);
    if (m_endRow <= m_nextRow) {
        try {
            fill_row_buffer();
        } catch (...) {
            m_failure = std::current_exception();
            throw;
        }
    }
    const std::uint32_t y = m_nextRow - m_firstRow;
    const unsigned char* row = m_output ? option_row(static_cast<int>(y)) : m_rowSet[y];
    ++m_nextRow;
    return row;
}

void VrJDecompressorState::fill_row_buffer() {
    if (m_output) {
        fill_option_rows();
    } else if (m_pipeline) {
        const std::uint32_t band = m_nextRow / static_cast<std::uint32_t>(m_bandRows);
        m_rowSet = m_pipeline->TakeRows(band, &m_problems, &VrJDecompressorState::finish_band, this,
                                        static_cast<unsigned>(m_bandRows),
                                        static_cast<std::size_t>(m_outComps) * m_paddedWidth);
    } else {
        // Tolerant mode: once the data of every scan has ended, every band
        // is zeros, and the rows made from the first such band serve for all
        // the others. So the work stays bounded by the data there is, as in
        // strict mode, however large a frame a cut stream declares.
        const bool zeros = m_params.Tolerant && all_scans_ended();
        if (!zeros || !m_zeroBand) {
            make_decoding();
            make_dequantizing_and_idct(m_band.Ptr());
            (this->*m_converter)(m_band.Ptr(), m_rows.Rows());
            m_zeroBand = zeros;
        }
    }
    m_firstRow = m_nextRow;
    m_endRow = m_nextRow + static_cast<std::uint32_t>(m_bandRows);
}

bool VrJDecompressorState::all_scans_ended() {
    const int count = m_decoders.GetCount();
    for (int i = 0; i < count; ++i)
        if (!static_cast<const VrJHuffDecoder*>(m_decoders[i].Decoder)->DataEnded()) return false;
    return true;
}

void VrJDecompressorState::make_decoding() {
    short* band = m_band.Ptr();
    std::memset(band, 0, sizeof(short) * static_cast<std::size_t>(m_coefsPerMCU) * m_mcusPerRow);
    const int count = m_decoders.GetCount();
    for (int i = 0; i < count; ++i) m_decoders[i].Decoder->DecodeMCURow(band);
}

void VrJDecompressorState::finish_band(void* self, short* band, unsigned char* const* rows) {
    VrJDecompressorState& d = *static_cast<VrJDecompressorState*>(self);
    d.make_dequantizing_and_idct(band);
    (d.*d.m_converter)(band, rows);
}

void VrJDecompressorState::make_dequantizing_and_idct(short* band) {
    // One call per block position of the MCU covers that position in every
    // MCU of the band.
    short* p = band;
    const VrJIdctFn idct = m_kernels->Idct;
    for (int c = 0; c < m_compCount; ++c) {
        for (int b = 0; b < m_comps[c].BlocksInMCU; ++b) {
            idct(p, m_coefsPerMCU, m_comps[c].QTbl, m_mcusPerRow);
            p += 64;
        }
    }
}
