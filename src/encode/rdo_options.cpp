// The compressor's rate-distortion options: their setters, the quantizer of each component, the
// trellis run again with the image's own tables, and the encoders made again afterwards.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "common/thread_pool.h"
#include "dsp/block_mask.h"
#include "dsp/kernels.h"
#include "encode/compressor_state.h"
#include "encode/scan_script.h"
#include "encode/trellis_quantizer.h"

namespace {

// The rate weight, in squared quantizer steps per bit, for luma, and the
// factor for chroma, set by the measurements of bench/bench_rd.py (README
// there): 0.06 beat 0.04, 0.09, 0.13 and 0.18 on ssimulacra and
// butteraugli. Chroma under the example tables (its table coarser than
// luma's) did better with less (x 0.5) than with more; under a table set
// that quantizes chroma with the luma table (the perceptual sets) the same
// weight as luma was the best balance of x 0.25 to 3 (README there).
const float kLambda = 0.06f;
const float kChromaLambda = 0.5f;
// The error weights: (step / mean AC step)^(2 x 0.25), between counting the
// error in steps (the table's own weights; 0) and in samples (1); 0.25 beat
// both ends.
const float kWeightPower = 0.5f;

// Code lengths of an AC table for the trellis: a symbol the table lacks
// gets 16 bits, so that every choice stays open (the tables are built again
// from the values chosen).
void ac_lengths(const VrJHuffTbl& t, unsigned char* out) {
    unsigned short code[256];
    int size[256] = {};  // only the table's symbols are filled in
    t.BuildEncoderTbls(code, size);
    for (int s = 0; s < 256; ++s) {
        const int bits = s & 15;
        const bool valid = s == 0x00 || s == 0xF0 || (bits >= 1 && bits <= 10);
        out[s] = static_cast<unsigned char>(size[s] > 0 ? size[s] : valid ? 16 : 0);
    }
}

}  // namespace

void vrj_parallel_for(int threads, int n, const std::function<void(int)>& fn) {
    if (threads <= 1 || n <= 1) {
        for (int i = 0; i < n; ++i) fn(i);
        return;
    }
    struct Task final : VrJTask {
        const std::function<void(int)>* Fn = nullptr;
        int Index = 0;
        void Run() override { (*Fn)(Index); }
    };
    VrJThreadPool pool(threads - 1);
    VrJTaskGroup group;
    std::vector<Task> tasks(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        tasks[static_cast<std::size_t>(i)].Fn = &fn;
        tasks[static_cast<std::size_t>(i)].Index = i;
        pool.Submit(group, tasks[static_cast<std::size_t>(i)]);
    }
    pool.Wait(group);
}

void VrJCompressorState::SetTrellis(int on) { set_rdo_option(&m_trellis, on); }
void VrJCompressorState::SetDeringing(int on) { set_rdo_option(&m_dering, on); }
void VrJCompressorState::SetScanSearch(int on) { set_rdo_option(&m_scanSearch, on); }

void VrJCompressorState::set_rdo_option(int* option, int value) {
    const bool started = m_coefInput ? m_bandsReceived > 0 || m_pass > 1 : m_rowsReceived > 0;
    if (started || m_failure || value < 0 || value > 1) VRJ_RAISE(VrJExcept_BadParams);
    *option = value;
    m_rdo.reset();
    // Coefficient input keeps its values: only the scan search applies.
    if (m_coefInput || !(m_trellis || m_dering)) return;
    m_rdo.reset(new VrJRdoSetup());
    const bool lumaFirst =
        m_colorSpace == VrJCS_YCbCr || m_colorSpace == VrJCS_RGB || m_colorSpace == VrJCS_Gray;
    for (int c = 0; c < m_compCount; ++c) {
        VrJRdoComponent& r = m_rdo->Comp[c];
        const VrJQuantTbl* q = m_header->QuantTable(m_comps[c].Tq);
        if (!q) VRJ_RAISE(VrJExcept_BadParams);
        for (int k = 0; k < 64; ++k) {
            r.Step[k] = static_cast<float>((*q)[k]);
            r.Inverse[k] = 1.0f / r.Step[k];
        }
        const VrJQuantTbl* luma = m_header->QuantTable(m_comps[0].Tq);
        bool sameTable = true;
        for (int k = 0; k < 64; ++k) sameTable = sameTable && (*q)[k] == (*luma)[k];
        r.Lambda = lumaFirst && c > 0 ? kLambda * (sameTable ? 1.0f : kChromaLambda) : kLambda;
        float mean = 0;
        for (int k = 1; k < 64; ++k) mean += r.Step[k] / 63.0f;
        r.Weight[0] = 1;
        for (int z = 1; z < 64; ++z)
            r.Weight[z] = std::pow(r.Step[vrj_zigzag[z]] / mean, kWeightPower);
        r.Trellis = m_trellis != 0;
        r.Dering = m_dering != 0 && lumaFirst && c == 0;
        const VrJHuffTbl* t = StdACTbls[m_comps[c].Ta & 1];
        ac_lengths(*t, r.Ac);
        r.SetRates();
    }
    // With optimal tables the whole image is held: its transform too, for
    // the trellis with the tables the first, plainly rounded values lead to.
    if (m_trellis && m_optimize) {
        const std::size_t values =
            static_cast<std::size_t>(m_blocksPerMCU) * m_mcusPerRow * m_mcuRows * 64;
        m_rdo->Kept.reset(new float[values]);
    }
}

// The kept transforms lie as the whole image's coefficients.
void VrJFrameLayout::rdo_quantize(short* band, std::uint32_t index, unsigned first,
                                  unsigned count) const {
    short* const mcus = band + static_cast<std::size_t>(first) * m_coefsPerMCU;
    float* keep = m_rdo->Kept ? m_rdo->Kept.get() + index * BandValues() +
                                    static_cast<std::size_t>(first) * m_coefsPerMCU
                              : nullptr;
    const int bits = m_accurate ? vrj_accurate_sample_bits : 0;
    for (unsigned m = 0; m < count; ++m) {
        const std::size_t at = static_cast<std::size_t>(m) * m_coefsPerMCU;
        for (int c = 0; c < m_compCount; ++c) {
            const CompInfo& ci = m_comps[c];
            for (int j = 0; j < ci.BlocksInMCU; ++j) {
                const std::size_t b = at + static_cast<std::size_t>(ci.FirstBlock + j) * 64;
                float local[64];
                float* f = keep ? keep + b : local;
                vrj_rdo_transform(mcus + b, m_rdo->Comp[c], bits, f);
                // With the image's own tables to come, the first values only
                // lead to them: plain rounding, as good a guide as a first
                // trellis with the standard tables (bench/README.md) at less cost.
                if (keep)
                    vrj_rdo_round(f, m_rdo->Comp[c], mcus + b);
                else
                    vrj_rdo_quantize(f, m_rdo->Comp[c], mcus + b);
            }
        }
    }
}

// The whole image is held and counted. The trellis runs with the tables
// the first values lead to, and the scan search (progressive) picks
// the script; then the scans' encoders are made again and count the values
// now held, for the optimization pass.
void VrJCompressorState::rdo_iterate() {
    const bool again = m_rdo && m_rdo->Kept;
    const bool search = m_scanSearch && m_compType == VrJCT_Progressive;
    if (!again && !search) return;
    const std::size_t rowValues = static_cast<std::size_t>(m_blocksPerMCU) * m_mcusPerRow * 64;
    const int threads = m_threadCount;

    if (again) {
        // AC symbol counts per table id, as a sequential scan codes them:
        // per MCU row on the pool, then added up.
        const std::size_t rowBlocks = rowValues / 64;
        std::vector<unsigned long> rowCounts(static_cast<std::size_t>(m_mcuRows) * 4 * 256, 0);
        const short* all = m_coefs.Ptr();
        std::uint64_t (*nonzero)(const short*) = vrj_nonzero_mask_portable;
#if defined(__SSE2__)
        if (m_kernels->Masks == VrJMasks_Sse2) nonzero = vrj_nonzero_mask_sse2;
#endif
#if defined(__aarch64__)
        if (m_kernels->Masks == VrJMasks_Neon) nonzero = vrj_nonzero_mask_neon;
#endif
        vrj_parallel_for(threads, static_cast<int>(m_mcuRows), [&](int r) {
            unsigned long* counts = &rowCounts[static_cast<std::size_t>(r) * 4 * 256];
            for (std::size_t i = 0; i < rowBlocks; ++i) {
                const int inMcu = static_cast<int>(i % static_cast<std::size_t>(m_blocksPerMCU));
                int c = 0;
                while (c + 1 < m_compCount && inMcu >= m_comps[c + 1].FirstBlock) ++c;
                unsigned long* f = counts + static_cast<std::size_t>(m_comps[c].Ta & 3) * 256;
                const short* blk = all + (static_cast<std::size_t>(r) * rowBlocks + i) * 64;
                // The non-zero AC values as bits in zigzag order, from the
                // kernel table's form of the coders' masks.
                std::uint64_t nz = vrj_zigzag_mask(nonzero(blk)) & ~std::uint64_t(1);
                int prev = 0;
                for (; nz; nz &= nz - 1) {
                    const int z = __builtin_ctzll(nz);
                    int run = z - prev - 1;
                    for (; run >= 16; run -= 16) ++f[0xF0];
                    const int v = blk[vrj_zigzag[z]];
                    const unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
                    ++f[(run << 4) | (32 - __builtin_clz(a))];
                    prev = z;
                }
                if (prev < 63) ++f[0x00];
            }
        });
        std::vector<unsigned long> counts(4 * 256, 0);
        for (std::size_t i = 0; i < rowCounts.size(); ++i)
            counts[i % counts.size()] += rowCounts[i];
        for (int c = 0; c < m_compCount; ++c) {
            const VrJHuffTbl t(&counts[static_cast<std::size_t>(m_comps[c].Ta & 3) * 256]);
            ac_lengths(t, m_rdo->Comp[c].Ac);
            m_rdo->Comp[c].SetRates();
        }
        // Every block again from its transform, band by band.
        const float* kept = m_rdo->Kept.get();
        short* coefs = m_coefs.Ptr();
        vrj_parallel_for(threads, static_cast<int>(m_mcuRows), [&](int r) {
            const std::size_t at = static_cast<std::size_t>(r) * rowValues;
            for (unsigned m = 0; m < m_mcusPerRow; ++m) {
                const std::size_t mcu = at + static_cast<std::size_t>(m) * m_coefsPerMCU;
                for (int c = 0; c < m_compCount; ++c)
                    for (int j = 0; j < m_comps[c].BlocksInMCU; ++j) {
                        const std::size_t b = mcu + (m_comps[c].FirstBlock + j) * 64;
                        vrj_rdo_quantize(kept + b, m_rdo->Comp[c], coefs + b);
                    }
            }
        });
    }

    VrJScanScript script = m_script;  // the script in use
    // The search's encoders, whose counts the chosen scans take over.
    EncoderInfoArray trial;
    int from[VrJScanScript::MaxScans];
    for (int& f : from) f = -1;
    if (search) search_scans(&script, trial, from);

    m_threads.reset();
    m_encoders.Clear();
    if (m_compType == VrJCT_Progressive)
        create_progressive_enthropy_encoders(script);
    else
        create_sequential_enthropy_encoders(script);
    const short* all = m_coefs.Ptr();
    // Sequential scans count in pieces of MCU rows side by side (each from
    // the predictions the row before it leaves), added up afterwards;
    // progressive scans each whole, the scans side by side.
    const int pieces = m_compType == VrJCT_Progressive
                           ? 1
                           : static_cast<int>(std::min<std::uint32_t>(
                                 static_cast<std::uint32_t>(std::max(threads, 1)), m_mcuRows));
    if (pieces > 1) {
        std::vector<std::unique_ptr<EncoderInfoArray>> more;
        for (int k = 1; k < pieces; ++k) {
            more.emplace_back(new EncoderInfoArray);
            add_pass_encoders(*more.back(), script);
        }
        auto first_row = [&](int k) {
            return static_cast<std::uint32_t>(std::uint64_t(m_mcuRows) * k / pieces);
        };
        auto encoder = [&](int k, int i) {
            return static_cast<VrJHuffEncoder*>(k ? (*more[k - 1])[i].Encoder
                                                  : m_encoders[i].Encoder);
        };
        vrj_parallel_for(threads, pieces, [&](int k) {
            const std::uint32_t first = first_row(k), end = first_row(k + 1);
            for (int i = 0; i < m_encoders.GetCount(); ++i) {
                VrJHuffEncoder* enc = encoder(k, i);
                if (k) enc->BeginPiece(first, all + (first - 1) * rowValues, nullptr);
                for (std::uint32_t r = first; r < end; ++r) enc->EncodeMCURow(all + r * rowValues);
            }
        });
        for (int i = 0; i < m_encoders.GetCount(); ++i) {
            for (int k = 1; k < pieces; ++k) encoder(0, i)->AddCounts(*encoder(k, i));
            m_encoders[i].Encoder->FinishScan();
        }
    } else {
        vrj_parallel_for(threads, m_encoders.GetCount(), [&](int i) {
            VrJHuffEncoder* enc = static_cast<VrJHuffEncoder*>(m_encoders[i].Encoder);
            if (from[i] >= 0) {
                enc->AddCounts(*static_cast<VrJHuffEncoder*>(trial[from[i]].Encoder));
            } else {
                for (std::uint32_t r = 0; r < m_mcuRows; ++r)
                    enc->EncodeMCURow(all + r * rowValues);
            }
            enc->FinishScan();
        });
    }
    if (threads > 1) start_threads();
}
