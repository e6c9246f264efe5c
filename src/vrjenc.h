// vrjenc: the entropy encoders of the compressor (bit writer, sequential and
// progressive Huffman encoders).
#ifndef VRJENC_H
#define VRJENC_H

#include "vrjint.h"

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

// Symbol counts of one table, indexed by symbol.
typedef unsigned long VrJSymbolCounts[256];

// Raised for a symbol that has no code in the table in use.
[[noreturn]] void vrj_enc_no_code();

// Bit writer (T.81 F.1.2.3): the valid bits are the low Count bits of Acc,
// the oldest highest; bits above them are stale and never read. It holds up
// to 64 bits and emits whole bytes only when the next value would not fit;
// when bytes leave does not change which bytes leave, so the stream is the
// same as with any smaller accumulator.
struct VrJBitWriter {
    std::uint64_t Acc;
    int Count;
    VrJOStream* Stream;

    // Writes every whole byte held, 0xFF followed by a stuffed 0x00.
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
            for (int i = nb - 1; i >= 0; --i) Stream->PutByte(static_cast<unsigned char>(v >> (8 * i)));
        } else {
            for (int i = nb - 1; i >= 0; --i) {
                const unsigned char b = static_cast<unsigned char>(v >> (8 * i));
                Stream->PutByte(b);
                if (b == 0xFF) Stream->PutByte(0);
            }
        }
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
    // Fills the last byte with 1-bits; nothing at a byte boundary.
    void Pad() {
        Put(0x7F, 7);
        Emit();
        Count = 0;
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
    template <bool Out> void flush_run(VrJBitWriter& w);
    template <bool Out> void code_block(VrJBitWriter& w, const short* block);
    template <bool Out> void encode_row(const short* band);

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
    template <bool Out> void flush_run(VrJBitWriter& w);
    template <bool Out> void code_block(VrJBitWriter& w, const short* block);
    template <bool Out> void encode_row(const short* band);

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
