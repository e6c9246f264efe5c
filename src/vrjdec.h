// vrjdec: the entropy decoders of the decompressor (bit reader, sequential
// and progressive Huffman decoders).
#ifndef VRJDEC_H
#define VRJDEC_H

#include "vrjint.h"

// One component of an interleaved scan, as the decompressor hands it over.
struct VrJDecCompEntry {
    int FirstCoef;  // offset of the component's first block inside an MCU, in coefficients
    int Blocks;     // blocks per MCU (h x v)
    int Slot;       // DC prediction slot: the component's position in the scan, 0..3
    int Td;         // DC table id
    int Ta;         // AC table id
};

// Decoder lookup block built from one VrJHuffTbl.
struct VrJHuffDecTbl {
    unsigned char Values[256];
    long ValOffset[17];
    long MaxCode[18];
    VrJFastTblEntry Fast[256];
};

// Bit reader over a stream: at most 32 buffered bits, the oldest highest.
struct VrJBitReader {
    std::uint32_t Acc;
    int Count;
    VrJIStream* Stream;
    int Borrowed;
};

// Base of all Huffman decoders: stream copy, bit reader, restart handling.
class VrJHuffDecoder : public VrJEnthropyDecoder {
public:
    ~VrJHuffDecoder() override;

protected:
    VrJHuffDecoder(VrJIStream* stream, unsigned short restart);
    virtual void reset_on_restart() {}
    void process_restart(VrJBitReader& reader);

    VrJIStream* m_stream;  // owned clone
    VrJBitReader m_reader;
    unsigned short m_restart;
    std::uint32_t m_restartsToGo;
    unsigned short m_nextRestart;
    const int* m_order;    // coefficient-order table of the kernel set in use
};

class VrJSeqDecoder : public VrJHuffDecoder {
public:
    VrJSeqDecoder(VrJIStream* stream, int mcuStride, int mcuCount, int compCount,
                  const VrJDecCompEntry* entries, const VrJHuffTbl* const* dcTbls,
                  const VrJHuffTbl* const* acTbls, unsigned short restart);
    ~VrJSeqDecoder() override;
    void DecodeMCURow(short* band) override;

protected:
    void reset_on_restart() override;
};

class VrJSeqCompDecoder : public VrJHuffDecoder {
public:
    VrJSeqCompDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                      int firstCoef, int h, int v, int dcId, int acId,
                      const VrJHuffTbl* const* dcTbls, const VrJHuffTbl* const* acTbls,
                      unsigned short restart);
    ~VrJSeqCompDecoder() override;
    void DecodeMCURow(short* band) override;

protected:
    void reset_on_restart() override;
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
};

class VrJPrgDCRefineDecoder : public VrJPrgDCDecoder {
public:
    VrJPrgDCRefineDecoder(VrJIStream* stream, int mcuStride, int mcuCount, int compCount, int al,
                          const VrJDecCompEntry* entries, unsigned short restart);
    ~VrJPrgDCRefineDecoder() override;
    void DecodeMCURow(short* band) override;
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
};

class VrJPrgDCRefineCompDecoder : public VrJHuffDecoder {
public:
    VrJPrgDCRefineCompDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                              int firstCoef, int h, int v, int al, unsigned short restart);
    ~VrJPrgDCRefineCompDecoder() override;
    void DecodeMCURow(short* band) override;
};

class VrJPrgACFirstDecoder : public VrJHuffDecoder {
public:
    VrJPrgACFirstDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                         int firstCoef, int h, int v, int ss, int se, int al, int acId,
                         const VrJHuffTbl* const* acTbls, unsigned short restart);
    ~VrJPrgACFirstDecoder() override;
    void DecodeMCURow(short* band) override;

protected:
    void reset_on_restart() override;
};

class VrJPrgACRefineDecoder : public VrJHuffDecoder {
public:
    VrJPrgACRefineDecoder(VrJIStream* stream, int mcuStride, int blocksPerRow, int blockRows,
                          int firstCoef, int h, int v, int ss, int se, int al, int acId,
                          const VrJHuffTbl* const* acTbls, unsigned short restart);
    ~VrJPrgACRefineDecoder() override;
    void DecodeMCURow(short* band) override;

protected:
    void reset_on_restart() override;
};

#endif
