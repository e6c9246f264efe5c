// The progressive Huffman decoders (DC first and refinement, AC first and refinement).
#include "decode/entropy_decoder.h"
#include "dsp/block_mask.h"

namespace {

// The scan header reader already limits these; checked again here because
// the band and the point transform shifts depend on them.
void check_band(int ss, int se, int al) {
    if (ss < 0 || ss > se || se > 63 || al < 0 || al > 13) VRJ_RAISE(VrJExcept_BadScan);
}

// T.81 G.1.2.1: DC first, the difference scaled by 2^Al.
VRJ_HOT_INLINE void dc_first_block(VrJBits& b, short* blk, short& pred, const VrJHuffDecTbl* dc,
                                   int al) {
    pred = static_cast<short>(pred + b.DecodeDC(dc));
    blk[0] = vrj_scaled(pred, al);
}

// T.81 G.1.2.1: DC refinement, one bit straight from the stream.
VRJ_HOT_INLINE void dc_refine_block(VrJBits& b, short* blk, int al) {
    if (b.Get(1)) blk[0] = static_cast<short>(blk[0] | (1 << al));
}

// An EOBr symbol: the run of blocks after this one (r = 0..14).
VRJ_HOT_INLINE unsigned eob_run(VrJBits& b, int r) {
    if (r == 0) return 0;
    return (1u << r) + b.Get(r) - 1;
}

}  // namespace

// --- VrJPrgDCFirstDecoder ----------------------------------------------------------

VrJPrgDCFirstDecoder::VrJPrgDCFirstDecoder(VrJIStream* stream, int mcuStride, int mcuCount,
                                           int compCount, int al, const VrJDecCompEntry* entries,
                                           const VrJHuffTbl* const* dcTbls, unsigned short restart)
    : VrJPrgDCDecoder(stream, restart),
      m_pred(),
      m_comps(mcuStride, mcuCount, compCount, entries, true),
      m_al(al) {
    check_band(0, 0, al);
    for (int c = 0; c < compCount; ++c) VrJDecTblSet::Check(m_comps.Comp[c].Td, dcTbls);
    for (int c = 0; c < compCount; ++c) {
        const int td = m_comps.Comp[c].Td;
        m_tbls.Build(1, td, *dcTbls[td]);
    }
}

VrJPrgDCFirstDecoder::~VrJPrgDCFirstDecoder() {}

void VrJPrgDCFirstDecoder::reset_on_restart() {
    for (short& p : m_pred) p = 0;
}

void VrJPrgDCFirstDecoder::DecodeMCURow(short* band) {
    const int al = m_al;
    decode_mcus(m_comps, band, [&](const VrJDecCompEntry& e) {
        const VrJHuffDecTbl* dc = m_tbls.Dc[e.Td];
        short& pred = m_pred[e.Slot];
        return [dc, &pred, al](VrJBits& b, short* blk) { dc_first_block(b, blk, pred, dc, al); };
    });
}

// --- VrJPrgDCRefineDecoder ---------------------------------------------------------

VrJPrgDCRefineDecoder::VrJPrgDCRefineDecoder(VrJIStream* stream, int mcuStride, int mcuCount,
                                             int compCount, int al, const VrJDecCompEntry* entries,
                                             unsigned short restart)
    : VrJPrgDCDecoder(stream, restart),
      m_comps(mcuStride, mcuCount, compCount, entries, false),  // slots are not used
      m_al(al) {
    check_band(0, 0, al);
}

VrJPrgDCRefineDecoder::~VrJPrgDCRefineDecoder() {}

void VrJPrgDCRefineDecoder::DecodeMCURow(short* band) {
    const int al = m_al;
    decode_mcus(m_comps, band, [&](const VrJDecCompEntry&) {
        return [al](VrJBits& b, short* blk) { dc_refine_block(b, blk, al); };
    });
}

// --- VrJPrgDCFirstCompDecoder ------------------------------------------------------

VrJPrgDCFirstCompDecoder::VrJPrgDCFirstCompDecoder(VrJIStream* stream, int mcuStride,
                                                   int blocksPerRow, int blockRows, int firstCoef,
                                                   int h, int v, int al, int dcId,
                                                   const VrJHuffTbl* const* dcTbls,
                                                   unsigned short restart)
    : VrJHuffDecoder(stream, restart),
      m_pred(0),
      m_rows{mcuStride, blocksPerRow, blockRows, firstCoef, v, h},
      m_al(al) {
    check_band(0, 0, al);
    VrJDecTblSet::Check(dcId, dcTbls);
    m_tbls.Build(1, 0, *dcTbls[dcId]);
}

VrJPrgDCFirstCompDecoder::~VrJPrgDCFirstCompDecoder() {}

void VrJPrgDCFirstCompDecoder::reset_on_restart() { m_pred = 0; }

void VrJPrgDCFirstCompDecoder::DecodeMCURow(short* band) {
    const VrJHuffDecTbl* dc = m_tbls.Dc[0];
    const int al = m_al;
    short pred = m_pred;
    decode_blocks(m_rows, band, [&](VrJBits& b, short* blk, bool restarted) {
        if (restarted) pred = m_pred;  // cleared by reset_on_restart
        dc_first_block(b, blk, pred, dc, al);
    });
    m_pred = pred;
}

// --- VrJPrgDCRefineCompDecoder -----------------------------------------------------

VrJPrgDCRefineCompDecoder::VrJPrgDCRefineCompDecoder(VrJIStream* stream, int mcuStride,
                                                     int blocksPerRow, int blockRows, int firstCoef,
                                                     int h, int v, int al, unsigned short restart)
    : VrJHuffDecoder(stream, restart),
      m_rows{mcuStride, blocksPerRow, blockRows, firstCoef, v, h},
      m_al(al) {
    check_band(0, 0, al);
}

VrJPrgDCRefineCompDecoder::~VrJPrgDCRefineCompDecoder() {}

void VrJPrgDCRefineCompDecoder::DecodeMCURow(short* band) {
    const int al = m_al;
    decode_blocks(m_rows, band, [&](VrJBits& b, short* blk, bool) { dc_refine_block(b, blk, al); });
}

// --- VrJPrgACDecoder ---------------------------------------------------------------

VrJPrgACDecoder::VrJPrgACDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                                 int firstCoef, int h, int v, int ss, int se, int al, int acId,
                                 const VrJHuffTbl* const* acTbls, unsigned short restart,
                                 const VrJKernelSet& kernels)
    : VrJHuffDecoder(stream, restart, kernels.Order),
      m_run(0),
      m_rows{mcuStride, blocksPerRow, blockRows, firstCoef, v, h},
      m_ss(ss),
      m_se(se),
      m_al(al) {
    check_band(ss, se, al);
    VrJDecTblSet::Check(acId, acTbls);
    m_tbls.Build(0, 0, *acTbls[acId]);
    m_acTbls = &m_tbls;
}

void VrJPrgACDecoder::reset_on_restart() { m_run = 0; }

// --- VrJPrgACFirstDecoder ----------------------------------------------------------

// T.81 G.1.2.2: AC first, with end-of-band runs.
void VrJPrgACFirstDecoder::DecodeMCURow(short* band) {
    const VrJHuffDecTbl* ac = m_tbls.Ac[0];
    const int* const order = m_order;
    const int ss = m_ss, se = m_se, al = m_al;
    decode_band(band, [&](VrJBits& b, short* blk, unsigned& run) {
        if (run > 0) {
            --run;
            return;
        }
        run = eob_run(b, vrj_decode_ac(b, blk, ac, order, VrJPrgBand{ss, se, al}));
    });
}

// --- VrJPrgACRefineDecoder ---------------------------------------------------------

VrJPrgACRefineDecoder::VrJPrgACRefineDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow,
                                             int blockRows, int firstCoef, int h, int v, int ss,
                                             int se, int al, int acId,
                                             const VrJHuffTbl* const* acTbls,
                                             unsigned short restart, const VrJKernelSet& kernels)
    : VrJPrgACDecoder(stream, mcuStride, blocksPerRow, blockRows, firstCoef, h, v, ss, se, al, acId,
                      acTbls, restart, kernels),
      m_zzTbl(nonzero_mask_tbl(kernels.Order, kernels.Masks)) {}

namespace {

// A correction bit moves a coefficient that is already non-zero away from
// zero by p1 (T.81 G.1.2.3); the bit already set in it is not looked at.
// Written without a branch on the bit, which is close to random.
VRJ_HOT_INLINE void correct(VrJBits& b, short* c, int p1) {
    const int bit = static_cast<int>(b.Get(1));
    const int delta = *c > 0 ? p1 : -p1;
    *c = static_cast<short>(*c + (delta & -bit));
}

VRJ_HOT_INLINE int lowest_bit(std::uint64_t m) {
#if defined(__GNUC__)
    return __builtin_ctzll(m);
#else
    int i = 0;
    while (!(m & 1)) m >>= 1, ++i;
    return i;
#endif
}

// zeros without its r lowest set bits (all of them when it has fewer). Runs
// vary from symbol to symbol, so the short ones, most of them, are dropped
// by selects instead of a loop whose exit would be mispredicted.
VRJ_HOT_INLINE std::uint64_t drop_low_zeros(std::uint64_t zeros, int r) {
    for (int i = 1; i <= 3; ++i) {
        const std::uint64_t take = std::uint64_t(0) - static_cast<std::uint64_t>(r >= i);
        zeros ^= zeros & (std::uint64_t(0) - zeros) & take;  // the lowest set bit, if taken
    }
    for (r -= 3; r > 0 && zeros; --r) zeros &= zeros - 1;
    return zeros;
}

// Corrects the coefficients whose zigzag indices are set in m, in index order.
// The first without a branch (a mask holds none, one or many, so the loop's
// exit is often mispredicted): with m empty the step takes no bit and adds
// 0 to coefficient 63. An empty m reads nothing, also at the end of the data.
VRJ_HOT_INLINE void correct_all(VrJBits& b, short* blk, const int* order, std::uint64_t m, int p1) {
    if (b.Count < 1 && m) b.Refill();
    if (b.Count >= 1 || !m) {
        const int has = m != 0;
        const int bit = static_cast<int>(b.Acc >> 63) & has;
        b.Acc <<= has;
        b.Count -= has;
        short* c = blk + order[lowest_bit(m | std::uint64_t(1) << 63)];
        const int delta = *c > 0 ? p1 : -p1;
        *c = static_cast<short>(*c + (delta & -bit));
        m &= m - 1;
    }
    while (m) {
        correct(b, blk + order[lowest_bit(m)], p1);
        m &= m - 1;
    }
}

}  // namespace

// T.81 G.1.2.3: AC refinement with correction bits.
void VrJPrgACRefineDecoder::DecodeMCURow(short* band) {
    const VrJHuffDecTbl* ac = m_tbls.Ac[0];
    const int* const order = m_order;
    const int ss = m_ss, se = m_se;
    const int p1 = 1 << m_al;
    const VrJZigzagMaskTbl* zzTbl = m_zzTbl;
    decode_band(band, [&](VrJBits& b, short* blk, unsigned& run) {
        // Bit k (zigzag index, Ss..Se) says coefficient k is non-zero. A
        // correction never makes a coefficient zero and a new value lands
        // only where k already stands, so the mask stays right for every
        // index still ahead; walking it replaces a test per coefficient.
        const std::uint64_t nz = nonzero_mask(blk, order, zzTbl, ss, se);
        int k = ss;
        if (run == 0) {
            while (k <= se) {
                const int rs = b.Decode(ac);
                int r = rs >> 4;
                const int s = rs & 15;
                int v = 0;
                if (s) {
                    v = b.Get(1) ? p1 : -p1;  // any size counts as 1
                } else if (r != 15) {
                    run = eob_run(b, r) + 1;  // the tail of this block is the run's first step
                    break;
                }
                // Pass over r zero coefficients, correcting the non-zero
                // ones: stop at the (r+1)-th zero from k, or past Se.
                std::uint64_t zeros = ~nz & ~vrj_below(k) & vrj_below(se + 1);
                zeros = drop_low_zeros(zeros, r);
                const int stop = zeros ? lowest_bit(zeros) : se + 1;
                correct_all(b, blk, order, nz & vrj_below(stop) & ~vrj_below(k), p1);
                k = stop;
                if (v) blk[order[k]] = static_cast<short>(v);
                ++k;
            }
            if (run == 0) {
                // Filled to Se, and past it where the run's zeros (r of them
                // and the value's place, or sixteen for a ZRL) ran out: stop
                // was Se + 1. Corrupt data, decoded as before.
                if (k > se + 1) b.NoteOverrun(ac);
                return;
            }
        }
        // Inside an EOB run (or the tail of the block that began one): only
        // corrections of the coefficients from k to Se.
        --run;
        correct_all(b, blk, order, nz & ~vrj_below(k), p1);
    });
}
