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

namespace {

// One component's share of an MCU from a plane of its full-resolution values
// (MCU width values per row): every sample is the floor mean of its fx x fy
// pixels, written into the component's v rows of h blocks. This is the sum of
// the index-table accumulation followed by find_mean_values, done in one go.
void downsample_mcu(const short* plane, int planeStride, int h, int v, int fx, int fy,
                    short* blocks) {
    const int n = fx * fy;
    for (int bv = 0; bv < v; ++bv)
        for (int bh = 0; bh < h; ++bh, blocks += 64) {
            const short* src = plane + (8 * bv * fy) * planeStride + 8 * bh * fx;
            if (n == 1) {
                for (int r = 0; r < 8; ++r, src += planeStride)
                    for (int k = 0; k < 8; ++k) blocks[8 * r + k] = src[k];
            } else if (fx == 2 && fy == 2) {
                for (int r = 0; r < 8; ++r, src += 2 * planeStride) {
                    const short* s1 = src + planeStride;
                    for (int k = 0; k < 8; ++k)
                        blocks[8 * r + k] = static_cast<short>(
                            (src[2 * k] + src[2 * k + 1] + s1[2 * k] + s1[2 * k + 1]) >> 2);
                }
            } else if (fx == 2 && fy == 1) {
                for (int r = 0; r < 8; ++r, src += planeStride)
                    for (int k = 0; k < 8; ++k)
                        blocks[8 * r + k] = static_cast<short>((src[2 * k] + src[2 * k + 1]) >> 1);
            } else {
                for (int r = 0; r < 8; ++r, src += fy * planeStride)
                    for (int k = 0; k < 8; ++k) {
                        int sum = 0;
                        for (int dy = 0; dy < fy; ++dy)
                            for (int dx = 0; dx < fx; ++dx) sum += src[dy * planeStride + k * fx + dx];
                        blocks[8 * r + k] = static_cast<short>(sum / n);
                    }
            }
        }
}

}  // namespace

// Y = G + (YBG + YRG) / 4, Cb = (CbRG + bg) / 2, Cr = (CrBG + rg) / 2, with
// rg = R - G + 256 and bg = B - G + 256; the tables carry the biases.
// Works MCU by MCU: converts its pixels into three small planes, then
// averages each plane into the component's blocks (the same samples as the
// index-table accumulation and find_mean_values of the other converters).
void VrJCompressor::RGB_YCC() {
    const short* yrg = vrj_color.YRG;
    const short* ybg = vrj_color.YBG;
    const short* cbrg = vrj_color.CbRG;
    const short* crbg = vrj_color.CrBG;
    const int w = m_mcuWidth, hgt = m_mcuHeight;
    short planes[3][32 * 32];  // MCU at most 32 x 32 pixels
    short* mcu = m_curBand;
    for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += m_coefsPerMCU) {
        for (int y = 0; y < hgt; ++y) {
            const unsigned char* src = m_rows[static_cast<unsigned>(y)] + static_cast<std::size_t>(m) * w * 3;
            short* py = planes[0] + y * w;
            short* pb = planes[1] + y * w;
            short* pr = planes[2] + y * w;
            for (int x = 0; x < w; ++x, src += 3) {
                const int r = src[0], g = src[1], b = src[2];
                const int rg = r - g + 256, bg = b - g + 256;
                py[x] = static_cast<short>(g + (ybg[bg] + yrg[rg]) / 4);
                pb[x] = static_cast<short>((cbrg[rg] + bg) >> 1);  // sums are positive
                pr[x] = static_cast<short>((crbg[bg] + rg) >> 1);
            }
        }
        for (int c = 0; c < 3; ++c) {
            const CompInfo& ci = m_comps[c];
            downsample_mcu(planes[c], w, ci.H, ci.V, m_maxH / ci.H, m_maxV / ci.V,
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
