// The entropy decoders of the decompressor: the Huffman decoders' base
// (restarts, problems, tolerant mode), the sequential and progressive ones.
#ifndef VRJ_DECODE_ENTROPY_DECODER_H
#define VRJ_DECODE_ENTROPY_DECODER_H

#include "common/internal.h"
#include "common/stream_window.h"
#include "decode/bit_reader.h"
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
    bool SpecLayout(VrJSpecLayout* layout) const override;
    void DropUnread(const int* last, const bool* off) override;

protected:
    void reset_on_restart() override;
    void get_preds(short* pred) const override { pred[0] = m_pred; }
    void set_preds(const short* pred) override { m_pred = pred[0]; }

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
