// The compressor's frame description: geometry, components, MCU layout, restart interval,
// kernels, quantization and the options the band work follows, with that band work.
#ifndef VRJ_ENCODE_FRAME_LAYOUT_H
#define VRJ_ENCODE_FRAME_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/internal.h"
#include "encode/trellis_quantizer.h"

// The frame as the compressor codes it. The compressor (VrJCompressorState,
// which derives from it) fills it in at construction and through its
// options, and leaves it alone from the first row or band on; the scan
// setup, the encoder factory and the threads read it, and on the threads
// the band work runs on it from several workers at once.
class VrJFrameLayout {
public:
    typedef VrJCompressor::CompInfo CompInfo;

    std::uint32_t Width() const { return m_width; }
    std::uint32_t Height() const { return m_height; }
    int CompCount() const { return m_compCount; }
    // Identifier, factors, table slots, block placement and divisors.
    const CompInfo& Comp(int i) const { return m_comps[i]; }
    bool Progressive() const { return m_compType == VrJCT_Progressive; }
    unsigned short Restart() const { return m_restart; }  // MCUs, 0 for none
    int Optimize() const { return m_optimize; }
    int TwoPasses() const { return m_twoPass; }
    int CoefficientInput() const { return m_coefInput; }
    int Accurate() const { return m_accurate; }
    // A band is one MCU row: McusPerRow MCUs of CoefsPerMCU values, from
    // McuHeight rows of RowBytes bytes (the width padded to whole MCUs).
    std::uint32_t McusPerRow() const { return m_mcusPerRow; }
    std::uint32_t McuRows() const { return m_mcuRows; }
    int McuHeight() const { return m_mcuHeight; }
    int CoefsPerMCU() const { return m_coefsPerMCU; }
    std::uint32_t PaddedWidth() const { return m_paddedWidth; }
    std::uint32_t RowBytes() const { return m_bufRowBytes; }
    std::size_t BandValues() const {
        return static_cast<std::size_t>(m_coefsPerMCU) * m_mcusPerRow;
    }
    const VrJKernelSet& Kernels() const { return *m_kernels; }

    // The band work on MCUs first..first+count-1 of a band. ConvertBand:
    // the samples of the components from rows padded to the MCU width.
    // QuantizeBand: those samples, of band index, transformed and quantized.
    void ConvertBand(unsigned char* const* rows, short* band, unsigned first, unsigned count) const;
    void QuantizeBand(short* band, std::uint32_t index, unsigned first, unsigned count) const;

protected:
    // The converters of the samplings without row kernels (m_converter).
    void RGB_YCC(unsigned char* const* rows, short* band, unsigned first, unsigned count) const;
    void NopConvert(unsigned char* const* rows, short* band, unsigned first, unsigned count) const;
    // QuantizeBand with trellis or deringing.
    void rdo_quantize(short* band, std::uint32_t index, unsigned first, unsigned count) const;

    VrJColorSpace m_colorSpace;
    VrJCompressionType m_compType;
    int m_huffman;
    int m_optimize;
    unsigned short m_restart;
    std::uint32_t m_width, m_height;
    int m_compCount;
    CompInfo m_comps[8];
    int m_maxH, m_maxV;
    std::uint32_t m_paddedWidth, m_paddedHeight;
    int m_mcuWidth, m_mcuHeight;
    std::uint32_t m_mcusPerRow, m_mcuRows;
    int m_blocksPerMCU;
    int m_coefsPerMCU;
    std::uint32_t m_inRowBytes;
    std::uint32_t m_bufRowBytes;
    // MCUs first..first+count-1 of a band from the rows; null where the
    // row kernels convert (ConvertBand, or the compressor row by row).
    void (VrJFrameLayout::*m_converter)(unsigned char* const* rows, short* band, unsigned first,
                                        unsigned count) const = nullptr;
    const VrJKernelSet* m_kernels;  // taken at construction: colour, forward DCT, row coders
    int m_coefInput = 0;            // made for coefficients, not rows
    int m_twoPass = 0;              // optimal tables from a first pass over the bands
    int m_accurate = 0;             // SetAccurateEncoding
    int m_wholeLevels = 0;          // SetWholeLevels
    // The rate-distortion quantizer, when trellis or deringing is on.
    std::unique_ptr<VrJRdoSetup> m_rdo;
};

#endif
