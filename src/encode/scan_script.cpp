// The compressor's scan script, its checks, and the creation of one entropy encoder per scan.
#include "encode/entropy_encoder.h"

// The planned scans in order; lives only while the compressor is built. The
// longest script is 6 x 8 = 48 scans (progressive, eight components).
struct VrJScanScript {
    enum { MaxScans = 64 };
    int Count = 0;
    VrJScanInfo Scans[MaxScans];
};

namespace {

typedef VrJCompressor::CompInfo CompInfo;
typedef VrJCompressor::EncoderInfo EncoderInfo;
typedef VrJCompressor::EncoderInfoArray EncoderInfoArray;

void add_scan(VrJScanScript* script, const CompInfo* comps, int first, int count, int ss, int se,
              int ah, int al) {
    if (script->Count >= VrJScanScript::MaxScans || count < 1 || count > 4)
        VRJ_RAISE(VrJExcept_Internal);
    VrJScanInfo& s = script->Scans[script->Count];
    s.CompNumber = count;
    for (int i = 0; i < count; ++i) {
        const CompInfo& c = comps[first + i];
        s.Comp[i].Index = first + i;
        s.Comp[i].Id = c.Id;
        s.Comp[i].Td = c.Td;
        s.Comp[i].Ta = c.Ta;
    }
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    ++script->Count;
}

// An interleaved scan may carry at most ten blocks per MCU (T.81 B.2.3);
// decoders refuse more.
const int kMaxBlocksInInterleavedMCU = 10;

// One interleaved scan of all components when there are at most four and
// their MCU fits an interleaved scan, else one scan per component.
void add_scans_for_all_components(VrJScanScript* script, const CompInfo* comps, int compCount,
                                  int ss, int se, int ah, int al) {
    int blocks = 0;
    for (int i = 0; i < compCount; ++i) blocks += comps[i].BlocksInMCU;
    if (compCount <= 4 && blocks <= kMaxBlocksInInterleavedMCU) {
        add_scan(script, comps, 0, compCount, ss, se, ah, al);
    } else {
        for (int i = 0; i < compCount; ++i) add_scan(script, comps, i, 1, ss, se, ah, al);
    }
}

const VrJHuffTbl* const kNoTbls[4] = {nullptr, nullptr, nullptr, nullptr};

// The entry of the next scan. Without the optimization pass the scan writes
// to its own memory stream, copied to the host's stream at the end; with it,
// the pass writes the scan straight to the host's stream.
EncoderInfo& add_entry(EncoderInfoArray& encoders, int optimize, VrJOStream* host,
                       VrJOStream** out) {
    encoders.Add(EncoderInfo());
    EncoderInfo& info = encoders[encoders.GetCount() - 1];
    if (!optimize) info.Stream = new VrJMemOStream();
    *out = info.Stream ? info.Stream : host;
    return info;
}

// Where each component of an interleaved scan lies in the MCU.
void fill_comp_entries(const VrJScanInfo& scan, const CompInfo* comps, VrJEncCompEntry entries[4]) {
    for (int i = 0; i < scan.CompNumber; ++i) {
        const CompInfo& c = comps[scan.Comp[i].Index];
        entries[i].FirstCoef = c.FirstBlock * 64;
        entries[i].Blocks = c.BlocksInMCU;
    }
}

// Without the optimization pass the tables are fixed now: they and the scan
// header go out ahead of the scan's data.
void start_scan(VrJEnthropyEncoder* enc, const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac,
                VrJWrittenTbls& written) {
    enc->SetTbls(dc, ac);
    enc->WriteTbls(written.Dc, 0);
    enc->WriteTbls(written.Ac, 1);
    enc->WriteScanHeader();
}

}  // namespace

void VrJCompressor::init_scans() {
    // Divisors: table value x AAN scale factor, natural order.
    for (int c = 0; c < m_compCount; ++c) {
        CompInfo& ci = m_comps[c];
        const VrJQuantTbl* q = m_header->QuantTable(ci.Tq);
        if (!q) VRJ_RAISE(VrJExcept_BadParams);  // the header in use lacks the table
        for (int k = 0; k < 64; ++k) ci.QTbl[k] = static_cast<int>((*q)[k]) * vrj_fdct_scale[k];
    }

    VrJScanScript script;
    if (m_compType != VrJCT_Progressive) {
        add_scans_for_all_components(&script, m_comps, m_compCount, 0, 63, 0, 0);
        create_sequential_enthropy_encoders(script);
        return;
    }
    if (m_colorSpace == VrJCS_RGB || m_colorSpace == VrJCS_YCbCr) {
        static const int kYCC[10][6] = {
            // first component, count, Ss, Se, Ah, Al
            {0, 3, 0, 0, 0, 1},  {0, 1, 1, 5, 0, 2},  {2, 1, 1, 63, 0, 1}, {1, 1, 1, 63, 0, 1},
            {0, 1, 6, 63, 0, 2}, {0, 1, 1, 63, 2, 1}, {0, 3, 0, 0, 1, 0},  {2, 1, 1, 63, 1, 0},
            {1, 1, 1, 63, 1, 0}, {0, 1, 1, 63, 1, 0},
        };
        for (const auto& e : kYCC) {
            if (e[1] == 3)  // the two DC scans of all three components
                add_scans_for_all_components(&script, m_comps, 3, e[2], e[3], e[4], e[5]);
            else
                add_scan(&script, m_comps, e[0], e[1], e[2], e[3], e[4], e[5]);
        }
    } else {
        const int n = m_compCount;
        add_scans_for_all_components(&script, m_comps, n, 0, 0, 0, 1);
        for (int i = 0; i < n; ++i) add_scan(&script, m_comps, i, 1, 1, 5, 0, 2);
        for (int i = 0; i < n; ++i) add_scan(&script, m_comps, i, 1, 6, 63, 0, 2);
        for (int i = 0; i < n; ++i) add_scan(&script, m_comps, i, 1, 1, 63, 2, 1);
        add_scans_for_all_components(&script, m_comps, n, 0, 0, 1, 0);
        for (int i = 0; i < n; ++i) add_scan(&script, m_comps, i, 1, 1, 63, 1, 0);
    }
    create_progressive_enthropy_encoders(script);
}

void VrJCompressor::create_sequential_enthropy_encoders(const VrJScanScript& script) {
    const VrJKernelSet& kernels = *m_kernels;
    VrJWrittenTbls written;
    for (int s = 0; s < script.Count; ++s) {
        const VrJScanInfo& scan = script.Scans[s];
        VrJOStream* out;
        EncoderInfo& info = add_entry(m_encoders, m_optimize, m_stream, &out);
        if (scan.CompNumber == 1) {
            const CompInfo& c = m_comps[scan.Comp[0].Index];
            info.Encoder = new VrJSeqCompEncoder(m_coefsPerMCU, c.WidthInBlocks, c.HeightInBlocks,
                                                 c.FirstBlock * 64, c.H, c.V, c.Id, scan.Comp[0].Td,
                                                 scan.Comp[0].Ta, m_restart, out, kernels);
        } else {
            VrJEncCompEntry entries[4];
            fill_comp_entries(scan, m_comps, entries);
            info.Encoder = new VrJSeqEncoder(m_coefsPerMCU, static_cast<int>(m_mcusPerRow), scan,
                                             entries, m_restart, out, kernels);
        }
        if (!m_optimize) start_scan(info.Encoder, StdDCTbls, StdACTbls, written);
    }
}

void VrJCompressor::create_progressive_enthropy_encoders(const VrJScanScript& script) {
    // Per component and zigzag index: -1 while unplanned, else the Al of the
    // last scan that sent or refined it.
    int progress[8][64];
    for (auto& row : progress)
        for (int& v : row) v = -1;

    const VrJKernelSet& kernels = *m_kernels;
    VrJWrittenTbls written;
    for (int s = 0; s < script.Count; ++s) {
        const VrJScanInfo& scan = script.Scans[s];
        VrJOStream* out;
        EncoderInfo& info = add_entry(m_encoders, m_optimize, m_stream, &out);

        if (!vrj_progression_valid(scan)) VRJ_RAISE(VrJExcept_Internal);
        for (int i = 0; i < scan.CompNumber; ++i)
            if (!vrj_record_progress(progress[scan.Comp[i].Index], scan))
                VRJ_RAISE(VrJExcept_Internal);
        const int ss = scan.Ss, se = scan.Se, ah = scan.Ah, al = scan.Al;

        const VrJHuffTbl* const* dcTbls = PrgDCTbls;
        const VrJHuffTbl* const* acTbls = kNoTbls;
        if (scan.CompNumber == 1) {
            const CompInfo& c = m_comps[scan.Comp[0].Index];
            const int bpr = c.WidthInBlocks, rows = c.HeightInBlocks, first = c.FirstBlock * 64;
            if (ss == 0) {
                if (ah == 0)
                    info.Encoder =
                        new VrJPrgDCFirstCompEncoder(m_coefsPerMCU, bpr, rows, first, c.H, c.V,
                                                     c.Id, al, scan.Comp[0].Td, m_restart, out);
                else
                    info.Encoder = new VrJPrgDCRefineCompEncoder(
                        m_coefsPerMCU, bpr, rows, first, c.H, c.V, c.Id, al, m_restart, out);
            } else {
                dcTbls = kNoTbls;
                if (ah == 0) {
                    acTbls = PrgACFirstTbls;
                    info.Encoder = new VrJPrgACFirstEncoder(m_coefsPerMCU, bpr, rows, first, c.H,
                                                            c.V, c.Id, ss, se, al, scan.Comp[0].Ta,
                                                            m_restart, out, kernels);
                } else {
                    acTbls = PrgACRefineTbls;
                    info.Encoder = new VrJPrgACRefineEncoder(m_coefsPerMCU, bpr, rows, first, c.H,
                                                             c.V, c.Id, ss, se, al, scan.Comp[0].Ta,
                                                             m_restart, out, kernels);
                }
            }
        } else {
            VrJEncCompEntry entries[4];
            fill_comp_entries(scan, m_comps, entries);
            const int mcus = static_cast<int>(m_mcusPerRow);
            if (ah == 0)
                info.Encoder =
                    new VrJPrgDCFirstEncoder(m_coefsPerMCU, mcus, scan, entries, m_restart, out);
            else
                info.Encoder =
                    new VrJPrgDCRefineEncoder(m_coefsPerMCU, mcus, scan, entries, m_restart, out);
        }
        if (!m_optimize) start_scan(info.Encoder, dcTbls, acTbls, written);
    }
    // Every coefficient of every component must end refined down to bit 0.
    for (int c = 0; c < m_compCount; ++c)
        for (int k = 0; k < 64; ++k)
            if (progress[c][k] != 0) VRJ_RAISE(VrJExcept_Internal);
}
