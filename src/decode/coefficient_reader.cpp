// The decompressor's coefficient mode: each decoded band handed out by component, in natural order.
#include <cstring>

#include "common/zero_blocks.h"
#include "decode/band_pipeline.h"
#include "decode/decode_options.h"
#include "decode/decompressor_state.h"
#include "decode/entropy_decoder.h"

void VrJDecompressorState::start_coefficient_mode() {
    // Rows taken already: the decoders are inside the image.
    if (m_nextRow != 0) VRJ_RAISE(VrJExcept_BadParams);
    // Scaled output's decoders would pass over what its transforms do not read.
    if (m_output) m_output->AllCoefs = true;
    std::uint64_t blocks = 0;
    for (int c = 0; c < m_compCount; ++c)
        blocks += std::uint64_t(m_mcusPerRow) * std::uint64_t(m_comps[c].BlocksInMCU);
    // The same count as the band buffer, which was allocated already.
    m_coefBlocks.allocate(static_cast<unsigned long>(blocks));
    m_coefBand.Index = 0;
    m_coefBand.ComponentNumber = m_compCount;
    short* p = m_coefBlocks.Ptr();
    for (int c = 0; c < m_compCount; ++c) {
        VrJCoefBand::Component& out = m_coefBand.Comp[c];
        out.Blocks = p;
        out.BlocksPerRow = static_cast<int>(m_mcusPerRow) * m_comps[c].H;
        out.Rows = m_comps[c].V;
        out.WidthInBlocks = m_comps[c].WidthInBlocks;
        out.ValidRows = 0;
        out.Quant = m_quantValues[c];
        p += static_cast<std::size_t>(out.BlocksPerRow) * out.Rows * 64;
    }
    // Rows are refused from now on: the row counter says they are all taken.
    m_nextRow = m_height;
}

const VrJCoefBand& VrJDecompressorState::GetNextCoefficientBand() {
    if (m_failure) std::rethrow_exception(m_failure);
    unsigned long next = 0;
    if (!m_coefBlocks.Ptr())
        start_coefficient_mode();
    else
        next = m_coefBand.Index + 1;
    if (next >= CoefficientBandCount()) VRJ_RAISE(VrJExcept_BadParams);
    std::size_t values = 0;
    for (int c = 0; c < m_compCount; ++c)
        values += static_cast<std::size_t>(m_coefBand.Comp[c].BlocksPerRow) *
                  static_cast<std::size_t>(m_coefBand.Comp[c].Rows) * 64;
    // Tolerant mode: once the data of every scan has ended the bands are
    // zeros. They point into the read-only zeros, are neither decoded nor
    // copied, and a consumer that finds them there may skip them (without
    // that region: after the first the blocks delivered already are them).
    const short* region = vrj_zero_blocks(values);
    const bool sparse = values >= kVrjSparseBandValues;
    const bool reuse = m_coefZero || region;
    short* band = m_band.Ptr();
    bool zero = false;
    try {
        if (m_pipeline) {
            band = m_pipeline->TakeBand(static_cast<std::uint32_t>(next), &m_problems, false, reuse,
                                        &zero);
        } else {
            zero = m_params.Tolerant && all_scans_ended();
            if (!(zero && reuse)) {
                // As make_decoding; the clear leaves blocks of zeros unwritten.
                vrj_clear_blocks(band, values / 64, sparse);
                const int count = m_decoders.GetCount();
                for (int i = 0; i < count; ++i) m_decoders[i].Decoder->DecodeMCURow(band);
            }
        }
    } catch (...) {
        m_failure = std::current_exception();
        throw;
    }
    m_coefBand.Index = next;
    const bool copy = !(zero && m_coefZero);
    m_coefZero = zero;
    const short* zeros = zero ? region : nullptr;
    short* own = m_coefBlocks.Ptr();

    // A component's blocks of one MCU row within an MCU lie side by side;
    // the decoders store them in the kernel table's order, which may be
    // transposed.
    const bool transposed = m_kernels->Order != vrj_zigzag;
    for (int c = 0; c < m_compCount; ++c) {
        const VrJCompInfoEx& ci = m_comps[c];
        VrJCoefBand::Component& out = m_coefBand.Comp[c];
        const long firstRow = static_cast<long>(next) * ci.V;
        const long left = ci.HeightInBlocks - firstRow;
        out.ValidRows = static_cast<int>(left < ci.V ? left : ci.V);
        const std::size_t size = static_cast<std::size_t>(out.BlocksPerRow) * out.Rows * 64;
        out.Blocks = zeros ? const_cast<short*>(zeros) : own;
        own += size;
        if (zeros) {
            zeros += size;
            continue;
        }
        if (!copy) continue;
        const std::size_t run = static_cast<std::size_t>(ci.H) * 64;
        short* dst = out.Blocks;
        for (int r = 0; r < ci.V; ++r) {
            const short* mcu = band + (ci.FirstBlock + r * ci.H) * 64;
            for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += m_coefsPerMCU, dst += run) {
                if (!transposed) {
                    vrj_copy_blocks(dst, mcu, static_cast<std::size_t>(ci.H), sparse);
                    continue;
                }
                for (std::size_t b = 0; b < run; b += 64)
                    if (!sparse || !vrj_block_zero(mcu + b) || !vrj_block_zero(dst + b))
                        for (int v = 0; v < 8; ++v)
                            for (int u = 0; u < 8; ++u) dst[b + 8 * v + u] = mcu[b + 8 * u + v];
            }
        }
    }
    return m_coefBand;
}
