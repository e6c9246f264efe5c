// vrjenc: the entropy encoders of the compressor (bit writer, sequential and
// progressive Huffman encoders).
#ifndef VRJENC_H
#define VRJENC_H

#include "vrjint.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// One component of an interleaved scan, as the compressor hands it over.
struct VrJEncCompEntry {
    int FirstCoef;  // offset of the component's first block inside an MCU, in coefficients
    int Blocks;     // blocks per MCU (h x v)
};

// Encoder table: a copy of the Huffman table with its code words and lengths.
struct VrJHuffEncTbl {
    VrJHuffTbl Table;
    unsigned short Code[256];
    int Size[256];  // 0 for a symbol without code
    // Size << 16 | Code, 0 for a symbol without code: one load per symbol.
    std::uint32_t Packed[256];
    explicit VrJHuffEncTbl(const VrJHuffTbl& t) : Table(t), Code(), Size(), Packed() {}

    static void* operator new(std::size_t size);
    static void operator delete(void* p);
};

// Raised for a symbol that has no code in the table in use.
[[noreturn]] void vrj_enc_no_code();

// Bit writer (T.81 F.1.2.3): the valid bits are the low Count bits of Acc,
// the oldest highest; bits above them are stale and never read. It holds up
// to 64 bits and emits whole bytes only when the next value would not fit;
// when bytes leave does not change which bytes leave, so the stream is the
// same as with any smaller accumulator. Emitted bytes gather in a small
// stage owned by the encoder (one 8-byte store per emission when no 0xFF is
// among them) and go to the stream when it fills, at markers and at the end
// of every EncodeMCURow and scan.
struct VrJBitWriter {
    enum { StageSize = 256, StageLimit = 240 };  // one emission adds at most 16 bytes

    std::uint64_t Acc;
    int Count;
    VrJOStream* Stream;
    unsigned char* Stage;  // StageSize bytes
    unsigned char* Out;    // next free byte of Stage

    void FlushStage() {
        if (Out != Stage) {
            Stream->Write(Stage, static_cast<unsigned long>(Out - Stage));
            Out = Stage;
        }
    }
    // Moves every whole byte held to the stage, 0xFF followed by a stuffed 0x00.
    void Emit() {
        const int nb = Count >> 3;
        if (nb == 0) return;
        Count &= 7;
        const std::uint64_t v = Acc >> Count;  // the nb bytes, oldest highest
        const std::uint64_t live = nb == 8 ? ~std::uint64_t(0) : (std::uint64_t(1) << (8 * nb)) - 1;
        // A flag in a live byte means some live byte is 0xFF (a flag only
        // spreads upwards from a real one).
        const std::uint64_t t = ~v;
        const std::uint64_t ff = (t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull & live;
        if (!ff) {
            const std::uint64_t top = v << (64 - 8 * nb);  // oldest byte highest
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            const std::uint64_t be = __builtin_bswap64(top);
            __builtin_memcpy(Out, &be, 8);
#else
            for (int i = 0; i < 8; ++i) Out[i] = static_cast<unsigned char>(top >> (56 - 8 * i));
#endif
            Out += nb;
        } else {
            for (int i = nb - 1; i >= 0; --i) {
                const unsigned char b = static_cast<unsigned char>(v >> (8 * i));
                *Out++ = b;
                if (b == 0xFF) *Out++ = 0;
            }
        }
        if (Out > Stage + StageLimit) FlushStage();
    }
    // The low n bits of value, 1 <= n <= 32.
    void Put(std::uint32_t value, int n) {
        if (Count + n > 64) Emit();
        Acc = (Acc << n) | (value & ((std::uint64_t(1) << n) - 1));
        Count += n;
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

// Masks of coefficients of a block (natural order): bit i for position i.
// Nonzero: |c| >> al is not 0. One: |c| >> al is exactly 1.
inline void vrj_block_masks(const short* b, int al, std::uint64_t* nonzero, std::uint64_t* one) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i shift = _mm_cvtsi32_si128(al);
    const __m128i* p = reinterpret_cast<const __m128i*>(b);
    std::uint64_t z = 0, o = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i a = _mm_loadu_si128(p + 2 * i);
        __m128i c = _mm_loadu_si128(p + 2 * i + 1);
        // |x| as unsigned 16 bits (-32768 gives 32768), then >> al.
        const __m128i sa = _mm_srai_epi16(a, 15), sc = _mm_srai_epi16(c, 15);
        a = _mm_srl_epi16(_mm_sub_epi16(_mm_xor_si128(a, sa), sa), shift);
        c = _mm_srl_epi16(_mm_sub_epi16(_mm_xor_si128(c, sc), sc), shift);
        const __m128i isZero = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(c, zero));
        const __m128i isOne = _mm_packs_epi16(_mm_cmpeq_epi16(a, ones), _mm_cmpeq_epi16(c, ones));
        z |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(isZero)))
             << (16 * i);
        o |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(isOne)))
             << (16 * i);
    }
    *nonzero = ~z;
    if (one) *one = o;
#else
    std::uint64_t z = 0, o = 0;
    for (int i = 0; i < 64; ++i) {
        const int a = (b[i] < 0 ? -b[i] : b[i]) >> al;
        z |= static_cast<std::uint64_t>(a != 0) << i;
        o |= static_cast<std::uint64_t>(a == 1) << i;
    }
    *nonzero = z;
    if (one) *one = o;
#endif
}

// Bit i set when b[i] is not 0.
inline std::uint64_t vrj_nonzero_mask(const short* b) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i* p = reinterpret_cast<const __m128i*>(b);
    std::uint64_t z = 0;
    for (int i = 0; i < 4; ++i) {
        // Saturating packs keep zero and non-zero apart.
        const __m128i v =
            _mm_packs_epi16(_mm_loadu_si128(p + 2 * i), _mm_loadu_si128(p + 2 * i + 1));
        z |= static_cast<std::uint64_t>(
                 static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))))
             << (16 * i);
    }
    return ~z;
#else
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i) m |= static_cast<std::uint64_t>(b[i] != 0) << i;
    return m;
#endif
}

// Natural-order masks to zigzag order, a byte at a time.
struct VrJZigzagMasks {
    std::uint64_t Byte[8][256];
    VrJZigzagMasks();
};
extern const VrJZigzagMasks vrj_zigzag_masks;

inline std::uint64_t vrj_zigzag_mask(std::uint64_t nat) {
    const VrJZigzagMasks& t = vrj_zigzag_masks;
    return t.Byte[0][nat & 0xFF] | t.Byte[1][(nat >> 8) & 0xFF] | t.Byte[2][(nat >> 16) & 0xFF] |
           t.Byte[3][(nat >> 24) & 0xFF] | t.Byte[4][(nat >> 32) & 0xFF] |
           t.Byte[5][(nat >> 40) & 0xFF] | t.Byte[6][(nat >> 48) & 0xFF] | t.Byte[7][nat >> 56];
}

// Bits ss to se (0 <= ss <= se <= 63).
inline std::uint64_t vrj_band_mask(int ss, int se) {
    return ((~std::uint64_t(0)) >> (63 - se)) & ((~std::uint64_t(0)) << ss);
}

// Base of all Huffman encoders: bit writer, restarts, modes, DHT and SOS.
class VrJHuffEncoder : public VrJEnthropyEncoder {
public:
    ~VrJHuffEncoder() override;

protected:
    VrJHuffEncoder(unsigned short restart, VrJOStream* stream);
    virtual void on_restart() { reset_state(); }
    virtual void reset_state() {}

    // Restart step before one MCU (or block): true when a marker is due now.
    bool restart_due() { return m_restart != 0 && --m_restartsToGo == 0; }
    // The marker itself (on_restart, then padding and RSTn in output mode).
    void do_restart();
    // Mode = output; state and restart counters back to the scan's start.
    void begin_output();
    // Sets/builds one encoder table.
    static VrJHuffEncTbl* make_table(const VrJHuffTbl& t);
    static VrJHuffEncTbl* make_optimal_table(const unsigned long* counts);
    static unsigned long* make_counts();
    // DHT segments of tbls that differ from written[id].
    void write_tbls(VrJHuffEncTbl* const* tbls, VrJHuffTbl** written, int ac);
    // SOS of one component.
    void write_sos1(int id, int td, int ta, int ss, int se, int ah, int al);
    // SOS of several components from the scan record.
    void write_sos(const VrJScanInfo& scan);
    // Pending run symbol of a progressive AC scan: EOBn with the low n bits of run.
    static void put_eob_run(VrJBitWriter& w, const VrJHuffEncTbl* t, unsigned run) {
        const int n = 31 - __builtin_clz(run);
        w.PutSymbol(t, n << 4, run, n);
    }
    static void count_eob_run(unsigned long* counts, unsigned run) {
        counts[(31 - __builtin_clz(run)) << 4] += 1;
    }

    VrJOStream* m_stream;
    unsigned short m_restart;
    std::uint32_t m_restartsToGo;
    unsigned short m_nextRestart;
    int m_mode;  // 0 statistics, 1 output
    VrJBitWriter m_writer;
    unsigned char m_stage[VrJBitWriter::StageSize];
};

class VrJSeqEncoder : public VrJHuffEncoder {
public:
    VrJSeqEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                  const VrJEncCompEntry* entries, unsigned short restart, VrJOStream* stream);
    ~VrJSeqEncoder() override;
    void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) override;
    void BuildOptimalTbls() override;
    void WriteTbls(VrJHuffTbl** written, int ac) override;
    void WriteScanHeader() override;
    void EncodeMCURow(const short* band) override;
    void FinishScan() override;

protected:
    void reset_state() override;

private:
    void finish_set();

    int m_dcUsed[4];
    int m_acUsed[4];
    VrJHuffEncTbl* m_dcTbls[4];
    VrJHuffEncTbl* m_acTbls[4];
    unsigned long* m_dcCounts[4];
    unsigned long* m_acCounts[4];
    short m_pred[4];
    int m_mcuStride;
    int m_mcuCount;
    VrJEncCompEntry m_entries[4];
    VrJScanInfo m_scan;
};

class VrJSeqCompEncoder : public VrJHuffEncoder {
public:
    VrJSeqCompEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h, int v,
                      int compId, int dcId, int acId, unsigned short restart, VrJOStream* stream);
    ~VrJSeqCompEncoder() override;
    void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) override;
    void BuildOptimalTbls() override;
    void WriteTbls(VrJHuffTbl** written, int ac) override;
    void WriteScanHeader() override;
    void EncodeMCURow(const short* band) override;
    void FinishScan() override;

protected:
    void reset_state() override;

private:
    void finish_set();

    int m_compId;
    VrJHuffEncTbl* m_dcTbls[4];
    VrJHuffEncTbl* m_acTbls[4];
    unsigned long* m_dcCounts[4];
    unsigned long* m_acCounts[4];
    short m_pred;
    int m_mcuStride;
    int m_blocksPerRow;
    int m_blockRows;
    int m_blockRowsLeft;
    int m_firstCoef;
    int m_v;
    int m_h;
    int m_dcId;
    int m_acId;
};

// ---------------------------------------------------------------------------
// Progressive encoders (T.81 Annex G)
// ---------------------------------------------------------------------------

// DC first scan of 1 to 4 interleaved components.
class VrJPrgDCFirstEncoder : public VrJHuffEncoder {
public:
    VrJPrgDCFirstEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                         const VrJEncCompEntry* entries, unsigned short restart,
                         VrJOStream* stream);
    ~VrJPrgDCFirstEncoder() override;
    void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) override;
    void BuildOptimalTbls() override;
    void WriteTbls(VrJHuffTbl** written, int ac) override;
    void WriteScanHeader() override;
    void EncodeMCURow(const short* band) override;
    void FinishScan() override;

protected:
    void reset_state() override;

private:
    void finish_set();

    int m_dcUsed[4];
    VrJHuffEncTbl* m_dcTbls[4];
    unsigned long* m_dcCounts[4];
    short m_pred[4];
    int m_mcuStride;
    int m_mcuCount;
    VrJEncCompEntry m_entries[4];
    VrJScanInfo m_scan;
};

// DC refinement scan of 1 to 4 interleaved components: one raw bit per block.
class VrJPrgDCRefineEncoder : public VrJHuffEncoder {
public:
    VrJPrgDCRefineEncoder(int mcuStride, int mcuCount, const VrJScanInfo& scan,
                          const VrJEncCompEntry* entries, unsigned short restart,
                          VrJOStream* stream);
    ~VrJPrgDCRefineEncoder() override;
    void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) override;
    void BuildOptimalTbls() override;
    void WriteTbls(VrJHuffTbl** written, int ac) override;
    void WriteScanHeader() override;
    void EncodeMCURow(const short* band) override;
    void FinishScan() override;

private:
    int m_mcuStride;
    int m_mcuCount;
    VrJEncCompEntry m_entries[4];
    VrJScanInfo m_scan;
};

// DC first scan of one component.
class VrJPrgDCFirstCompEncoder : public VrJHuffEncoder {
public:
    VrJPrgDCFirstCompEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h,
                             int v, int compId, int al, int dcId, unsigned short restart,
                             VrJOStream* stream);
    ~VrJPrgDCFirstCompEncoder() override;
    void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) override;
    void BuildOptimalTbls() override;
    void WriteTbls(VrJHuffTbl** written, int ac) override;
    void WriteScanHeader() override;
    void EncodeMCURow(const short* band) override;
    void FinishScan() override;

protected:
    void reset_state() override;

private:
    void finish_set();

    int m_compId;
    VrJHuffEncTbl* m_dcTbls[4];
    unsigned long* m_dcCounts[4];
    short m_pred;
    int m_mcuStride;
    int m_blocksPerRow;
    int m_blockRows;
    int m_blockRowsLeft;
    int m_firstCoef;
    int m_v;
    int m_h;
    int m_al;
    int m_dcId;
};

// DC refinement scan of one component.
class VrJPrgDCRefineCompEncoder : public VrJHuffEncoder {
public:
    VrJPrgDCRefineCompEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h,
                              int v, int compId, int al, unsigned short restart,
                              VrJOStream* stream);
    ~VrJPrgDCRefineCompEncoder() override;
    void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) override;
    void BuildOptimalTbls() override;
    void WriteTbls(VrJHuffTbl** written, int ac) override;
    void WriteScanHeader() override;
    void EncodeMCURow(const short* band) override;
    void FinishScan() override;

private:
    int m_compId;
    int m_mcuStride;
    int m_blocksPerRow;
    int m_blockRowsLeft;
    int m_firstCoef;
    int m_v;
    int m_h;
    int m_al;
};

// AC first scan of one component, with end-of-band runs.
class VrJPrgACFirstEncoder : public VrJHuffEncoder {
public:
    VrJPrgACFirstEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h,
                         int v, int compId, int ss, int se, int al, int acId,
                         unsigned short restart, VrJOStream* stream);
    ~VrJPrgACFirstEncoder() override;
    void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) override;
    void BuildOptimalTbls() override;
    void WriteTbls(VrJHuffTbl** written, int ac) override;
    void WriteScanHeader() override;
    void EncodeMCURow(const short* band) override;
    void FinishScan() override;

protected:
    void on_restart() override;
    void reset_state() override;

private:
    void finish_set();
    // Emits (or counts) the pending end-of-band run.
    template <bool Out>
    void flush_run(VrJBitWriter& w);
    template <bool Out>
    void code_block(VrJBitWriter& w, const short* block);
    template <bool Out>
    void encode_row(const short* band);

    int m_compId;
    VrJHuffEncTbl* m_acTbls[4];
    unsigned long* m_acCounts[4];
    unsigned short m_run;
    int m_mcuStride;
    int m_blocksPerRow;
    int m_blockRows;
    int m_blockRowsLeft;
    int m_firstCoef;
    int m_v;
    int m_h;
    int m_ss;
    int m_se;
    int m_al;
    int m_acId;
};

// AC refinement scan of one component, with buffered correction bits.
class VrJPrgACRefineEncoder : public VrJHuffEncoder {
public:
    enum { CorrectionBufferSize = 2048, CorrectionLimit = 1985 };

    VrJPrgACRefineEncoder(int mcuStride, int blocksPerRow, int blockRows, int firstCoef, int h,
                          int v, int compId, int ss, int se, int al, int acId,
                          unsigned short restart, VrJOStream* stream);
    ~VrJPrgACRefineEncoder() override;
    void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) override;
    void BuildOptimalTbls() override;
    void WriteTbls(VrJHuffTbl** written, int ac) override;
    void WriteScanHeader() override;
    void EncodeMCURow(const short* band) override;
    void FinishScan() override;

protected:
    void on_restart() override;
    void reset_state() override;

private:
    void finish_set();
    // The pending run and its BE correction bits.
    template <bool Out>
    void flush_run(VrJBitWriter& w);
    template <bool Out>
    void code_block(VrJBitWriter& w, const short* block);
    template <bool Out>
    void encode_row(const short* band);

    int m_compId;
    VrJHuffEncTbl* m_acTbls[4];
    unsigned long* m_acCounts[4];
    unsigned short m_run;
    int m_be;
    unsigned char* m_bits;  // CorrectionBufferSize bytes, one bit each
    int m_mcuStride;
    int m_blocksPerRow;
    int m_blockRows;
    int m_blockRowsLeft;
    int m_firstCoef;
    int m_v;
    int m_h;
    int m_ss;
    int m_se;
    int m_al;
    int m_acId;
};

#endif
