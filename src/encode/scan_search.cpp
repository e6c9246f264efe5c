// The scan search of progressive output: candidate scripts measured on the image itself.
#include <algorithm>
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
// one: the DC scans, then each component's AC scans. On the 15 images of
// bench/bench_rd.py at qualities 50, 75 and 95 (the trellis and the
// robidoux tables on): the DC whole beat the DC with one bit refined later
// 45 of 45 times, so it is the one candidate; for the first component of a
// YCbCr image (and every component of the others) the usual script won 15
// times and 1-2 with 3-63 28, while 1-5 with 6-63 and 1-8 with 9-63 won one
// each and are left out, as are 1-63 whole and successive approximation at
// one bit with any split (seldom or never better before); for chroma, 1-63
// whole won 42 of 90, 1-2 with 3-63 32, 1-5 with 6-63 11 and successive
// approximation at one bit 5, left out too. Each candidate left out saves
// a count of its scans over the image.
const Choice kDcChoices[] = {
    {{-1, 0, 0, 0, 0}},  // DC whole
};
// The usual script first: a tie keeps it.
const Choice kLumaChoices[] = {
    {{0, 1, 5, 0, 2}, {0, 6, 63, 0, 2}, {0, 1, 63, 2, 1}, {0, 1, 63, 1, 0}},
    {{0, 1, 2, 0, 0}, {0, 3, 63, 0, 0}},
};
const Choice kChromaChoices[] = {
    {{0, 1, 63, 0, 0}},
    {{0, 1, 5, 0, 0}, {0, 6, 63, 0, 0}},
    {{0, 1, 2, 0, 0}, {0, 3, 63, 0, 0}},
};

bool same(const Step& a, const Step& b) {
    return a.Comp == b.Comp && a.Ss == b.Ss && a.Se == b.Se && a.Ah == b.Ah && a.Al == b.Al;
}

// The bytes of a scan without restarts from its counts: each symbol's code
// under the optimal table its counts give, and its value bits (a DC
// symbol's size, an AC symbol's low nibble, an end-of-band run's high
// one), the raw bits of a refinement, the scan's tables and header; byte
// stuffing left out.
std::size_t counted_bytes(const VrJHuffEncoder& enc, const VrJScanInfo& scan, std::uint64_t raw) {
    std::uint64_t bits = raw;
    std::size_t head = 8 + 2 * static_cast<std::size_t>(scan.CompNumber);  // SOS
    for (int ac = 0; ac < 2; ++ac)
        for (int id = 0; id < 4; ++id) {
            const unsigned long* counts = enc.Counts(ac, id);
            if (!counts) continue;
            const VrJHuffTbl t(counts);
            unsigned short code[256];
            int size[256] = {};
            t.BuildEncoderTbls(code, size);
            head += 4 + 1 + 16;  // a DHT segment per table
            for (int s = 0; s < 256; ++s) {
                if (size[s] <= 0) continue;
                ++head;
                const int extra = !ac ? s : (s & 15) ? (s & 15) : s == 0xF0 ? 0 : s >> 4;
                bits +=
                    static_cast<std::uint64_t>(counts[s]) * static_cast<unsigned>(size[s] + extra);
            }
        }
    return head + static_cast<std::size_t>((bits + 7) / 8);
}

// The bytes of a coded scan less its stuffed zeros, to compare with the counted ones.
std::size_t unstuffed_bytes(const VrJMemOStream& out) {
    const unsigned char* d = out.Data();
    std::size_t n = out.Size();
    for (std::size_t i = 0; i + 1 < out.Size(); ++i)
        if (d[i] == 0xFF && d[i + 1] == 0x00) --n;
    return n;
}

}  // namespace

// Every scan of every candidate is counted once (on the pool with threads)
// and sized under its own optimal tables (without restarts from the counts,
// with them coded into memory), and each part takes its smallest candidate;
// the script is those parts in a valid order: the DC first scans, every
// component's AC first scans, then the refinements.
void VrJCompressorState::search_scans(VrJScanScript* script, EncoderInfoArray& trial, int* from) {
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
    add_pass_encoders(trial, all);
    std::vector<char> counted(static_cast<std::size_t>(all.Count), 0);
    std::vector<std::size_t> bytes(static_cast<std::size_t>(all.Count), 0);
    const std::size_t rowValues = static_cast<std::size_t>(m_blocksPerMCU) * m_mcusPerRow * 64;
    const short* coefs = m_coefs.Ptr();
    // The raw bits of a refinement: one per block for DC; for AC one per
    // value non-zero before (a new one's sign bit is in its symbol's count).
    auto raw_bits = [&](const VrJScanInfo& s) {
        std::uint64_t n = 0;
        if (s.Ah == 0) return n;
        if (s.Ss == 0 && s.CompNumber > 1) {
            for (int k = 0; k < s.CompNumber; ++k)
                n += static_cast<std::uint64_t>(m_comps[s.Comp[k].Index].BlocksInMCU);
            return n * m_mcusPerRow * m_mcuRows;
        }
        const CompInfo& ci = m_comps[s.Comp[0].Index];
        if (s.Ss == 0) return static_cast<std::uint64_t>(ci.WidthInBlocks) * ci.HeightInBlocks;
        // The band in natural order, so that the loop over a block vectorizes.
        short inBand[64] = {};
        for (int z = s.Ss; z <= s.Se; ++z) inBand[vrj_zigzag[z]] = 1;
        const int before = 1 << s.Ah;
        for (std::uint32_t r = 0; r < m_mcuRows; ++r) {
            const int rows = std::min(ci.V, ci.HeightInBlocks - static_cast<int>(r) * ci.V);
            vrj_for_comp_blocks(coefs + r * rowValues, ci.FirstBlock * 64, rows, ci.H,
                                ci.WidthInBlocks, m_coefsPerMCU, [&](const short* b) {
                                    unsigned m = 0;
                                    for (int k = 0; k < 64; ++k) {
                                        const int v = b[k];
                                        m += inBand[k] & ((v < 0 ? -v : v) >= before);
                                    }
                                    n += m;
                                });
        }
        return n;
    };
    vrj_parallel_for(m_threadCount, all.Count, [&](int i) {
        VrJHuffEncoder* enc = static_cast<VrJHuffEncoder*>(trial[i].Encoder);
        for (std::uint32_t r = 0; r < m_mcuRows; ++r) enc->EncodeMCURow(coefs + r * rowValues);
        enc->FinishScan();
        // From the counts; scans with restarts (their padding and
        // markers) coded.
        if (m_restart == 0) {
            bytes[static_cast<std::size_t>(i)] =
                counted_bytes(*enc, all.Scans[i], raw_bits(all.Scans[i]));
            counted[static_cast<std::size_t>(i)] = 1;
            return;
        }
        enc->BuildOptimalTbls();
        VrJWrittenTbls written;
        enc->WriteTbls(written.Dc, 0);
        enc->WriteTbls(written.Ac, 1);
        enc->WriteScanHeader();
        for (std::uint32_t r = 0; r < m_mcuRows; ++r) enc->EncodeMCURow(coefs + r * rowValues);
        enc->FinishScan();
        VrJMemOStream* out = static_cast<VrJMemOStream*>(trial[i].Stream);
        out->Flush();
        bytes[static_cast<std::size_t>(i)] = unstuffed_bytes(*out);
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
        for (int k : scansOf[index_of(s)]) {
            from[script->Count] = counted[static_cast<std::size_t>(k)] ? k : -1;
            script->Scans[script->Count++] = all.Scans[k];
        }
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
