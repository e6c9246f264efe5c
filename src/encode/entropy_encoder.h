// The entropy encoders of the compressor (bit writer, sequential and
// progressive Huffman encoders).
#ifndef VRJ_ENCODE_ENTROPY_ENCODER_H
#define VRJ_ENCODE_ENTROPY_ENCODER_H

#include <vector>

#include "common/internal.h"
#include "dsp/block_mask.h"
#include "dsp/kernels.h"

// One component of an interleaved scan, as the compressor hands it over.
struct VrJEncCompEntry {
    int FirstCoef;  // offset of the component's first block inside an MCU, in coefficients
    int Blocks;     // blocks per MCU (h x v)
};

// Encoder table: a copy of the Huffman table with its code words.
struct VrJHuffEncTbl {
    VrJHuffTbl Table;
    // Size << 16 | Code, 0 for a symbol without code: one load per symbol.
    std::uint32_t Packed[256];
    // For the sequential AC coder, by symbol s = (run << 4) + size with
    // size 1 to 15 (0 elsewhere, also for symbols without code): AcSize
    // the code's length plus size; AcCode the code word shifted left by
    // size. At AcNegative + s: the same length, and the code word plus
    // 1 << size, so that adding c - 1 for a negative c (as a 32-bit value)
    // gives the code word and the low size bits of c - 1. Entries 256 (size
    // 16 after run 15) and AcNegative + 256 are 0.
    enum { AcNegative = 288 };
    unsigned char AcSize[2 * AcNegative];
    std::uint32_t AcCode[2 * AcNegative];
    explicit VrJHuffEncTbl(const VrJHuffTbl& t) : Table(t), Packed(), AcSize(), AcCode() {}

    static void* operator new(std::size_t size);
    static void operator delete(void* p);
};

// The forms of an encoder's row coder, instantiated from one template: with
// the portable, the SSE2 or (64-bit Arm) the Neon block masks, and the SSE2
// one compiled again for AVX2, BMI1, BMI2 and LZCNT (tzcnt, lzcnt, shlx in
// the loops, the sequential coder's value bits and sizes in AVX2; the same
// bytes). An encoder takes its form from the kernel table at construction.
enum VrJEncRows { VrJEncRows_Portable, VrJEncRows_Sse2, VrJEncRows_Bmi, VrJEncRows_Neon };
inline VrJEncRows vrj_enc_rows(const VrJKernelSet& k) {
    if (k.Masks == VrJMasks_Neon) return VrJEncRows_Neon;
    if (k.Masks != VrJMasks_Sse2) return VrJEncRows_Portable;
    return k.BmiRows ? VrJEncRows_Bmi : VrJEncRows_Sse2;
}

// Raised for a symbol that has no code in the table in use.
[[noreturn]] void vrj_enc_no_code();

// Bit writer (T.81 F.1.2.3): the valid bits are the low Count bits of Acc,
// the oldest highest; bits above them are stale and never read. It holds up
// to 64 bits; when bytes leave does not change which bytes leave, so the
// stream is the same as with any smaller accumulator. Whole bytes gather in
// a stage owned by the encoder, one 8-byte store per emission, without
// stuffing: FlushStage finds the 0xFF bytes in the whole stage at once and
// hands the bytes to the stream with a 0x00 after each. The stage goes to
// the stream when it fills, at markers and at the end of every EncodeMCURow
// and scan.
struct VrJBitWriter {
    enum {
        StageSize = 1024,
        StageLimit = StageSize - 16,  // an emission stores 8 bytes at Out
        // Room for one sequential block put through PutFast: at most 64
        // symbols with their bits and 3 ZRL between coefficients, about
        // 260 bytes, and the 8-byte stores.
        BlockLimit = StageSize - 288
    };

    std::uint64_t Acc;
    int Count;
    VrJOStream* Stream;
    unsigned char* Stage;  // StageSize bytes
    unsigned char* Out;    // next free byte of Stage

    void FlushStage() {
        const unsigned char* p = Stage;
        while (p != Out) {
            const void* ff = std::memchr(p, 0xFF, static_cast<std::size_t>(Out - p));
            const unsigned char* end = ff ? static_cast<const unsigned char*>(ff) + 1 : Out;
            Stream->Write(p, static_cast<unsigned long>(end - p));
            if (ff) Stream->PutByte(0);
            p = end;
        }
        Out = Stage;
    }
    // The top nb bytes of top (nb <= 8, top's bytes below them anything) to Out.
    VRJ_HOT_INLINE static unsigned char* Store(unsigned char* out, std::uint64_t top, unsigned nb) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        const std::uint64_t be = __builtin_bswap64(top);
        __builtin_memcpy(out, &be, 8);
#else
        for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(top >> (56 - 8 * i));
#endif
        return out + nb;
    }
    // Moves every whole byte held to the stage.
    void Emit() {
        if (Count < 8) return;
        Out = Store(Out, Acc << (64 - Count), static_cast<unsigned>(Count) >> 3);
        Count &= 7;
        if (Out > Stage + StageLimit) FlushStage();
    }
    // The low n bits of value, 1 <= n <= 32.
    void Put(std::uint32_t value, int n) {
        if (Count + n > 64) Emit();
        Acc = (Acc << n) | (value & ((std::uint64_t(1) << n) - 1));
        Count += n;
    }
    // Exactly n bits (1 <= n <= 32, nothing above them), then every whole
    // byte to the stage with no test (a test per symbol mispredicts often):
    // for Count <= 7 before, which it is after. The caller keeps the
    // stage's room (BeginBlock).
    VRJ_HOT_INLINE void PutFast(std::uint32_t bits, int n) {
        Acc = (Acc << n) | bits;
        const unsigned count = static_cast<unsigned>(Count + n);
        Out = Store(Out, Acc << (64 - count), count >> 3);
        Count = static_cast<int>(count & 7);
    }
    // Code word of symbol s of table t.
    void PutSymbol(const VrJHuffEncTbl* t, int s) {
        const std::uint32_t e = t->Packed[s];
        if (e == 0) vrj_enc_no_code();
        Put(e & 0xFFFF, static_cast<int>(e >> 16));
    }
    // Code word of symbol s, then the low n bits of value (n <= 16).
    void PutSymbol(const VrJHuffEncTbl* t, int s, std::uint32_t value, int n) {
        const std::uint32_t e = t->Packed[s];
        if (e == 0) vrj_enc_no_code();
        Put(((e & 0xFFFF) << n) | (value & ((1u << n) - 1)), static_cast<int>(e >> 16) + n);
    }
    // Code word of symbol s, then the low n bits of value (n <= 16), through PutFast.
    VRJ_HOT_INLINE void PutSymbolFast(const VrJHuffEncTbl* t, int s, std::uint32_t value, int n) {
        const std::uint32_t e = t->Packed[s];
        if (e == 0) vrj_enc_no_code();
        PutFast(((e & 0xFFFF) << n) | (value & ((1u << n) - 1)), static_cast<int>(e >> 16) + n);
    }
    VRJ_HOT_INLINE void PutSymbolFast(const VrJHuffEncTbl* t, int s) {
        const std::uint32_t e = t->Packed[s];
        if (e == 0) vrj_enc_no_code();
        PutFast(e & 0xFFFF, static_cast<int>(e >> 16));
    }
    // Ready for one sequential block put through PutFast: Count <= 7 and
    // the stage's room.
    VRJ_HOT_INLINE void BeginBlock() {
        Emit();
        if (Out > Stage + BlockLimit) FlushStage();
    }
    // Fills the last byte with 1-bits (nothing at a byte boundary) and hands
    // everything to the stream.
    void Pad() {
        Put(0x7F, 7);
        Emit();
        Count = 0;
        FlushStage();
    }
};

// Number of significant bits of |v|, 0 for 0.
inline int vrj_enc_size(int v) {
    const unsigned m = static_cast<unsigned>(v < 0 ? -v : v);
    return m ? 32 - __builtin_clz(m) : 0;
}

// A DC difference (16-bit): its size symbol with t, then its size bits, of
// diff - 1 when negative (T.81 F.1.2.1).
inline void vrj_enc_put_dc(VrJBitWriter& w, const VrJHuffEncTbl* t, int diff) {
    const int s = vrj_enc_size(diff);
    w.PutSymbol(t, s, static_cast<std::uint32_t>(diff < 0 ? diff - 1 : diff), s);
}

// The same for a value known not to be 0.
inline int vrj_enc_size_nz(int v) {
    return 32 - __builtin_clz(static_cast<unsigned>(v < 0 ? -v : v));
}

// A scan's own stream that keeps a byte string written many times over (the
// bytes of a run of empty blocks) as one record: its memory stays with the
// scan's other bytes, and Copy writes everything out in order. Data and
// Size give the bytes outside the runs.
class VrJScanStream : public VrJMemOStream {
public:
    // times copies of the n bytes at p, after what was written so far.
    void Repeat(const unsigned char* p, std::size_t n, std::uint64_t times);

protected:
    void do_copy(VrJOStream* dest) const override;

private:
    struct Run {
        std::size_t At;       // the position in the other bytes
        std::size_t Pattern;  // the string's first byte in m_patterns
        std::size_t Bytes;
        std::uint64_t Times;
    };
    std::vector<Run> m_runs;
    std::vector<unsigned char> m_patterns;
};

// times copies of the n bytes at p to s (a scan's own stream keeps them as one record).
void vrj_put_repeated(VrJOStream* s, const unsigned char* p, std::size_t n, std::uint64_t times);

// A piece of a sequential scan, one MCU row coded on its own into its own
// stream (threads). The joiner needs the bits ahead of the piece's first
// restart, whose padding depends on where the piece lands in the scan, and
// the bits after its last whole byte; from the first restart on the bytes
// are final, the marker included.
struct VrJPieceLog {
    VrJMemOStream* Stream;  // the piece encoder's own stream
    bool Restarted;         // a restart marker lies in the piece
    std::size_t HeadBytes;  // stuffed bytes ahead of the first restart's padding (or all)
    std::uint32_t HeadBits;
    int HeadCount;  // bits after them, before that padding
    std::uint32_t TailBits;
    int TailCount;  // bits after the last whole byte
};

// Base of all Huffman encoders: bit writer, restarts, modes, tables and
// their statistics, DHT and SOS. Table ids are indexed [0 DC, 1 AC][id].
class VrJHuffEncoder : public VrJEnthropyEncoder {
public:
    ~VrJHuffEncoder() override;
    void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) override;
    void BuildOptimalTbls() override;
    void WriteTbls(VrJHuffTbl** written, int ac) override;
    void WriteScanHeader() override;
    void FinishScan() override;

    // Pieces (sequential scans only): the next EncodeMCURow codes MCU row
    // band of the scan from the state one encoder would have there, prev
    // being the row before (its last DC values are the predictions; null
    // for the first). In output mode log's stream gets the bytes; EndPiece
    // leaves the last bits in log. Statistics need no log.
    virtual void BeginPiece(std::uint32_t band, const short* prev, VrJPieceLog* log);
    void EndPiece();
    // The table in use of class ac (0 DC, 1 AC) and id, or null.
    const VrJHuffTbl* Table(int ac, int id) const {
        return m_tbls[ac][id] ? &m_tbls[ac][id]->Table : nullptr;
    }
    // Adds the statistics another encoder of the same scan counted.
    void AddCounts(const VrJHuffEncoder& other);
    // The symbol counts of class ac and id in statistics mode, or null.
    const unsigned long* Counts(int ac, int id) const { return m_counts[ac][id]; }
    const VrJScanInfo& Scan() const { return m_scan; }
    // The next MCU row when every block of it is zero (zeros: such a band):
    // the same bits or counts as EncodeMCURow, at a cost that does not grow
    // with the blocks between two restart markers.
    virtual void EncodeEmptyRow(const short* zeros) { EncodeMCURow(zeros); }
    // Everything from now on goes to stream (threads: a scan coded into memory).
    void SetStream(VrJOStream* stream) {
        m_writer.FlushStage();
        m_stream = stream;
        m_writer.Stream = stream;
    }

protected:
    VrJHuffEncoder(const VrJScanInfo& scan, unsigned short restart, VrJOStream* stream);
    // Table id of class ac (0 DC, 1 AC) takes part in the scan: it gets a
    // count array for statistics mode, and SetTbls requires it.
    void use_table(int ac, int id);
    // Output held back (an end-of-band run), before a marker or the scan's end.
    virtual void flush_pending() {}
    // State that restarts with each interval (predictions, runs).
    virtual void reset_state() {}
    // Once output mode begins, after reset_state.
    virtual void on_output() {}

    // Restart counters and writer as after units MCUs (or blocks) of the
    // scan; the state reset.
    void begin_piece(std::uint64_t units, VrJPieceLog* log);

    // Restart step before one MCU (or block) written through the local copy w
    // of m_writer: the marker when one is due.
    void restart_step(VrJBitWriter& w) {
        if (m_restart != 0 && --m_restartsToGo == 0) {
            m_writer = w;
            do_restart();
            w = m_writer;
        }
    }
    // Pending run symbol of a progressive AC scan: EOBn with the low n bits of run.
    static void put_eob_run(VrJBitWriter& w, const VrJHuffEncTbl* t, unsigned run) {
        const int n = 31 - __builtin_clz(run);
        w.PutSymbol(t, n << 4, run, n);
    }
    static void count_eob_run(unsigned long* counts, unsigned run) {
        counts[(31 - __builtin_clz(run)) << 4] += 1;
    }

    // A run of n units (MCUs or blocks) of zero blocks, each after its
    // restart step: one(w) codes a unit as the row coder does, many(w, m)
    // m more that no marker separates, right after one.
    template <class One, class Many>
    void empty_run(std::uint64_t n, One one, Many many) {
        VrJBitWriter w = m_writer;
        while (n > 0) {
            restart_step(w);
            one(w);
            --n;
            std::uint64_t m = m_restart != 0 ? m_restartsToGo - 1 : n;
            if (m > n) m = n;
            if (m_restart != 0) m_restartsToGo -= static_cast<std::uint32_t>(m);
            many(w, m);
            n -= m;
        }
        m_writer = w;
        m_writer.FlushStage();
    }
    // many of empty_run for units that code bits: past the first unit of
    // an interval every unit codes the same bits (the predictions are 0), so
    // that eight of them are the same whole bytes each time. They are coded
    // once and repeated (counted once and multiplied).
    template <class One>
    void repeat_units(VrJBitWriter& w, std::uint64_t m, One one) {
        if (m >= 40) {
            for (int i = 0; i < 16; ++i) one(w);
            m -= 16;
            // Eight units from an empty stage.
            w.Emit();
            w.FlushStage();
            RepeatMark mark;
            begin_repeat(w, &mark);
            for (int i = 0; i < 8; ++i) one(w);
            m -= 8;
            m -= 8 * end_repeat(w, mark, m / 8);
        }
        for (; m > 0; --m) one(w);
    }

    VrJHuffEncTbl* m_tbls[2][4];
    unsigned long* m_counts[2][4];  // statistics mode only; null for unused ids
    VrJScanInfo m_scan;
    int m_mode;  // 0 statistics, 1 output
    VrJBitWriter m_writer;

private:
    // What repeat_units compares its eight units with.
    struct RepeatMark {
        int Count;
        std::uint64_t Acc;
        unsigned long Counts[8][256];  // statistics mode: the counts before
    };
    void begin_repeat(const VrJBitWriter& w, RepeatMark* mark) const;
    // The eight units after mark again times more, when they left the
    // writer as mark found it; returns times, or 0 when they did not.
    std::uint64_t end_repeat(VrJBitWriter& w, const RepeatMark& mark, std::uint64_t times);
    void do_restart();
    // Counts freed, mode = output, state and restart counters back to the scan's start.
    void begin_output();

    VrJOStream* m_stream;
    unsigned short m_restart;
    std::uint32_t m_restartsToGo;
    unsigned short m_nextRestart;
    VrJPieceLog* m_piece = nullptr;
    unsigned char m_stage[VrJBitWriter::StageSize];
};

// An interleaved scan (1 to 4 components), MCU by MCU.
class VrJHuffMcuEncoder : public VrJHuffEncoder {
protected:
    VrJHuffMcuEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                      const VrJEncCompEntry* entries, unsigned short restart, VrJOStream* stream);
    // fn(w, i, block) for each block of one MCU row, i the scan component.
    template <class BlockFn>
    void mcu_row(const short* band, BlockFn fn) {
        const int n = m_scan.CompNumber;
        VrJBitWriter w = m_writer;
        for (int mcu = 0; mcu < m_mcuCount; ++mcu, band += m_mcuStride) {
            restart_step(w);
            for (int i = 0; i < n; ++i) {
                const short* b = band + m_entries[i].FirstCoef;
                for (int j = 0; j < m_entries[i].Blocks; ++j, b += 64) fn(w, i, b);
            }
        }
        m_writer = w;
        m_writer.FlushStage();
    }
    // fn(w, i, block) for each block of one MCU row of zero blocks (zeros).
    template <class BlockFn>
    void empty_mcu_row(const short* zeros, BlockFn fn) {
        const int n = m_scan.CompNumber;
        const auto mcu = [&](VrJBitWriter& w) {
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < m_entries[i].Blocks; ++j) fn(w, i, zeros);
        };
        empty_run(static_cast<std::uint64_t>(m_mcuCount), mcu,
                  [&](VrJBitWriter& w, std::uint64_t m) { repeat_units(w, m, mcu); });
    }
    int mcu_count() const { return m_mcuCount; }
    // The last block of scan component i in a band.
    const short* last_block(const short* band, int i) const {
        return band + static_cast<std::size_t>(m_mcuCount - 1) * m_mcuStride +
               m_entries[i].FirstCoef + (m_entries[i].Blocks - 1) * 64;
    }

private:
    int m_mcuStride;
    int m_mcuCount;
    VrJEncCompEntry m_entries[4];
};

// A one-component scan, block by block, over the component's block rows.
class VrJHuffCompEncoder : public VrJHuffEncoder {
protected:
    VrJHuffCompEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h, int v,
                       const VrJScanInfo& scan, unsigned short restart, VrJOStream* stream);
    // The scan record of one component.
    static VrJScanInfo one_comp(int id, int td, int ta, int ss, int se, int ah, int al);
    void on_output() override { m_blockRowsLeft = m_blockRows; }
    // fn(w, block) for each block of the next MCU row (nothing past the last).
    template <class BlockFn>
    void comp_row(const short* band, BlockFn fn) {
        const int rows = m_blockRowsLeft < m_v ? m_blockRowsLeft : m_v;
        if (rows <= 0) return;
        m_blockRowsLeft -= rows;
        VrJBitWriter w = m_writer;
        vrj_for_comp_blocks(band, m_firstCoef, rows, m_h, m_blocksPerRow, m_mcuStride,
                            [&](const short* b) VRJ_HOT_LAMBDA {
                                restart_step(w);
                                fn(w, b);
                            });
        m_writer = w;
        m_writer.FlushStage();
    }
    // Blocks of the next MCU row (0 past the last), for a row of zero blocks.
    std::uint64_t take_empty_row() {
        const int rows = m_blockRowsLeft < m_v ? m_blockRowsLeft : m_v;
        if (rows <= 0) return 0;
        m_blockRowsLeft -= rows;
        return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(m_blocksPerRow);
    }
    // fn(w, block) for each block of the next MCU row of zero blocks (zeros).
    template <class BlockFn>
    void empty_comp_row(const short* zeros, BlockFn fn) {
        const auto block = [&](VrJBitWriter& w) { fn(w, zeros); };
        empty_run(take_empty_row(), block,
                  [&](VrJBitWriter& w, std::uint64_t m) { repeat_units(w, m, block); });
    }
    // The rows left as at MCU row band; returns the blocks before it and sets
    // *last to the last block of the row before (null when none).
    std::uint64_t seek_band(std::uint32_t band, const short* prev, const short** last);

private:
    int m_mcuStride;
    int m_blocksPerRow;
    int m_blockRows;
    int m_blockRowsLeft;
    int m_firstCoef;
    int m_h;
    int m_v;
};

#if VRJ_ENC_BMI
// The masks of the BMI rows, with the encoder table's offset for negative values.
using VrJMasksBmi = VrJMasksBmiT<VrJHuffEncTbl::AcNegative>;
#endif

// An encoder's row coder (code_row<M>, M the block masks' form) in the form
// chosen at construction; the BMI one is compiled a second time, everything
// inlined, for AVX2, BMI1, BMI2 and LZCNT.
struct VrJBmiRows {
#if defined(__SSE2__)
    template <class E>
#if VRJ_ENC_BMI
    __attribute__((target("avx2,bmi,bmi2,lzcnt"), flatten))
#endif
    static void
    Code(E& e, const short* band) {
#if VRJ_ENC_BMI
        e.template code_row<VrJMasksBmi>(band);
#else
        e.template code_row<VrJMasksSse2>(band);
#endif
    }
#endif
    // An encoder's EncodeMCURow.
    template <class E>
    static void Encode(E& e, const short* band) {
#if defined(__SSE2__)
        if (e.m_rows == VrJEncRows_Bmi) return Code(e, band);
        if (e.m_rows == VrJEncRows_Sse2) return e.template code_row<VrJMasksSse2>(band);
#endif
#if defined(__aarch64__)
        if (e.m_rows == VrJEncRows_Neon) return e.template code_row<VrJMasksNeon>(band);
#endif
        e.template code_row<VrJMasksPortable>(band);
    }
};

class VrJSeqEncoder : public VrJHuffMcuEncoder {
public:
    VrJSeqEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                  const VrJEncCompEntry* entries, unsigned short restart, VrJOStream* stream,
                  const VrJKernelSet& kernels = vrj_kernels());
    void EncodeMCURow(const short* band) override;
    void EncodeEmptyRow(const short* zeros) override;
    void BeginPiece(std::uint32_t band, const short* prev, VrJPieceLog* log) override;

protected:
    void reset_state() override;

private:
    friend struct VrJBmiRows;
    template <class M>
    void code_row(const short* band);

    short m_pred[4];
    VrJEncRows m_rows;
};

class VrJSeqCompEncoder : public VrJHuffCompEncoder {
public:
    VrJSeqCompEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h, int v,
                      int compId, int dcId, int acId, unsigned short restart, VrJOStream* stream,
                      const VrJKernelSet& kernels = vrj_kernels());
    void EncodeMCURow(const short* band) override;
    void EncodeEmptyRow(const short* zeros) override;
    void BeginPiece(std::uint32_t band, const short* prev, VrJPieceLog* log) override;

protected:
    void reset_state() override;

private:
    friend struct VrJBmiRows;
    template <class M>
    void code_row(const short* band);

    short m_pred;
    VrJEncRows m_rows;
};

// ---------------------------------------------------------------------------
// Progressive encoders (T.81 Annex G)
// ---------------------------------------------------------------------------

// DC first scan of 1 to 4 interleaved components.
class VrJPrgDCFirstEncoder : public VrJHuffMcuEncoder {
public:
    VrJPrgDCFirstEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                         const VrJEncCompEntry* entries, unsigned short restart,
                         VrJOStream* stream);
    void EncodeMCURow(const short* band) override;
    void EncodeEmptyRow(const short* zeros) override;

protected:
    void reset_state() override;

private:
    short m_pred[4];
};

// DC refinement scan of 1 to 4 interleaved components: one raw bit per block.
class VrJPrgDCRefineEncoder : public VrJHuffMcuEncoder {
public:
    VrJPrgDCRefineEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                          const VrJEncCompEntry* entries, unsigned short restart,
                          VrJOStream* stream);
    void EncodeMCURow(const short* band) override;
    void EncodeEmptyRow(const short* zeros) override;
};

// DC first scan of one component.
class VrJPrgDCFirstCompEncoder : public VrJHuffCompEncoder {
public:
    VrJPrgDCFirstCompEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h,
                             int v, int compId, int al, int dcId, unsigned short restart,
                             VrJOStream* stream);
    void EncodeMCURow(const short* band) override;
    void EncodeEmptyRow(const short* zeros) override;

protected:
    void reset_state() override;

private:
    short m_pred;
};

// DC refinement scan of one component.
class VrJPrgDCRefineCompEncoder : public VrJHuffCompEncoder {
public:
    VrJPrgDCRefineCompEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h,
                              int v, int compId, int al, unsigned short restart,
                              VrJOStream* stream);
    void EncodeMCURow(const short* band) override;
    void EncodeEmptyRow(const short* zeros) override;
};

// What the AC first and AC refinement encoders share: one component, the
// band Ss..Se with point transform Al, one AC table, the end-of-band run
// and the row coder in the form the kernel table gives. E, the encoder
// itself, codes a block with code_block<Out, M>(w, block, table, counts), M
// the block masks' form; the run may carry output of E's own, which
// flush_held<Out> sends (or, when counting, drops) after the run's symbol.
template <class E>
class VrJPrgACEncoder : public VrJHuffCompEncoder {
public:
    void EncodeMCURow(const short* band) override;
    // Zero blocks join the run: only a run that fills goes out.
    void EncodeEmptyRow(const short* zeros) override;

protected:
    VrJPrgACEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h, int v,
                    int compId, int ss, int se, int ah, int al, int acId, unsigned short restart,
                    VrJOStream* stream, const VrJKernelSet& kernels);
    void flush_pending() override;
    void reset_state() override { m_run = 0; }

    // Emits (or counts) the pending end-of-band run, then E's held output.
    template <bool Out>
    void flush_run(VrJBitWriter& w);
    // The block joins the run, which goes out once it is as long as a run
    // symbol carries (EOB14: 32767 blocks) or when full says so.
    template <bool Out>
    void join_run(VrJBitWriter& w, bool full) {
        if (++m_run == 0x7FFF || full) flush_run<Out>(w);
    }
    // No held output of its own.
    template <bool Out>
    void flush_held(VrJBitWriter&) {}

private:
    friend struct VrJBmiRows;
    // The mode picks the table or the counts once per row.
    template <class M>
    void code_row(const short* band);
    E& self() { return static_cast<E&>(*this); }

    VrJEncRows m_rows;
    unsigned short m_run;
};

// AC first scan of one component, with end-of-band runs.
class VrJPrgACFirstEncoder : public VrJPrgACEncoder<VrJPrgACFirstEncoder> {
public:
    VrJPrgACFirstEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h,
                         int v, int compId, int ss, int se, int al, int acId,
                         unsigned short restart, VrJOStream* stream,
                         const VrJKernelSet& kernels = vrj_kernels());

private:
    friend class VrJPrgACEncoder<VrJPrgACFirstEncoder>;
    template <bool Out, class M>
    void code_block(VrJBitWriter& w, const short* block, const VrJHuffEncTbl* t,
                    unsigned long* counts);
};

// AC refinement scan of one component, with buffered correction bits.
class VrJPrgACRefineEncoder : public VrJPrgACEncoder<VrJPrgACRefineEncoder> {
public:
    // The run is cut once more than CorrectionLimit bits wait: a block adds
    // at most 63, so the buffer never overflows.
    enum { CorrectionBufferSize = 2048, CorrectionLimit = CorrectionBufferSize - 63 };

    VrJPrgACRefineEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h,
                          int v, int compId, int ss, int se, int al, int acId,
                          unsigned short restart, VrJOStream* stream,
                          const VrJKernelSet& kernels = vrj_kernels());
    ~VrJPrgACRefineEncoder() override;

protected:
    void reset_state() override;

private:
    friend class VrJPrgACEncoder<VrJPrgACRefineEncoder>;
    // The run's BE correction bits.
    template <bool Out>
    void flush_held(VrJBitWriter& w);
    template <bool Out, class M>
    void code_block(VrJBitWriter& w, const short* block, const VrJHuffEncTbl* t,
                    unsigned long* counts);

    int m_be;
    unsigned char* m_bits;  // CorrectionBufferSize bytes, one bit each
};

// Defined with the progressive encoders.
extern template class VrJPrgACEncoder<VrJPrgACFirstEncoder>;
extern template class VrJPrgACEncoder<VrJPrgACRefineEncoder>;

#endif
