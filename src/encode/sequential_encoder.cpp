// Sequential Huffman encoders (interleaved and single-component scans) and
// the restart step their row loops inline.
#include <cstdint>

#include "encode/entropy_encoder.h"
#include "encode/marker_writer.h"

// Here rather than with the rest of the base: the sequential row loops below
// inline it, which keeps their registers as they were.
void VrJHuffEncoder::do_restart() {
    flush_pending();
    reset_state();
    if (m_mode) {
        if (m_piece && !m_piece->Restarted) {
            // The bits ahead of the piece's first restart, without its padding.
            m_writer.Emit();
            m_writer.FlushStage();
            m_stream->Flush();
            m_piece->Restarted = true;
            m_piece->HeadBytes = m_piece->Stream->Size();
            m_piece->HeadCount = m_writer.Count;
            m_piece->HeadBits = static_cast<std::uint32_t>(m_writer.Acc & 0xFF);
        }
        m_writer.Pad();
        vrj_put_rst(m_stream, m_nextRestart);
    }
    m_restartsToGo = m_restart;
    m_nextRestart = static_cast<unsigned short>((m_nextRestart + 1) & 7);
}

// ---------------------------------------------------------------------------
// Sequential block coding
// ---------------------------------------------------------------------------

namespace {

// The AC coefficients of block b (non-zero at the zigzag positions in mask)
// with the value bits and sizes M::Prepare gives: as seq_block's own loop.
template <class M>
VRJ_HOT_INLINE void seq_ac_prepared(VrJBitWriter& w, const short* b, std::uint64_t nat,
                                    std::uint64_t mask, const VrJHuffEncTbl* ac) {
    alignas(32) short v[64];
    alignas(32) unsigned short adj[64];
    M::Prepare(b, v, adj, nat);
    std::uint64_t bits = mask >> 1;
    unsigned pos = 1;
    while (bits) {
        unsigned r = static_cast<unsigned>(__builtin_ctzll(bits));
        pos += r;
        bits = (bits >> r) >> 1;
        const unsigned at = static_cast<unsigned>(vrj_zigzag[pos]);
        ++pos;
        if (r > 15) {
            do {
                w.PutSymbolFast(ac, 0xF0);
                r -= 16;
            } while (r > 15);
        }
        const unsigned sym = (r << 4) + adj[at];
        const int n = ac->AcSize[sym];
        if (n == 0) vrj_enc_no_code();
        w.PutFast(ac->AcCode[sym] + static_cast<std::uint32_t>(static_cast<int>(v[at])), n);
    }
    if (pos != 64) w.PutSymbolFast(ac, 0x00);
}

// The counting pass's form of seq_ac_prepared: the symbols of block b's AC
// coefficients (non-zero at the zigzag positions in mask) into acCounts, with
// the sizes M::Prepare gives, as seq_block's own counting loop.
template <class M>
VRJ_HOT_INLINE void seq_ac_count_prepared(const short* b, std::uint64_t nat, std::uint64_t mask,
                                          unsigned long* acCounts) {
    alignas(32) short v[64];
    alignas(32) unsigned short adj[64];
    M::Prepare(b, v, adj, nat);
    // adj is the size (0 to 16) plus AcNegative for negative values.
    static_assert((VrJHuffEncTbl::AcNegative & 31) == 0, "sizes below 32 under AcNegative");
    int last = 0;
    while (mask) {
        const int k = __builtin_ctzll(mask);
        mask &= mask - 1;
        int r = k - last - 1;
        last = k;
        const unsigned s = adj[vrj_zigzag[k]] & 31u;
        if (s > 15) vrj_enc_no_code();  // only -32768; no AC symbol for 16 bits
        if (r > 15) {
            acCounts[0xF0] += static_cast<unsigned>(r >> 4);
            r &= 15;
        }
        acCounts[(r << 4) + s] += 1;
    }
    if (last != 63) acCounts[0x00] += 1;
}

// Out: code block b into w with tables dc, ac; otherwise count its symbols
// into dcCounts, acCounts. pred is the component's DC prediction; M the
// block masks' form.
template <bool Out, class M>
inline void seq_block(VrJBitWriter& w, const short* b, short& pred, const VrJHuffEncTbl* dc,
                      const VrJHuffEncTbl* ac, unsigned long* dcCounts, unsigned long* acCounts) {
    const int diff = static_cast<short>(b[0] - pred);
    pred = b[0];
    if (Out) {
        w.BeginBlock();
        const int s = vrj_enc_size(diff);
        w.PutSymbolFast(dc, s, static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), s);
    } else
        dcCounts[vrj_enc_size(diff)] += 1;

    const std::uint64_t nat = M::Nonzero(b);
    std::uint64_t mask = vrj_zigzag_mask(nat) & ~std::uint64_t(1);
    if constexpr (M::Prepared) {
        if constexpr (Out)
            seq_ac_prepared<M>(w, b, nat, mask, ac);
        else
            seq_ac_count_prepared<M>(b, nat, mask, acCounts);
        return;
    }
    if (Out) {
        // Zigzag positions from pos on at bit 0 of bits.
        std::uint64_t bits = mask >> 1;
        unsigned pos = 1;
        while (bits) {
            unsigned r = static_cast<unsigned>(__builtin_ctzll(bits));
            pos += r;
            bits = (bits >> r) >> 1;
            const int c = b[vrj_zigzag[pos]];
            ++pos;
            int sign = c >> 31;
#if defined(__GNUC__)
            // Keeps (c + sign) ^ sign below as written, rather than an
            // absolute value of its own with a negation and a move.
            __asm__("" : "+r"(sign));
#endif
            const int v = c + sign;  // c - 1 for negative c
            // |c| is (c - 1) ^ -1 then; 32 - lz is its size, 1 to 16.
            const unsigned lz =
                static_cast<unsigned>(__builtin_clz(static_cast<unsigned>(v ^ sign)));
            if (r > 15) {
                do {
                    w.PutSymbolFast(ac, 0xF0);
                    r -= 16;
                } while (r > 15);
            }
            // The symbol (r << 4) + size; size 16 (only -32768) lands on an
            // entry with size 0 like a symbol without code.
            const unsigned sym = (r << 4) + 32 - lz;
            const int n = ac->AcSize[sym];
            if (n == 0) vrj_enc_no_code();
            const unsigned neg = static_cast<unsigned>(sign) & VrJHuffEncTbl::AcNegative;
            w.PutFast(ac->AcCode[sym + neg] + static_cast<std::uint32_t>(v), n);
        }
        if (pos != 64) w.PutSymbolFast(ac, 0x00);
        return;
    }
    int last = 0;
    while (mask) {
        const int k = __builtin_ctzll(mask);
        mask &= mask - 1;
        int r = k - last - 1;
        last = k;
        const int c = b[vrj_zigzag[k]];
        const int s = vrj_enc_size_nz(c);
        if (s > 15) vrj_enc_no_code();  // only -32768; no AC symbol for 16 bits
        if (r > 15) {
            acCounts[0xF0] += static_cast<unsigned>(r >> 4);
            r &= 15;
        }
        acCounts[(r << 4) + s] += 1;
    }
    if (last != 63) acCounts[0x00] += 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// VrJSeqEncoder
// ---------------------------------------------------------------------------

VrJSeqEncoder::VrJSeqEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                             const VrJEncCompEntry* entries, unsigned short restart,
                             VrJOStream* stream, const VrJKernelSet& kernels)
    : VrJHuffMcuEncoder(mcuStride, mcuCount, scan, entries, restart, stream),
      m_pred(),
      m_rows(vrj_enc_rows(kernels)) {
    for (int i = 0; i < m_scan.CompNumber; ++i) {
        use_table(0, m_scan.Comp[i].Td);
        use_table(1, m_scan.Comp[i].Ta);
    }
}

// Called at the start of a pass or piece and at each restart, after which DC prediction begins
// again from 0.
void VrJSeqEncoder::reset_state() {
    for (int i = 0; i < 4; ++i) m_pred[i] = 0;
}

void VrJSeqEncoder::EncodeMCURow(const short* band) { VrJBmiRows::Encode(*this, band); }

void VrJSeqEncoder::EncodeEmptyRow(const short* zeros) {
    const bool out = m_mode != 0;
    empty_mcu_row(zeros, [&](VrJBitWriter& w, int i, const short* b) {
        const int td = m_scan.Comp[i].Td, ta = m_scan.Comp[i].Ta;
        if (out)
            seq_block<true, VrJMasksPortable>(w, b, m_pred[i], m_tbls[0][td], m_tbls[1][ta],
                                              nullptr, nullptr);
        else
            seq_block<false, VrJMasksPortable>(w, b, m_pred[i], nullptr, nullptr, m_counts[0][td],
                                               m_counts[1][ta]);
    });
}

// The restart unit here is an MCU. Each component's prediction is taken from its last block in the
// preceding band; if a restart falls exactly on the first MCU, do_restart clears it again.
void VrJSeqEncoder::BeginPiece(std::uint32_t band, const short* prev, VrJPieceLog* log) {
    begin_piece(std::uint64_t(band) * static_cast<std::uint64_t>(mcu_count()), log);
    if (prev && band > 0)
        for (int i = 0; i < m_scan.CompNumber; ++i) m_pred[i] = last_block(prev, i)[0];
}

// Looks up the tables and counts of each component once per row. In statistics mode the tables are
// null and in output mode the counts are, so each branch passes on the set that exists.
template <class M>
inline void VrJSeqEncoder::code_row(const short* band) {
    const int n = m_scan.CompNumber;
    const VrJHuffEncTbl* dc[4] = {};
    const VrJHuffEncTbl* ac[4] = {};
    unsigned long* dcCounts[4] = {};
    unsigned long* acCounts[4] = {};
    for (int i = 0; i < n; ++i) {
        dc[i] = m_tbls[0][m_scan.Comp[i].Td];
        ac[i] = m_tbls[1][m_scan.Comp[i].Ta];
        dcCounts[i] = m_counts[0][m_scan.Comp[i].Td];
        acCounts[i] = m_counts[1][m_scan.Comp[i].Ta];
    }
    const bool out = m_mode != 0;
    mcu_row(band, [&](VrJBitWriter& w, int i, const short* b) {
        if (out)
            seq_block<true, M>(w, b, m_pred[i], dc[i], ac[i], nullptr, nullptr);
        else
            seq_block<false, M>(w, b, m_pred[i], nullptr, nullptr, dcCounts[i], acCounts[i]);
    });
}

// ---------------------------------------------------------------------------
// VrJSeqCompEncoder
// ---------------------------------------------------------------------------

VrJSeqCompEncoder::VrJSeqCompEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef,
                                     int h, int v, int compId, int dcId, int acId,
                                     unsigned short restart, VrJOStream* stream,
                                     const VrJKernelSet& kernels)
    : VrJHuffCompEncoder(mcuStride, blocksPerRow, blockRows, firstCoef, h, v,
                         one_comp(compId, dcId, acId, 0, 63, 0, 0), restart, stream),
      m_pred(0),
      m_rows(vrj_enc_rows(kernels)) {
    use_table(0, dcId);
    use_table(1, acId);
}

void VrJSeqCompEncoder::reset_state() { m_pred = 0; }

void VrJSeqCompEncoder::EncodeMCURow(const short* band) { VrJBmiRows::Encode(*this, band); }

void VrJSeqCompEncoder::EncodeEmptyRow(const short* zeros) {
    const int dcId = m_scan.Comp[0].Td, acId = m_scan.Comp[0].Ta;
    const bool out = m_mode != 0;
    const VrJHuffEncTbl* dc = m_tbls[0][dcId];
    const VrJHuffEncTbl* ac = m_tbls[1][acId];
    unsigned long* dcCounts = m_counts[0][dcId];
    unsigned long* acCounts = m_counts[1][acId];
    empty_comp_row(zeros, [&](VrJBitWriter& w, const short* b) {
        if (out)
            seq_block<true, VrJMasksPortable>(w, b, m_pred, dc, ac, nullptr, nullptr);
        else
            seq_block<false, VrJMasksPortable>(w, b, m_pred, nullptr, nullptr, dcCounts, acCounts);
    });
}

// The order matters: seek_band finds the units before the band, begin_piece sets the restart state
// from them and zeroes m_pred, and then the prediction is carried over.
void VrJSeqCompEncoder::BeginPiece(std::uint32_t band, const short* prev, VrJPieceLog* log) {
    const short* last = nullptr;
    const std::uint64_t units = seek_band(band, prev, &last);
    begin_piece(units, log);
    if (last) m_pred = last[0];
}

// The single-component form of the row coder: one prediction runs through the blocks in the order
// comp_row delivers them.
template <class M>
inline void VrJSeqCompEncoder::code_row(const short* band) {
    const int dcId = m_scan.Comp[0].Td, acId = m_scan.Comp[0].Ta;
    const bool out = m_mode != 0;
    const VrJHuffEncTbl* dc = m_tbls[0][dcId];
    const VrJHuffEncTbl* ac = m_tbls[1][acId];
    unsigned long* dcCounts = m_counts[0][dcId];
    unsigned long* acCounts = m_counts[1][acId];
    comp_row(band, [&](VrJBitWriter& w, const short* b) {
        if (out)
            seq_block<true, M>(w, b, m_pred, dc, ac, nullptr, nullptr);
        else
            seq_block<false, M>(w, b, m_pred, nullptr, nullptr, dcCounts, acCounts);
    });
}
