// The decompressor's state and steps, behind VrJDecompressor's one pointer.
#ifndef VRJ_DECODE_DECOMPRESSOR_STATE_H
#define VRJ_DECODE_DECOMPRESSOR_STATE_H

#include <cstdint>
#include <exception>
#include <memory>

#include "common/internal.h"

struct VrJKernelSet;    // dsp/kernels.h: the kernel table chosen at load
struct VrJOutputPath;   // decode/decode_options.h: planes and kernels of the decoding options
class VrJBandPipeline;  // decode/band_pipeline.h: threaded band decoding
class VrJHuffDecoder;   // decode/entropy_decoder.h: the scan decoders' base

// Everything a decompressor holds, and the steps of decoding. The public
// class forwards to it, so that its layout is not the hosts' to compile
// against. The steps live in decode/decompressor.cpp (construction, scans,
// bands), decode/upsample_color.cpp (the plain path's conversion),
// decode/decode_options.cpp (the options' path), decode/coefficient_reader.cpp
// (coefficient mode) and decode/tolerance.cpp (the problems).
struct VrJDecompressorState {
    using InpParams = VrJDecompressor::InpParams;
    using DecoderInfo = VrJDecompressor::DecoderInfo;
    using DecoderInfoArray = VrJDecompressor::DecoderInfoArray;

    // header null: the decompressor's own; the public constructors check it.
    VrJDecompressorState(VrJIStream* stream, const InpParams& params, VrJDInfoHeader* header,
                         int withSOI);
    ~VrJDecompressorState();
    VrJDecompressorState(const VrJDecompressorState&) = delete;
    VrJDecompressorState& operator=(const VrJDecompressorState&) = delete;

    // What the public methods of the same names answer.
    const unsigned char* GetNextImageRow();
    VrJProblem Problem(int i) const;
    VrJProblemKind FirstProblemKind() const;
    const VrJCoefBand& GetNextCoefficientBand();
    unsigned long CoefficientBandCount() const {
        const std::uint32_t mh = static_cast<std::uint32_t>(m_mcuHeight);
        return (m_height + mh - 1) / mh;
    }

    void read_header(int withSOI);
    void take_header_problems();  // the header's records into m_problems
    void init_decompressor();
    void init_vars();
    void init_mcu_info();
    void init_scans();
    void walk_scans(int (*progress)[64], bool* prepared, bool progressive);
    void get_sos(VrJScanInfo* scan);
    void add_pipeline_scan(const VrJScanInfo& scan, bool progressive, VrJHuffDecoder* decoder);
    void start_pipeline();
    VrJEnthropyDecoder* create_sequential_enthropy_decoder(const VrJScanInfo& scan) const;
    VrJEnthropyDecoder* create_progressive_enthropy_decoder(const VrJScanInfo& scan) const;
    void init_upsampling_and_color_conversion();
    void init_index_arrays();
    void fill_row_buffer();
    bool all_scans_ended();
    void make_decoding();
    void make_dequantizing_and_idct(short* band);
    void start_coefficient_mode();
    // The plain path's transform and conversion of a decoded band (a
    // pipeline task: it reads only what construction set).
    static void finish_band(void* self, short* band, unsigned char* const* rows);

    void NopConvert(const short* band, unsigned char* const* rows);
    void NopConvert1(const short* band, unsigned char* const* rows);
    void YCC_RGB(const short* band, unsigned char* const* rows);
    void YCC_RGB_21(const short* band, unsigned char* const* rows);
    void YCC_RGB_22(const short* band, unsigned char* const* rows);
    void YCCK_CMYK(const short* band, unsigned char* const* rows);

    // The decoding options' path (decode/decode_options.cpp).
    void init_output_options();
    void fill_option_rows();
    void decode_option_band(int slot);
    const unsigned char* option_row(int y);

    VrJIStream* m_stream;
    InpParams m_params;
    VrJDInfoHeader m_ownHeader;
    VrJDInfoHeader* m_header;
    VrJColorSpace m_colorSpace;
    VrJCompressionType m_compType;
    int m_huffman;
    std::uint32_t m_width, m_height;
    int m_compCount;
    VrJCompInfoEx m_comps[8];
    int m_maxH, m_maxV;
    std::uint32_t m_paddedWidth;
    int m_mcuWidth, m_mcuHeight;
    std::uint32_t m_mcusPerRow;
    int m_blocksPerMCU;
    int m_coefsPerMCU;
    VrJDCTBlockBuffer m_band;
    DecoderInfoArray m_decoders;
    std::uint32_t m_firstRow;
    std::uint32_t m_endRow;
    std::uint32_t m_nextRow;
    int m_outComps;
    VrJRowArray<unsigned char> m_rows;
    void (VrJDecompressorState::*m_converter)(const short* band, unsigned char* const* rows);
    const VrJKernelSet* m_kernels;             // taken at construction: every kernel family
    std::exception_ptr m_failure;              // a decoding failure, raised again by later calls
    std::uint32_t m_outWidth, m_outHeight;     // delivered pixels per row and rows
    int m_bandRows;                            // rows a band delivers
    std::unique_ptr<VrJOutputPath> m_output;   // null unless a decoding option is in effect
    VrJProblemLog m_problems;                  // both modes
    bool m_zeroBand;                           // tolerant mode: the rows hold a band of zeros
    unsigned short m_quantValues[8][64] = {};  // raw tables, as the scans latched them
    VrJDCTBlockBuffer m_coefBlocks;            // coefficient mode: the band by component
    VrJCoefBand m_coefBand = {};
    bool m_coefZero = false;                   // tolerant mode: the blocks delivered are all zero
    unsigned char* const* m_rowSet = nullptr;  // the rows being delivered: m_rows or a slot's
    // Threads above 1; last, so that its workers are joined before anything
    // they use goes.
    std::unique_ptr<VrJBandPipeline> m_pipeline;
};

#endif
