// The Huffman decoders' base (restarts, problems, tolerant mode) and the
// sequential decoders.
#include <cstring>

#include "common/stream_window.h"
#include "decode/ac_skip.h"
#include "decode/entropy_decoder.h"
#include "decode/speculative_scan.h"
#include "decode/tolerance.h"

// --- VrJEnthropyDecoder --------------------------------------------------------

VrJEnthropyDecoder::~VrJEnthropyDecoder() {}

void* VrJEnthropyDecoder::operator new(std::size_t size) { return vrj_alloc(1, size); }

void VrJEnthropyDecoder::operator delete(void* p) { VrOperatorDelete(p); }

// --- Scan layouts ----------------------------------------------------------------

VrJMcuComps::VrJMcuComps(int mcuStride, int mcuCount, int compCount, const VrJDecCompEntry* entries,
                         bool checkSlots)
    : McuStride(mcuStride), McuCount(mcuCount), CompCount(compCount), Comp() {
    if (compCount > 4) VRJ_RAISE(VrJExcept_BadScan);
    for (int c = 0; c < compCount; ++c) {
        Comp[c] = entries[c];
        if (checkSlots && (Comp[c].Slot < 0 || Comp[c].Slot > 3)) VRJ_RAISE(VrJExcept_BadScan);
    }
}

// --- VrJHuffDecoder ---------------------------------------------------------------

VrJHuffDecoder::VrJHuffDecoder(VrJIStream* stream, unsigned short restart, const int* order)
    : m_stream(stream->Clone()),
      m_reader{0, 0, m_stream, 0},
      m_restart(restart),
      m_restartsToGo(static_cast<std::uint32_t>(restart) + 1),
      m_nextRestart(0),
      m_order(order),
      m_log(nullptr),
      m_acTbls(nullptr),
      m_scan(-1),
      m_bandsLeft(0),
      m_base(0),
      m_tolerant(false),
      m_lost(false),
      m_dead(false),
      m_ahead(0) {
    // A host Clone that returns null leaves the decoder nothing to read.
    if (!m_stream) VRJ_RAISE(VrJExcept_BadParams);
    // A host's clone may count its position from anywhere: positions are
    // taken relative to where it starts, which is where stream stands.
    m_base = VrJIStreamWindow::Offset(*stream) - VrJIStreamWindow::Offset(*m_stream);
}

VrJHuffDecoder::~VrJHuffDecoder() {
    // Handing the unread bytes back cannot matter to anyone once the copy is
    // gone, and an exception must not leave a destructor.
    try {
        m_reader.Realign();
    } catch (...) {
    }
    delete m_stream;
}

void VrJHuffDecoder::process_restart(VrJBitReader& reader) {
    overrun();
    reset_on_restart();
    const bool held = reader.Count >= 8;
    const unsigned long at = position(reader.Count);
    reader.Realign();
    unsigned long skipped;
    const int code = vrj_next_marker(reader.Stream, &skipped);
    if (code != 0xD0 + m_nextRestart) VRJ_RAISE(VrJExcept_EndOfScan);
    // Bytes the interval's MCUs did not use: passed over, as before.
    if (held || skipped) record(VrJPK_ExtraneousBytes, at);
    m_restartsToGo = m_restart;
    m_nextRestart = static_cast<unsigned short>((m_nextRestart + 1) & 7);
}

// --- Problems ---------------------------------------------------------------------

unsigned long VrJHuffDecoder::position(int bitsHeld) const {
    return m_base + VrJIStreamWindow::Offset(*m_stream) - static_cast<unsigned long>(bitsHeld >> 3);
}

void VrJHuffDecoder::record(VrJProblemKind kind, unsigned long offset, const VrJExcept* e) {
    if (m_log) vrj_record_problem(m_log, kind, offset, m_scan, e);
}

void VrJHuffDecoder::overrun() {
    if (!m_acTbls) return;
    for (VrJHuffDecTbl* t : m_acTbls->Ac) {
        if (!t || t->Overrun == VrJHuffDecTbl::kNoOverrun) continue;
        record(VrJPK_ACRunOverflow, m_base + t->Overrun);
        t->Overrun = VrJHuffDecTbl::kNoOverrun;
    }
}

bool VrJHuffDecoder::BytesBeforeMarker() {
    if (m_tolerant && (m_lost || m_dead)) return false;
    if (m_reader.Count >= 8) return true;
    // The next byte, read and handed back.
    if (VrJIStreamWindow::Pos(*m_stream) >= VrJIStreamWindow::End(*m_stream)) {
        unsigned char b;
        if (m_stream->Read(&b, 1) != 1) return false;  // the end: the scan's decoders meet it
        m_stream->UngetByte(b);
    }
    return *VrJIStreamWindow::Pos(*m_stream) != 0xFF;
}

// After the scan's last MCU only fill bytes may come before the next marker;
// restart markers there (some encoders end on one) are passed, as the scan
// walk does, but not data behind them.
void VrJHuffDecoder::finish_scan() {
    if (!m_log || m_dead || m_lost) return;
    const bool held = m_reader.Count >= 8;
    const unsigned long at = position(m_reader.Count);
    m_reader.Count = 0;  // the scan is done: nothing is handed back
    try {
        unsigned long skipped;
        int code = vrj_next_marker(m_stream, &skipped);
        bool extraneous = held || skipped;
        for (;;) {
            if (code >= 0xD0 && code <= 0xD7) {
                code = vrj_next_marker(m_stream, &skipped);
                if (skipped) {
                    record(VrJPK_DataAfterScan, at);
                    return;
                }
            } else if (code < 0xC0) {
                // No marker of this format (tolerant mode: the scan walk passed
                // over it as damaged data).
                extraneous = true;
                code = vrj_next_marker(m_stream, &skipped);
            } else {
                break;
            }
        }
        if (extraneous) record(VrJPK_ExtraneousBytes, at);
    } catch (const VrJExcept_EOF&) {
        // A stream without its end marker: the scan walk has recorded that.
    }
}

// --- Tolerant mode ------------------------------------------------------------------

void VrJHuffDecoder::MakeTolerant() {
    // Positions in the padded stream count from where the clone stands now.
    m_base += VrJIStreamWindow::Offset(*m_stream);
    m_stream = new VrJEndPaddedStream(m_stream);
    m_reader.Stream = m_stream;
    m_tolerant = true;
}

void VrJHuffDecoder::tolerant_fault(const VrJExcept& e) {
    overrun();
    record(vrj_problem_kind(e), position(0), &e);
    // Without restart markers nothing later can be found again.
    if (m_restart == 0)
        m_dead = true;
    else
        m_lost = true;
}

// At a restart point: the bits still buffered are data, which the caller
// dropped; the marker search passes over the rest of the interval anyway.
// held: whole bytes were among them; at: the position of the first.
int VrJHuffDecoder::tolerant_restart(bool held, unsigned long at) {
    overrun();
    m_restartsToGo = m_restart;
    reset_on_restart();
    if (m_ahead > 0) {
        m_lost = --m_ahead > 0;
        return m_lost ? kSkip : kRestarted;
    }
    // What strict mode raises here is recorded once, as the first thing
    // that went wrong; after a fault already recorded, nothing more.
    const bool wasLost = m_lost;
    VrJProblemKind kind = VrJPK_None;
    unsigned long kindAt = 0;
    auto note = [&] {
        if (wasLost || kind == VrJPK_None || !m_log) return;
        if (kind == VrJPK_ExtraneousBytes) {
            record(kind, kindAt);  // passed over in strict mode too
        } else {
            const VrJExcept_EndOfScan e(__FILE__, __LINE__);  // what strict mode raises
            record(kind, kindAt, &e);
        }
    };
    for (;;) {
        int code;
        unsigned long skipped;
        const unsigned long markerAt = m_base + VrJIStreamWindow::Offset(*m_stream);
        try {
            code = vrj_next_marker(m_stream, &skipped);
        } catch (const VrJExcept_EOF&) {
            m_dead = true;  // past the EOI the padded stream ends in
            return kSkip;
        }
        if (kind == VrJPK_None && (held || skipped)) {
            kind = VrJPK_ExtraneousBytes;
            kindAt = held ? at : markerAt;
        }
        if (code == 0xD0 + m_nextRestart) {
            m_nextRestart = static_cast<unsigned short>((m_nextRestart + 1) & 7);
            m_lost = false;
            note();
            return kRestarted;
        }
        const unsigned long foundAt = m_base + VrJIStreamWindow::Offset(*m_stream) - 2;
        if (code < 0xC0) {
            // No marker of this format: damaged data (a restart marker whose
            // code was hit, say), passed over as the scan walk does.
            if (kind == VrJPK_None) {
                kind = VrJPK_ExtraneousBytes;
                kindAt = foundAt;
            }
            held = false;
            continue;
        }
        if (code >= 0xD0 && code <= 0xD7) {
            // One to three markers ahead: those in between went down with
            // damaged data, and so did their intervals. Further away it is
            // a stray marker behind this point, and the search goes on.
            const int ahead = (code - 0xD0 - m_nextRestart) & 7;
            if (ahead > 3) {
                if (kind == VrJPK_None || kind == VrJPK_ExtraneousBytes) {
                    kind = VrJPK_RestartOutOfOrder;
                    kindAt = foundAt;
                }
                held = false;
                continue;
            }
            m_nextRestart = static_cast<unsigned short>((code - 0xD0 + 1) & 7);
            m_ahead = ahead;
            m_lost = true;
            if (kind != VrJPK_RestartOutOfOrder) {
                kind = VrJPK_RestartResync;
                kindAt = foundAt;
            }
        } else {
            // Any other marker ends the scan's data.
            m_stream->UngetMarker(code);
            m_dead = true;
            if (kind != VrJPK_RestartOutOfOrder) {
                kind = VrJPK_RestartMissing;
                kindAt = foundAt;
            }
        }
        note();
        return kSkip;
    }
}

namespace {

// T.81 F.2.2.1 / F.2.2.2: one sequential block.
VRJ_HOT_INLINE void decode_seq_block(VrJBits& b, short* blk, short& pred, const VrJHuffDecTbl* dc,
                                     const VrJHuffDecTbl* ac, const int* order) {
    pred = static_cast<short>(pred + b.DecodeDC(dc));
    blk[0] = pred;
    vrj_decode_ac(b, blk, ac, order, VrJSeqBand());
}

// The same with the coefficients past zigzag index last passed over (skip:
// null for last 63, which stores them all).
VRJ_HOT_INLINE void skip_seq_block(VrJBits& b, short* blk, short& pred, const VrJHuffDecTbl* dc,
                                   const VrJHuffDecTbl* ac, const VrJSkipTbl* skip,
                                   const int* order, int last) {
    if (!skip) {
        decode_seq_block(b, blk, pred, dc, ac, order);
        return;
    }
    pred = static_cast<short>(pred + b.DecodeDC(dc));
    blk[0] = pred;
    vrj_skip_ac(b, blk, ac, skip, order, last);
}

// The skip tables of the AC tables that a component with last below 63
// uses, by table id.
void build_skip(VrJSkipTbl** skip, const VrJDecTblSet& tbls, int ta, int last) {
    if (last < 63 && !skip[ta]) skip[ta] = vrj_new_skip_tbl(*tbls.Ac[ta]);
}

}  // namespace

// --- VrJSeqDecoder -----------------------------------------------------------------

VrJSeqDecoder::VrJSeqDecoder(VrJIStream* stream, int mcuStride, int mcuCount, int compCount,
                             const VrJDecCompEntry* entries, const VrJHuffTbl* const* dcTbls,
                             const VrJHuffTbl* const* acTbls, unsigned short restart,
                             const VrJKernelSet& kernels)
    : VrJHuffDecoder(stream, restart, kernels.Order),
      m_pred(),
      m_comps(mcuStride, mcuCount, compCount, entries, true),
      m_last(),
      m_skip(),
      m_skipOff(nullptr) {
    for (int c = 0; c < compCount; ++c) {
        VrJDecTblSet::Check(m_comps.Comp[c].Td, dcTbls);
        VrJDecTblSet::Check(m_comps.Comp[c].Ta, acTbls);
    }
    for (int c = 0; c < compCount; ++c) {
        const int td = m_comps.Comp[c].Td;
        const int ta = m_comps.Comp[c].Ta;
        m_tbls.Build(1, td, *dcTbls[td]);
        m_tbls.Build(0, ta, *acTbls[ta]);
    }
    m_acTbls = &m_tbls;
}

VrJSeqDecoder::~VrJSeqDecoder() {
    for (VrJSkipTbl* t : m_skip) vrj_free_skip_tbl(t);
}

void VrJSeqDecoder::DropUnread(const int* last, const bool* off) {
    for (int c = 0; c < m_comps.CompCount; ++c) {
        m_last[c] = last[c];
        build_skip(m_skip, m_tbls, m_comps.Comp[c].Ta, last[c]);
    }
    m_skipOff = off;
}

void VrJSeqDecoder::reset_on_restart() {
    for (short& p : m_pred) p = 0;
}

void VrJSeqDecoder::DecodeMCURow(short* band) {
    const int* const order = m_order;
    if (m_skipOff && !*m_skipOff) {
        decode_mcus(m_comps, band, [&](const VrJDecCompEntry& e) {
            const VrJHuffDecTbl* dc = m_tbls.Dc[e.Td];
            const VrJHuffDecTbl* ac = m_tbls.Ac[e.Ta];
            const int last = m_last[e.Slot];  // the slot is the scan component
            const VrJSkipTbl* skip = last < 63 ? m_skip[e.Ta] : nullptr;
            short& pred = m_pred[e.Slot];
            return [dc, ac, skip, last, &pred, order](VrJBits& b, short* blk) {
                skip_seq_block(b, blk, pred, dc, ac, skip, order, last);
            };
        });
        return;
    }
    decode_mcus(m_comps, band, [&](const VrJDecCompEntry& e) {
        const VrJHuffDecTbl* dc = m_tbls.Dc[e.Td];
        const VrJHuffDecTbl* ac = m_tbls.Ac[e.Ta];
        short& pred = m_pred[e.Slot];
        return [dc, ac, &pred, order](VrJBits& b, short* blk) {
            decode_seq_block(b, blk, pred, dc, ac, order);
        };
    });
}

bool VrJSeqDecoder::SpecLayout(VrJSpecLayout* g) const {
    g->Blocks = 0;
    for (int c = 0; c < m_comps.CompCount; ++c) {
        const VrJDecCompEntry& e = m_comps.Comp[c];
        for (int i = 0; i < e.Blocks; ++i) {
            if (g->Blocks == 10) return false;
            g->Dc[g->Blocks] = m_tbls.Dc[e.Td];
            g->Ac[g->Blocks] = m_tbls.Ac[e.Ta];
            g->Slot[g->Blocks] = e.Slot;
            ++g->Blocks;
        }
    }
    return g->Blocks > 0;
}

// --- VrJSeqCompDecoder ---------------------------------------------------------------

VrJSeqCompDecoder::VrJSeqCompDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow,
                                     int blockRows, int firstCoef, int h, int v, int dcId, int acId,
                                     const VrJHuffTbl* const* dcTbls,
                                     const VrJHuffTbl* const* acTbls, unsigned short restart,
                                     const VrJKernelSet& kernels)
    : VrJHuffDecoder(stream, restart, kernels.Order),
      m_pred(0),
      m_rows{mcuStride, blocksPerRow, blockRows, firstCoef, v, h},
      m_last(63),
      m_skip(nullptr),
      m_skipOff(nullptr) {
    // The ids are range-checked too: they index four-entry arrays.
    VrJDecTblSet::Check(dcId, dcTbls);
    VrJDecTblSet::Check(acId, acTbls);
    m_tbls.Build(1, 0, *dcTbls[dcId]);
    m_tbls.Build(0, 0, *acTbls[acId]);
    m_acTbls = &m_tbls;
}

VrJSeqCompDecoder::~VrJSeqCompDecoder() { vrj_free_skip_tbl(m_skip); }

void VrJSeqCompDecoder::DropUnread(const int* last, const bool* off) {
    m_last = last[0];
    if (m_last < 63 && !m_skip) m_skip = vrj_new_skip_tbl(*m_tbls.Ac[0]);
    m_skipOff = off;
}

void VrJSeqCompDecoder::reset_on_restart() { m_pred = 0; }

// Every block is an MCU of its own.
bool VrJSeqCompDecoder::SpecLayout(VrJSpecLayout* g) const {
    g->Blocks = 1;
    g->Dc[0] = m_tbls.Dc[0];
    g->Ac[0] = m_tbls.Ac[0];
    g->Slot[0] = 0;
    return true;
}

void VrJSeqCompDecoder::DecodeMCURow(short* band) {
    const int* const order = m_order;
    const VrJHuffDecTbl* dc = m_tbls.Dc[0];
    const VrJHuffDecTbl* ac = m_tbls.Ac[0];
    short pred = m_pred;
    if (m_skip && !*m_skipOff) {
        const VrJSkipTbl* skip = m_skip;
        const int last = m_last;
        decode_blocks(m_rows, band, [&](VrJBits& b, short* blk, bool restarted) {
            if (restarted) pred = m_pred;
            pred = static_cast<short>(pred + b.DecodeDC(dc));
            blk[0] = pred;
            vrj_skip_ac(b, blk, ac, skip, order, last);
        });
    } else {
        decode_blocks(m_rows, band, [&](VrJBits& b, short* blk, bool restarted) {
            if (restarted) pred = m_pred;  // cleared by reset_on_restart
            decode_seq_block(b, blk, pred, dc, ac, order);
        });
    }
    m_pred = pred;
}
