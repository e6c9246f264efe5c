// The compressor's colour conversion (RGB to YCbCr) and downsampling by averaging; with
// accurate encoding both rounded to nearest (the accurate kernels, rounded means), every
// sample with vrj_accurate_sample_bits fractional bits for the accurate forward DCT.
#include "common/internal.h"
#include "dsp/downsample-inl.h"
#include "dsp/kernels.h"
#include "encode/compressor_state.h"

namespace {

// The colour kernels the settings choose.
const VrJRgbKernels& rgb_form(const VrJKernelSet& k, int accurate, int whole) {
    if (!accurate) return *k.Rgb;
    return whole ? *k.RgbWhole : *k.RgbAccurate;
}

}  // namespace

// Every converter writes every sample of the band, so the band needs no
// clearing and no separate averaging pass. One component, and RGB at full
// resolution or with the default sampling (Y 2x2, Cb, Cr 1x1), are converted
// row by row as the rows arrive (take_row; no converter here); the others
// convert the band from the row buffer.
void VrJCompressorState::init_downsampling_and_color_conversion() {
    const CompInfo* c = m_comps;
    switch (m_colorSpace) {
        case VrJCS_RGB: {
            const bool chroma11 = c[1].H == 1 && c[1].V == 1 && c[2].H == 1 && c[2].V == 1;
            const bool y11 = c[0].H == 1 && c[0].V == 1, y22 = c[0].H == 2 && c[0].V == 2;
            m_converter = chroma11 && (y11 || y22) ? nullptr : &VrJCompressorState::RGB_YCC;
            break;
        }
        case VrJCS_YCbCr:
        case VrJCS_CMYK:
            m_converter = &VrJCompressorState::NopConvert;
            break;
        default:  // unknown, grayscale (init_vars refused everything else)
            m_converter = m_compCount == 1 ? nullptr : &VrJCompressorState::NopConvert;
            break;
    }
}

// One host row (width pixels) into row y of the band, for the forms without
// a converter. MCUs wholly inside the host row are read from it; the last,
// padded one from the row buffer, which holds the rest of the row padded. A
// 4:2:0 even row waits in the row buffer for its pair.
void VrJCompressorState::convert_row(const unsigned char* row, unsigned y) {
    unsigned char* buf = m_rows[y];
    const bool pairs = m_compCount == 3 && m_comps[0].H == 2;
    if (pairs && !(y & 1)) {
        std::memcpy(buf, row, m_inRowBytes);
        make_last_pixel_padding(buf);
        return;
    }
    const std::uint32_t whole = m_width / static_cast<std::uint32_t>(m_mcuWidth);
    const std::size_t mcuBytes = static_cast<std::size_t>(m_mcuWidth) * m_compCount;
    const unsigned char* tail = nullptr;
    if (whole < m_mcusPerRow) {
        const std::size_t at = whole * mcuBytes;
        std::memcpy(buf + at, row + at, m_inRowBytes - at);
        make_last_pixel_padding(buf);
        tail = buf + at;
    }
    const VrJRgbKernels& k = rgb_form(*m_kernels, m_accurate, m_wholeLevels);
    const int stride = m_coefsPerMCU;
    short* band = m_curBand;
    short* tailBand = band + static_cast<std::size_t>(whole) * static_cast<unsigned>(stride);
    if (pairs) {  // blocks 0-3 Y, 4 Cb, 5 Cr
        const unsigned char* r0 = m_rows[y - 1];
        const int j = static_cast<int>(y >> 1);
        k.Rgb22Pair(r0, row, j, whole, band, stride);
        if (tail) k.Rgb22Pair(r0 + whole * mcuBytes, tail, j, 1, tailBand, stride);
    } else if (m_compCount == 3) {  // blocks 0 Y, 1 Cb, 2 Cr
        k.Rgb11Row(row, whole, band + 8 * y, stride);
        if (tail) k.Rgb11Row(tail, 1, tailBand + 8 * y, stride);
    } else {  // one component, one block per MCU
        const int shift = m_accurate ? vrj_accurate_sample_bits : 0;
        short* dst = band + 8 * y;
        for (std::uint32_t b = 0; b < whole; ++b, row += 8, dst += 64)
            for (int x = 0; x < 8; ++x) dst[x] = static_cast<short>(row[x] << shift);
        if (tail)
            for (int x = 0; x < 8; ++x) dst[x] = static_cast<short>(tail[x] << shift);
    }
}

// MCUs first..first+count-1 of a band from rows padded to the MCU width
// (threads): the forms without a converter run their row kernels over them.
void VrJFrameLayout::ConvertBand(unsigned char* const* rows, short* band, unsigned first,
                                 unsigned count) const {
    if (m_converter) return (this->*m_converter)(rows, band, first, count);
    const VrJRgbKernels& k = rgb_form(*m_kernels, m_accurate, m_wholeLevels);
    const int stride = m_coefsPerMCU;
    const std::size_t at = static_cast<std::size_t>(first) * m_mcuWidth * m_compCount;
    short* const out = band + static_cast<std::size_t>(first) * stride;
    if (m_compCount == 3 && m_comps[0].H == 2) {
        for (int j = 0; j < m_mcuHeight / 2; ++j)
            k.Rgb22Pair(rows[2 * j] + at, rows[2 * j + 1] + at, j, count, out, stride);
    } else if (m_compCount == 3) {
        for (int y = 0; y < m_mcuHeight; ++y) k.Rgb11Row(rows[y] + at, count, out + 8 * y, stride);
    } else {
        const int shift = m_accurate ? vrj_accurate_sample_bits : 0;
        for (int y = 0; y < m_mcuHeight; ++y) {
            const unsigned char* src = rows[y] + at;
            short* dst = out + 8 * y;
            for (unsigned b = 0; b < count; ++b, src += 8, dst += 64)
                for (int x = 0; x < 8; ++x) dst[x] = static_cast<short>(src[x] << shift);
        }
    }
}

// RGB rows to Y, Cb, Cr in samplings without a row kernel: an MCU is
// converted into three small planes and averaged into the components' blocks.
void VrJFrameLayout::RGB_YCC(unsigned char* const* rows, short* band, unsigned first,
                             unsigned count) const {
    const VrJRgbKernels& k = rgb_form(*m_kernels, m_accurate, m_wholeLevels);
    const CompInfo* c = m_comps;
    short* mcu = band + static_cast<std::size_t>(first) * m_coefsPerMCU;
    const int w = m_mcuWidth, hgt = m_mcuHeight;
    short planes[3][32 * 32];  // MCU at most 32 x 32 pixels
    for (std::uint32_t m = first; m < first + count; ++m, mcu += m_coefsPerMCU) {
        for (int y = 0; y < hgt; ++y)
            k.RgbRow(rows[y] + static_cast<std::size_t>(m) * w * 3, static_cast<unsigned>(w),
                     planes[0] + y * w, planes[1] + y * w, planes[2] + y * w);
        for (int i = 0; i < 3; ++i) {
            const CompInfo& ci = c[i];
            downsample_mcu(planes[i], w, ci.H, ci.V, m_maxH / ci.H, m_maxV / ci.V,
                           mcu + ci.FirstBlock * 64, m_accurate != 0);
        }
    }
}

// Components taken byte for byte (YCbCr, CMYK, unknown), averaged where subsampled.
void VrJFrameLayout::NopConvert(unsigned char* const* rows, short* band, unsigned first,
                                unsigned count) const {
    const int n = m_compCount, w = m_mcuWidth, hgt = m_mcuHeight;
    const int shift = m_accurate ? vrj_accurate_sample_bits : 0;
    short plane[32 * 32];
    short* mcu = band + static_cast<std::size_t>(first) * m_coefsPerMCU;
    for (std::uint32_t m = first; m < first + count; ++m, mcu += m_coefsPerMCU) {
        for (int c = 0; c < n; ++c) {
            for (int y = 0; y < hgt; ++y) {
                const unsigned char* src = rows[y] + static_cast<std::size_t>(m) * w * n + c;
                short* p = plane + y * w;
                for (int x = 0; x < w; ++x, src += n) p[x] = static_cast<short>(*src << shift);
            }
            const CompInfo& ci = m_comps[c];
            downsample_mcu(plane, w, ci.H, ci.V, m_maxH / ci.H, m_maxV / ci.V,
                           mcu + ci.FirstBlock * 64, m_accurate != 0);
        }
    }
}
