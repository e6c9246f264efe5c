// The Huffman bit reader: lookup tables, the reader and its working copy,
// symbol and coefficient-band decoding.
#ifndef VRJ_DECODE_BIT_READER_H
#define VRJ_DECODE_BIT_READER_H

#include <cstdint>
#include <cstring>

#include "common/internal.h"
#include "common/stream_window.h"

// Bits the decoders' lookup tables resolve at once. 10 measured best: two
// AC tables of that width still fit the first-level cache beside the band.
enum { VrJLookBits = 10, VrJLookSize = 1 << VrJLookBits };

// Decoder lookup block built from one VrJHuffTbl.
struct VrJHuffDecTbl {
    unsigned char Values[256];
    long ValOffset[17];
    long MaxCode[18];
    VrJFastTblEntry Fast[256];  // 8-bit lookup of the table builder
    // Look[i] = Length << 8 | Symbol for the code the next VrJLookBits bits
    // begin with (0 when it is longer): codes of up to 8 bits as Fast gives
    // them, 9 and 10 bits by the search of the slow path.
    std::uint16_t Look[VrJLookSize];
    // Code and its extra bits resolved in one step where both fit in the
    // looked-up bits: value << 16 | run << 8 | total length. 0 where they do
    // not fit, and for the size-0 AC symbols (EOB, ZRL, r/0), which take the
    // general path.
    std::int32_t Fused[VrJLookSize];
    // Where a run decoded through this table went past its band's end (the
    // stream position of the first of an MCU row, in the decoder's stream),
    // for its decoder to record after the row; kNoOverrun while there is
    // none. Kept here, not in the working copy of the reader or by a call,
    // so that the decode loops keep their registers: written only on
    // corrupt data. Each decoder has its own tables.
    enum : unsigned long { kNoOverrun = ~0ul };
    mutable unsigned long Overrun;
};

// Allocates a lookup block through the base allocator and fills it from tbl;
// dc selects how Fused is built (DC: the symbol's low 4 bits are the size).
VrJHuffDecTbl* vrj_new_dec_tbl(const VrJHuffTbl& tbl, int dc);
void vrj_free_dec_tbl(VrJHuffDecTbl* tbl);

// Owns up to four DC and four AC lookup blocks by table id; releases the AC
// ones first. A member, so a constructor that raises frees what it built.
struct VrJDecTblSet {
    VrJHuffDecTbl* Dc[4];
    VrJHuffDecTbl* Ac[4];
    VrJDecTblSet() : Dc(), Ac() {}
    ~VrJDecTblSet();
    // BadScan unless id is 0..3 and tbls holds a table for it.
    static void Check(int id, const VrJHuffTbl* const* tbls);
    // Builds tbl into Dc (dc = 1) or Ac at slot, unless one is there already.
    void Build(int dc, int slot, const VrJHuffTbl& tbl);
    VrJDecTblSet(const VrJDecTblSet&) = delete;
    VrJDecTblSet& operator=(const VrJDecTblSet&) = delete;
};

// Bit reader over a stream: at most 63 buffered bits, the oldest highest.
// The reader takes no more whole bytes than the stream can take back
// (VrJBits::Refill), so Realign never runs out of room.
struct VrJBitReader {
    std::uint64_t Acc;
    int Count;
    VrJIStream* Stream;
    int Borrowed;

    // Drops the bits of a partial byte and hands the whole buffered bytes
    // back to the stream, newest first, so they are read again in order.
    void Realign() {
        Count &= ~7;
        while (Count > 0) {
            Stream->UngetByte(static_cast<unsigned char>(Acc));
            Acc >>= 8;
            Count -= 8;
        }
    }
};

// State of the out-of-line Huffman path, passed by value so that the decode
// loops can keep the reader in registers.
struct VrJBitsSym {
    std::uint64_t Acc;
    int Count;
    int Sym;
};

// After a 0xFF in the data: reads the next byte; true for a stuffed 0x00,
// otherwise pushes back the code and the 0xFF (a marker) and returns false.
bool vrj_ff_stuffed(VrJIStream* stream);
// Symbol decoding when the lookup does not resolve it (fewer than
// VrJLookBits bits left before a marker, or a longer code). acc is in the
// left-aligned form of VrJBits.
VrJBitsSym vrj_huff_slow(const VrJHuffDecTbl* tbl, std::uint64_t acc, int count,
                         VrJIStream* stream);

// The careful refill of VrJBits (acc left-aligned, count bits held): a
// byte at a time. A refill of the stream's buffer keeps only a few bytes
// before the new data for pushing back, so the stream is asked for more
// only while at most 3 whole bytes are held (as a marker may need 2 pushed
// back, and Realign the rest); with more held the reader stops at the
// buffer's end. That also reads no further than the bits needed would: the
// end of the data is met where a byte-wise reader holding 25 bits meets it.
// A marker (also 0xFF 0xFF) stops the supply and stays in the stream.
VrJBitsSym vrj_refill_careful(std::uint64_t acc, int count, VrJIStream* stream);

// T.81 F.2.2.1 EXTEND: v holds s bits (1..15).
// Without a branch: the sign of a coefficient is close to random, so a jump
// on it would be mispredicted half the time.
VRJ_HOT_INLINE int vrj_extend(unsigned v, int s) {
    const unsigned negative = ((v >> (s - 1)) & 1u) - 1u;  // all ones when the top bit is 0
    return static_cast<int>(v + (negative & (1u - (1u << s))));
}

// The working copy of a bit reader held in locals for one DecodeMCURow call.
// Unlike VrJBitReader it keeps the Count valid bits left-aligned (the oldest
// at bit 63, zeros below), so looking at the next bits needs no shift by
// Count: that keeps the symbol-to-symbol dependency chain short.
struct VrJBits {
    std::uint64_t Acc;
    int Count;
    VrJIStream* Stream;

    explicit VrJBits(const VrJBitReader& r)
        : Acc(r.Count > 0 ? r.Acc << (64 - r.Count) : 0), Count(r.Count), Stream(r.Stream) {}
    VrJBits(std::uint64_t acc, int count, VrJIStream* stream)
        : Acc(acc), Count(count), Stream(stream) {}
    void StoreTo(VrJBitReader& r) const {
        r.Acc = Count > 0 ? Acc >> (64 - Count) : 0;
        r.Count = Count;
    }

    // Fills the reader up to 56 to 63 bits: where the stream's buffer holds
    // 8 more bytes and those taken are no 0xFF, in one step; otherwise a
    // byte at a time (careful path). A marker (also 0xFF 0xFF) stops the
    // supply and stays in the stream.
    VRJ_HOT_INLINE void Refill() {
        const unsigned char* pos = VrJIStreamWindow::Pos(*Stream);
        if (VrJIStreamWindow::End(*Stream) - pos >= 8) {
            std::uint64_t w;
            std::memcpy(&w, pos, 8);
            w = __builtin_bswap64(w);         // first byte highest
            const int k = (63 - Count) >> 3;  // whole bytes with room
            const std::uint64_t keep = k > 0 ? ~std::uint64_t(0) << (64 - 8 * k) : 0;
            if ((vrj_ff_bytes(w) & keep) == 0) {
                Acc |= (w & keep) >> Count;
                Count += 8 * k;
                VrJIStreamWindow::Advance(*Stream, static_cast<std::size_t>(k));
                return;
            }
        }
        RefillCareful();
    }
    // A byte at a time, out of line (vrj_refill_careful), so that the
    // decode loops keep their state in registers.
    void RefillCareful() {
        const VrJBitsSym r = vrj_refill_careful(Acc, Count, Stream);
        Acc = r.Acc;
        Count = r.Count;
    }
    // The next 8 bits, zero-padded when fewer are held.
    VRJ_HOT_INLINE unsigned Peek8() const { return static_cast<unsigned>(Acc >> 56); }
    // The next VrJLookBits bits: the lookup tables' index.
    VRJ_HOT_INLINE unsigned PeekLook() const {
        return static_cast<unsigned>(Acc >> (64 - VrJLookBits));
    }
    VRJ_HOT_INLINE unsigned Peek16() const { return static_cast<unsigned>(Acc >> 48); }
    // Drops n (1..16) bits known to be held.
    VRJ_HOT_INLINE void Skip(int n) {
        Acc <<= n;
        Count -= n;
    }
    // The next n bits (1..16); premature end of scan when a marker is ahead.
    VRJ_HOT_INLINE unsigned Get(int n) {
        if (Count < n) {
            Refill();
            if (Count < n) VRJ_RAISE(VrJExcept_EndOfScan);
        }
        const unsigned v = static_cast<unsigned>(Acc >> (64 - n));
        Skip(n);
        return v;
    }
    VRJ_HOT_INLINE int Receive(int s) { return vrj_extend(Get(s), s); }
    // A run past a band's end decoded through table t: kept in t (the first
    // of a row), at the first whole byte not yet used.
    void NoteOverrun(const VrJHuffDecTbl* t) const {
        if (t->Overrun == VrJHuffDecTbl::kNoOverrun)
            t->Overrun = VrJIStreamWindow::Offset(*Stream) - static_cast<unsigned long>(Count >> 3);
    }
    VRJ_HOT_INLINE int Slow(const VrJHuffDecTbl* t) {
        const VrJBitsSym r = vrj_huff_slow(t, Acc, Count, Stream);
        Acc = r.Acc;
        Count = r.Count;
        return r.Sym;
    }
    // One Huffman symbol: codes of up to VrJLookBits bits by one lookup.
    VRJ_HOT_INLINE int Decode(const VrJHuffDecTbl* t) {
        if (Count < VrJLookBits) Refill();
        if (Count >= VrJLookBits) {
            const unsigned e = t->Look[PeekLook()];
            if (e > 0xFF) {
                Skip(static_cast<int>(e >> 8));
                return static_cast<int>(e & 0xFF);
            }
        }
        return Slow(t);
    }
    // A DC difference: the symbol's low 4 bits are the size of the value.
    VRJ_HOT_INLINE int DecodeDC(const VrJHuffDecTbl* t) {
        if (Count < VrJLookBits) Refill();
        if (Count >= VrJLookBits) {
            const std::int32_t f = t->Fused[PeekLook()];
            if (f) {
                Skip(f & 0xFF);
                return f >> 16;
            }
        }
        const int s = Decode(t) & 15;
        return s ? Receive(s) : 0;
    }
};

// Value v scaled by the point transform, kept to 16 bits.
VRJ_HOT_INLINE short vrj_scaled(int v, int al) {
    return static_cast<short>(static_cast<unsigned>(v) << al);
}

// The band and point transform of a sequential scan, fixed at compile time.
struct VrJSeqBand {
    static constexpr int Ss = 1, Se = 63, Al = 0;
};
// Those of a progressive AC scan.
struct VrJPrgBand {
    int Ss, Se, Al;
};

// T.81 F.2.2.2 and G.1.2.2: the AC coefficients of one block from zigzag
// index band.Ss to band.Se, each scaled by 2^band.Al, the run-value symbols
// through the fused lookup where it resolves them. Returns r of the EOBr
// symbol (size 0, r below 15) that ended the band early; 0 when the band was
// filled or a ZRL reached its end. A run that carries a value or a ZRL's
// zeros past Se is noted (VrJBits::NoteOverrun) and decoded as before (the
// value lands on an entry of the order table's spare end); the check sits on
// the exit of a band filled to Se, so the loop itself is as before. A
// sequential scan takes any EOBr symbol as the block's end; a progressive one
// reads the run from it. The band is a
// type so that the sequential loop is compiled for its constants: passed as
// values, known only once inlined, they cost the one-component sequential
// decoder 0.5% more instructions and 1.5% of its speed.
template <class Band>
VRJ_HOT_INLINE int vrj_decode_ac(VrJBits& b, short* blk, const VrJHuffDecTbl* ac, const int* order,
                                 Band band) {
    const int se = band.Se, al = band.Al;
    int k = band.Ss;
    for (;;) {
        int rs;
        if (b.Count < VrJLookBits) b.Refill();
        if (b.Count >= VrJLookBits) {
            const unsigned idx = b.PeekLook();
            const std::int32_t f = ac->Fused[idx];
            if (f) {
                b.Skip(f & 0xFF);
                k += (f >> 8) & 0xFF;
                blk[order[k]] = vrj_scaled(f >> 16, al);
                if (k >= se) break;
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
        const int s = rs & 15;
        if (s) {
            k += rs >> 4;
            blk[order[k]] = vrj_scaled(b.Receive(s), al);
            if (k >= se) break;
            ++k;
        } else if (rs == 0xF0 && k + 16 <= se) {
            k += 16;
        } else {
            if (rs != 0xF0) return rs >> 4;  // EOBr
            k += 15;                         // a ZRL that ends the band: its last zero
            break;
        }
    }
    // The band is filled; past Se only where a run carried its value (or a
    // ZRL its zeros) beyond it. One exit, so that the check exists once.
    if (__builtin_expect(k > se, 0)) b.NoteOverrun(ac);
    return 0;
}

#endif
