// The entropy decoders of the decompressor (bit reader, sequential
// and progressive Huffman decoders).
#ifndef VRJ_DECODE_ENTROPY_DECODER_H
#define VRJ_DECODE_ENTROPY_DECODER_H

#include "common/internal.h"
#include "common/stream_window.h"
#include "dsp/kernels.h"

struct VrJZigzagMaskTbl;  // dsp/block_mask.h
struct VrJSpecLayout;     // decode/speculative_scan.h
struct VrJSpecState;
struct VrJSkipTbl;  // decode/ac_skip.h

// One component of an interleaved scan, as the decompressor hands it over.
struct VrJDecCompEntry {
    int FirstCoef;  // offset of the component's first block inside an MCU, in coefficients
    int Blocks;     // blocks per MCU (h x v)
    int Slot;       // DC prediction slot: the component's position in the scan, 0..3
    int Td;         // DC table id
    int Ta;         // AC table id
};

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

// Where the blocks of a one-component scan lie in the band: every block is
// its own MCU; a block row holds BlocksPerRow blocks, up to H of them in
// each band MCU, and each band MCU holds V such rows.
struct VrJCompRows {
    int McuStride;
    int BlocksPerRow;  // the component's width in blocks, not rounded up to whole MCUs
    int RowsLeft;      // block rows still to decode
    int FirstCoef;
    int V;
    int H;

    // The block rows of the next MCU row, counted off; 0 once all are done.
    int TakeRows() {
        const int rows = RowsLeft < V ? RowsLeft : V;
        if (rows <= 0) return 0;
        RowsLeft -= rows;
        return rows;
    }
    void Pass(int mcuRows) {
        while (mcuRows-- > 0 && TakeRows() > 0) {
        }
    }
};

// The MCU layout of an interleaved scan.
struct VrJMcuComps {
    int McuStride;
    int McuCount;
    int CompCount;
    VrJDecCompEntry Comp[4];

    // BadScan for more than four components and, with checkSlots, for a
    // prediction slot outside 0..3.
    VrJMcuComps(int mcuStride, int mcuCount, int compCount, const VrJDecCompEntry* entries,
                bool checkSlots);
};

// Base of all Huffman decoders: stream copy, bit reader, restart handling,
// and the problems met in the data.
class VrJHuffDecoder : public VrJEnthropyDecoder {
public:
    ~VrJHuffDecoder() override;
    // Chosen before the first row: where the decoder records the problems
    // it meets in its data (in both modes), the scan's index, and the MCU
    // rows of the image (after the last, the decoder checks that its data
    // ends there). Without it nothing is recorded.
    void Attach(VrJProblemLog* log, int scan, std::uint32_t bands) {
        m_log = log;
        m_scan = scan;
        m_bandsLeft = static_cast<long>(bands);
    }
    // Tolerant mode, chosen before the first row: faults in the data are
    // recorded and leave the rest of their restart interval zero; the end of
    // the stream reads as a marker.
    void MakeTolerant();
    // Tolerant mode: the scan's data has ended; the decoder adds nothing more.
    bool DataEnded() const { return m_dead; }
    // Where the problems go from now on (threaded decoding keeps them per
    // band until the band is delivered).
    void SetProblemLog(VrJProblemLog* log) { m_log = log; }
    // Threaded decoding: moves the decoder forward to the start of restart
    // interval `interval`, as if it had decoded everything before it: drops
    // the buffered bits, passes `markers` markers (the ones that begin
    // intervals interval - markers + 1 to interval; EndOfScan unless each is
    // the RSTn expected there), and passes `bands` MCU rows. The caller
    // knows the markers lie there.
    void RestartAt(unsigned markers, unsigned interval, int bands);
    // Threaded decoding, at the end of a restart interval: whether one
    // thread, processing the marker now, would meet anything but the marker
    // itself: bytes other than fill bytes before it (a problem to record,
    // and in strict mode bytes that Realign hands back, where a 0xFF would
    // start the marker search inside them). A decoder started after that
    // marker would not see them. Tolerant mode after a fault (the rest of
    // the interval is passed over, as a started decoder does): false.
    bool BytesBeforeMarker();
    // Speculative threaded decoding (decode/speculative_scan.h), for a
    // sequential scan without restart intervals: its layout (false: not
    // such a decoder), where the decoder stands with its predictions, and
    // a move forward to such a state as if it had decoded everything
    // before it, `bands` MCU rows further on. EndOfScan when the data ends
    // before it.
    virtual bool SpecLayout(VrJSpecLayout* layout) const {
        (void)layout;
        return false;
    }
    VrJSpecState SpecState() const;
    void SpecStart(const VrJSpecState& state, int bands);
    // Scaled decoding, before the first row: the sequential decoders store
    // the coefficients of the scan's i-th component only up to zigzag index
    // last[i] (what its reduced transform reads; 63: all), and pass over the
    // rest of each block, while *off stays false (coefficient mode sets it
    // before the first band).
    virtual void DropUnread(const int* last, const bool* off) {
        (void)last;
        (void)off;
    }

protected:
    virtual void get_preds(short* pred) const { (void)pred; }
    virtual void set_preds(const short* pred) { (void)pred; }
    // order: the coefficient-order table of the driver's kernel table, for
    // the decoders that store coefficients beyond DC.
    VrJHuffDecoder(VrJIStream* stream, unsigned short restart, const int* order = nullptr);
    virtual void reset_on_restart() {}
    // One-component scans: counts off the block rows of `bands` MCU rows.
    virtual void pass_band_rows(int bands) { (void)bands; }
    void process_restart(VrJBitReader& reader);

    // The restart check before each MCU; true when a marker was processed.
    VRJ_HOT_INLINE bool restart_due(VrJBits& bits) {
        if (m_restart == 0 || --m_restartsToGo != 0) return false;
        // A separate reader object takes the call, so the caller's working
        // copy never has its address taken and stays in registers.
        VrJBitReader r{0, 0, m_stream, 1};
        bits.StoreTo(r);
        process_restart(r);
        bits = VrJBits(r);
        return true;
    }

    // One MCU row of an interleaved scan on a working copy of the reader:
    // the restart check before each MCU, then each component's blocks in
    // scan order. fn(entry) returns the block step step(bits, block) for
    // that component, so its tables and prediction are looked up once per
    // component, not once per block. In tolerant mode a fault ends the
    // MCU's restart interval instead of the decoding (one loop for both
    // modes: with two call sites the steps would no longer be inlined).
    template <class Fn>
    VRJ_HOT_INLINE void decode_mcus(const VrJMcuComps& g, short* band, Fn fn) {
        VrJBits b(m_reader);
        const bool tolerant = m_tolerant;
        for (int m = 0; m < g.McuCount; ++m, band += g.McuStride) {
            if (!tolerant)
                restart_due(b);
            else if (tolerant_due(b) == kSkip)
                continue;
            try {
                for (int c = 0; c < g.CompCount; ++c) {
                    const VrJDecCompEntry& e = g.Comp[c];
                    const auto step = fn(e);
                    short* blk = band + e.FirstCoef;
                    for (int i = 0; i < e.Blocks; ++i, blk += 64) step(b, blk);
                }
            } catch (const VrJExcept_BadJPEGStream& e) {
                if (!tolerant) throw;
                tolerant_fault(e);
            }
        }
        b.StoreTo(m_reader);
        overrun();
        end_band();
    }

    // The block rows of the next MCU row of a one-component scan, in the
    // order of vrj_for_comp_blocks, on a working copy of the reader: for each
    // block, fn(bits, block, restarted) after the restart check (restarted
    // says a marker was processed just before it). Nothing once the rows are
    // done. Tolerant mode as for decode_mcus.
    template <class Fn>
    VRJ_HOT_INLINE void decode_blocks(VrJCompRows& g, short* band, Fn fn) {
        const int rows = g.TakeRows();
        if (rows > 0) {
            VrJBits b(m_reader);
            const bool tolerant = m_tolerant;
            vrj_for_comp_blocks(band, g.FirstCoef, rows, g.H, g.BlocksPerRow, g.McuStride,
                                [&](short* blk) VRJ_HOT_LAMBDA {
                                    bool restarted;
                                    if (!tolerant) {
                                        restarted = restart_due(b);
                                    } else {
                                        const int due = tolerant_due(b);
                                        if (due == kSkip) return;
                                        restarted = due == kRestarted;
                                    }
                                    try {
                                        fn(b, blk, restarted);
                                    } catch (const VrJExcept_BadJPEGStream& e) {
                                        if (!tolerant) throw;
                                        tolerant_fault(e);
                                    }
                                });
            b.StoreTo(m_reader);
        }
        overrun();
        end_band();
    }

    // Tolerant mode: the restart check before each MCU (one-component
    // scans: each block), which also resynchronises after a fault: kSkip
    // when the MCU is to stay zero, kRestarted when a restart was processed
    // just before it, kDecode otherwise.
    enum { kSkip = 0, kDecode = 1, kRestarted = 2 };
    VRJ_HOT_INLINE int tolerant_due(VrJBits& bits) {
        if (m_dead) return kSkip;
        if (m_restart == 0 || --m_restartsToGo != 0) return m_lost ? kSkip : kDecode;
        // The bits still buffered are data (a marker is never taken into
        // them): dropped, after noting whether whole bytes were among them.
        const bool held = bits.Count >= 8;
        const unsigned long at = position(bits.Count);
        bits = VrJBits(0, 0, m_stream);
        return tolerant_restart(held, at);
    }
    int tolerant_restart(bool held, unsigned long at);
    // A fault inside an MCU: recorded; the rest of the interval stays zero.
    // The position is the stream's (the reader holds up to 8 bytes before
    // it): the handler reads nothing of the working copy, which would then
    // have to be kept in memory wherever the loop may raise.
    void tolerant_fault(const VrJExcept& e);

    // The stream position of the first whole byte not yet used, with
    // bitsHeld bits in the reader (stuffed zeros among them aside).
    unsigned long position(int bitsHeld) const;
    // e: the exception strict mode raises for it, if any.
    void record(VrJProblemKind kind, unsigned long offset, const VrJExcept* e = nullptr);
    // The runs past a band's end noted in the AC tables (m_acTbls): recorded
    // and cleared, one problem per table for an MCU row (or for the part of
    // one before a marker or a fault). After each row, and first thing in
    // the out-of-line steps that record.
    void overrun();
    // After each MCU row; after the last, the check that the data ends.
    VRJ_HOT_INLINE void end_band() {
        if (m_bandsLeft > 0 && --m_bandsLeft == 0) finish_scan();
    }
    void finish_scan();

    VrJIStream* m_stream;  // owned clone
    VrJBitReader m_reader;
    unsigned short m_restart;
    std::uint32_t m_restartsToGo;  // holds 65536: interval 65535 counts from 65536
    unsigned short m_nextRestart;
    const int* m_order;            // coefficient-order table of the driver's kernel table
    VrJProblemLog* m_log;          // null: nothing is recorded
    const VrJDecTblSet* m_acTbls;  // the subclass's tables, for overrun(); null: none
    int m_scan;                    // the scan's index, for the records
    long m_bandsLeft;              // MCU rows still to decode; 0: unknown or done
    unsigned long m_base;          // the stream position of m_stream's offset 0
    bool m_tolerant;
    // Tolerant mode only.
    bool m_lost;  // the rest of this restart interval stays zero
    bool m_dead;  // the rest of the scan stays zero
    int m_ahead;  // restart points to pass before decoding again, their marker already read
};

class VrJSeqDecoder : public VrJHuffDecoder {
public:
    VrJSeqDecoder(VrJIStream* stream, int mcuStride, int mcuCount, int compCount,
                  const VrJDecCompEntry* entries, const VrJHuffTbl* const* dcTbls,
                  const VrJHuffTbl* const* acTbls, unsigned short restart,
                  const VrJKernelSet& kernels = vrj_kernels());
    ~VrJSeqDecoder() override;
    void DecodeMCURow(short* band) override;
    bool SpecLayout(VrJSpecLayout* layout) const override;
    void DropUnread(const int* last, const bool* off) override;

protected:
    void reset_on_restart() override;
    void get_preds(short* pred) const override {
        for (int i = 0; i < 4; ++i) pred[i] = m_pred[i];
    }
    void set_preds(const short* pred) override {
        for (int i = 0; i < 4; ++i) m_pred[i] = pred[i];
    }

private:
    VrJDecTblSet m_tbls;
    short m_pred[4];
    VrJMcuComps m_comps;
    // DropUnread: per scan component, by AC table id; null m_skipOff: none.
    int m_last[4];
    VrJSkipTbl* m_skip[4];
    const bool* m_skipOff;
};

class VrJSeqCompDecoder : public VrJHuffDecoder {
public:
    VrJSeqCompDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                      int firstCoef, int h, int v, int dcId, int acId,
                      const VrJHuffTbl* const* dcTbls, const VrJHuffTbl* const* acTbls,
                      unsigned short restart, const VrJKernelSet& kernels = vrj_kernels());
    ~VrJSeqCompDecoder() override;
    void DecodeMCURow(short* band) override;
    void DropUnread(const int* last, const bool* off) override;

protected:
    void reset_on_restart() override;

private:
    VrJDecTblSet m_tbls;
    short m_pred;
    VrJCompRows m_rows;
    int m_last;  // DropUnread
    VrJSkipTbl* m_skip;
    const bool* m_skipOff;
    void pass_band_rows(int bands) override { m_rows.Pass(bands); }
};

class VrJPrgDCDecoder : public VrJHuffDecoder {
protected:
    VrJPrgDCDecoder(VrJIStream* stream, unsigned short restart) : VrJHuffDecoder(stream, restart) {}
};

class VrJPrgDCFirstDecoder : public VrJPrgDCDecoder {
public:
    VrJPrgDCFirstDecoder(VrJIStream* stream, int mcuStride, int mcuCount, int compCount, int al,
                         const VrJDecCompEntry* entries, const VrJHuffTbl* const* dcTbls,
                         unsigned short restart);
    ~VrJPrgDCFirstDecoder() override;
    void DecodeMCURow(short* band) override;

protected:
    void reset_on_restart() override;

private:
    VrJDecTblSet m_tbls;
    short m_pred[4];
    VrJMcuComps m_comps;
    int m_al;
};

class VrJPrgDCRefineDecoder : public VrJPrgDCDecoder {
public:
    VrJPrgDCRefineDecoder(VrJIStream* stream, int mcuStride, int mcuCount, int compCount, int al,
                          const VrJDecCompEntry* entries, unsigned short restart);
    ~VrJPrgDCRefineDecoder() override;
    void DecodeMCURow(short* band) override;

private:
    VrJMcuComps m_comps;
    int m_al;
};

class VrJPrgDCFirstCompDecoder : public VrJHuffDecoder {
public:
    VrJPrgDCFirstCompDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                             int firstCoef, int h, int v, int al, int dcId,
                             const VrJHuffTbl* const* dcTbls, unsigned short restart);
    ~VrJPrgDCFirstCompDecoder() override;
    void DecodeMCURow(short* band) override;

protected:
    void reset_on_restart() override;

private:
    VrJDecTblSet m_tbls;
    short m_pred;
    VrJCompRows m_rows;
    void pass_band_rows(int bands) override { m_rows.Pass(bands); }
    int m_al;
};

class VrJPrgDCRefineCompDecoder : public VrJHuffDecoder {
public:
    VrJPrgDCRefineCompDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                              int firstCoef, int h, int v, int al, unsigned short restart);
    ~VrJPrgDCRefineCompDecoder() override;
    void DecodeMCURow(short* band) override;

private:
    VrJCompRows m_rows;
    void pass_band_rows(int bands) override { m_rows.Pass(bands); }
    int m_al;
};

// What the AC first and AC refinement decoders share: one component's
// block rows, the band Ss..Se with point transform Al, one AC table, and the
// end-of-band run, which a restart clears.
class VrJPrgACDecoder : public VrJHuffDecoder {
public:
    // The AC first decoder takes it as its own (the class itself is abstract).
    VrJPrgACDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                    int firstCoef, int h, int v, int ss, int se, int al, int acId,
                    const VrJHuffTbl* const* acTbls, unsigned short restart,
                    const VrJKernelSet& kernels = vrj_kernels());

protected:
    void reset_on_restart() override;

    // The blocks of the next MCU row as decode_blocks walks them:
    // fn(bits, block, run), run being the blocks of the current EOB run
    // still to pass over (0 after a marker), for fn to count down or set.
    template <class Fn>
    VRJ_HOT_INLINE void decode_band(short* band, Fn fn) {
        unsigned run = m_run;
        decode_blocks(m_rows, band, [&](VrJBits& b, short* blk, bool restarted) VRJ_HOT_LAMBDA {
            if (restarted) run = 0;
            fn(b, blk, run);
        });
        m_run = static_cast<unsigned short>(run);
    }

    VrJDecTblSet m_tbls;
    unsigned short m_run;  // blocks still to pass over in the current EOB run
    VrJCompRows m_rows;
    void pass_band_rows(int bands) override { m_rows.Pass(bands); }
    int m_ss;
    int m_se;
    int m_al;
};

class VrJPrgACFirstDecoder : public VrJPrgACDecoder {
public:
    using VrJPrgACDecoder::VrJPrgACDecoder;
    void DecodeMCURow(short* band) override;
};

class VrJPrgACRefineDecoder : public VrJPrgACDecoder {
public:
    VrJPrgACRefineDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                          int firstCoef, int h, int v, int ss, int se, int al, int acId,
                          const VrJHuffTbl* const* acTbls, unsigned short restart,
                          const VrJKernelSet& kernels = vrj_kernels());
    void DecodeMCURow(short* band) override;

private:
    const VrJZigzagMaskTbl* m_zzTbl;  // the masks' form: see nonzero_mask_tbl
};

#endif
