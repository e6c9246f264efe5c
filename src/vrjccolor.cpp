// vrjccolor: the compressor's colour conversion (RGB to YCbCr) and downsampling by averaging.
#include "vrjint.h"

#include <cstring>

void VrJCompressor::init_downsampling_and_color_conversion() {
    switch (m_colorSpace) {
    case VrJCS_RGB:
        m_converter = &VrJCompressor::RGB_YCC;
        init_index_arrays();
        break;
    case VrJCS_YCbCr:
    case VrJCS_CMYK:
        m_converter = &VrJCompressor::NopConvert;
        init_index_arrays();
        break;
    default:  // unknown, grayscale (init_vars refused everything else)
        if (m_compCount == 1 && m_comps[0].H == 1 && m_comps[0].V == 1) {
            m_converter = &VrJCompressor::NopConvert1;
        } else {
            m_converter = &VrJCompressor::NopConvert;
            init_index_arrays();
        }
        break;
    }
}

// Entry (y, x): offset from the start of an MCU of the sample that pixel (x, y)
// of the MCU adds into: block (sy / 8, sx / 8) of the component, row sy % 8,
// column sx % 8.
void VrJCompressor::init_index_arrays() {
    const int rows = 8 * m_maxV, cols = 8 * m_maxH;
    for (int c = 0; c < m_compCount; ++c) {
        CompInfo& ci = m_comps[c];
        ci.IndexTbl.allocate(static_cast<unsigned>(rows), static_cast<unsigned long>(cols));
        for (int y = 0; y < rows; ++y) {
            int* e = ci.IndexTbl[static_cast<unsigned>(y)];
            const int sy = (ci.V * (2 * y + 1)) / (2 * m_maxV);
            for (int x = 0; x < cols; ++x) {
                const int sx = (ci.H * (2 * x + 1)) / (2 * m_maxH);
                e[x] = ((ci.FirstBlock + (sy / 8) * ci.H + (sx / 8)) * 8 + (sy % 8)) * 8 + (sx % 8);
            }
        }
    }
}

// Y = G + (YBG + YRG) / 4, Cb = (CbRG + bg) / 2, Cr = (CrBG + rg) / 2, with
// rg = R - G + 256 and bg = B - G + 256; the tables carry the biases.
void VrJCompressor::RGB_YCC() {
    short* band = m_curBand;
    std::memset(band, 0, sizeof(short) * static_cast<std::size_t>(m_coefsPerMCU) * m_mcusPerRow);
    const short* yrg = vrj_color.YRG;
    const short* ybg = vrj_color.YBG;
    const short* cbrg = vrj_color.CbRG;
    const short* crbg = vrj_color.CrBG;
    for (int y = 0; y < m_mcuHeight; ++y) {
        const unsigned char* src = m_rows[static_cast<unsigned>(y)];
        const int* i0 = m_comps[0].IndexTbl[static_cast<unsigned>(y)];
        const int* i1 = m_comps[1].IndexTbl[static_cast<unsigned>(y)];
        const int* i2 = m_comps[2].IndexTbl[static_cast<unsigned>(y)];
        short* mcu = band;
        for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += m_coefsPerMCU) {
            for (int x = 0; x < m_mcuWidth; ++x, src += 3) {
                const int r = src[0], g = src[1], b = src[2];
                const int rg = r - g + 256, bg = b - g + 256;
                mcu[i0[x]] = static_cast<short>(mcu[i0[x]] + g + (ybg[bg] + yrg[rg]) / 4);
                mcu[i1[x]] = static_cast<short>(mcu[i1[x]] + (cbrg[rg] + bg) / 2);
                mcu[i2[x]] = static_cast<short>(mcu[i2[x]] + (crbg[bg] + rg) / 2);
            }
        }
    }
    find_mean_values();
}

void VrJCompressor::NopConvert() {
    short* band = m_curBand;
    std::memset(band, 0, sizeof(short) * static_cast<std::size_t>(m_coefsPerMCU) * m_mcusPerRow);
    const int n = m_compCount;
    for (int c = 0; c < n; ++c) {
        for (int y = 0; y < m_mcuHeight; ++y) {
            const unsigned char* src = m_rows[static_cast<unsigned>(y)] + c;
            const int* idx = m_comps[c].IndexTbl[static_cast<unsigned>(y)];
            short* mcu = band;
            for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += m_coefsPerMCU)
                for (int x = 0; x < m_mcuWidth; ++x, src += n)
                    mcu[idx[x]] = static_cast<short>(mcu[idx[x]] + *src);
        }
    }
    find_mean_values();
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

// Sums of n pixels become their floor mean; full-resolution components (n = 1)
// stay as they are.
void VrJCompressor::find_mean_values() {
    for (int c = 0; c < m_compCount; ++c) {
        const CompInfo& ci = m_comps[c];
        const int n = (m_maxH * m_maxV) / (ci.H * ci.V);
        if (n == 1) continue;
        const int count = ci.BlocksInMCU * 64;
        short* mcu = m_curBand + ci.FirstBlock * 64;
        int shift = -1;
        if ((n & (n - 1)) == 0) {
            shift = 0;
            while ((1 << shift) < n) ++shift;
        }
        for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += m_coefsPerMCU) {
            if (shift >= 0)
                for (int i = 0; i < count; ++i) mcu[i] = static_cast<short>(mcu[i] >> shift);
            else
                for (int i = 0; i < count; ++i) mcu[i] = static_cast<short>(mcu[i] / n);
        }
    }
}
