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
    explicit VrJHuffEncTbl(const VrJHuffTbl& t) : Table(t), Code(), Size() {}
};

// Bit writer: at most 32 buffered bits, the oldest highest.
struct VrJBitWriter {
    std::uint32_t Acc;
    int Count;
    VrJOStream* Stream;
};

// Base of all Huffman encoders: bit writer, restarts, modes, DHT and SOS.
class VrJHuffEncoder : public VrJEnthropyEncoder {
public:
    ~VrJHuffEncoder() override;

protected:
    VrJHuffEncoder(unsigned short restart, VrJOStream* stream);
    virtual void on_restart() { reset_state(); }
    virtual void reset_state() {}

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
};

// Progressive encoders (declared here, built with the progressive encoder).
class VrJPrgDCFirstEncoder;
class VrJPrgDCRefineEncoder;
class VrJPrgDCFirstCompEncoder;
class VrJPrgDCRefineCompEncoder;
class VrJPrgACFirstEncoder;
class VrJPrgACRefineEncoder;

#endif
