// Scaled decoding's AC path: coefficients decoded only as far as the reduced
// transform reads them, the rest of each block passed over.
#ifndef VRJ_DECODE_AC_SKIP_H
#define VRJ_DECODE_AC_SKIP_H

#include <cstdint>

#include "decode/bit_reader.h"

struct VrJOutputPath;  // decode/decode_options.h
class VrJHuffDecoder;  // decode/entropy_decoder.h

// Bits a skip lookup looks at. 12 measured best: the table (8 KB) stays in
// the first-level cache beside the decoder's own, and its entries pass
// about two symbols of a photo at once.
enum { VrJSkipBits = 12, VrJSkipSize = 1 << VrJSkipBits };

// For the next VrJSkipBits bits of a block's AC data: how many bits the
// run-value symbols whose codes lie within them take (codes and extra bits;
// the last one's extra bits may reach past the looked-up bits, up to 27 in
// all, which the decoder checks against the bits it holds), and where those
// symbols move the zigzag index. Entry = Advance << 8 | Eob << 7 | Bits; 0
// when not even the first code lies within the bits (a longer code, or no
// code). The symbols are taken greedily, up to and with an EOB (any size-0
// symbol but ZRL), and only while the advance stays at most 63.
struct VrJSkipTbl {
    std::uint16_t Entry[VrJSkipSize];
};

// Allocated through the base allocator from the decoder's lookup block
// (its 10-bit lookups decide each symbol exactly as the decoder would).
VrJSkipTbl* vrj_new_skip_tbl(const VrJHuffDecTbl& ac);
void vrj_free_skip_tbl(VrJSkipTbl* t);

// The highest zigzag index a k x k transform reads (k = 1, 2, 4, 8).
int vrj_last_read_coef(int k);

// Tells a sequential scan's decoder what the option path's transforms read
// of each of its components (nothing but DC of a component the output
// leaves out), so that it passes over the rest.
void vrj_output_drop_unread(VrJOutputPath& path, const VrJScanInfo& scan, VrJHuffDecoder* decoder);

// For VrJOutputPath::ClearRead: zeros the coefficients of one band (mcus
// MCUs of mcuStride coefficients) that the planes' transforms read, the
// k x k corner of each block of component c (blocks[c] of them per MCU, in
// frame order; all 64 for k = 8), and nothing of a component the output
// leaves out.
void vrj_clear_read_coefs(const VrJOutputPath& path, const int* blocks, int comps, short* band,
                          int mcuStride, unsigned mcus);

// One run-value symbol at zigzag index k, as vrj_decode_ac takes it in a
// sequential scan, its value stored only with Store or where a run carried
// it past 63 (the order table's spare end puts it on the block's DC, as
// vrj_decode_ac does). False once the block is done (an EOB, a value at
// index 63 or beyond, a ZRL reaching the end).
template <bool Store>
VRJ_HOT_INLINE bool vrj_ac_symbol(VrJBits& b, short* blk, const VrJHuffDecTbl* ac, const int* order,
                                  int& k) {
    int rs;
    if (b.Count < VrJLookBits) b.Refill();
    if (b.Count >= VrJLookBits) {
        const unsigned idx = b.PeekLook();
        const std::int32_t f = ac->Fused[idx];
        if (f) {
            b.Skip(f & 0xFF);
            k += (f >> 8) & 0xFF;
            if (Store || k > 63) blk[order[k]] = static_cast<short>(f >> 16);
            if (k >= 63) return false;
            ++k;
            return true;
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
    const int s = rs & 15;
    if (s) {
        k += rs >> 4;
        const unsigned v = b.Get(s);
        if (Store || k > 63) blk[order[k]] = static_cast<short>(vrj_extend(v, s));
        if (k >= 63) return false;
        ++k;
        return true;
    }
    if (rs == 0xF0) {
        if (k + 16 <= 63) {
            k += 16;
            return true;
        }
        k += 15;  // a ZRL that ends the block: its last zero
    }
    return false;
}

// The AC coefficients of one sequential block with those of zigzag index
// up to last (below 63) stored, the rest read and dropped: the same bits
// taken and the same faults raised and noted as vrj_decode_ac. The stored
// ones may run a little past last (a run crosses it); the transform reads
// none of them.
VRJ_HOT_INLINE void vrj_skip_ac(VrJBits& b, short* blk, const VrJHuffDecTbl* ac,
                                const VrJSkipTbl* skip, const int* order, int last) {
    int k = 1;
    bool more = true;
    while (k <= last && more) more = vrj_ac_symbol<true>(b, blk, ac, order, k);
    while (more) {
        if (b.Count < VrJSkipBits) b.Refill();
        if (b.Count >= VrJSkipBits) {
            const unsigned e = skip->Entry[b.Acc >> (64 - VrJSkipBits)];
            const int next = k + static_cast<int>(e >> 8);
            const int bits = static_cast<int>(e & 31);
            if (bits != 0 && next <= 63 && bits <= b.Count) {
                b.Skip(bits);
                k = next;
                if (e & 0x80) return;
                continue;
            }
        }
        more = vrj_ac_symbol<false>(b, blk, ac, order, k);
    }
    if (__builtin_expect(k > 63, 0)) b.NoteOverrun(ac);
}

#endif
