// Progressive Huffman encoders (DC first/refinement, AC first/refinement).
#include "encode/entropy_encoder.h"

namespace {

// AC point transform: magnitude shifted right by al, sign kept (T.81 G.1.2.2).
inline int ac_transform(int c, int al) { return c < 0 ? -((-c) >> al) : c >> al; }

// n buffered correction bits (one per byte), oldest first, up to 24 a put.
inline void put_correction_bits(VrJBitWriter& w, const unsigned char* p, int n) {
    while (n > 0) {
        // 50 bits go out as 24, 24 and 2.
        const int m = n < 24 ? n : 24;
        std::uint32_t v = 0;
        // The oldest bit ends up highest in v, so it leaves first.
        for (int i = 0; i < m; ++i) v = v << 1 | (p[i] & 1u);
        w.Put(v, m);
        p += m;
        n -= m;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// DC scans (T.81 G.1.2.1)
// ---------------------------------------------------------------------------

VrJPrgDCFirstEncoder::VrJPrgDCFirstEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                                           const VrJEncCompEntry* entries, unsigned short restart,
                                           VrJOStream* stream)
    : VrJHuffMcuEncoder(mcuStride, mcuCount, scan, entries, restart, stream), m_pred() {
    // A DC scan uses no AC table, so only DC ids are marked and only they get a table later.
    for (int i = 0; i < m_scan.CompNumber; ++i) use_table(0, m_scan.Comp[i].Td);
}

// The predictors start at zero at the beginning of a scan, a piece and the output pass, so
// differences don't reach back across these points.
void VrJPrgDCFirstEncoder::reset_state() {
    for (int i = 0; i < 4; ++i) m_pred[i] = 0;
}

void VrJPrgDCFirstEncoder::EncodeMCURow(const short* band) {
    const int al = m_scan.Al;
    const bool out = m_mode != 0;
    mcu_row(band, [&](VrJBitWriter& w, int i, const short* b) {
        const int td = m_scan.Comp[i].Td;
        // DC values take a plain arithmetic shift, which rounds down: -5 >> 1 is -3, where
        // ac_transform would give -2.
        const int v = b[0] >> al;
        const int diff = static_cast<short>(v - m_pred[i]);
        // The prediction is the shifted value, since that is what a decoder has at this stage.
        m_pred[i] = static_cast<short>(v);
        if (out)
            vrj_enc_put_dc(w, m_tbls[0][td], diff);
        else
            m_counts[0][td][vrj_enc_size(diff)] += 1;
    });
}

// Codes a row of zero blocks without reading coefficients. A component's first block brings its
// predictor back to 0 and the rest have difference 0: after a value of 7 the differences are -7,
// 0, 0 and so on.
void VrJPrgDCFirstEncoder::EncodeEmptyRow(const short* zeros) {
    const bool out = m_mode != 0;
    empty_mcu_row(zeros, [&](VrJBitWriter& w, int i, const short*) {
        const int td = m_scan.Comp[i].Td;
        const int diff = static_cast<short>(-m_pred[i]);
        m_pred[i] = 0;
        if (out)
            vrj_enc_put_dc(w, m_tbls[0][td], diff);
        else
            m_counts[0][td][vrj_enc_size(diff)] += 1;
    });
}

// Refinement bits are sent raw, so no table id is marked, no counts exist and no DHT is written
// for the scan.
VrJPrgDCRefineEncoder::VrJPrgDCRefineEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                                             const VrJEncCompEntry* entries, unsigned short restart,
                                             VrJOStream* stream)
    : VrJHuffMcuEncoder(mcuStride, mcuCount, scan, entries, restart, stream) {}

void VrJPrgDCRefineEncoder::EncodeMCURow(const short* band) {
    if (!m_mode) return;  // raw bits only: nothing to count
    const int al = m_scan.Al;
    mcu_row(band, [&](VrJBitWriter& w, int, const short* b) {
        // Sends bit al of the two's complement value, with no sign treatment: -5 ends in 1011, so
        // al = 2 sends 0.
        w.Put(static_cast<std::uint32_t>(b[0] >> al), 1);
    });
}

void VrJPrgDCRefineEncoder::EncodeEmptyRow(const short* zeros) {
    if (!m_mode) return;
    empty_mcu_row(zeros, [&](VrJBitWriter& w, int, const short*) { w.Put(0, 1); });
}

VrJPrgDCFirstCompEncoder::VrJPrgDCFirstCompEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                                   int firstCoef, int h, int v, int compId, int al,
                                                   int dcId, unsigned short restart,
                                                   VrJOStream* stream)
    : VrJHuffCompEncoder(mcuStride, blocksPerRow, blockRows, firstCoef, h, v,
                         one_comp(compId, dcId, 0, 0, 0, 0, al), restart, stream),
      m_pred(0) {
    // The same id is stored as Td by one_comp, so the rows find this array and later its table.
    use_table(0, dcId);
}

void VrJPrgDCFirstCompEncoder::reset_state() { m_pred = 0; }

void VrJPrgDCFirstCompEncoder::EncodeMCURow(const short* band) {
    const int al = m_scan.Al;
    const bool out = m_mode != 0;
    // Just one of these two pointers is used in a mode: the tables exist only when writing, the
    // counts only when counting.
    const VrJHuffEncTbl* dc = m_tbls[0][m_scan.Comp[0].Td];
    unsigned long* counts = m_counts[0][m_scan.Comp[0].Td];
    comp_row(band, [&](VrJBitWriter& w, const short* b) {
        const int v = b[0] >> al;
        // In a one-component scan the units are single blocks, so one predictor carries on from
        // block to block.
        const int diff = static_cast<short>(v - m_pred);
        m_pred = static_cast<short>(v);
        if (out)
            vrj_enc_put_dc(w, dc, diff);
        else
            counts[vrj_enc_size(diff)] += 1;
    });
}

void VrJPrgDCFirstCompEncoder::EncodeEmptyRow(const short* zeros) {
    const bool out = m_mode != 0;
    const VrJHuffEncTbl* dc = m_tbls[0][m_scan.Comp[0].Td];
    unsigned long* counts = m_counts[0][m_scan.Comp[0].Td];
    empty_comp_row(zeros, [&](VrJBitWriter& w, const short*) {
        // Only the first zero block after a non-zero prediction gives a non-zero difference, as
        // the predictor is 0 from then on.
        const int diff = static_cast<short>(-m_pred);
        m_pred = 0;
        if (out)
            vrj_enc_put_dc(w, dc, diff);
        else
            counts[vrj_enc_size(diff)] += 1;
    });
}

// Ah is al + 1, because a refinement pass adds exactly one bit below those already sent.
VrJPrgDCRefineCompEncoder::VrJPrgDCRefineCompEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                                     int firstCoef, int h, int v, int compId,
                                                     int al, unsigned short restart,
                                                     VrJOStream* stream)
    : VrJHuffCompEncoder(mcuStride, blocksPerRow, blockRows, firstCoef, h, v,
                         one_comp(compId, 0, 0, 0, 0, al + 1, al), restart, stream) {}

void VrJPrgDCRefineCompEncoder::EncodeMCURow(const short* band) {
    if (!m_mode) return;  // raw bits only: nothing to count
    const int al = m_scan.Al;
    comp_row(band, [&](VrJBitWriter& w, const short* b) {
        w.Put(static_cast<std::uint32_t>(b[0] >> al), 1);
    });
}

void VrJPrgDCRefineCompEncoder::EncodeEmptyRow(const short* zeros) {
    if (!m_mode) return;
    empty_comp_row(zeros, [&](VrJBitWriter& w, const short*) { w.Put(0, 1); });
}

// ---------------------------------------------------------------------------
// VrJPrgACEncoder
// ---------------------------------------------------------------------------

namespace {

// The band and point transform of an AC scan.
void check_ac_band(int ss, int se, int al) {
    // Position 0 is the DC coefficient, which is never part of an AC band. The range also keeps
    // the mask and zigzag indexes within 64.
    if (ss < 1 || se > 63 || ss > se || al < 0 || al > 15) VRJ_RAISE(VrJExcept_Internal);
}

}  // namespace

template <class E>
VrJPrgACEncoder<E>::VrJPrgACEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef,
                                    int h, int v, int compId, int ss, int se, int ah, int al,
                                    int acId, unsigned short restart, VrJOStream* stream,
                                    const VrJKernelSet& kernels)
    : VrJHuffCompEncoder(mcuStride, blocksPerRow, blockRows, firstCoef, h, v,
                         one_comp(compId, 0, acId, ss, se, ah, al), restart, stream),
      m_rows(vrj_enc_rows(kernels)),
      m_run(0) {
    check_ac_band(ss, se, al);
    // An AC scan has one component and one AC table, so this is the only id it marks.
    use_table(1, acId);
}

// FinishScan calls this in both modes. Without it, the blocks that ended the scan in zeros would
// be missing from the output or from the counts.
template <class E>
void VrJPrgACEncoder<E>::flush_pending() {
    if (m_mode)
        flush_run<true>(m_writer);
    else
        flush_run<false>(m_writer);
}

template <class E>
template <bool Out>
void VrJPrgACEncoder<E>::flush_run(VrJBitWriter& w) {
    // With no run there are no held bits either, since a block's bits are held only when it joins
    // a run.
    if (m_run == 0) return;
    const int acId = m_scan.Comp[0].Ta;
    if (Out)
        put_eob_run(w, m_tbls[1][acId], m_run);
    else
        count_eob_run(m_counts[1][acId], m_run);
    // The held correction bits belong to the blocks of the run, so they follow its symbol.
    // Counting mode goes the same way to clear their number.
    self().template flush_held<Out>(w);
    m_run = 0;
}

// Chooses the mode once per row, so the block coder is compiled separately for writing and
// counting and doesn't test m_mode for each block.
template <class E>
template <class M>
inline void VrJPrgACEncoder<E>::code_row(const short* band) {
    const int acId = m_scan.Comp[0].Ta;
    E& e = self();
    if (m_mode) {
        const VrJHuffEncTbl* t = m_tbls[1][acId];
        comp_row(band, [&](VrJBitWriter& w, const short* b) {
            e.template code_block<true, M>(w, b, t, nullptr);
        });
    } else {
        unsigned long* counts = m_counts[1][acId];
        comp_row(band, [&](VrJBitWriter& w, const short* b) {
            e.template code_block<false, M>(w, b, nullptr, counts);
        });
    }
}

template <class E>
void VrJPrgACEncoder<E>::EncodeMCURow(const short* band) {
    VrJBmiRows::Encode(*this, band);
}

// The first block of an interval as any other (it may end a full run), the
// rest only lengthen the run.
template <class E>
void VrJPrgACEncoder<E>::EncodeEmptyRow(const short* zeros) {
    const int acId = m_scan.Comp[0].Ta;
    const bool out = m_mode != 0;
    const VrJHuffEncTbl* t = out ? m_tbls[1][acId] : nullptr;
    unsigned long* counts = out ? nullptr : m_counts[1][acId];
    E& e = self();
    const auto one = [&](VrJBitWriter& w) {
        if (out)
            e.template code_block<true, VrJMasksPortable>(w, zeros, t, nullptr);
        else
            e.template code_block<false, VrJMasksPortable>(w, zeros, nullptr, counts);
    };
    const auto many = [&](VrJBitWriter& w, std::uint64_t m) {
        while (m > 0) {
            // 0x7FFF is the longest run one symbol can express. With m_run = 32760 and 20 blocks
            // to add, 7 complete the run, it is flushed, and 13 start the next one.
            const unsigned room = 0x7FFFu - m_run;
            const unsigned k = m < room ? static_cast<unsigned>(m) : room;
            // A zero block has no coefficients to correct, so in both encoder kinds it adds only
            // to the run length.
            m_run = static_cast<unsigned short>(m_run + k);
            m -= k;
            if (m_run == 0x7FFF) {
                if (out)
                    flush_run<true>(w);
                else
                    flush_run<false>(w);
            }
        }
    };
    empty_run(take_empty_row(), one, many);
}

// ---------------------------------------------------------------------------
// VrJPrgACFirstEncoder
// ---------------------------------------------------------------------------

VrJPrgACFirstEncoder::VrJPrgACFirstEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                           int firstCoef, int h, int v, int compId, int ss, int se,
                                           int al, int acId, unsigned short restart,
                                           VrJOStream* stream, const VrJKernelSet& kernels)
    : VrJPrgACEncoder(mcuStride, blocksPerRow, blockRows, firstCoef, h, v, compId, ss, se, 0, al,
                      acId, restart, stream, kernels) {}

// T.81 G.1.2.2: non-zero coefficients are coded as in a sequential scan; the
// blocks that end in zeros join the end-of-band run.
template <bool Out, class M>
void VrJPrgACFirstEncoder::code_block(VrJBitWriter& w, const short* b, const VrJHuffEncTbl* t,
                                      unsigned long* counts) {
    const int ss = m_scan.Ss, se = m_scan.Se, al = m_scan.Al;
    std::uint64_t nz;
    M::Block(b, al, &nz, nullptr);
    // The mask is brought into zigzag order, the order of coding, before positions outside the
    // band are dropped.
    nz = vrj_zigzag_mask(nz) & vrj_band_mask(ss, se);
    // One before the band, so the first coefficient's zero run is counted from ss.
    int last = ss - 1;
    while (nz) {
        const int k = __builtin_ctzll(nz);
        // Clears the lowest set bit, so the loop visits only the non-zero positions, in ascending
        // order.
        nz &= nz - 1;
        int r = k - last - 1;
        last = k;
        const int c = ac_transform(b[vrj_zigzag[k]], al);
        // A run of earlier blocks must go out before this block's first symbol. For later
        // coefficients the run is already empty and the call does nothing.
        flush_run<Out>(w);
        const int s = vrj_enc_size_nz(c);
        if (s > 15) vrj_enc_no_code();  // only -32768 with Al 0
        if (Out) {
            // Zero runs above 15 need 0xF0 symbols, each standing for 16 zeros: r = 37 gives two
            // of them and leaves 5.
            while (r > 15) {
                w.PutSymbol(t, 0xF0);
                r -= 16;
            }
            // Subtracts 1 from a negative value, whose low s bits are then its code: 3 sends 11,
            // and -3 becomes -4 and sends 00.
            w.PutSymbol(t, (r << 4) + s, static_cast<std::uint32_t>(c + (c >> 31)), s);
        } else {
            if (r > 15) {
                // Must agree with the loop in the writing branch: 37 >> 4 counts two and 37 & 15
                // leaves 5.
                counts[0xF0] += static_cast<unsigned>(r >> 4);
                r &= 15;
            }
            counts[(r << 4) + s] += 1;
        }
    }
    // A coefficient at se ends the block by itself. Otherwise the block joins the run, and a block
    // without non-zero coefficients does so too, as last is still ss - 1.
    if (last < se) join_run<Out>(w, false);  // trailing zeros
}

// The template's members are defined in this file, so the instances that other files link to are
// made here.
template class VrJPrgACEncoder<VrJPrgACFirstEncoder>;

// ---------------------------------------------------------------------------
// VrJPrgACRefineEncoder
// ---------------------------------------------------------------------------

VrJPrgACRefineEncoder::VrJPrgACRefineEncoder(int mcuStride, int blocksPerRow, int blockRows,
                                             int firstCoef, int h, int v, int compId, int ss,
                                             int se, int al, int acId, unsigned short restart,
                                             VrJOStream* stream, const VrJKernelSet& kernels)
    : VrJPrgACEncoder(mcuStride, blocksPerRow, blockRows, firstCoef, h, v, compId, ss, se, al + 1,
                      al, acId, restart, stream, kernels),
      m_be(0),
      m_bits(nullptr) {
    m_bits = static_cast<unsigned char*>(vrj_alloc(CorrectionBufferSize, 1));
}

VrJPrgACRefineEncoder::~VrJPrgACRefineEncoder() { VrOperatorDelete(m_bits); }

// The held bits belong to the pending run, so both have to be dropped together.
void VrJPrgACRefineEncoder::reset_state() {
    VrJPrgACEncoder::reset_state();
    m_be = 0;
}

template <bool Out>
void VrJPrgACRefineEncoder::flush_held(VrJBitWriter& w) {
    if (Out) put_correction_bits(w, m_bits, m_be);
    // Cleared in counting mode too, where no bits are stored, because the number decides when a
    // run is cut.
    m_be = 0;
}

// T.81 G.1.2.3. Correction bits of coefficients that were non-zero before go
// to the buffer after the BE bits of the pending run and come out after the
// next symbol; a block that ends without a newly non-zero coefficient joins
// the run with its bits. Statistics mode takes the same decisions without
// storing the bits, so both passes cut the runs in the same places.
template <bool Out, class M>
void VrJPrgACRefineEncoder::code_block(VrJBitWriter& w, const short* b, const VrJHuffEncTbl* t,
                                       unsigned long* counts) {
    const int ss = m_scan.Ss, se = m_scan.Se, al = m_scan.Al;

    // A[k] = |C| >> al: nz where A[k] != 0, one where A[k] == 1 (newly
    // non-zero); EOB is the last newly non-zero position.
    std::uint64_t nz, one;
    M::Block(b, al, &nz, &one);
    const std::uint64_t band = vrj_band_mask(ss, se);
    nz = vrj_zigzag_mask(nz) & band;
    one = vrj_zigzag_mask(one) & band;
    // __builtin_clzll is undefined for 0, hence the test. Band positions start at 1, so 0 means
    // that no position is at or before the end.
    const int eob = one ? 63 - __builtin_clzll(one) : 0;

    int r = 0;
    int br = 0;       // this block's correction bits, stored from m_bits + base
    int base = m_be;  // 0 again once the pending run has gone out
    int prev = ss - 1;
    while (nz) {
        const int k = __builtin_ctzll(nz);
        nz &= nz - 1;
        // r counts zeros since the last newly non-zero coefficient. Coefficients that were
        // non-zero before are stepped over without ending the count.
        r += k - prev - 1;
        prev = k;
        // A 0xF0 is sent only if a newly non-zero coefficient still follows; zeros after the last
        // one belong to the end-of-band run. With r = 18 and 3 bits waiting, it sends 0xF0, the 3
        // bits, and goes on with r = 2.
        while (r > 15 && k <= eob) {
            flush_run<Out>(w);
            if (Out) {
                w.PutSymbol(t, 0xF0);
                put_correction_bits(w, m_bits + base, br);
            } else {
                counts[0xF0] += 1;
            }
            // The flush has emptied the held bits, so this block's next ones can start at the
            // front of the buffer.
            base = m_be;
            br = 0;
            r -= 16;
        }
        const int c = b[vrj_zigzag[k]];
        if (!((one >> k) & 1)) {
            // Non-zero before: its correction bit waits; r goes on.
            if (Out) m_bits[base + br] = static_cast<unsigned char>(((c < 0 ? -c : c) >> al) & 1);
            // Counted in both modes, although the bit is stored only when writing.
            ++br;
            continue;
        }
        flush_run<Out>(w);
        if (Out) {
            // The magnitude at this precision is exactly 1, so the size is 1 and the one value bit
            // is the sign, 1 for positive. The loop above has brought r down to 15 or less.
            w.PutSymbol(t, (r << 4) + 1, c > 0 ? 1u : 0u, 1);
            put_correction_bits(w, m_bits + base, br);
        } else {
            counts[(r << 4) + 1] += 1;
        }
        base = m_be;
        br = 0;
        r = 0;
    }
    // Adds the zeros after the last coefficient visited: with se = 5 and prev = 3 there are 2.
    r += se - prev;
    // Correction bits alone also make the block join the run, as they still need a symbol to
    // follow. A block ending in a newly non-zero coefficient at se has neither.
    if (r > 0 || br > 0) {
        // The block's bits already lie right behind the held ones, so only the number changes.
        m_be += br;
        // The next block can bring up to 63 more bits, so the run is ended early once the held
        // ones pass the limit.
        join_run<Out>(w, m_be > CorrectionLimit);
    }
}

template class VrJPrgACEncoder<VrJPrgACRefineEncoder>;
