// The scan search of progressive output: candidate scripts measured on the image itself.
#include <iterator>
#include <vector>

#include "encode/compressor_state.h"
#include "encode/entropy_encoder.h"
#include "encode/scan_script.h"
#include "encode/trellis_quantizer.h"

namespace {

// One scan of a candidate: a component (-1: the DC scans of all, interleaved
// where their MCU fits one scan) and its band and bits.
struct Step {
    int Comp, Ss, Se, Ah, Al;
};
typedef std::vector<Step> Choice;

// The candidates of each part. A scan's size depends on its component, band
// and bits alone, not on the scans around it, so the parts are chosen one by
// one: the DC scans, then each component's AC scans.
const Choice kDcChoices[] = {
    {{-1, 0, 0, 0, 1}, {-1, 0, 0, 1, 0}},  // DC with one bit refined later
    {{-1, 0, 0, 0, 0}},                    // DC whole
};
// The first component of a YCbCr image, and every component of the others:
// the usual script first, then the splits without successive approximation.
// On the 15 images of bench/bench_rd.py at qualities 50, 75 and 95 the
// usual script and these splits won 41 of 45 times (1-2 alone 28); the
// candidates that never or seldom won (1-63 whole, successive approximation
// at one bit with any split) are left out, as they cost a third of the time.
const Choice kLumaChoices[] = {
    {{0, 1, 5, 0, 2}, {0, 6, 63, 0, 2}, {0, 1, 63, 2, 1}, {0, 1, 63, 1, 0}},
    {{0, 1, 2, 0, 0}, {0, 3, 63, 0, 0}},
    {{0, 1, 5, 0, 0}, {0, 6, 63, 0, 0}},
    {{0, 1, 8, 0, 0}, {0, 9, 63, 0, 0}},
};
const Choice kChromaChoices[] = {
    {{0, 1, 63, 0, 1}, {0, 1, 63, 1, 0}},
    {{0, 1, 63, 0, 0}},
    {{0, 1, 5, 0, 0}, {0, 6, 63, 0, 0}},
    {{0, 1, 2, 0, 0}, {0, 3, 63, 0, 0}},
};

bool same(const Step& a, const Step& b) {
    return a.Comp == b.Comp && a.Ss == b.Ss && a.Se == b.Se && a.Ah == b.Ah && a.Al == b.Al;
}

}  // namespace

// Every scan of every candidate is coded once, each with its own optimal
// tables into memory (on the pool with threads), and each part takes its
// smallest candidate; the script is those parts in a valid order: the DC
// first scans, every component's AC first scans, then the refinements.
void VrJCompressorState::search_scans(VrJScanScript* script) {
    // Up to three components: more would take too many trial scans for the
    // little their scripts differ.
    if (m_compCount > 3) return;
    const bool ycc = m_colorSpace == VrJCS_YCbCr || m_colorSpace == VrJCS_RGB;
    int dcBlocks = 0;
    for (int c = 0; c < m_compCount; ++c) dcBlocks += m_comps[c].BlocksInMCU;
    const bool interleave = m_compCount <= 4 && dcBlocks <= 10;

    // The candidates of each part: 0 the DC, 1 + c component c's AC.
    std::vector<std::vector<Choice>> parts(static_cast<std::size_t>(m_compCount) + 1);
    for (const Choice& ch : kDcChoices) parts[0].push_back(ch);
    for (int c = 0; c < m_compCount; ++c) {
        const bool chroma = ycc && c > 0;
        const Choice* list = chroma ? kChromaChoices : kLumaChoices;
        const std::size_t n = chroma ? std::size(kChromaChoices) : std::size(kLumaChoices);
        for (std::size_t i = 0; i < n; ++i) {
            Choice ch = list[i];
            for (Step& s : ch) s.Comp = c;
            parts[static_cast<std::size_t>(c) + 1].push_back(ch);
        }
    }

    // The distinct scans, each a scan record (DC scans of all components
    // that cannot interleave become one scan per component).
    std::vector<Step> steps;
    auto index_of = [&](const Step& s) {
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (same(steps[i], s)) return i;
        steps.push_back(s);
        return steps.size() - 1;
    };
    VrJScanScript all;
    std::vector<std::vector<int>> scansOf;  // per distinct step, its scans in `all`
    auto scan_of = [&](int first, int count, const Step& s) {
        VrJScanInfo& info = all.Scans[all.Count];
        info = VrJScanInfo();
        info.CompNumber = count;
        for (int i = 0; i < count; ++i) {
            const CompInfo& ci = m_comps[first + i];
            info.Comp[i].Index = first + i;
            info.Comp[i].Id = ci.Id;
            info.Comp[i].Td = ci.Td;
            info.Comp[i].Ta = ci.Ta;
        }
        info.Ss = s.Ss;
        info.Se = s.Se;
        info.Ah = s.Ah;
        info.Al = s.Al;
        return all.Count++;
    };
    for (const auto& part : parts)
        for (const Choice& ch : part)
            for (const Step& s : ch) {
                const std::size_t i = index_of(s);
                if (i < scansOf.size()) continue;
                scansOf.emplace_back();
                if (all.Count + m_compCount > VrJScanScript::MaxScans)
                    VRJ_RAISE(VrJExcept_Internal);
                if (s.Comp >= 0)
                    scansOf.back().push_back(scan_of(s.Comp, 1, s));
                else if (interleave)
                    scansOf.back().push_back(scan_of(0, m_compCount, s));
                else
                    for (int c = 0; c < m_compCount; ++c)
                        scansOf.back().push_back(scan_of(c, 1, s));
            }

    // Each scan coded on its own: counts, tables, header and data.
    EncoderInfoArray trial;
    add_pass_encoders(trial, all);
    std::vector<std::size_t> bytes(static_cast<std::size_t>(all.Count), 0);
    const std::size_t rowValues = static_cast<std::size_t>(m_blocksPerMCU) * m_mcusPerRow * 64;
    const short* coefs = m_coefs.Ptr();
    vrj_parallel_for(m_threadCount, all.Count, [&](int i) {
        VrJEnthropyEncoder* enc = trial[i].Encoder;
        for (std::uint32_t r = 0; r < m_mcuRows; ++r) enc->EncodeMCURow(coefs + r * rowValues);
        enc->FinishScan();
        enc->BuildOptimalTbls();
        VrJWrittenTbls written;
        enc->WriteTbls(written.Dc, 0);
        enc->WriteTbls(written.Ac, 1);
        enc->WriteScanHeader();
        for (std::uint32_t r = 0; r < m_mcuRows; ++r) enc->EncodeMCURow(coefs + r * rowValues);
        enc->FinishScan();
        VrJMemOStream* out = static_cast<VrJMemOStream*>(trial[i].Stream);
        out->Flush();
        bytes[static_cast<std::size_t>(i)] = out->Size();
    });

    // The smallest candidate of each part (the first on a tie: the usual script).
    std::vector<const Choice*> best;
    for (const auto& part : parts) {
        const Choice* pick = nullptr;
        std::size_t least = 0;
        for (const Choice& ch : part) {
            std::size_t total = 0;
            for (const Step& s : ch)
                for (int k : scansOf[index_of(s)]) total += bytes[static_cast<std::size_t>(k)];
            if (!pick || total < least) {
                pick = &ch;
                least = total;
            }
        }
        best.push_back(pick);
    }

    script->Count = 0;
    auto put = [&](const Step& s) {
        for (int k : scansOf[index_of(s)]) script->Scans[script->Count++] = all.Scans[k];
    };
    for (const Step& s : *best[0])
        if (s.Ah == 0) put(s);
    for (std::size_t p = 1; p < best.size(); ++p)
        for (const Step& s : *best[p])
            if (s.Ah == 0) put(s);
    for (std::size_t p = 1; p < best.size(); ++p)
        for (const Step& s : *best[p])
            if (s.Ah != 0) put(s);
    for (const Step& s : *best[0])
        if (s.Ah != 0) put(s);
}
