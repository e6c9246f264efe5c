// probes: the tests' one view of the decompressor's and compressor's private state.
#ifndef VRJ_TESTS_SUPPORT_PROBES_H
#define VRJ_TESTS_SUPPORT_PROBES_H

#include <cstdint>

#include "common/internal.h"
#include "decode/decompressor_state.h"
#include "dsp/kernels.h"
#include "encode/compressor_state.h"

// Friend of the decompressor: its band buffer, geometry, scans, kernels and
// colour converters, all held by its state.
struct VrJDecompressorProbe {
    using State = VrJDecompressorState;
    using Conv = void (State::*)(const short*, unsigned char* const*);

    static State& state(VrJDecompressor& d) { return *d.m_state; }
    static const State& state(const VrJDecompressor& d) { return *d.m_state; }

    // Geometry and buffers.
    static short* band(VrJDecompressor& d) { return state(d).m_band.Ptr(); }
    static const short* band(const VrJDecompressor& d) { return state(d).m_band.Ptr(); }
    static const unsigned char* row(const VrJDecompressor& d, int y) {
        return state(d).m_rows[static_cast<unsigned>(y)];
    }
    static int comp_count(const VrJDecompressor& d) { return state(d).m_compCount; }
    static const VrJCompInfoEx& comp(const VrJDecompressor& d, int i) {
        return state(d).m_comps[i];
    }
    static int mcu_width(const VrJDecompressor& d) { return state(d).m_mcuWidth; }
    static int mcu_height(const VrJDecompressor& d) { return state(d).m_mcuHeight; }
    static int mcu_rows(const VrJDecompressor& d) {
        const State& s = state(d);
        return static_cast<int>((s.m_height + s.m_mcuHeight - 1) / s.m_mcuHeight);
    }
    static std::uint32_t padded_width(const VrJDecompressor& d) { return state(d).m_paddedWidth; }
    static std::uint32_t mcus_per_row(const VrJDecompressor& d) { return state(d).m_mcusPerRow; }
    static int blocks_per_mcu(const VrJDecompressor& d) { return state(d).m_blocksPerMCU; }
    static int coefs_per_mcu(const VrJDecompressor& d) { return state(d).m_coefsPerMCU; }
    static int scans(VrJDecompressor& d) { return state(d).m_decoders.GetCount(); }

    // Decoding one band of MCU rows, and the tables it builds first.
    static void decode_band(VrJDecompressor& d) { state(d).make_decoding(); }
    static void build_index_tables(VrJDecompressor& d) { state(d).init_index_arrays(); }

    // The kernels taken at construction.
    static const VrJKernelSet* kernels(const VrJDecompressor& d) { return state(d).m_kernels; }
    static const int* order(const VrJDecompressor& d) { return state(d).m_kernels->Order; }
    static const VrJColorKernels* color(const VrJDecompressor& d) {
        return state(d).m_kernels->Color;
    }

    // The colour converters, and running one on the band.
    static Conv converter(const VrJDecompressor& d) { return state(d).m_converter; }
    static void run(VrJDecompressor& d, Conv c) {
        State& s = state(d);
        (s.*c)(s.m_band.Ptr(), s.m_rows.Rows());
    }
    static Conv nop() { return &State::NopConvert; }
    static Conv nop1() { return &State::NopConvert1; }
    static Conv ycc() { return &State::YCC_RGB; }
    static Conv ycc21() { return &State::YCC_RGB_21; }
    static Conv ycc22() { return &State::YCC_RGB_22; }
    static Conv ycck() { return &State::YCCK_CMYK; }
};

// Friend of the compressor: its row buffer, encoders and kernels.
struct VrJCompressorProbe {
    static const unsigned char* row(const VrJCompressor& c, unsigned i) {
        return c.m_state->m_rows[i];
    }
    static std::uint32_t padded_width(const VrJCompressor& c) { return c.m_state->PaddedWidth(); }
    static int encoders(VrJCompressor& c) { return c.m_state->m_encoders.GetCount(); }
    static const VrJKernelSet* kernels(const VrJCompressor& c) { return &c.m_state->Kernels(); }
};

#endif  // VRJ_TESTS_SUPPORT_PROBES_H
