// The compressor's colour conversion (RGB to YCbCr) and downsampling by averaging.
#include "common/internal.h"
#include "dsp/downsample-inl.h"

// Every converter reads the row buffer and writes every sample of the band,
// so the band needs no clearing and no separate averaging pass.
void VrJCompressor::init_downsampling_and_color_conversion() {
    switch (m_colorSpace) {
        case VrJCS_RGB:
            m_converter = &VrJCompressor::RGB_YCC;
            break;
        case VrJCS_YCbCr:
        case VrJCS_CMYK:
            m_converter = &VrJCompressor::NopConvert;
            break;
        default:  // unknown, grayscale (init_vars refused everything else)
            if (m_compCount == 1 && m_comps[0].H == 1 && m_comps[0].V == 1)
                m_converter = &VrJCompressor::NopConvert1;
            else
                m_converter = &VrJCompressor::NopConvert;
            break;
    }
}

// RGB rows to Y, Cb, Cr. The default sampling (Y 2x2, Cb, Cr 1x1) and full
// resolution write the blocks directly; other samplings convert an MCU into
// three small planes and average them into the components' blocks.
void VrJCompressor::RGB_YCC() {
    const VrJRgbKernels& k = *m_kernels->Rgb;
    const CompInfo* c = m_comps;
    const bool chroma11 = c[1].H == 1 && c[1].V == 1 && c[2].H == 1 && c[2].V == 1;
    if (chroma11 && c[0].H == 2 && c[0].V == 2) {  // blocks 0-3 Y, 4 Cb, 5 Cr
        k.Rgb22(m_rows.Rows(), m_mcusPerRow, m_curBand, m_coefsPerMCU);
        return;
    }
    short* mcu = m_curBand;
    if (chroma11 && c[0].H == 1 && c[0].V == 1) {  // blocks 0 Y, 1 Cb, 2 Cr
        for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += m_coefsPerMCU)
            for (int y = 0; y < 8; ++y)
                k.RgbRow(m_rows[static_cast<unsigned>(y)] + static_cast<std::size_t>(m) * 24, 8,
                         mcu + 8 * y, mcu + 64 + 8 * y, mcu + 128 + 8 * y);
        return;
    }
    const int w = m_mcuWidth, hgt = m_mcuHeight;
    short planes[3][32 * 32];  // MCU at most 32 x 32 pixels
    for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += m_coefsPerMCU) {
        for (int y = 0; y < hgt; ++y)
            k.RgbRow(m_rows[static_cast<unsigned>(y)] + static_cast<std::size_t>(m) * w * 3,
                     static_cast<unsigned>(w), planes[0] + y * w, planes[1] + y * w,
                     planes[2] + y * w);
        for (int i = 0; i < 3; ++i) {
            const CompInfo& ci = c[i];
            downsample_mcu(planes[i], w, ci.H, ci.V, m_maxH / ci.H, m_maxV / ci.V,
                           mcu + ci.FirstBlock * 64);
        }
    }
}

// Components taken byte for byte (YCbCr, CMYK, unknown), averaged where subsampled.
void VrJCompressor::NopConvert() {
    const int n = m_compCount, w = m_mcuWidth, hgt = m_mcuHeight;
    short plane[32 * 32];
    short* mcu = m_curBand;
    for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += m_coefsPerMCU) {
        for (int c = 0; c < n; ++c) {
            for (int y = 0; y < hgt; ++y) {
                const unsigned char* src =
                    m_rows[static_cast<unsigned>(y)] + static_cast<std::size_t>(m) * w * n + c;
                short* p = plane + y * w;
                for (int x = 0; x < w; ++x, src += n) p[x] = *src;
            }
            const CompInfo& ci = m_comps[c];
            downsample_mcu(plane, w, ci.H, ci.V, m_maxH / ci.H, m_maxV / ci.V,
                           mcu + ci.FirstBlock * 64);
        }
    }
}

// One full-resolution component: the MCU is one block; eight bytes per block row.
void VrJCompressor::NopConvert1() {
    const std::uint32_t blocks = m_paddedWidth / 8;
    for (int y = 0; y < 8; ++y) {
        const unsigned char* src = m_rows[static_cast<unsigned>(y)];
        short* dst = m_curBand + 8 * y;
        for (std::uint32_t b = 0; b < blocks; ++b, src += 8, dst += 64)
            for (int x = 0; x < 8; ++x) dst[x] = src[x];
    }
}
