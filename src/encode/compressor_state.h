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
#include "encode/frame_layout.h"
#include "encode/scan_script.h"
#include "encode/trellis_quantizer.h"

// VrJCompressor's calls are this struct's calls of the same names. The
// frame it codes is its base, filled in here and read by the scans'
// encoders, the band work and the threads.
struct VrJCompressorState : VrJFrameLayout {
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
    // Members go in reverse order of declaration: the threads first, row
    // buffer, encoders (last scan first), coefficients, own header; then the
    // frame with its quantizer. Nothing is written.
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
    // The pool and its band slots, for the scans planned.
    void start_threads();
    void take_row(const unsigned char* row);
    void make_last_pixel_padding(unsigned char* row);
    void flush_row_buffer();
    void set_rdo_option(int* option, int value);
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
    void convert_row(const unsigned char* row, unsigned y);

    VrJOStream* m_stream;
    VrJCInfoHeader m_ownHeader;
    const VrJCInfoHeader* m_header;
    OptimizationPassProgressIndicator* m_progress;
    VrJDCTBlockBuffer m_coefs;
    VrJScanScript m_script;  // the scans planned, one encoder each in m_encoders
    EncoderInfoArray m_encoders;
    short* m_curBand;
    std::uint32_t m_firstRow;
    std::uint32_t m_endBand;
    std::uint32_t m_rowsReceived;
    VrJRowArray<unsigned char> m_rows;
    std::exception_ptr m_failure;  // the first failure, raised again by later calls
    int m_pass = 1;
    std::uint32_t m_bandsReceived = 0;
    int m_threadCount = 1;
    // The rate-distortion options (their quantizer is the frame's, which
    // the pool's tasks use: it goes after the threads).
    int m_trellis = 0, m_dering = 0, m_scanSearch = 0;
    int m_clamp = 0;                                  // SetClampCoefficients
    unsigned long m_clamped = 0;                      // values clamped in this pass
    int m_dcPred[8] = {};                             // clamping: the DC coded last, shifted
    bool m_dcClamping = false;                        // a DC was clamped in this pass
    std::unique_ptr<VrJEncodeThreads> m_threads;      // from the first row or band, with threads
    const VrJCompressor::Options* m_setup = nullptr;  // the Options form's, while it constructs
    int m_streamFirst = 0;                            // SetStreamFirstScan
};

#endif
