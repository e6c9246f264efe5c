// vrjchuf: Huffman encoder base (bit writer, restarts, modes, DHT, SOS), sequential encoders.
#include <cstring>

#include "vrjenc.h"

// ---------------------------------------------------------------------------
// Abstract encoder and encoder tables
// ---------------------------------------------------------------------------

VrJEnthropyEncoder::~VrJEnthropyEncoder() {}

// Storage comes from vrj_alloc, so it has to go back through VrOperatorDelete; the class-level
// delete below keeps a plain delete expression matched to this allocator.
void* VrJEnthropyEncoder::operator new(std::size_t size) { return vrj_alloc(size, 1); }

void VrJEnthropyEncoder::operator delete(void* p) { VrOperatorDelete(p); }

void* VrJHuffEncTbl::operator new(std::size_t size) { return vrj_alloc(size, 1); }

void VrJHuffEncTbl::operator delete(void* p) { VrOperatorDelete(p); }

// The raise for a coefficient whose size category has no AC symbol; seq_block ends here for
// category 16.
void vrj_enc_no_code() { VRJ_RAISE(VrJExcept_Internal); }

// Byte[j][v] turns the eight flags v of natural-order positions 8j to 8j + 7 into their zigzag
// positions, so ORing eight entries reorders a whole 64-bit block mask. For example, j = 1 with v
// = 1 is natural position 8, which is zigzag position 2, so the entry is 4.
VrJZigzagMasks::VrJZigzagMasks() {
    int toZigzag[64];
    // vrj_zigzag leads from zigzag to natural position; the table needed here is its inverse.
    for (int k = 0; k < 64; ++k) toZigzag[vrj_zigzag[k]] = k;
    for (int j = 0; j < 8; ++j)
        for (int v = 0; v < 256; ++v) {
            std::uint64_t m = 0;
            for (int i = 0; i < 8; ++i)
                if (v & (1 << i)) m |= std::uint64_t(1) << toZigzag[8 * j + i];
            Byte[j][v] = m;
        }
}

// Filled by a constructor at program start; a static initialiser elsewhere that encoded before
// then could find zero masks and lose its AC coefficients.
const VrJZigzagMasks vrj_zigzag_masks;

// ---------------------------------------------------------------------------
// VrJHuffEncoder
// ---------------------------------------------------------------------------

VrJHuffEncoder::VrJHuffEncoder(unsigned short restart, VrJOStream* stream)
    : m_stream(stream),
      m_restart(restart),
      m_restartsToGo(static_cast<std::uint32_t>(restart) + 1),
      m_nextRestart(0),
      m_mode(0) {
    // Out equal to Stage means that no bytes are staged; begin_output returns the writer to this
    // same empty state.
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Stream = stream;
    m_writer.Stage = m_stage;
    m_writer.Out = m_stage;
}

VrJHuffEncoder::~VrJHuffEncoder() {}

// The hook runs in the counting pass too, so both passes restart at the same MCUs and the counted
// symbols are the ones later written. Only the output pass emits a marker.
void VrJHuffEncoder::do_restart() {
    on_restart();
    if (m_mode) {
        // The marker bytes go straight to the stream, past the writer, so the writer's pending
        // bits must be padded to a byte and out before them.
        m_writer.Pad();
        m_stream->PutByte(0xFF);
        m_stream->PutByte(static_cast<unsigned char>(0xD0 + m_nextRestart));
    }
    m_restartsToGo = m_restart;
    // Restart markers cycle through RST0 to RST7: after 0xD7 comes 0xD0 again.
    m_nextRestart = static_cast<unsigned short>((m_nextRestart + 1) & 7);
}

// Switches from counting to output. The second pass starts again at the first MCU, so predictions,
// restart number and restart countdown must be as they were at construction.
void VrJHuffEncoder::begin_output() {
    m_mode = 1;
    reset_state();
    m_nextRestart = 0;
    // One more than do_restart sets, because restart_due() is also asked before the very first
    // MCU, where no marker belongs. With an interval of 4, the first marker comes before the fifth
    // MCU.
    m_restartsToGo = static_cast<std::uint32_t>(m_restart) + 1;
    m_writer.Acc = 0;
    m_writer.Count = 0;
    m_writer.Out = m_writer.Stage;
}

// The caller owns the result. Packed joins length and code in one word, the length in the upper
// half: a 3-bit code 101 becomes 0x00030005. Symbols without a code have size 0 and get no packed
// entry here.
VrJHuffEncTbl* VrJHuffEncoder::make_table(const VrJHuffTbl& t) {
    VrJHuffEncTbl* e = new VrJHuffEncTbl(t);
    e->Table.BuildEncoderTbls(e->Code, e->Size);
    for (int s = 0; s < 256; ++s)
        if (e->Size[s] > 0 && e->Size[s] <= 16)
            e->Packed[s] = static_cast<std::uint32_t>(e->Size[s]) << 16 | e->Code[s];
    return e;
}

VrJHuffEncTbl* VrJHuffEncoder::make_optimal_table(const unsigned long* counts) {
    const VrJHuffTbl t(counts);
    return make_table(t);
}

// One zeroed counter for each of the 256 symbol values; the owner releases it with
// VrOperatorDelete, not delete.
unsigned long* VrJHuffEncoder::make_counts() {
    unsigned long* c = static_cast<unsigned long*>(vrj_alloc(256, sizeof(unsigned long)));
    std::memset(c, 0, 256 * sizeof(unsigned long));
    return c;
}

// written holds, by table id, what the stream already defines, so a table equal to the last one
// sent under its id is left out. Entries created here stay with the caller's array. DC and AC
// tables share ids, so each class needs its own array.
void VrJHuffEncoder::write_tbls(VrJHuffEncTbl* const* tbls, VrJHuffTbl** written, int ac) {
    // The segments bypass the writer, so staged bytes must reach the stream first or they would
    // land after the tables.
    m_writer.FlushStage();
    for (int id = 0; id < 4; ++id) {
        if (!tbls[id]) continue;
        const VrJHuffTbl& t = tbls[id]->Table;
        if (written[id] && *written[id] == t) continue;
        m_stream->PutByte(0xFF);
        m_stream->PutByte(0xC4);
        // The segment length includes its own two bytes; each table gets a DHT segment of its own.
        m_stream->PutWord(static_cast<unsigned short>(t.GetLength() + 2));
        t.WriteToStream(m_stream, id, ac);
        if (written[id])
            *written[id] = t;
        else
            written[id] = new VrJHuffTbl(t);
    }
}

// Scan header for a single component: the length is fixed at 8 and the count at 1. The table
// selectors share a byte, DC in the upper half, so td = 1 and ta = 1 give 0x11.
void VrJHuffEncoder::write_sos1(int id, int td, int ta, int ss, int se, int ah, int al) {
    static const unsigned char head[5] = {0xFF, 0xDA, 0x00, 0x08, 0x01};
    m_writer.FlushStage();
    m_stream->Write(head, 5);
    m_stream->PutByte(static_cast<unsigned char>(id));
    m_stream->PutByte(static_cast<unsigned char>((td << 4) + ta));
    m_stream->PutByte(static_cast<unsigned char>(ss));
    m_stream->PutByte(static_cast<unsigned char>(se));
    m_stream->PutByte(static_cast<unsigned char>((ah << 4) + al));
}

void VrJHuffEncoder::write_sos(const VrJScanInfo& scan) {
    const int n = scan.CompNumber;
    m_writer.FlushStage();
    m_stream->PutByte(0xFF);
    m_stream->PutByte(0xDA);
    // Two length bytes, the count, two bytes per component and three closing bytes: 12 for three
    // components. The loop below writes at most four pairs, so n must not exceed 4 for the length
    // to be true.
    m_stream->PutWord(static_cast<unsigned short>(2 * n + 6));
    m_stream->PutByte(static_cast<unsigned char>(n));
    for (int i = 0; i < n && i < 4; ++i) {
        m_stream->PutByte(static_cast<unsigned char>(scan.Comp[i].Id));
        m_stream->PutByte(static_cast<unsigned char>((scan.Comp[i].Td << 4) + scan.Comp[i].Ta));
    }
    m_stream->PutByte(static_cast<unsigned char>(scan.Ss));
    m_stream->PutByte(static_cast<unsigned char>(scan.Se));
    m_stream->PutByte(static_cast<unsigned char>((scan.Ah << 4) + scan.Al));
}

// ---------------------------------------------------------------------------
// Sequential block coding (T.81 F.1.2)
// ---------------------------------------------------------------------------

namespace {

// Out: code block b into w with tables dc, ac; otherwise count its symbols
// into dcCounts, acCounts. pred is the component's DC prediction.
template <bool Out>
inline void seq_block(VrJBitWriter& w, const short* b, short& pred, const VrJHuffEncTbl* dc,
                      const VrJHuffEncTbl* ac, unsigned long* dcCounts, unsigned long* acCounts) {
    // The difference wraps to 16 bits: 30000 after -30000 gives -5536 rather than 60000, which
    // keeps the size category at 16 or less.
    const int diff = static_cast<short>(b[0] - pred);
    pred = b[0];
    if (Out)
        vrj_enc_put_dc(w, dc, diff);
    else
        dcCounts[vrj_enc_size(diff)] += 1;

    // One bit per nonzero coefficient in zigzag order, with the DC bit cleared. The loop visits
    // set bits only, lowest first, so zero runs cost nothing to scan.
    std::uint64_t mask = vrj_zigzag_mask(vrj_nonzero_mask(b)) & ~std::uint64_t(1);
    int last = 0;
    while (mask) {
        const int k = __builtin_ctzll(mask);
        mask &= mask - 1;
        // Zeros skipped since the previous nonzero coefficient. With last = 2 and k = 20 the run
        // is 17: one 0xF0 for sixteen zeros, then run 1. If c is -3, its size is 2, the symbol is
        // 0x12 and the extra bits are the low two of -4, that is 00.
        int r = k - last - 1;
        last = k;
        const int c = b[vrj_zigzag[k]];
        const int s = vrj_enc_size_nz(c);
        if (s > 15) vrj_enc_no_code();  // only -32768; no AC symbol for 16 bits
        if (Out) {
            while (r > 15) {
                w.PutSymbol(ac, 0xF0);
                r -= 16;
            }
            // c - 1 for negative c, as (c + (c >> 31)).
            w.PutSymbol(ac, (r << 4) + s, static_cast<std::uint32_t>(c + (c >> 31)), s);
        } else {
            // Must count exactly the symbols that the output branch emits; one missed here could
            // be left without a code in the optimal table.
            if (r > 15) {
                acCounts[0xF0] += static_cast<unsigned>(r >> 4);
                r &= 15;
            }
            acCounts[(r << 4) + s] += 1;
        }
    }
    // Zeros after the last nonzero coefficient are covered by one end-of-block symbol, never by
    // 0xF0. A block with no AC coefficients gets just this symbol; one that reaches position 63
    // needs none.
    if (last != 63) {
        if (Out)
            w.PutSymbol(ac, 0x00);
        else
            acCounts[0x00] += 1;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// VrJSeqEncoder
// ---------------------------------------------------------------------------

VrJSeqEncoder::VrJSeqEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                             const VrJEncCompEntry* entries, unsigned short restart,
                             VrJOStream* stream)
    : VrJHuffEncoder(restart, stream),
      m_dcUsed(),
      m_acUsed(),
      m_dcTbls(),
      m_acTbls(),
      m_dcCounts(),
      m_acCounts(),
      m_pred(),
      m_mcuStride(mcuStride),
      m_mcuCount(mcuCount),
      m_entries(),
      m_scan(scan) {
    // All checks come before the first allocation, so a refused scan leaves no counters behind.
    // The ids index four-entry arrays, hence the range 0 to 3.
    if (m_scan.CompNumber < 1 || m_scan.CompNumber > 4) VRJ_RAISE(VrJExcept_Internal);
    for (int i = 0; i < m_scan.CompNumber; ++i) {
        const int td = m_scan.Comp[i].Td, ta = m_scan.Comp[i].Ta;
        if (td < 0 || td > 3 || ta < 0 || ta > 3) VRJ_RAISE(VrJExcept_Internal);
        m_dcUsed[td] = 1;
        m_acUsed[ta] = 1;
        m_entries[i] = entries[i];
    }
    // Counters belong to table ids, not components: two components that both select table 1 add
    // into the same counts and later share one optimal table.
    for (int id = 0; id < 4; ++id) {
        if (m_dcUsed[id]) m_dcCounts[id] = make_counts();
        if (m_acUsed[id]) m_acCounts[id] = make_counts();
    }
}

VrJSeqEncoder::~VrJSeqEncoder() {
    for (int id = 0; id < 4; ++id) {
        delete m_dcTbls[id];
        delete m_acTbls[id];
        VrOperatorDelete(m_dcCounts[id]);
        VrOperatorDelete(m_acCounts[id]);
    }
}

void VrJSeqEncoder::reset_state() {
    for (int i = 0; i < 4; ++i) m_pred[i] = 0;
}

// Called once the tables exist, since BuildOptimalTbls still reads the counters. Clearing the
// pointers keeps the destructor from releasing them again.
void VrJSeqEncoder::finish_set() {
    for (int id = 0; id < 4; ++id) {
        VrOperatorDelete(m_dcCounts[id]);
        VrOperatorDelete(m_acCounts[id]);
        m_dcCounts[id] = nullptr;
        m_acCounts[id] = nullptr;
    }
    begin_output();
}

// For tables given in advance, which need no counting pass. All required tables are checked before
// any is built, so a missing one leaves the encoder still in counting mode.
void VrJSeqEncoder::SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    for (int id = 0; id < 4; ++id) {
        if ((m_dcUsed[id] && !dc[id]) || (m_acUsed[id] && !ac[id])) VRJ_RAISE(VrJExcept_Internal);
    }
    for (int id = 0; id < 4; ++id) {
        if (m_dcUsed[id]) m_dcTbls[id] = make_table(*dc[id]);
        if (m_acUsed[id]) m_acTbls[id] = make_table(*ac[id]);
    }
    finish_set();
}

// Valid only after every MCU row has been through EncodeMCURow in counting mode; the same rows are
// then passed again to be written.
void VrJSeqEncoder::BuildOptimalTbls() {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    for (int id = 0; id < 4; ++id) {
        if (m_dcUsed[id]) m_dcTbls[id] = make_optimal_table(m_dcCounts[id]);
        if (m_acUsed[id]) m_acTbls[id] = make_optimal_table(m_acCounts[id]);
    }
    finish_set();
}

void VrJSeqEncoder::WriteTbls(VrJHuffTbl** written, int ac) {
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
    write_tbls(ac ? m_acTbls : m_dcTbls, written, ac ? 1 : 0);
}

void VrJSeqEncoder::WriteScanHeader() { write_sos(m_scan); }

// Handles one row of MCUs, counting or writing according to m_mode. In counting mode the table
// pointers are null, in output mode the counter pointers are, and seq_block touches only the set
// that its mode uses.
void VrJSeqEncoder::EncodeMCURow(const short* band) {
    const int n = m_scan.CompNumber;
    const VrJHuffEncTbl* dc[4] = {};
    const VrJHuffEncTbl* ac[4] = {};
    unsigned long* dcCounts[4] = {};
    unsigned long* acCounts[4] = {};
    for (int i = 0; i < n; ++i) {
        dc[i] = m_dcTbls[m_scan.Comp[i].Td];
        ac[i] = m_acTbls[m_scan.Comp[i].Ta];
        dcCounts[i] = m_dcCounts[m_scan.Comp[i].Td];
        acCounts[i] = m_acCounts[m_scan.Comp[i].Ta];
    }
    VrJBitWriter w = m_writer;
    for (int mcu = 0; mcu < m_mcuCount; ++mcu, band += m_mcuStride) {
        if (restart_due()) {
            // do_restart works on m_writer, so the local copy is stored before the call and
            // reloaded after it; otherwise pending bits would be lost or written twice.
            m_writer = w;
            do_restart();
            w = m_writer;
        }
        for (int i = 0; i < n; ++i) {
            const short* b = band + m_entries[i].FirstCoef;
            for (int j = 0; j < m_entries[i].Blocks; ++j, b += 64) {
                if (m_mode)
                    seq_block<true>(w, b, m_pred[i], dc[i], ac[i], nullptr, nullptr);
                else
                    seq_block<false>(w, b, m_pred[i], nullptr, nullptr, dcCounts[i], acCounts[i]);
            }
        }
    }
    m_writer = w;
    // No padding here: a row end is not a byte boundary in the scan, and only restarts and
    // FinishScan pad.
    m_writer.FlushStage();
}

void VrJSeqEncoder::FinishScan() {
    if (m_mode) m_writer.Pad();
}

// ---------------------------------------------------------------------------
// VrJSeqCompEncoder
// ---------------------------------------------------------------------------

VrJSeqCompEncoder::VrJSeqCompEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef,
                                     int h, int v, int compId, int dcId, int acId,
                                     unsigned short restart, VrJOStream* stream)
    : VrJHuffEncoder(restart, stream),
      m_compId(compId),
      m_dcTbls(),
      m_acTbls(),
      m_dcCounts(),
      m_acCounts(),
      m_pred(0),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_blockRows(blockRows),
      m_blockRowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_v(v),
      m_h(h),
      m_dcId(dcId),
      m_acId(acId) {
    // h must be at least 1 because EncodeMCURow advances its block counter only inside the loop
    // over h; with 0 it would never finish.
    if (dcId < 0 || dcId > 3 || acId < 0 || acId > 3 || h < 1 || v < 1)
        VRJ_RAISE(VrJExcept_Internal);
    // With a single component the counters sit in slot 0 whatever the ids are, while the tables go
    // into the slot of their id, where write_tbls looks for them.
    m_dcCounts[0] = make_counts();
    m_acCounts[0] = make_counts();
}

VrJSeqCompEncoder::~VrJSeqCompEncoder() {
    for (int id = 0; id < 4; ++id) {
        delete m_dcTbls[id];
        delete m_acTbls[id];
        VrOperatorDelete(m_dcCounts[id]);
        VrOperatorDelete(m_acCounts[id]);
    }
}

void VrJSeqCompEncoder::reset_state() { m_pred = 0; }

void VrJSeqCompEncoder::finish_set() {
    VrOperatorDelete(m_dcCounts[0]);
    VrOperatorDelete(m_acCounts[0]);
    m_dcCounts[0] = nullptr;
    m_acCounts[0] = nullptr;
    begin_output();
    // The counting pass has used up the block rows; without this reset the output pass would
    // return at once and write nothing.
    m_blockRowsLeft = m_blockRows;
}

void VrJSeqCompEncoder::SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    if (!dc[m_dcId] || !ac[m_acId]) VRJ_RAISE(VrJExcept_Internal);
    m_dcTbls[m_dcId] = make_table(*dc[m_dcId]);
    m_acTbls[m_acId] = make_table(*ac[m_acId]);
    finish_set();
}

void VrJSeqCompEncoder::BuildOptimalTbls() {
    if (m_mode) VRJ_RAISE(VrJExcept_Internal);
    m_dcTbls[m_dcId] = make_optimal_table(m_dcCounts[0]);
    m_acTbls[m_acId] = make_optimal_table(m_acCounts[0]);
    finish_set();
}

void VrJSeqCompEncoder::WriteTbls(VrJHuffTbl** written, int ac) {
    if (!m_mode) VRJ_RAISE(VrJExcept_Internal);
    write_tbls(ac ? m_acTbls : m_dcTbls, written, ac ? 1 : 0);
}

void VrJSeqCompEncoder::WriteScanHeader() { write_sos1(m_compId, m_dcId, m_acId, 0, 63, 0, 0); }

// In a scan of one component each block is an MCU of its own, so blocks are taken in raster order
// across the band's MCUs, and those that only pad the image are left out. With 5 block rows and
// m_v = 2, successive calls code 2, 2 and 1 rows, and further calls do nothing.
void VrJSeqCompEncoder::EncodeMCURow(const short* band) {
    const int rows = m_blockRowsLeft < m_v ? m_blockRowsLeft : m_v;
    if (rows <= 0) return;
    m_blockRowsLeft -= rows;
    const bool out = m_mode != 0;
    const VrJHuffEncTbl* dc = m_dcTbls[m_dcId];
    const VrJHuffEncTbl* ac = m_acTbls[m_acId];
    VrJBitWriter w = m_writer;
    for (int y = 0; y < rows; ++y) {
        const short* mcu = band + m_firstCoef + y * m_h * 64;
        for (int x = 0; x < m_blocksPerRow; mcu += m_mcuStride) {
            const short* b = mcu;
            // Stops inside an MCU when the row is complete: 5 blocks per row with m_h = 2 take 2,
            // 2 and 1 blocks from three MCUs.
            for (int i = 0; i < m_h && x < m_blocksPerRow; ++i, ++x, b += 64) {
                // Asked for every block, so here the restart interval counts blocks, not the
                // interleaved MCUs of the band.
                if (restart_due()) {
                    m_writer = w;
                    do_restart();
                    w = m_writer;
                }
                if (out)
                    seq_block<true>(w, b, m_pred, dc, ac, nullptr, nullptr);
                else
                    seq_block<false>(w, b, m_pred, nullptr, nullptr, m_dcCounts[0], m_acCounts[0]);
            }
        }
    }
    m_writer = w;
    m_writer.FlushStage();
}

void VrJSeqCompEncoder::FinishScan() {
    // A counting pass has produced no bits, so there is nothing to pad.
    if (m_mode) m_writer.Pad();
}
