// vrjdphuf: the progressive Huffman decoders (DC first and refinement, AC first and refinement).
#include "vrjdec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

void check_comp_tbl(int id, const VrJHuffTbl* const* tbls) {
    if (id < 0 || id > 3 || tbls == nullptr || tbls[id] == nullptr) VRJ_RAISE(VrJExcept_BadScan);
}

// The scan header reader already limits these; checked again here because
// the band and the point transform shifts depend on them.
void check_band(int ss, int se, int al) {
    if (ss < 0 || ss > se || se > 63 || al < 0 || al > 13) VRJ_RAISE(VrJExcept_BadScan);
}

// Value v scaled by the point transform, kept to 16 bits.
VRJ_HOT_INLINE short scaled(int v, int al) {
    return static_cast<short>(static_cast<unsigned>(v) << al);
}

// T.81 G.1.2.1: DC first, the difference scaled by 2^Al.
VRJ_HOT_INLINE void dc_first_block(VrJBits& b, short* blk, short& pred, const VrJHuffDecTbl* dc,
                                   int al) {
    pred = static_cast<short>(pred + b.DecodeDC(dc));
    blk[0] = scaled(pred, al);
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

// Walks the blocks of a one-component scan for one MCU row: rows of blocks,
// each block its own MCU, up to h blocks inside each band MCU.
template <class BlockFn>
VRJ_HOT_INLINE void for_comp_blocks(short* band, int firstCoef, int rows, int h, int blocksPerRow,
                                    int mcuStride, BlockFn fn) {
    short* rowStart = band + firstCoef;
    for (int r = 0; r < rows; ++r, rowStart += h * 64) {
        short* mcu = rowStart;
        int left = blocksPerRow;
        while (left > 0) {
            const int n = left < h ? left : h;
            short* blk = mcu;
            for (int i = 0; i < n; ++i, blk += 64) fn(blk);
            left -= n;
            mcu += mcuStride;
        }
    }
}

}  // namespace

// --- VrJPrgDCFirstDecoder ----------------------------------------------------------

VrJPrgDCFirstDecoder::VrJPrgDCFirstDecoder(VrJIStream* stream, int mcuStride, int mcuCount,
                                           int compCount, int al, const VrJDecCompEntry* entries,
                                           const VrJHuffTbl* const* dcTbls, unsigned short restart)
    : VrJPrgDCDecoder(stream, restart),
      m_pred(),
      m_mcuStride(mcuStride),
      m_mcuCount(mcuCount),
      m_compCount(compCount),
      m_comp(),
      m_al(al) {
    if (compCount > 4) VRJ_RAISE(VrJExcept_BadScan);
    check_band(0, 0, al);
    for (int c = 0; c < compCount; ++c) {
        m_comp[c] = entries[c];
        if (m_comp[c].Slot < 0 || m_comp[c].Slot > 3) VRJ_RAISE(VrJExcept_BadScan);
        check_comp_tbl(m_comp[c].Td, dcTbls);
    }
    for (int c = 0; c < compCount; ++c) {
        const int td = m_comp[c].Td;
        if (!m_tbls.Dc[td]) m_tbls.Dc[td] = vrj_new_dec_tbl(*dcTbls[td], 1);
    }
}

VrJPrgDCFirstDecoder::~VrJPrgDCFirstDecoder() {}

void VrJPrgDCFirstDecoder::reset_on_restart() {
    for (short& p : m_pred) p = 0;
}

void VrJPrgDCFirstDecoder::DecodeMCURow(short* band) {
    VrJBits b(m_reader);
    const int al = m_al;
    for (int m = 0; m < m_mcuCount; ++m, band += m_mcuStride) {
        restart_due(b);
        for (int c = 0; c < m_compCount; ++c) {
            const VrJDecCompEntry& e = m_comp[c];
            const VrJHuffDecTbl* dc = m_tbls.Dc[e.Td];
            short* blk = band + e.FirstCoef;
            for (int i = 0; i < e.Blocks; ++i, blk += 64)
                dc_first_block(b, blk, m_pred[e.Slot], dc, al);
        }
    }
    b.StoreTo(m_reader);
}

// --- VrJPrgDCRefineDecoder ---------------------------------------------------------

VrJPrgDCRefineDecoder::VrJPrgDCRefineDecoder(VrJIStream* stream, int mcuStride, int mcuCount,
                                             int compCount, int al, const VrJDecCompEntry* entries,
                                             unsigned short restart)
    : VrJPrgDCDecoder(stream, restart),
      m_mcuStride(mcuStride),
      m_mcuCount(mcuCount),
      m_compCount(compCount),
      m_comp(),
      m_al(al) {
    if (compCount > 4) VRJ_RAISE(VrJExcept_BadScan);
    check_band(0, 0, al);
    for (int c = 0; c < compCount; ++c) m_comp[c] = entries[c];
}

VrJPrgDCRefineDecoder::~VrJPrgDCRefineDecoder() {}

void VrJPrgDCRefineDecoder::DecodeMCURow(short* band) {
    VrJBits b(m_reader);
    const int al = m_al;
    for (int m = 0; m < m_mcuCount; ++m, band += m_mcuStride) {
        restart_due(b);
        for (int c = 0; c < m_compCount; ++c) {
            const VrJDecCompEntry& e = m_comp[c];
            short* blk = band + e.FirstCoef;
            for (int i = 0; i < e.Blocks; ++i, blk += 64) dc_refine_block(b, blk, al);
        }
    }
    b.StoreTo(m_reader);
}

// --- VrJPrgDCFirstCompDecoder ------------------------------------------------------

VrJPrgDCFirstCompDecoder::VrJPrgDCFirstCompDecoder(VrJIStream* stream, int mcuStride,
                                                   int blocksPerRow, int blockRows, int firstCoef,
                                                   int h, int v, int al, int dcId,
                                                   const VrJHuffTbl* const* dcTbls,
                                                   unsigned short restart)
    : VrJHuffDecoder(stream, restart),
      m_pred(0),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_rowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_v(v),
      m_h(h),
      m_al(al) {
    check_band(0, 0, al);
    check_comp_tbl(dcId, dcTbls);
    m_tbls.Dc[0] = vrj_new_dec_tbl(*dcTbls[dcId], 1);
}

VrJPrgDCFirstCompDecoder::~VrJPrgDCFirstCompDecoder() {}

void VrJPrgDCFirstCompDecoder::reset_on_restart() { m_pred = 0; }

void VrJPrgDCFirstCompDecoder::DecodeMCURow(short* band) {
    const int rows = m_rowsLeft < m_v ? m_rowsLeft : m_v;
    if (rows <= 0) return;
    m_rowsLeft -= rows;
    VrJBits b(m_reader);
    const VrJHuffDecTbl* dc = m_tbls.Dc[0];
    const int al = m_al;
    short pred = m_pred;
    for_comp_blocks(band, m_firstCoef, rows, m_h, m_blocksPerRow, m_mcuStride, [&](short* blk) {
        if (restart_due(b)) pred = m_pred;
        dc_first_block(b, blk, pred, dc, al);
    });
    m_pred = pred;
    b.StoreTo(m_reader);
}

// --- VrJPrgDCRefineCompDecoder -----------------------------------------------------

VrJPrgDCRefineCompDecoder::VrJPrgDCRefineCompDecoder(VrJIStream* stream, int mcuStride,
                                                     int blocksPerRow, int blockRows, int firstCoef,
                                                     int h, int v, int al, unsigned short restart)
    : VrJHuffDecoder(stream, restart),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_rowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_v(v),
      m_h(h),
      m_al(al) {
    check_band(0, 0, al);
}

VrJPrgDCRefineCompDecoder::~VrJPrgDCRefineCompDecoder() {}

void VrJPrgDCRefineCompDecoder::DecodeMCURow(short* band) {
    const int rows = m_rowsLeft < m_v ? m_rowsLeft : m_v;
    if (rows <= 0) return;
    m_rowsLeft -= rows;
    VrJBits b(m_reader);
    const int al = m_al;
    for_comp_blocks(band, m_firstCoef, rows, m_h, m_blocksPerRow, m_mcuStride, [&](short* blk) {
        restart_due(b);
        dc_refine_block(b, blk, al);
    });
    b.StoreTo(m_reader);
}

// --- VrJPrgACFirstDecoder ----------------------------------------------------------

VrJPrgACFirstDecoder::VrJPrgACFirstDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow,
                                           int blockRows, int firstCoef, int h, int v, int ss,
                                           int se, int al, int acId,
                                           const VrJHuffTbl* const* acTbls, unsigned short restart)
    : VrJHuffDecoder(stream, restart),
      m_run(0),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_rowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_v(v),
      m_h(h),
      m_ss(ss),
      m_se(se),
      m_al(al) {
    check_band(ss, se, al);
    check_comp_tbl(acId, acTbls);
    m_tbls.Ac[0] = vrj_new_dec_tbl(*acTbls[acId], 0);
}

VrJPrgACFirstDecoder::~VrJPrgACFirstDecoder() {}

void VrJPrgACFirstDecoder::reset_on_restart() { m_run = 0; }

// T.81 G.1.2.2: AC first, with end-of-band runs.
void VrJPrgACFirstDecoder::DecodeMCURow(short* band) {
    const int rows = m_rowsLeft < m_v ? m_rowsLeft : m_v;
    if (rows <= 0) return;
    m_rowsLeft -= rows;
    VrJBits b(m_reader);
    const VrJHuffDecTbl* ac = m_tbls.Ac[0];
    const int* const order = m_order;
    const int ss = m_ss, se = m_se, al = m_al;
    unsigned run = m_run;
    for_comp_blocks(band, m_firstCoef, rows, m_h, m_blocksPerRow, m_mcuStride, [&](short* blk) {
        if (restart_due(b)) run = 0;
        if (run > 0) {
            --run;
            return;
        }
        int k = ss;
        for (;;) {
            int rs;
            if (b.Count < 8) b.Refill();
            if (b.Count >= 8) {
                const unsigned idx = b.Peek8();
                const std::int32_t f = ac->Fused[idx];
                if (f) {
                    b.Skip(f & 0xFF);
                    k += (f >> 8) & 0xFF;
                    blk[order[k]] = scaled(f >> 16, al);
                    if (k >= se) return;
                    ++k;
                    continue;
                }
                const unsigned e = ac->Look[idx];
                if (e > 0xFF) {
                    b.Skip(static_cast<int>(e >> 8));
                    rs = static_cast<int>(e & 0xFF);
                } else {
                    rs = b.Slow(ac);
                }
            } else {
                rs = b.Slow(ac);
            }
            const int r = rs >> 4;
            const int s = rs & 15;
            if (s) {
                k += r;
                blk[order[k]] = scaled(b.Receive(s), al);
                if (k >= se) return;
                ++k;
            } else if (r == 15) {
                k += 16;
                if (k > se) return;
            } else {
                run = eob_run(b, r);
                return;
            }
        }
    });
    m_run = static_cast<unsigned short>(run);
    b.StoreTo(m_reader);
}

// --- VrJPrgACRefineDecoder ---------------------------------------------------------

VrJPrgACRefineDecoder::VrJPrgACRefineDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow,
                                             int blockRows, int firstCoef, int h, int v, int ss,
                                             int se, int al, int acId,
                                             const VrJHuffTbl* const* acTbls,
                                             unsigned short restart)
    : VrJHuffDecoder(stream, restart),
      m_run(0),
      m_mcuStride(mcuStride),
      m_blocksPerRow(blocksPerRow),
      m_rowsLeft(blockRows),
      m_firstCoef(firstCoef),
      m_v(v),
      m_h(h),
      m_ss(ss),
      m_se(se),
      m_al(al) {
    check_band(ss, se, al);
    check_comp_tbl(acId, acTbls);
    m_tbls.Ac[0] = vrj_new_dec_tbl(*acTbls[acId], 0);
}

VrJPrgACRefineDecoder::~VrJPrgACRefineDecoder() {}

void VrJPrgACRefineDecoder::reset_on_restart() { m_run = 0; }

namespace {

// A correction bit moves a coefficient that is already non-zero away from
// zero by p1 (T.81 G.1.2.3); the bit already set in it is not looked at.
// Written without a branch on the bit, which is close to random.
VRJ_HOT_INLINE void correct(VrJBits& b, short* c, int p1) {
    const int bit = static_cast<int>(b.Get(1));
    const int delta = *c > 0 ? p1 : -p1;
    *c = static_cast<short>(*c + (delta & -bit));
}

// Bits 0..n-1 (n up to 64).
VRJ_HOT_INLINE std::uint64_t below(int n) {
    return n >= 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << n) - 1;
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

// Turns a mask by storage position into one by zigzag index: byte i of the
// storage mask (positions 8i..8i+7) looks up its share in T[i].
struct ZigzagMaskTbl {
    std::uint64_t T[8][256];
    explicit ZigzagMaskTbl(const int* order) : T() {
        int zz[64] = {};
        for (int k = 0; k < 64; ++k) zz[order[k] & 63] = k;
        for (int i = 0; i < 8; ++i)
            for (int v = 0; v < 256; ++v)
                for (int j = 0; j < 8; ++j)
                    if (v >> j & 1) T[i][v] |= std::uint64_t(1) << zz[8 * i + j];
    }
};

// The table for one of the library's two order tables; null for any other.
const ZigzagMaskTbl* zigzag_mask_tbl(const int* order) {
#if defined(__SSE2__)
    static const ZigzagMaskTbl natural(vrj_zigzag), transposed(vrj_zigzag_t);
    if (order == vrj_zigzag) return &natural;
    if (order == vrj_zigzag_t) return &transposed;
#else
    (void)order;
#endif
    return nullptr;
}

// Bit k set for each zigzag index k in Ss..Se whose coefficient is non-zero.
VRJ_HOT_INLINE std::uint64_t nonzero_mask(const short* blk, const int* order,
                                          const ZigzagMaskTbl* tbl, int ss, int se) {
    const std::uint64_t band = below(se + 1) & ~below(ss);
#if defined(__SSE2__)
    if (tbl) {
        const __m128i zero = _mm_setzero_si128();
        std::uint64_t m = 0;
        for (int i = 0; i < 4; ++i) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 16 * i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 16 * i + 8));
            const __m128i z = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
            m |= static_cast<std::uint64_t>(~_mm_movemask_epi8(z) & 0xFFFF) << (16 * i);
        }
        std::uint64_t zz = 0;
        for (int i = 0; i < 8; ++i) zz |= tbl->T[i][(m >> (8 * i)) & 0xFF];
        return zz & band;
    }
#else
    (void)tbl;
#endif
    std::uint64_t zz = 0;
    for (int k = ss; k <= se; ++k) zz |= static_cast<std::uint64_t>(blk[order[k]] != 0) << k;
    return zz & band;
}

// Corrects the coefficients whose zigzag indices are set in m, in index order.
VRJ_HOT_INLINE void correct_all(VrJBits& b, short* blk, const int* order, std::uint64_t m, int p1) {
    while (m) {
        correct(b, blk + order[lowest_bit(m)], p1);
        m &= m - 1;
    }
}

}  // namespace

// T.81 G.1.2.3: AC refinement with correction bits.
void VrJPrgACRefineDecoder::DecodeMCURow(short* band) {
    const int rows = m_rowsLeft < m_v ? m_rowsLeft : m_v;
    if (rows <= 0) return;
    m_rowsLeft -= rows;
    VrJBits b(m_reader);
    const VrJHuffDecTbl* ac = m_tbls.Ac[0];
    const int* const order = m_order;
    const int ss = m_ss, se = m_se;
    const int p1 = 1 << m_al;
    const ZigzagMaskTbl* zzTbl = zigzag_mask_tbl(order);
    unsigned run = m_run;
    for_comp_blocks(band, m_firstCoef, rows, m_h, m_blocksPerRow, m_mcuStride, [&](short* blk) {
        if (restart_due(b)) run = 0;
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
                std::uint64_t zeros = ~nz & ~below(k) & below(se + 1);
                while (r-- > 0 && zeros) zeros &= zeros - 1;
                const int stop = zeros ? lowest_bit(zeros) : se + 1;
                correct_all(b, blk, order, nz & below(stop) & ~below(k), p1);
                k = stop;
                if (v) blk[order[k]] = static_cast<short>(v);
                ++k;
            }
            if (run == 0) return;
        }
        // Inside an EOB run (or the tail of the block that began one): only
        // corrections of the coefficients from k to Se.
        --run;
        correct_all(b, blk, order, nz & ~below(k), p1);
    });
    m_run = static_cast<unsigned short>(run);
    b.StoreTo(m_reader);
}
