// The compressor's scan script, its checks, and one entropy encoder per scan from the factory.
#include "encode/scan_script.h"

#include "encode/compressor_state.h"
#include "encode/encoder_factory.h"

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

// What the scans' encoders take from the compressor, and the tables
// written so far.
struct ScanSetup {
    ScanSetup(EncoderInfoArray& encoders, int optimize, VrJOStream* host,
              const VrJFrameLayout& frame)
        : Encoders(encoders), Optimize(optimize), Host(host), Frame(frame) {}

    EncoderInfoArray& Encoders;
    int Optimize;
    VrJOStream* Host;
    const VrJFrameLayout& Frame;
    // The host's tables by slot (Options::DcTables, AcTables), or null.
    const VrJHuffTbl* const* HostDc = nullptr;
    const VrJHuffTbl* const* HostAc = nullptr;
    VrJWrittenTbls Written;
    // Streams of their own also with the optimization: the two passes of
    // coefficient input code every scan band by band.
    bool OwnStreams = false;

    // The entry and the encoder of the next scan. Without the optimization
    // pass the scan writes to its own memory stream, copied to the host's
    // stream at the end, and its tables and header go out now, ahead of its
    // data; with the pass, the pass writes the scan straight to the host's
    // stream.
    void Add(const VrJScanInfo& scan) {
        Encoders.Add(EncoderInfo());
        EncoderInfo& info = Encoders[Encoders.GetCount() - 1];
        if (!Optimize || OwnStreams) info.Stream = new VrJScanStream();
        const VrJHuffTbl* const* dc;
        const VrJHuffTbl* const* ac;
        info.Encoder =
            vrj_new_scan_encoder(Frame, scan, info.Stream ? info.Stream : Host, &dc, &ac);
        if (Optimize) return;
        if (HostDc) dc = HostDc;
        if (HostAc) ac = HostAc;
        info.Encoder->SetTbls(dc, ac);
        info.Encoder->WriteTbls(Written.Dc, 0);
        info.Encoder->WriteTbls(Written.Ac, 1);
        info.Encoder->WriteScanHeader();
    }
};

// The host's scan script (Options::Scans) as the compressor's, checked.
void host_script(const VrJCompressor::Options& o, const CompInfo* comps, int compCount,
                 bool progressive, bool baseline, VrJScanScript* script) {
    if (o.ScanCount < 1 || o.ScanCount > VrJScanScript::MaxScans)
        VRJ_RAISE(VrJExcept_BadCompressParams);
    // Sequential: scans per component; progressive: as create_progressive_enthropy_encoders.
    int sent[8] = {};
    int progress[8][64];
    for (auto& row : progress)
        for (int& v : row) v = -1;
    const int maxTable = baseline ? 1 : 3;
    for (int s = 0; s < o.ScanCount; ++s) {
        VrJScanInfo scan = o.Scans[s];
        if (scan.CompNumber < 1 || scan.CompNumber > 4) VRJ_RAISE(VrJExcept_BadCompressParams);
        int blocks = 0;
        for (int i = 0; i < scan.CompNumber; ++i) {
            VrJScanInfo::CompInfo& e = scan.Comp[i];
            if (e.Index < 0 || e.Index >= compCount || (i > 0 && e.Index <= scan.Comp[i - 1].Index))
                VRJ_RAISE(VrJExcept_BadCompressParams);
            if (e.Td < 0 || e.Td > maxTable || e.Ta < 0 || e.Ta > maxTable)
                VRJ_RAISE(VrJExcept_BadCompressParams);
            e.Id = comps[e.Index].Id;
            blocks += comps[e.Index].BlocksInMCU;
        }
        if (scan.CompNumber > 1 && blocks > kMaxBlocksInInterleavedMCU)
            VRJ_RAISE(VrJExcept_BadCompressParams);
        if (!progressive) {
            if (scan.Ss != 0 || scan.Se != 63 || scan.Ah != 0 || scan.Al != 0)
                VRJ_RAISE(VrJExcept_BadCompressParams);
            for (int i = 0; i < scan.CompNumber; ++i)
                if (sent[scan.Comp[i].Index]++) VRJ_RAISE(VrJExcept_BadCompressParams);
        } else {
            if (!vrj_progression_valid(scan)) VRJ_RAISE(VrJExcept_BadCompressParams);
            for (int i = 0; i < scan.CompNumber; ++i) {
                int* p = progress[scan.Comp[i].Index];
                // AC values go after the DC of their component.
                if (scan.Ss > 0 && p[0] < 0) VRJ_RAISE(VrJExcept_BadCompressParams);
                if (!vrj_record_progress(p, scan)) VRJ_RAISE(VrJExcept_BadCompressParams);
                sent[scan.Comp[i].Index] = 1;
            }
        }
        script->Scans[script->Count++] = scan;
    }
    for (int c = 0; c < compCount; ++c)
        if (!sent[c]) VRJ_RAISE(VrJExcept_BadCompressParams);
}

// A host table the scans may code with: no symbol twice, the code of all
// 1-bits left free, DC symbols (sizes) up to 15.
void check_host_table(const VrJHuffTbl& t, bool dc) {
    const int* counts = t.Counts();
    long space = 0;  // the codes' share of 2^16
    int n = 0;
    for (int len = 1; len <= 16; ++len) {
        space += static_cast<long>(counts[len]) << (16 - len);
        n += counts[len];
    }
    if (space >= 65536L) VRJ_RAISE(VrJExcept_BadHuffTbl);
    bool seen[256] = {};
    for (int i = 0; i < n; ++i) {
        const unsigned char v = t.Values()[i];
        if (seen[v] || (dc && v > 15)) VRJ_RAISE(VrJExcept_BadHuffTbl);
        seen[v] = true;
    }
}

// The host's tables that script codes with: present and sound.
void check_host_tables(const VrJCompressor::Options& o, const VrJScanScript& script,
                       bool progressive) {
    for (int s = 0; s < script.Count; ++s) {
        const VrJScanInfo& scan = script.Scans[s];
        // A DC refinement codes raw bits; a progressive scan of AC values no DC.
        const bool usesDc = !progressive || (scan.Ss == 0 && scan.Ah == 0);
        const bool usesAc = !progressive || scan.Ss > 0;
        for (int i = 0; i < scan.CompNumber; ++i) {
            const VrJHuffTbl* dc = o.DcTables ? o.DcTables[scan.Comp[i].Td] : nullptr;
            const VrJHuffTbl* ac = o.AcTables ? o.AcTables[scan.Comp[i].Ta] : nullptr;
            if (usesDc && o.DcTables) {
                if (!dc) VRJ_RAISE(VrJExcept_BadHuffTbl);
                check_host_table(*dc, true);
            }
            if (usesAc && o.AcTables) {
                if (!ac) VRJ_RAISE(VrJExcept_BadHuffTbl);
                check_host_table(*ac, false);
            }
        }
    }
}

}  // namespace

void VrJCompressorState::init_scans() {
    // Divisors: table value x AAN scale factor, natural order. A 16-bit
    // value above about 34064 takes the product past the int range; such a
    // divisor is held at 2^31 - 1. The quantizers divide |d| + divisor / 2
    // with |d| below 2^28 (d is a 32-bit value shifted right by 4), which is
    // below either divisor, so both give 0, as the exact product would.
    for (int c = 0; c < m_compCount; ++c) {
        CompInfo& ci = m_comps[c];
        const VrJQuantTbl* q = m_header->QuantTable(ci.Tq);
        if (!q) VRJ_RAISE(VrJExcept_BadParams);  // the header in use lacks the table
        for (int k = 0; k < 64; ++k) {
            const std::int64_t d = static_cast<std::int64_t>((*q)[k]) * vrj_fdct_scale[k];
            ci.QTbl[k] = d > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(d);
        }
    }

    VrJScanScript script;
    if (m_setup && m_setup->Scans) {
        const bool progressive = m_compType == VrJCT_Progressive;
        host_script(*m_setup, m_comps, m_compCount, progressive, m_compType == VrJCT_Baseline,
                    &script);
        if (!m_optimize) check_host_tables(*m_setup, script, progressive);
        if (progressive)
            create_progressive_enthropy_encoders(script);
        else
            create_sequential_enthropy_encoders(script);
        return;
    }
    if (m_compType != VrJCT_Progressive) {
        add_scans_for_all_components(&script, m_comps, m_compCount, 0, 63, 0, 0);
        if (m_setup && !m_optimize) check_host_tables(*m_setup, script, false);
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
    if (m_setup && !m_optimize) check_host_tables(*m_setup, script, true);
    create_progressive_enthropy_encoders(script);
}

void VrJCompressorState::create_sequential_enthropy_encoders(const VrJScanScript& script) {
    ScanSetup setup(m_encoders, m_optimize, m_stream, *this);
    setup.OwnStreams = m_twoPass != 0;
    if (m_setup && !m_optimize) {
        setup.HostDc = m_setup->DcTables;
        setup.HostAc = m_setup->AcTables;
    }
    for (int s = 0; s < script.Count; ++s) setup.Add(script.Scans[s]);
    m_script = script;
}

void VrJCompressorState::create_progressive_enthropy_encoders(const VrJScanScript& script) {
    // Per component and zigzag index: -1 while unplanned, else the Al of the
    // last scan that sent or refined it.
    int progress[8][64];
    for (auto& row : progress)
        for (int& v : row) v = -1;

    ScanSetup setup(m_encoders, m_optimize, m_stream, *this);
    setup.OwnStreams = m_twoPass != 0;
    if (m_setup && !m_optimize) {
        setup.HostDc = m_setup->DcTables;
        setup.HostAc = m_setup->AcTables;
    }
    for (int s = 0; s < script.Count; ++s) {
        const VrJScanInfo& scan = script.Scans[s];
        if (!vrj_progression_valid(scan)) VRJ_RAISE(VrJExcept_Internal);
        for (int i = 0; i < scan.CompNumber; ++i)
            if (!vrj_record_progress(progress[scan.Comp[i].Index], scan))
                VRJ_RAISE(VrJExcept_Internal);
        setup.Add(scan);
    }
    // Every component's DC must be sent. The library's own scripts send
    // every value down to bit 0; a host's may leave values unsent or
    // unrefined (they decode as 0, or coarser).
    for (int c = 0; c < m_compCount; ++c)
        if (progress[c][0] < 0) VRJ_RAISE(VrJExcept_Internal);
    m_script = script;
}

void VrJCompressorState::add_pass_encoders(EncoderInfoArray& encoders,
                                           const VrJScanScript& script) const {
    ScanSetup setup(encoders, 1, m_stream, *this);
    setup.OwnStreams = true;
    for (int s = 0; s < script.Count; ++s) setup.Add(script.Scans[s]);
}
