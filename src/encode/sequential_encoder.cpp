// Huffman encoder base (bit writer, restarts, modes, DHT, SOS), sequential encoders.
#include <algorithm>
#include <cstring>

#include "encode/entropy_encoder.h"

// ---------------------------------------------------------------------------
// Abstract encoder and encoder tables
// ---------------------------------------------------------------------------

VrJEnthropyEncoder::~VrJEnthropyEncoder() {}

void* VrJEnthropyEncoder::operator new(std::size_t size) { return vrj_alloc(size, 1); }

void VrJEnthropyEncoder::operator delete(void* p) { VrOperatorDelete(p); }

void* VrJHuffEncTbl::operator new(std::size_t size) { return vrj_alloc(size, 1); }

void VrJHuffEncTbl::operator delete(void* p) { VrOperatorDelete(p); }

void vrj_enc_no_code() { VRJ_RAISE(VrJExcept_Internal); }

// ---------------------------------------------------------------------------
// VrJHuffEncoder
// ---------------------------------------------------------------------------

VrJHuffEncoder::VrJHuffEncoder(const VrJScanInfo& scan, unsigned short restart, VrJOStream* stream)
    : m_tbls(),
      m_counts(),
      m_scan(scan),
      m_mode(0),
      m_stream(stream),
      m_restart(restart),
      m_restartsToGo(static_cast<std::uint32_t>(restart) + 1),
      m_nextRestart(0) {
    if (m_scan.CompNumber < 1 || m_scan.CompNumber > 4) VRJ_RAISE(VrJExcept_Internal);
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Stream = stream;
    m_writer.Stage = m_stage;
    m_writer.Out = m_stage;
}

VrJHuffEncoder::~VrJHuffEncoder() {
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id) {
            delete m_tbls[c][id];
            VrOperatorDelete(m_counts[c][id]);
        }
}

void VrJHuffEncoder::use_table(int ac, int id) {
    if (id < 0 || id > 3) VRJ_RAISE(VrJExcept_Internal);
    unsigned long*& c = m_counts[ac][id];
    if (c) return;
    c = static_cast<unsigned long*>(vrj_alloc(256, sizeof(unsigned long)));
    std::memset(c, 0, 256 * sizeof(unsigned long));
}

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
        m_stream->PutByte(0xFF);
        m_stream->PutByte(static_cast<unsigned char>(0xD0 + m_nextRestart));
    }
    m_restartsToGo = m_restart;
    m_nextRestart = static_cast<unsigned short>((m_nextRestart + 1) & 7);
}

void VrJHuffEncoder::begin_output() {
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id) {
            VrOperatorDelete(m_counts[c][id]);
            m_counts[c][id] = nullptr;
        }
    m_mode = 1;
    reset_state();
    on_output();
    m_nextRestart = 0;
    m_restartsToGo = static_cast<std::uint32_t>(m_restart) + 1;
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Out = m_writer.Stage;
}

void VrJHuffEncoder::BeginPiece(std::uint32_t, const short*, VrJPieceLog*) {
    VRJ_RAISE(VrJExcept_Internal);
}

void VrJHuffEncoder::begin_piece(std::uint64_t units, VrJPieceLog* log) {
    if (m_mode && (!log || log->Stream != m_stream)) VRJ_RAISE(VrJExcept_Internal);
    m_piece = log;
    if (log) {
        log->Stream->Clear();
        log->Restarted = false;
        log->HeadBytes = 0;
        log->HeadBits = log->TailBits = 0;
        log->HeadCount = log->TailCount = 0;
    }
    reset_state();
    // Counted down before every unit: a marker before units R, 2R, ...
    if (units == 0 || m_restart == 0) {
        m_restartsToGo = static_cast<std::uint32_t>(m_restart) + 1;
        m_nextRestart = 0;
    } else {
        const std::uint64_t r = m_restart;
        m_restartsToGo = static_cast<std::uint32_t>(r - (units - 1) % r);
        m_nextRestart = static_cast<unsigned short>(((units - 1) / r) & 7);
    }
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Out = m_writer.Stage;
}

void VrJHuffEncoder::EndPiece() {
    if (m_mode && m_piece) {
        m_writer.Emit();
        m_writer.FlushStage();
        m_stream->Flush();
        if (!m_piece->Restarted) m_piece->HeadBytes = m_piece->Stream->Size();
        m_piece->TailCount = m_writer.Count;
        m_piece->TailBits = static_cast<std::uint32_t>(m_writer.Acc & 0xFF);
    }
    m_piece = nullptr;
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Out = m_writer.Stage;
}

void VrJHuffEncoder::AddCounts(const VrJHuffEncoder& other) {
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id) {
            unsigned long* dst = m_counts[c][id];
            const unsigned long* src = other.m_counts[c][id];
            if (!dst != !src) VRJ_RAISE(VrJExcept_Internal);
            if (dst)
                for (int s = 0; s < 256; ++s) dst[s] += src[s];
        }
}

namespace {

VrJHuffEncTbl* make_table(const VrJHuffTbl& t) {
    VrJHuffEncTbl* e = new VrJHuffEncTbl(t);
    unsigned short code[256] = {};
    int size[256] = {};
    e->Table.BuildEncoderTbls(code, size);
    for (int s = 0; s < 256; ++s)
        if (size[s] > 0 && size[s] <= 16) {
            e->Packed[s] = static_cast<std::uint32_t>(size[s]) << 16 | code[s];
            if ((s & 15) == 0) continue;
            const std::uint32_t shifted = static_cast<std::uint32_t>(code[s]) << (s & 15);
            e->AcCode[s] = shifted;
            e->AcCode[VrJHuffEncTbl::AcNegative + s] = shifted + (1u << (s & 15));
            e->AcSize[s] = static_cast<unsigned char>(size[s] + (s & 15));
            e->AcSize[VrJHuffEncTbl::AcNegative + s] = e->AcSize[s];
        }
    return e;
}

}  // namespace

// In statistics mode, the ids in use are those with count arrays.
void VrJHuffEncoder::SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    const VrJHuffTbl* const* src[2] = {dc, ac};
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id)
            if (m_counts[c][id] && !src[c][id]) VRJ_RAISE(VrJExcept_Internal);
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id)
            if (m_counts[c][id]) m_tbls[c][id] = make_table(*src[c][id]);
    begin_output();
}

void VrJHuffEncoder::BuildOptimalTbls() {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    for (int c = 0; c < 2; ++c)
        for (int id = 0; id < 4; ++id)
            if (m_counts[c][id]) m_tbls[c][id] = make_table(VrJHuffTbl(m_counts[c][id]));
    begin_output();
}

// DHT segments of this scan's tables of one class that differ from written[id].
void VrJHuffEncoder::WriteTbls(VrJHuffTbl** written, int ac) {
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
    ac = ac ? 1 : 0;
    m_writer.FlushStage();
    for (int id = 0; id < 4; ++id) {
        if (!m_tbls[ac][id]) continue;
        const VrJHuffTbl& t = m_tbls[ac][id]->Table;
        if (written[id] && *written[id] == t) continue;
        m_stream->PutByte(0xFF);
        m_stream->PutByte(0xC4);
        m_stream->PutWord(static_cast<unsigned short>(t.GetLength() + 2));
        t.WriteToStream(m_stream, id, ac);
        if (written[id])
            *written[id] = t;
        else
            written[id] = new VrJHuffTbl(t);
    }
}

void VrJHuffEncoder::WriteScanHeader() {
    const int n = m_scan.CompNumber;
    m_writer.FlushStage();
    m_stream->PutByte(0xFF);
    m_stream->PutByte(0xDA);
    m_stream->PutWord(static_cast<unsigned short>(2 * n + 6));
    m_stream->PutByte(static_cast<unsigned char>(n));
    for (int i = 0; i < n; ++i) {
        m_stream->PutByte(static_cast<unsigned char>(m_scan.Comp[i].Id));
        m_stream->PutByte(static_cast<unsigned char>((m_scan.Comp[i].Td << 4) + m_scan.Comp[i].Ta));
    }
    m_stream->PutByte(static_cast<unsigned char>(m_scan.Ss));
    m_stream->PutByte(static_cast<unsigned char>(m_scan.Se));
    m_stream->PutByte(static_cast<unsigned char>((m_scan.Ah << 4) + m_scan.Al));
}

void VrJHuffEncoder::FinishScan() {
    flush_pending();
    if (m_mode) m_writer.Pad();
}

VrJHuffMcuEncoder::VrJHuffMcuEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                                     const VrJEncCompEntry* entries, unsigned short restart,
                                     VrJOStream* stream)
    : VrJHuffEncoder(scan, restart, stream),
      m_mcuStride(mcuStride),
      m_mcuCount(mcuCount),
      m_entries() {
    for (int i = 0; i < m_scan.CompNumber; ++i) m_entries[i] = entries[i];
}

VrJHuffCompEncoder::VrJHuffCompEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                       int firstCoef, int h, int v, const VrJScanInfo& scan,
                                       unsigned short restart, VrJOStream* stream)
    : VrJHuffEncoder(scan, restart, stream),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_blockRows(blockRows),
      m_blockRowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_h(h),
      m_v(v) {
    if (h < 1 || v < 1) VRJ_RAISE(VrJExcept_Internal);
}

std::uint64_t VrJHuffCompEncoder::seek_band(std::uint32_t band, const short* prev,
                                            const short** last) {
    const std::uint64_t before = std::min<std::uint64_t>(std::uint64_t(band) * m_v, m_blockRows);
    m_blockRowsLeft = m_blockRows - static_cast<int>(before);
    *last = nullptr;
    const std::uint64_t prevBefore = band > 0 ? std::uint64_t(band - 1) * m_v : 0;
    if (prev && before > prevBefore) {
        // The row before coded min(v, its rows left) block rows; its last
        // block is the last of the last of them.
        const int rows = static_cast<int>(std::min<std::uint64_t>(m_v, before - prevBefore));
        const int bx = m_blocksPerRow - 1;
        *last = prev + m_firstCoef + (rows - 1) * m_h * 64 +
                static_cast<std::size_t>(bx / m_h) * m_mcuStride + (bx % m_h) * 64;
    }
    return before * static_cast<std::uint64_t>(m_blocksPerRow);
}

VrJScanInfo VrJHuffCompEncoder::one_comp(int id, int td, int ta, int ss, int se, int ah, int al) {
    VrJScanInfo s = {};
    s.CompNumber = 1;
    s.Comp[0].Id = id;
    s.Comp[0].Td = td;
    s.Comp[0].Ta = ta;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    return s;
}

// ---------------------------------------------------------------------------
// Sequential block coding (T.81 F.1.2)
// ---------------------------------------------------------------------------

namespace {

// The AC coefficients of block b (non-zero at the zigzag positions in mask)
// with the value bits and sizes M::Prepare gives: as seq_block's own loop.
template <class M>
VRJ_HOT_INLINE void seq_ac_prepared(VrJBitWriter& w, const short* b, std::uint64_t mask,
                                    const VrJHuffEncTbl* ac) {
    alignas(32) short v[64];
    alignas(32) unsigned short adj[64];
    M::Prepare(b, v, adj);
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
VRJ_HOT_INLINE void seq_ac_count_prepared(const short* b, std::uint64_t mask,
                                          unsigned long* acCounts) {
    alignas(32) short v[64];
    alignas(32) unsigned short adj[64];
    M::Prepare(b, v, adj);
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

    std::uint64_t mask = vrj_zigzag_mask(M::Nonzero(b)) & ~std::uint64_t(1);
    if constexpr (M::Prepared) {
        if constexpr (Out)
            seq_ac_prepared<M>(w, b, mask, ac);
        else
            seq_ac_count_prepared<M>(b, mask, acCounts);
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

void VrJSeqEncoder::reset_state() {
    for (int i = 0; i < 4; ++i) m_pred[i] = 0;
}

void VrJSeqEncoder::EncodeMCURow(const short* band) { VrJBmiRows::Encode(*this, band); }

void VrJSeqEncoder::BeginPiece(std::uint32_t band, const short* prev, VrJPieceLog* log) {
    begin_piece(std::uint64_t(band) * static_cast<std::uint64_t>(mcu_count()), log);
    if (prev && band > 0)
        for (int i = 0; i < m_scan.CompNumber; ++i) m_pred[i] = last_block(prev, i)[0];
}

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

void VrJSeqCompEncoder::BeginPiece(std::uint32_t band, const short* prev, VrJPieceLog* log) {
    const short* last = nullptr;
    const std::uint64_t units = seek_band(band, prev, &last);
    begin_piece(units, log);
    if (last) m_pred = last[0];
}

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
