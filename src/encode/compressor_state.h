// The compressor's state behind its one pointer: the frame, the row buffer, the scans'
// encoders, the options and the threads, with the steps that drive them.
#ifndef VRJ_ENCODE_COMPRESSOR_STATE_H
#define VRJ_ENCODE_COMPRESSOR_STATE_H

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>

#include "common/internal.h"
#include "encode/encode_threads.h"
#include "encode/trellis_quantizer.h"

struct VrJScanScript;

// VrJCompressor's calls are this struct's calls of the same names.
struct VrJCompressorState {
    typedef VrJCompressor::OutputParams OutputParams;
    typedef VrJCompressor::CompSampling CompSampling;
    typedef VrJCompressor::CompInfo CompInfo;
    typedef VrJCompressor::EncoderInfoArray EncoderInfoArray;
    typedef VrJCompressor::OptimizationPassProgressIndicator OptimizationPassProgressIndicator;

    // own: what the compressor's own header is made of; header: the host's
    // header, or null for the own one.
    template <class... Own>
    VrJCompressorState(VrJOStream* stream, const VrJCInfoHeader* header,
                       OptimizationPassProgressIndicator* progress, Own&&... own)
        : m_stream(stream),
          m_ownHeader(std::forward<Own>(own)...),
          m_header(header ? header : &m_ownHeader),
          m_progress(progress) {}
    // Members go in reverse order of declaration: row buffer, encoders (last
    // scan first), coefficients, components, own header. Nothing is written.
    ~VrJCompressorState();
    VrJCompressorState(const VrJCompressorState&) = delete;
    VrJCompressorState& operator=(const VrJCompressorState&) = delete;

    void PutNextImageRow(const unsigned char* row);
    void PutNextCoefficientBand(const VrJCoefBand& band);
    void SetThreads(int threads);
    void SetAccurateEncoding(int on);
    void SetWholeLevels(int on);
    void SetStreamFirstScan(int on);
    void SetClampCoefficients(int on);
    void SetTrellis(int on);
    void SetDeringing(int on);
    void SetScanSearch(int on);

    void init_compressor(const OutputParams& params, const VrJSegmentList* segments = nullptr);
    void write_segments(const VrJSegmentList& segments);
    void init_vars(const OutputParams& params);
    void set_comp_info(int index, int id, int h, int v, int tq, int td, int ta);
    void write_sof();
    void write_dri();
    void init_mcu_info();
    void init_scans();
    void create_sequential_enthropy_encoders(const VrJScanScript& script);
    void clamp_dc_band(std::uint32_t index, bool wide);
    void create_progressive_enthropy_encoders(const VrJScanScript& script);
    void init_downsampling_and_color_conversion();
    void take_row(const unsigned char* row);
    void make_last_pixel_padding(unsigned char* row);
    void flush_row_buffer();
    void make_quantizing_and_dct(short* band, unsigned first, unsigned count) const;
    void set_rdo_option(int* option, int value);
    void rdo_quantize(short* band, unsigned first, unsigned count) const;
    void rdo_iterate();
    // The scan search: script becomes the smallest candidate; trial keeps
    // the candidates' encoders, from[i] the one of script's scan i whose
    // counts stand (-1: counted no more).
    void search_scans(VrJScanScript* script, EncoderInfoArray& trial, int* from);
    // Encoders of script, appended, each counting into a memory stream of its own.
    void add_pass_encoders(EncoderInfoArray& encoders, const VrJScanScript& script) const;
    void make_encoding();
    void end_compression();
    void optimization_pass();
    void init_coefficient_input(const OutputParams& params, const VrJCompInfo* comps,
                                const VrJQuantTbl* const* tables, int withSOI, int twoPasses,
                                const VrJSegmentList* segments);
    void end_first_pass();
    void write_tables();
    void take_band(const VrJCoefBand& band);
    void take_coefficients(const VrJCoefBand& band);

    void RGB_YCC(unsigned char* const* rows, short* band, unsigned first, unsigned count) const;
    void NopConvert(unsigned char* const* rows, short* band, unsigned first, unsigned count) const;
    void convert_row(const unsigned char* row, unsigned y);
    void convert_band(unsigned char* const* rows, short* band, unsigned first,
                      unsigned count) const;

    VrJOStream* m_stream;
    VrJCInfoHeader m_ownHeader;
    const VrJCInfoHeader* m_header;
    OptimizationPassProgressIndicator* m_progress;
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
    VrJDCTBlockBuffer m_coefs;
    EncoderInfoArray m_encoders;
    short* m_curBand;
    std::uint32_t m_firstRow;
    std::uint32_t m_endBand;
    std::uint32_t m_rowsReceived;
    std::uint32_t m_inRowBytes;
    std::uint32_t m_bufRowBytes;
    VrJRowArray<unsigned char> m_rows;
    // MCUs first..first+count-1 of a band from the rows.
    void (VrJCompressorState::*m_converter)(unsigned char* const* rows, short* band, unsigned first,
                                            unsigned count) const;
    const VrJKernelSet* m_kernels;  // taken at construction: colour, forward DCT, row coders
    std::exception_ptr m_failure;   // the first failure, raised again by later calls
    int m_coefInput = 0;            // made for coefficients, not rows
    int m_twoPass = 0;              // optimal tables from a first pass over the bands
    int m_pass = 1;
    std::uint32_t m_bandsReceived = 0;
    int m_threadCount = 1;
    // The rate-distortion options, and their quantizer when one is on (the
    // pool's tasks use it: it goes after the threads).
    int m_trellis = 0, m_dering = 0, m_scanSearch = 0;
    std::unique_ptr<VrJRdoSetup> m_rdo;
    int m_accurate = 0;                               // SetAccurateEncoding
    int m_clamp = 0;                                  // SetClampCoefficients
    unsigned long m_clamped = 0;                      // values clamped in this pass
    int m_dcPred[8] = {};                             // clamping: the DC coded last, shifted
    bool m_dcClamping = false;                        // a DC was clamped in this pass
    std::unique_ptr<VrJEncodeThreads> m_threads;      // from the first row or band, with threads
    const VrJCompressor::Options* m_setup = nullptr;  // the Options form's, while it constructs
    int m_streamFirst = 0;                            // SetStreamFirstScan
    int m_wholeLevels = 0;                            // SetWholeLevels
};

#endif
