// vrjcphuf: progressive Huffman encoders (DC first/refinement, AC first/refinement).
#include "vrjenc.h"

namespace {

// AC point transform: magnitude shifted right by al, sign kept (T.81 G.1.2.2).
inline int ac_transform(int c, int al) { return c < 0 ? -((-c) >> al) : c >> al; }

// n buffered correction bits (one per byte), oldest first, up to 24 a put.
inline void put_correction_bits(VrJBitWriter& w, const unsigned char* p, int n) {
    // Sends the bits in groups of at most 24: n of 30 gives one put of 24 bits and one of 6. The
    // oldest bit of a group ends up highest in v, and n of 0 writes nothing.
    while (n > 0) {
        const int m = n < 24 ? n : 24;
        std::uint32_t v = 0;
        for (int i = 0; i < m; ++i) v = v << 1 | (p[i] & 1u);
        w.Put(v, m);
        p += m;
        n -= m;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// VrJPrgDCFirstEncoder
// ---------------------------------------------------------------------------

VrJPrgDCFirstEncoder::VrJPrgDCFirstEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                                           const VrJEncCompEntry* entries, unsigned short restart,
                                           VrJOStream* stream)
    : VrJHuffEncoder(restart, stream),
      m_dcUsed(),
      m_dcTbls(),
      m_dcCounts(),
      m_pred(),
      m_mcuStride(mcuStride),
      m_mcuCount(mcuCount),
      m_entries(),
      m_scan(scan) {
    // The component count is checked before entries is read, and each Td before it is used as an
    // index into the four-slot table arrays.
    if (m_scan.CompNumber < 1 || m_scan.CompNumber > 4) VRJ_RAISE(VrJExcept_Internal);
    for (int i = 0; i < m_scan.CompNumber; ++i) {
        const int td = m_scan.Comp[i].Td;
        if (td < 0 || td > 3) VRJ_RAISE(VrJExcept_Internal);
        // Components with the same Td mark the same slot, so they share one count array and later
        // one table built from their joint statistics.
        m_dcUsed[td] = 1;
        m_entries[i] = entries[i];
    }
    for (int id = 0; id < 4; ++id)
        if (m_dcUsed[id]) m_dcCounts[id] = make_counts();
}

VrJPrgDCFirstEncoder::~VrJPrgDCFirstEncoder() {
    // Slots may be null here: ids the scan does not use, and count arrays that finish_set has
    // released and cleared so that they are not released twice.
    for (int id = 0; id < 4; ++id) {
        delete m_dcTbls[id];
        VrOperatorDelete(m_dcCounts[id]);
    }
}

void VrJPrgDCFirstEncoder::reset_state() {
    // With a prediction of 0, the next block of each component is coded as its full shifted DC
    // value.
    for (int i = 0; i < 4; ++i) m_pred[i] = 0;
}

void VrJPrgDCFirstEncoder::finish_set() {
    for (int id = 0; id < 4; ++id) {
        // The counts go only after the tables exist, because make_optimal_table reads them. From
        // here on the encoder writes instead of counting.
        VrOperatorDelete(m_dcCounts[id]);
        m_dcCounts[id] = nullptr;
    }
    begin_output();
}

void VrJPrgDCFirstEncoder::SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const*) {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    // All used ids are checked before the first table is built, so a missing table raises with no
    // slot filled.
    for (int id = 0; id < 4; ++id)
        if (m_dcUsed[id] && !dc[id]) VRJ_RAISE(VrJExcept_Internal);
    for (int id = 0; id < 4; ++id)
        if (m_dcUsed[id]) m_dcTbls[id] = make_table(*dc[id]);
    finish_set();
}

void VrJPrgDCFirstEncoder::BuildOptimalTbls() {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    // Needs the counts of a complete pass of EncodeMCURow and FinishScan with m_mode 0. The same
    // rows must then be passed again to be written.
    for (int id = 0; id < 4; ++id)
        if (m_dcUsed[id]) m_dcTbls[id] = make_optimal_table(m_dcCounts[id]);
    finish_set();
}

void VrJPrgDCFirstEncoder::WriteTbls(VrJHuffTbl** written, int ac) {
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
    // A request for AC tables is no error; this scan has none, so it writes nothing.
    if (!ac) write_tbls(m_dcTbls, written, 0);
}

void VrJPrgDCFirstEncoder::WriteScanHeader() { write_sos(m_scan); }

void VrJPrgDCFirstEncoder::EncodeMCURow(const short* band) {
    const int n = m_scan.CompNumber;
    const int al = m_scan.Al;
    const bool out = m_mode != 0;
    // Bits put in the loop collect in this local copy, so m_writer is out of date until w is
    // stored back.
    VrJBitWriter w = m_writer;
    for (int mcu = 0; mcu < m_mcuCount; ++mcu, band += m_mcuStride) {
        // Asked before each MCU in both modes, so that predictions restart at the same blocks and
        // the counted differences are those later written. do_restart works on m_writer, hence the
        // store before it and the reload after it.
        if (restart_due()) {
            m_writer = w;
            do_restart();
            w = m_writer;
        }
        for (int i = 0; i < n; ++i) {
            const int td = m_scan.Comp[i].Td;
            const short* b = band + m_entries[i].FirstCoef;
            for (int j = 0; j < m_entries[i].Blocks; ++j, b += 64) {
                // A plain shift rounds towards minus infinity, as the DC point transform requires:
                // -5 with al 1 gives -3, where ac_transform would give -2.
                const int v = b[0] >> al;
                // The difference is kept to 16 bits and wraps: 32767 after -32768 is 65535, which
                // becomes -1.
                const int diff = static_cast<short>(v - m_pred[i]);
                m_pred[i] = static_cast<short>(v);
                // The Huffman symbol is the size of the difference, so that is all the statistics
                // need: a difference of 5 counts under size 3. The extra bits are written raw and
                // do not affect the table.
                if (out)
                    vrj_enc_put_dc(w, m_dcTbls[td], diff);
                else
                    m_dcCounts[td][vrj_enc_size(diff)] += 1;
            }
        }
    }
    // The copy goes back first, since FlushStage works on m_writer and the next row starts from
    // it.
    m_writer = w;
    m_writer.FlushStage();
}

void VrJPrgDCFirstEncoder::FinishScan() {
    // The last byte is filled up only when bits were written; a counting pass leaves nothing to
    // close.
    if (m_mode) m_writer.Pad();
}

// ---------------------------------------------------------------------------
// VrJPrgDCRefineEncoder
// ---------------------------------------------------------------------------

VrJPrgDCRefineEncoder::VrJPrgDCRefineEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                                             const VrJEncCompEntry* entries, unsigned short restart,
                                             VrJOStream* stream)
    : VrJHuffEncoder(restart, stream),
      m_mcuStride(mcuStride),
      m_mcuCount(mcuCount),
      m_entries(),
      m_scan(scan) {
    // Td is not checked as it is for the first DC scan, because refinement bits are written
    // without a Huffman table.
    if (m_scan.CompNumber < 1 || m_scan.CompNumber > 4) VRJ_RAISE(VrJExcept_Internal);
    for (int i = 0; i < m_scan.CompNumber; ++i) m_entries[i] = entries[i];
}

VrJPrgDCRefineEncoder::~VrJPrgDCRefineEncoder() {}

void VrJPrgDCRefineEncoder::SetTbls(const VrJHuffTbl* const*, const VrJHuffTbl* const*) {
    // Both table arguments are ignored. The call still matters: it moves the encoder on to output,
    // and a second call raises.
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    begin_output();
}

void VrJPrgDCRefineEncoder::BuildOptimalTbls() {
    // There are no statistics to evaluate, so this does the same as SetTbls and needs no counting
    // pass before it.
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    begin_output();
}

void VrJPrgDCRefineEncoder::WriteTbls(VrJHuffTbl**, int) {
    // Nothing to write, but the order of calls is enforced as in the encoders that have tables.
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
}

void VrJPrgDCRefineEncoder::WriteScanHeader() { write_sos(m_scan); }

void VrJPrgDCRefineEncoder::EncodeMCURow(const short* band) {
    if (!m_mode) return;  // raw bits only: nothing to count
    const int n = m_scan.CompNumber;
    const int al = m_scan.Al;
    VrJBitWriter w = m_writer;
    for (int mcu = 0; mcu < m_mcuCount; ++mcu, band += m_mcuStride) {
        if (restart_due()) {
            m_writer = w;
            do_restart();
            w = m_writer;
        }
        for (int i = 0; i < n; ++i) {
            const short* b = band + m_entries[i].FirstCoef;
            // Each block adds one bit, the lowest of its shifted DC value in two's complement: -5
            // gives 1 with al 0, 1 with al 1 (-3) and 0 with al 2 (-2). No prediction is involved.
            for (int j = 0; j < m_entries[i].Blocks; ++j, b += 64)
                w.Put(static_cast<std::uint32_t>(b[0] >> al), 1);
        }
    }
    m_writer = w;
    m_writer.FlushStage();
}

void VrJPrgDCRefineEncoder::FinishScan() {
    if (m_mode) m_writer.Pad();
}

// ---------------------------------------------------------------------------
// VrJPrgDCFirstCompEncoder
// ---------------------------------------------------------------------------

VrJPrgDCFirstCompEncoder::VrJPrgDCFirstCompEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                                   int firstCoef, int h, int v, int compId, int al,
                                                   int dcId, unsigned short restart,
                                                   VrJOStream* stream)
    : VrJHuffEncoder(restart, stream),
      m_compId(compId),
      m_dcTbls(),
      m_dcCounts(),
      m_pred(0),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_blockRows(blockRows),
      m_blockRowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_v(v),
      m_h(h),
      m_al(al),
      m_dcId(dcId) {
    // h must be at least 1, or the inner loop of EncodeMCURow would not advance x and the row
    // would not end. With v below 1 no block row would be coded.
    if (dcId < 0 || dcId > 3 || h < 1 || v < 1) VRJ_RAISE(VrJExcept_Internal);
    // One component needs one count array, kept in slot 0 whatever the table id is; the table
    // itself goes into slot m_dcId.
    m_dcCounts[0] = make_counts();
}

VrJPrgDCFirstCompEncoder::~VrJPrgDCFirstCompEncoder() {
    for (int id = 0; id < 4; ++id) {
        delete m_dcTbls[id];
        VrOperatorDelete(m_dcCounts[id]);
    }
}

void VrJPrgDCFirstCompEncoder::reset_state() { m_pred = 0; }

void VrJPrgDCFirstCompEncoder::finish_set() {
    VrOperatorDelete(m_dcCounts[0]);
    m_dcCounts[0] = nullptr;
    begin_output();
    // The counting pass has used up the block rows, so the output pass needs the full number
    // again. Without this EncodeMCURow would return at once and write nothing.
    m_blockRowsLeft = m_blockRows;
}

void VrJPrgDCFirstCompEncoder::SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const*) {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    if (!dc[m_dcId]) VRJ_RAISE(VrJExcept_Internal);
    // The table sits in the slot of its id, because write_tbls is handed the whole array.
    m_dcTbls[m_dcId] = make_table(*dc[m_dcId]);
    finish_set();
}

void VrJPrgDCFirstCompEncoder::BuildOptimalTbls() {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    m_dcTbls[m_dcId] = make_optimal_table(m_dcCounts[0]);
    finish_set();
}

void VrJPrgDCFirstCompEncoder::WriteTbls(VrJHuffTbl** written, int ac) {
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
    if (!ac) write_tbls(m_dcTbls, written, 0);
}

// Band 0 to 0 marks a DC scan, and the zero before m_al marks the first pass over these
// coefficients.
void VrJPrgDCFirstCompEncoder::WriteScanHeader() { write_sos1(m_compId, m_dcId, 0, 0, 0, 0, m_al); }

void VrJPrgDCFirstCompEncoder::EncodeMCURow(const short* band) {
    // A scan of one component codes only its real block rows, not those that fill up the last MCU
    // row. With v 2 and 5 block rows, three calls take 2, 2 and 1; further calls do nothing.
    const int rows = m_blockRowsLeft < m_v ? m_blockRowsLeft : m_v;
    if (rows <= 0) return;
    m_blockRowsLeft -= rows;
    const bool out = m_mode != 0;
    const VrJHuffEncTbl* dc = m_dcTbls[m_dcId];
    VrJBitWriter w = m_writer;
    for (int y = 0; y < rows; ++y) {
        // The band is stored MCU by MCU, with h blocks side by side in each block row of the
        // component. With h 2, row y 1 starts 128 coefficients after row 0.
        const short* mcu = band + m_firstCoef + y * m_h * 64;
        // x counts blocks while mcu steps over whole MCUs. With h 2 and 5 blocks per row, three
        // MCUs give 2, 2 and 1 blocks, and the filler block of the last one is left out.
        for (int x = 0; x < m_blocksPerRow; mcu += m_mcuStride) {
            const short* b = mcu;
            for (int i = 0; i < m_h && x < m_blocksPerRow; ++i, ++x, b += 64) {
                // In a scan of one component an MCU is a single block, so the restart check is
                // made per block, not per stored MCU.
                if (restart_due()) {
                    m_writer = w;
                    do_restart();
                    w = m_writer;
                }
                const int v = b[0] >> m_al;
                const int diff = static_cast<short>(v - m_pred);
                m_pred = static_cast<short>(v);
                if (out)
                    vrj_enc_put_dc(w, dc, diff);
                else
                    m_dcCounts[0][vrj_enc_size(diff)] += 1;
            }
        }
    }
    m_writer = w;
    m_writer.FlushStage();
}

void VrJPrgDCFirstCompEncoder::FinishScan() {
    if (m_mode) m_writer.Pad();
}

// ---------------------------------------------------------------------------
// VrJPrgDCRefineCompEncoder
// ---------------------------------------------------------------------------

VrJPrgDCRefineCompEncoder::VrJPrgDCRefineCompEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                                     int firstCoef, int h, int v, int compId,
                                                     int al, unsigned short restart,
                                                     VrJOStream* stream)
    : VrJHuffEncoder(restart, stream),
      m_compId(compId),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_blockRowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_v(v),
      m_h(h),
      m_al(al) {
    // Both must be at least 1 for the loops of EncodeMCURow to make progress.
    if (h < 1 || v < 1) VRJ_RAISE(VrJExcept_Internal);
}

VrJPrgDCRefineCompEncoder::~VrJPrgDCRefineCompEncoder() {}

// Rows are never counted in statistics mode, so block rows left stays as built.
void VrJPrgDCRefineCompEncoder::SetTbls(const VrJHuffTbl* const*, const VrJHuffTbl* const*) {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    begin_output();
}

void VrJPrgDCRefineCompEncoder::BuildOptimalTbls() {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    begin_output();
}

void VrJPrgDCRefineCompEncoder::WriteTbls(VrJHuffTbl**, int) {
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
}

void VrJPrgDCRefineCompEncoder::WriteScanHeader() {
    // The scan adds the bit at position al to values sent down to position al + 1, hence the two
    // numbers. The table id is 0 because no table is used.
    write_sos1(m_compId, 0, 0, 0, 0, m_al + 1, m_al);
}

void VrJPrgDCRefineCompEncoder::EncodeMCURow(const short* band) {
    // This return must stay ahead of the subtraction from m_blockRowsLeft, or a counting pass
    // would leave no rows for the output pass.
    if (!m_mode) return;
    const int rows = m_blockRowsLeft < m_v ? m_blockRowsLeft : m_v;
    if (rows <= 0) return;
    m_blockRowsLeft -= rows;
    VrJBitWriter w = m_writer;
    for (int y = 0; y < rows; ++y) {
        const short* mcu = band + m_firstCoef + y * m_h * 64;
        for (int x = 0; x < m_blocksPerRow; mcu += m_mcuStride) {
            const short* b = mcu;
            for (int i = 0; i < m_h && x < m_blocksPerRow; ++i, ++x, b += 64) {
                if (restart_due()) {
                    m_writer = w;
                    do_restart();
                    w = m_writer;
                }
                w.Put(static_cast<std::uint32_t>(b[0] >> m_al), 1);
            }
        }
    }
    // The unfinished bits go back to m_writer, so the next row continues in the middle of a byte
    // if need be.
    m_writer = w;
    m_writer.FlushStage();
}

void VrJPrgDCRefineCompEncoder::FinishScan() {
    if (m_mode) m_writer.Pad();
}

// ---------------------------------------------------------------------------
// VrJPrgACFirstEncoder
// ---------------------------------------------------------------------------

VrJPrgACFirstEncoder::VrJPrgACFirstEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                           int firstCoef, int h, int v, int compId, int ss, int se,
                                           int al, int acId, unsigned short restart,
                                           VrJOStream* stream)
    : VrJHuffEncoder(restart, stream),
      m_compId(compId),
      m_acTbls(),
      m_acCounts(),
      m_run(0),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_blockRows(blockRows),
      m_blockRowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_v(v),
      m_h(h),
      m_ss(ss),
      m_se(se),
      m_al(al),
      m_acId(acId) {
    // An AC band starts at 1 or later, since position 0 is the DC value, and ends by 63.
    // code_block relies on this for its masks and for starting at ss - 1.
    if (acId < 0 || acId > 3 || h < 1 || v < 1 || ss < 1 || se > 63 || ss > se || al < 0 || al > 15)
        VRJ_RAISE(VrJExcept_Internal);
    m_acCounts[0] = make_counts();
}

VrJPrgACFirstEncoder::~VrJPrgACFirstEncoder() {
    for (int id = 0; id < 4; ++id) {
        delete m_acTbls[id];
        VrOperatorDelete(m_acCounts[id]);
    }
}

// Drops the pending run without coding it, so whoever still needs the run must flush it first.
void VrJPrgACFirstEncoder::reset_state() { m_run = 0; }

void VrJPrgACFirstEncoder::on_restart() {
    // A run of ended blocks may not reach across a restart marker, so it is coded or counted
    // before the state is cleared. It goes to m_writer, which must be up to date at this point.
    if (m_mode)
        flush_run<true>(m_writer);
    else
        flush_run<false>(m_writer);
    reset_state();
}

template <bool Out>
void VrJPrgACFirstEncoder::flush_run(VrJBitWriter& w) {
    // m_run is the number of blocks that have ended in zeros and are not yet coded. A run of 5
    // becomes symbol 0x20 with the two extra bits 01, that is 4 + 1.
    if (m_run == 0) return;
    if (Out)
        put_eob_run(w, m_acTbls[m_acId], m_run);
    else
        count_eob_run(m_acCounts[0], m_run);
    m_run = 0;
}

void VrJPrgACFirstEncoder::finish_set() {
    VrOperatorDelete(m_acCounts[0]);
    m_acCounts[0] = nullptr;
    begin_output();
    // The counting pass has run this down, and the output pass covers the same block rows again.
    m_blockRowsLeft = m_blockRows;
}

void VrJPrgACFirstEncoder::SetTbls(const VrJHuffTbl* const*, const VrJHuffTbl* const* ac) {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    if (!ac[m_acId]) VRJ_RAISE(VrJExcept_Internal);
    m_acTbls[m_acId] = make_table(*ac[m_acId]);
    finish_set();
}

void VrJPrgACFirstEncoder::BuildOptimalTbls() {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    m_acTbls[m_acId] = make_optimal_table(m_acCounts[0]);
    finish_set();
}

void VrJPrgACFirstEncoder::WriteTbls(VrJHuffTbl** written, int ac) {
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
    if (ac) write_tbls(m_acTbls, written, 1);
}

void VrJPrgACFirstEncoder::WriteScanHeader() {
    write_sos1(m_compId, 0, m_acId, m_ss, m_se, 0, m_al);
}

// T.81 G.1.2.2: non-zero coefficients are coded as in a sequential scan; the
// blocks that end in zeros join the end-of-band run.
template <bool Out>
void VrJPrgACFirstEncoder::code_block(VrJBitWriter& w, const short* b) {
    // Just one of the two is in use: the table does not exist while counting, and the counts are
    // gone once output begins.
    const VrJHuffEncTbl* t = Out ? m_acTbls[m_acId] : nullptr;
    unsigned long* counts = Out ? nullptr : m_acCounts[0];
    const int al = m_al;
    std::uint64_t nz;
    // The mask is first in the storage order of the block. After the reordering bit k stands for
    // zigzag position k, and positions outside ss to se are cut off.
    vrj_block_masks(b, al, &nz, nullptr);
    nz = vrj_zigzag_mask(nz) & vrj_band_mask(m_ss, m_se);
    // Starting just before the band makes the first run count from ss. With ss 1 and values at 3
    // and 20, r is 2 and then 16.
    int last = m_ss - 1;
    while (nz) {
        const int k = __builtin_ctzll(nz);
        nz &= nz - 1;
        int r = k - last - 1;
        last = k;
        // Not zero, because the mask was made with the same shift of the magnitude;
        // vrj_enc_size_nz depends on that.
        const int c = ac_transform(b[vrj_zigzag[k]], al);
        // Earlier blocks that ended in zeros must come out before this block's first symbol. From
        // the second coefficient on, m_run is 0 and this does nothing.
        flush_run<Out>(w);
        const int s = vrj_enc_size_nz(c);
        // The size has four bits in the symbol; 16 would spill into the run length.
        if (s > 15) vrj_enc_no_code();  // only -32768 with Al 0
        if (Out) {
            while (r > 15) {
                w.PutSymbol(t, 0xF0);
                r -= 16;
            }
            // For a negative value, c >> 31 is -1, which gives the bit pattern JPEG expects: -3
            // with size 2 becomes -4, low bits 00, while 3 gives 11.
            w.PutSymbol(t, (r << 4) + s, static_cast<std::uint32_t>(c + (c >> 31)), s);
        } else {
            // Counts in one step what the output loop writes one by one: r of 35 gives two 0xF0
            // symbols and leaves 3.
            if (r > 15) {
                counts[0xF0] += static_cast<unsigned>(r >> 4);
                r &= 15;
            }
            counts[(r << 4) + s] += 1;
        }
    }
    // Also true for a block with no value in the band, where last is still ss - 1. A block whose
    // last coefficient is at se needs no end-of-band.
    if (last < m_se) {  // trailing zeros
        // 0x7FFF is the longest run the format can code, 16384 plus 14 extra bits of ones, so it
        // is sent as soon as it is reached.
        if (++m_run == 0x7FFF) flush_run<Out>(w);
    }
}

template <bool Out>
void VrJPrgACFirstEncoder::encode_row(const short* band) {
    const int rows = m_blockRowsLeft < m_v ? m_blockRowsLeft : m_v;
    if (rows <= 0) return;
    m_blockRowsLeft -= rows;
    VrJBitWriter w = m_writer;
    for (int y = 0; y < rows; ++y) {
        const short* mcu = band + m_firstCoef + y * m_h * 64;
        for (int x = 0; x < m_blocksPerRow; mcu += m_mcuStride) {
            const short* b = mcu;
            for (int i = 0; i < m_h && x < m_blocksPerRow; ++i, ++x, b += 64) {
                // on_restart writes the pending run through m_writer, so w must be stored first or
                // the bits of this row would be lost.
                if (restart_due()) {
                    m_writer = w;
                    do_restart();
                    w = m_writer;
                }
                code_block<Out>(w, b);
            }
        }
    }
    // The end-of-band run is not flushed here; it goes on into the next row.
    m_writer = w;
    m_writer.FlushStage();
}

void VrJPrgACFirstEncoder::EncodeMCURow(const short* band) {
    // The mode is tested once per row; below this the template argument decides.
    if (m_mode)
        encode_row<true>(band);
    else
        encode_row<false>(band);
}

void VrJPrgACFirstEncoder::FinishScan() {
    // The last run must come out before the padding. The counting pass has to count it too, or its
    // symbol might get no code in the optimal table.
    if (m_mode) {
        flush_run<true>(m_writer);
        m_writer.Pad();
    } else {
        flush_run<false>(m_writer);
    }
}

// ---------------------------------------------------------------------------
// VrJPrgACRefineEncoder
// ---------------------------------------------------------------------------

VrJPrgACRefineEncoder::VrJPrgACRefineEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                             int firstCoef, int h, int v, int compId, int ss,
                                             int se, int al, int acId, unsigned short restart,
                                             VrJOStream* stream)
    : VrJHuffEncoder(restart, stream),
      m_compId(compId),
      m_acTbls(),
      m_acCounts(),
      m_run(0),
      m_be(0),
      m_bits(nullptr),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_blockRows(blockRows),
      m_blockRowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_v(v),
      m_h(h),
      m_ss(ss),
      m_se(se),
      m_al(al),
      m_acId(acId) {
    if (acId < 0 || acId > 3 || h < 1 || v < 1 || ss < 1 || se > 63 || ss > se || al < 0 || al > 15)
        VRJ_RAISE(VrJExcept_Internal);
    m_acCounts[0] = make_counts();
    // One byte per waiting correction bit. At the start of a block at most CorrectionLimit bits
    // are pending and the block can add up to 63, so the size must cover both.
    m_bits = static_cast<unsigned char*>(vrj_alloc(CorrectionBufferSize, 1));
}

VrJPrgACRefineEncoder::~VrJPrgACRefineEncoder() {
    for (int id = 0; id < 4; ++id) {
        delete m_acTbls[id];
        VrOperatorDelete(m_acCounts[id]);
    }
    VrOperatorDelete(m_bits);
}

void VrJPrgACRefineEncoder::reset_state() {
    // Run and bit count are cleared together, since the buffered bits belong to the blocks of the
    // run.
    m_run = 0;
    m_be = 0;
}

void VrJPrgACRefineEncoder::on_restart() {
    if (m_mode)
        flush_run<true>(m_writer);
    else
        flush_run<false>(m_writer);
    reset_state();
}

template <bool Out>
void VrJPrgACRefineEncoder::flush_run(VrJBitWriter& w) {
    // With no run there are no pending bits either, because code_block raises m_be only together
    // with m_run.
    if (m_run == 0) return;
    if (Out) {
        put_eob_run(w, m_acTbls[m_acId], m_run);
        // The decoder reads the run symbol first and then the correction bits of the blocks it
        // covers, so this order is fixed.
        put_correction_bits(w, m_bits, m_be);
    } else {
        count_eob_run(m_acCounts[0], m_run);
    }
    m_run = 0;
    // Cleared in both modes, as m_be also decides in the counting pass when a run is cut.
    m_be = 0;
}

void VrJPrgACRefineEncoder::finish_set() {
    VrOperatorDelete(m_acCounts[0]);
    m_acCounts[0] = nullptr;
    begin_output();
    m_blockRowsLeft = m_blockRows;
}

void VrJPrgACRefineEncoder::SetTbls(const VrJHuffTbl* const*, const VrJHuffTbl* const* ac) {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    if (!ac[m_acId]) VRJ_RAISE(VrJExcept_Internal);
    m_acTbls[m_acId] = make_table(*ac[m_acId]);
    finish_set();
}

void VrJPrgACRefineEncoder::BuildOptimalTbls() {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    m_acTbls[m_acId] = make_optimal_table(m_acCounts[0]);
    finish_set();
}

void VrJPrgACRefineEncoder::WriteTbls(VrJHuffTbl** written, int ac) {
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
    if (ac) write_tbls(m_acTbls, written, 1);
}

void VrJPrgACRefineEncoder::WriteScanHeader() {
    // As for DC refinement, al + 1 and al say that one more bit is added to what earlier scans
    // sent.
    write_sos1(m_compId, 0, m_acId, m_ss, m_se, m_al + 1, m_al);
}

// T.81 G.1.2.3. Correction bits of coefficients that were non-zero before go
// to the buffer after the BE bits of the pending run and come out after the
// next symbol; a block that ends without a newly non-zero coefficient joins
// the run with its bits. Statistics mode takes the same decisions without
// storing the bits, so both passes cut the runs in the same places.
template <bool Out>
void VrJPrgACRefineEncoder::code_block(VrJBitWriter& w, const short* b) {
    const VrJHuffEncTbl* t = Out ? m_acTbls[m_acId] : nullptr;
    unsigned long* counts = Out ? nullptr : m_acCounts[0];
    const int ss = m_ss, se = m_se, al = m_al;

    // A[k] = |C| >> al: nz where A[k] != 0, one where A[k] == 1 (newly
    // non-zero); EOB is the last newly non-zero position.
    std::uint64_t nz, one;
    vrj_block_masks(b, al, &nz, &one);
    const std::uint64_t band = vrj_band_mask(ss, se);
    nz = vrj_zigzag_mask(nz) & band;
    one = vrj_zigzag_mask(one) & band;
    // 0 if nothing is newly non-zero. As k is at least 1, the test against eob then fails
    // throughout and the block gets no 0xF0 symbol.
    const int eob = one ? 63 - __builtin_clzll(one) : 0;

    int r = 0;
    int br = 0;       // this block's correction bits, stored from m_bits + base
    int base = m_be;  // 0 again once the pending run has gone out
    int prev = ss - 1;
    while (nz) {
        const int k = __builtin_ctzll(nz);
        nz &= nz - 1;
        // Counts only zeros since the last symbol; coefficients that were non-zero before are
        // passed over without ending the run.
        r += k - prev - 1;
        prev = k;
        // Long zero runs are spelled out only while a newly non-zero coefficient still follows;
        // after that the end-of-band covers them. An r of 17 gives one 0xF0 and leaves 1.
        while (r > 15 && k <= eob) {
            flush_run<Out>(w);
            if (Out) {
                w.PutSymbol(t, 0xF0);
                put_correction_bits(w, m_bits + base, br);
            } else {
                counts[0xF0] += 1;
            }
            // The flush has set m_be to 0, but this block's bits were stored from the old base. So
            // base may move only after they have been written.
            base = m_be;
            br = 0;
            r -= 16;
        }
        const int c = b[vrj_zigzag[k]];
        if (!((one >> k) & 1)) {
            // Non-zero before: its correction bit waits; r goes on.
            if (Out) m_bits[base + br] = static_cast<unsigned char>(((c < 0 ? -c : c) >> al) & 1);
            // With c of -6 the magnitude shifts to 6 for al 0 (bit 0 waits), 3 for al 1 (bit 1
            // waits) and 1 for al 2, which is newly non-zero and does not come here.
            ++br;
            continue;
        }
        // r is at most 15 from here, since a newly non-zero k lies at or before eob and the loop
        // above has reduced it. The size is 1, and the single extra bit is the sign: 1 for
        // positive.
        flush_run<Out>(w);
        if (Out) {
            w.PutSymbol(t, (r << 4) + 1, c > 0 ? 1u : 0u, 1);
            put_correction_bits(w, m_bits + base, br);
        } else {
            counts[(r << 4) + 1] += 1;
        }
        base = m_be;
        br = 0;
        r = 0;
    }
    // Adds the zeros behind the last non-zero coefficient. r may exceed 15 here, as only its being
    // above 0 matters now.
    r += se - prev;
    // Correction bits alone also need an end-of-band to follow. Both are 0 only if the block's
    // last position in the band was itself newly non-zero.
    if (r > 0 || br > 0) {
        ++m_run;
        // base equals m_be here, so this block's bits already lie right behind the pending ones
        // and need no copying.
        m_be += br;
        // The second limit keeps room in m_bits for a further whole block before the next check.
        if (m_run == 0x7FFF || m_be > CorrectionLimit) flush_run<Out>(w);
    }
}

template <bool Out>
void VrJPrgACRefineEncoder::encode_row(const short* band) {
    const int rows = m_blockRowsLeft < m_v ? m_blockRowsLeft : m_v;
    if (rows <= 0) return;
    m_blockRowsLeft -= rows;
    VrJBitWriter w = m_writer;
    for (int y = 0; y < rows; ++y) {
        const short* mcu = band + m_firstCoef + y * m_h * 64;
        for (int x = 0; x < m_blocksPerRow; mcu += m_mcuStride) {
            const short* b = mcu;
            for (int i = 0; i < m_h && x < m_blocksPerRow; ++i, ++x, b += 64) {
                if (restart_due()) {
                    m_writer = w;
                    do_restart();
                    w = m_writer;
                }
                code_block<Out>(w, b);
            }
        }
    }
    // The pending run and its correction bits stay in the object between rows; only the writer has
    // to be stored back.
    m_writer = w;
    m_writer.FlushStage();
}

void VrJPrgACRefineEncoder::EncodeMCURow(const short* band) {
    if (m_mode)
        encode_row<true>(band);
    else
        encode_row<false>(band);
}

void VrJPrgACRefineEncoder::FinishScan() {
    // The run goes out with its correction bits before the padding; the counting pass closes it at
    // the same place so that its symbol is in the statistics.
    if (m_mode) {
        flush_run<true>(m_writer);
        m_writer.Pad();
    } else {
        flush_run<false>(m_writer);
    }
}
