// The compressor's coefficient input: a frame from the host's components and tables, then
// bands of quantized coefficients instead of rows.
#include <cstring>
#include <exception>

#include "common/zero_blocks.h"
#include "encode/compressor_state.h"
#include "encode/entropy_encoder.h"
#include "encode/marker_writer.h"
#include "encode/trellis_quantizer.h"

VrJCInfoHeader::VrJCInfoHeader(const VrJQuantTbl* const* tables)
    : m_quant{nullptr, nullptr, nullptr, nullptr},
      m_units(RU_Unknown),
      m_xDensity(0),
      m_yDensity(0) {
    if (!tables) VRJ_RAISE(VrJExcept_BadParams);
    try {
        for (int i = 0; i < 4; ++i)
            if (tables[i]) m_quant[i] = new VrJQuantTbl(*tables[i], 0);
    } catch (...) {
        for (int i = 0; i < 4; ++i) delete m_quant[i];
        throw;
    }
}

VrJCompressor::VrJCompressor(VrJOStream* stream, const OutputParams& params,
                             const VrJCompInfo* comps, const VrJQuantTbl* const* tables,
                             OptimizationPassProgressIndicator* progress, int withSOI,
                             int twoPasses)
    : m_state(new VrJCompressorState(stream, nullptr, progress, tables)) {
    m_state->init_coefficient_input(params, comps, tables, withSOI, twoPasses, nullptr);
}

VrJCompressor::VrJCompressor(VrJOStream* stream, const OutputParams& params,
                             const VrJCompInfo* comps, const VrJQuantTbl* const* tables,
                             OptimizationPassProgressIndicator* progress, int withSOI,
                             int twoPasses, const VrJSegmentList& segments)
    : m_state(new VrJCompressorState(stream, nullptr, progress, tables)) {
    m_state->init_coefficient_input(params, comps, tables, withSOI, twoPasses, &segments);
}

void VrJCompressorState::init_coefficient_input(const OutputParams& params,
                                                const VrJCompInfo* comps,
                                                const VrJQuantTbl* const* tables, int withSOI,
                                                int twoPasses, const VrJSegmentList* segments) {
    if (!m_stream || !comps || !tables) VRJ_RAISE(VrJExcept_BadParams);
    m_kernels = &vrj_kernels();
    const int n = params.ComponentNumber;
    if (n < 1) VRJ_RAISE(VrJExcept_BadCompressParams);
    if (n > 8) VRJ_RAISE(VrJExcept_NI);
    // The factors go through the checks rows get; identifiers and table
    // slots are the host's for every colour space.
    CompSampling sampling[8];
    for (int i = 0; i < n; ++i) sampling[i] = CompSampling{comps[i].H, comps[i].V};
    OutputParams p = params;
    p.Sampling = sampling;
    p.CompIds = nullptr;
    // YCCK, which rows cannot be, is four plain components whose middle two
    // take the chroma Huffman tables.
    const bool ycck = vrj_enum_value(params.ColorSpace) == VrJCS_YCCK;
    if (ycck) {
        if (n != 4) VRJ_RAISE(VrJExcept_BadCompressParams);
        p.ColorSpace = VrJCS_Unknown;
    }
    init_vars(p);
    if (ycck) {
        m_colorSpace = VrJCS_YCCK;
        for (int i = 1; i <= 2; ++i) m_comps[i].Td = m_comps[i].Ta = 1;
    }
    for (int i = 0; i < m_compCount; ++i) {
        const int id = comps[i].Id, tq = comps[i].Tq;
        if (id < 0 || id > 255) VRJ_RAISE(VrJExcept_BadCompressParams);
        for (int j = 0; j < i; ++j)
            if (comps[j].Id == id) VRJ_RAISE(VrJExcept_BadCompressParams);
        if (tq < 0 || tq > 3 || !m_header->QuantTable(tq)) VRJ_RAISE(VrJExcept_BadCompressParams);
        // A baseline frame holds 8-bit tables only.
        if (m_compType == VrJCT_Baseline && m_header->QuantTable(tq)->GetPrecision() != 8)
            VRJ_RAISE(VrJExcept_BadCompressParams);
        m_comps[i].Id = id;
        m_comps[i].Tq = tq;
    }
    // Two passes need the optimization; without it there is nothing to count.
    m_twoPass = twoPasses && m_optimize ? 1 : 0;
    if (withSOI) vrj_put_soi(m_stream);
    // Ahead of the tables: a JFIF APP0 among them has to follow SOI.
    if (segments) write_segments(*segments);
    write_tables();
    write_sof();
    if (m_restart != 0) write_dri();
    init_mcu_info();
    init_scans();
    m_coefInput = 1;
    // Rows are refused: the row counter says they are all in.
    m_rowsReceived = m_height;
}

// One DQT segment per table a component uses, by slot.
void VrJCompressorState::write_tables() {
    for (int slot = 0; slot < 4; ++slot) {
        bool used = false;
        for (int i = 0; i < m_compCount; ++i) used = used || m_comps[i].Tq == slot;
        if (!used) continue;
        vrj_put_dqt(m_stream, *m_header->QuantTable(slot), slot);
    }
}

void VrJCompressorState::PutNextCoefficientBand(const VrJCoefBand& band) {
    // As for rows: after a failure nothing could be sound.
    if (m_failure) std::rethrow_exception(m_failure);
    try {
        take_band(band);
    } catch (...) {
        m_failure = std::current_exception();
        throw;
    }
}

void VrJCompressorState::take_band(const VrJCoefBand& band) {
    if (!m_coefInput || m_bandsReceived >= m_mcuRows) VRJ_RAISE(VrJExcept_BadParams);
    for (int c = 0; c < m_compCount; ++c)
        if (!band.Comp[c].Blocks) VRJ_RAISE(VrJExcept_BadParams);
    if (m_threadCount > 1 && !m_threads) start_threads();
    // A band whose blocks all lie in the read-only zeros (every band coded
    // as it comes): every value in reach, every DC 0, padding too. The scans
    // code it as runs, from the zeros, without a copy.
    const std::size_t values = static_cast<std::size_t>(m_coefsPerMCU) * m_mcusPerRow;
    const short* zeros = nullptr;
    if (!(m_optimize && !m_twoPass) && !(m_clamp && m_bandsReceived != 0 && m_dcClamping))
        zeros = vrj_zero_blocks(values);
    for (int c = 0; zeros && c < m_compCount; ++c) {
        const std::size_t n = std::size_t(m_mcusPerRow) * m_comps[c].H * m_comps[c].V * 64;
        if (!vrj_in_zero_blocks(band.Comp[c].Blocks, n)) zeros = nullptr;
    }
    if (zeros) {
        if (m_bandsReceived == 0) {
            m_clamped = 0;
            m_dcClamping = false;
        }
        for (int c = 0; c < m_compCount; ++c) m_dcPred[c] = 0;
        if (m_threads) {
            m_threads->SubmitEmpty(zeros);
        } else {
            const int n = m_encoders.GetCount();
            for (int i = 0; i < n; ++i)
                static_cast<VrJHuffEncoder*>(m_encoders[i].Encoder)->EncodeEmptyRow(zeros);
        }
    } else if (m_threads) {
        m_curBand = m_threads->NextBand();
        take_coefficients(band);
        m_threads->Submit();
    } else {
        take_coefficients(band);
        make_encoding();
        if (m_optimize && !m_twoPass)
            m_curBand += static_cast<std::size_t>(m_blocksPerMCU) * m_mcusPerRow * 64;
    }
    ++m_bandsReceived;
    if (m_twoPass && m_pass == 2 && m_progress)
        m_progress->SetPos(static_cast<int>(m_bandsReceived));
    if (m_bandsReceived < m_mcuRows) return;
    if (!m_twoPass) {
        end_compression();
    } else if (m_pass == 1) {
        end_first_pass();
    } else {
        if (m_progress) m_progress->Show(0);
        if (m_threads) m_threads->EndScans();
        const int n = m_encoders.GetCount();
        for (int i = 0; i < n; ++i) m_encoders[i].Encoder->FinishScan();
        for (int i = 0; i < n; ++i) m_encoders[i].Stream->Copy(m_stream);
        vrj_put_eoi(m_stream);
        m_stream->Flush();
    }
}

// The counts are in: every scan gets its tables, and its DHT and SOS go
// ahead of its data in its own stream; the bands come again.
void VrJCompressorState::end_first_pass() {
    if (m_threads) m_threads->EndScans();
    VrJWrittenTbls written;
    const int n = m_encoders.GetCount();
    for (int i = 0; i < n; ++i) {
        VrJEnthropyEncoder* enc = m_encoders[i].Encoder;
        enc->FinishScan();
        enc->BuildOptimalTbls();
        enc->WriteTbls(written.Dc, 0);
        enc->WriteTbls(written.Ac, 1);
        enc->WriteScanHeader();
    }
    if (m_threads && m_threads->Pieces()) m_threads->TakeTables(0, n, nullptr);
    m_pass = 2;
    m_bandsReceived = 0;
    if (m_progress) {
        m_progress->Show(1);
        m_progress->SetPos(0);
        m_progress->SetRange(static_cast<int>(m_mcuRows));
    }
}

namespace {

// Whether the 63 AC values of a block are 0.
inline bool ac_zero(const short* b) {
    short any = 0;
    for (int k = 1; k < 64; ++k) any = static_cast<short>(any | b[k]);
    return any == 0;
}

// A block of DC dc and no AC into dst; sparse: not written where dst holds
// it already (as vrj_clear_blocks).
inline void put_flat(short* dst, short dc, bool sparse) {
    if (sparse && dst[0] == dc && ac_zero(dst)) return;
    std::memset(dst, 0, 64 * sizeof(short));
    dst[0] = dc;
}

// Copies a block, false when a value lies outside what 8-bit samples give:
// DC sizes up to 11 bits for the difference, AC up to 10 bits.
inline bool copy_checked(const short* src, short* dst, bool sparse) {
    short lo = 0, hi = 0;
    for (int k = 1; k < 64; ++k) {
        lo = src[k] < lo ? src[k] : lo;
        hi = src[k] > hi ? src[k] : hi;
    }
    if (sparse && lo == 0 && hi == 0)
        put_flat(dst, src[0], true);
    else
        std::memcpy(dst, src, 64 * sizeof(short));
    return src[0] >= -1024 && src[0] <= 1023 && lo >= -1023 && hi <= 1023;
}

// A padding block: no AC, and the DC of the block coded before it in the
// MCU (a component's blocks lie there in coding order, and its first one in
// every MCU is inside the image), so that the difference is 0.
inline void fill_padding(short* dst, bool sparse) { put_flat(dst, dst[-64], sparse); }

// The clamping form of copy_checked: AC values into -1023..1023.
inline unsigned long copy_clamped(const short* src, short* dst, bool sparse) {
    short lo = 0, hi = 0;
    for (int k = 1; k < 64; ++k) {
        lo = src[k] < lo ? src[k] : lo;
        hi = src[k] > hi ? src[k] : hi;
    }
    if (sparse && lo == 0 && hi == 0) {
        put_flat(dst, src[0], true);
        return 0;
    }
    std::memcpy(dst, src, 64 * sizeof(short));
    if (lo >= -1023 && hi <= 1023) return 0;
    unsigned long clamped = 0;
    for (int k = 1; k < 64; ++k) {
        const short v = src[k];
        dst[k] = v > 1023 ? 1023 : v < -1023 ? -1023 : v;
        clamped += dst[k] != v;
    }
    return clamped;
}

}  // namespace

// Clamping: each component's DC, in the order of the scan that codes it and
// after its point transform, within 11 bits of the DC coded before it (0
// after a restart); padding blocks take that DC, as fill_padding gives them.
void VrJCompressorState::clamp_dc_band(std::uint32_t index, bool wide) {
    if (index == 0) m_dcClamping = false;
    // DCs within -1024..1023 differ by 11 bits at most in any order: while
    // no DC was clamped, only the last coded DC of each component is needed.
    const bool walk = wide || m_dcClamping;
    for (int c = 0; c < m_compCount; ++c) {
        const CompInfo& ci = m_comps[c];
        bool interleaved = false;
        int al = 0;
        const int scans = m_encoders.GetCount();
        for (int i = 0; i < scans; ++i) {
            const VrJScanInfo& s = m_script.Scans[i];
            if (s.Ss != 0 || s.Ah != 0) continue;
            bool has = false;
            for (int k = 0; k < s.CompNumber; ++k) has |= s.Comp[k].Index == c;
            if (!has) continue;
            interleaved = s.CompNumber > 1;
            al = s.Al;
            break;
        }
        if (index == 0) m_dcPred[c] = 0;
        const long left = ci.HeightInBlocks - static_cast<long>(index) * ci.V;
        const int valid = static_cast<int>(left < ci.V ? left : ci.V);
        const int width = ci.WidthInBlocks;
        if (!walk) {
            // The last block coded: the last MCU's last block of the
            // component (padding takes the DC before it), or the last block
            // of its last row in the band.
            const short* last =
                interleaved
                    ? m_curBand + (m_mcusPerRow - 1) * static_cast<std::size_t>(m_coefsPerMCU) +
                          (ci.FirstBlock + ci.V * ci.H - 1) * 64
                    : m_curBand + static_cast<std::size_t>((width - 1) / ci.H) * m_coefsPerMCU +
                          (ci.FirstBlock + (valid - 1) * ci.H + (width - 1) % ci.H) * 64;
            m_dcPred[c] = last[0] >> al;
            continue;
        }
        const int step = 1 << al;
        int& pred = m_dcPred[c];
        // unit: the MCU (interleaved) or block that begins here, or -1.
        auto code = [&](short* b, std::int64_t unit, bool inside) {
            if (m_restart && unit >= 0 && unit % m_restart == 0) pred = 0;
            const int v = b[0];
            const int t = v >> al;  // as the scan codes it (arithmetic shift)
            int d = inside ? t - pred : 0;
            if (d > 2047 || d < -2047) {
                d = d > 0 ? 2047 : -2047;
                ++m_clamped;
                m_dcClamping = true;
            }
            pred += d;
            if (pred != t) b[0] = static_cast<short>(pred * step + (v - t * step));
        };
        if (interleaved) {
            std::uint64_t unit = std::uint64_t(index) * m_mcusPerRow;
            short* mcu = m_curBand;
            for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, ++unit, mcu += m_coefsPerMCU)
                for (int r = 0; r < ci.V; ++r)
                    for (int h = 0; h < ci.H; ++h) {
                        const int bx = static_cast<int>(m) * ci.H + h;
                        code(mcu + (ci.FirstBlock + r * ci.H + h) * 64,
                             r == 0 && h == 0 ? static_cast<std::int64_t>(unit) : -1,
                             r < valid && bx < width);
                    }
        } else {
            std::uint64_t unit = std::uint64_t(index) * ci.V * static_cast<std::uint64_t>(width);
            for (int r = 0; r < valid; ++r)
                for (int bx = 0; bx < width; ++bx, ++unit) {
                    short* mcu = m_curBand + static_cast<std::size_t>(bx / ci.H) * m_coefsPerMCU;
                    code(mcu + (ci.FirstBlock + r * ci.H + bx % ci.H) * 64,
                         static_cast<std::int64_t>(unit), true);
                }
        }
    }
}

void VrJCompressorState::take_coefficients(const VrJCoefBand& band) {
    bool good = true;
    const std::uint32_t index = m_bandsReceived;
    if (index == 0) m_clamped = 0;
    bool wide = false;  // a DC outside -1024..1023
    const bool sparse =
        static_cast<std::size_t>(m_coefsPerMCU) * m_mcusPerRow >= kVrjSparseBandValues;
    for (int c = 0; c < m_compCount; ++c) {
        const CompInfo& ci = m_comps[c];
        const int perRow = static_cast<int>(m_mcusPerRow) * ci.H;
        const long left = ci.HeightInBlocks - static_cast<long>(index) * ci.V;
        const int valid = static_cast<int>(left < ci.V ? left : ci.V);
        const int width = ci.WidthInBlocks;
        const short* row = band.Comp[c].Blocks;
        for (int r = 0; r < ci.V; ++r, row += static_cast<std::size_t>(perRow) * 64) {
            const int inside = r < valid ? width : 0;  // blocks of this row in the image
            short* mcu = m_curBand + (ci.FirstBlock + r * ci.H) * 64;
            int bx = 0;
            for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += m_coefsPerMCU) {
                short* dst = mcu;
                for (int h = 0; h < ci.H; ++h, ++bx, dst += 64) {
                    if (bx >= inside) {
                        fill_padding(dst, sparse);
                    } else if (m_clamp) {
                        m_clamped +=
                            copy_clamped(row + static_cast<std::size_t>(bx) * 64, dst, sparse);
                        wide |= dst[0] < -1024 || dst[0] > 1023;
                    } else {
                        good &= copy_checked(row + static_cast<std::size_t>(bx) * 64, dst, sparse);
                    }
                }
            }
        }
    }
    if (!good) VRJ_RAISE(VrJExcept_BadCompressParams);
    if (m_clamp) clamp_dc_band(index, wide);
}
