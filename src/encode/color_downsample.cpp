// The compressor's colour conversion (RGB to YCbCr) and downsampling by averaging.
#include "common/internal.h"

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

namespace {

// One component's share of an MCU from a plane of its full-resolution values
// (planeStride values per row): every sample is the floor mean of its
// fx x fy pixels (fx = Hm / h, fy = Vm / v), written into the component's
// v rows of h blocks. Sums are never negative, so the shifts are floors.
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
                            for (int dx = 0; dx < fx; ++dx)
                                sum += src[dy * planeStride + k * fx + dx];
                        blocks[8 * r + k] = static_cast<short>(sum / n);
                    }
            }
        }
}

// Y = G + (YBG[bg] + YRG[rg]) / 4, Cb = (CbRG[rg] + bg) / 2,
// Cr = (CrBG[bg] + rg) / 2 with rg = R - G + 256 and bg = B - G + 256; the
// tables carry the biases, the divisions truncate toward zero.
void rgb_row_portable(const unsigned char* src, unsigned n, short* y, short* cb, short* cr) {
    const short* yrg = vrj_color.YRG;
    const short* ybg = vrj_color.YBG;
    const short* cbrg = vrj_color.CbRG;
    const short* crbg = vrj_color.CrBG;
    for (unsigned x = 0; x < n; ++x, src += 3) {
        const int r = src[0], g = src[1], b = src[2];
        const int rg = r - g + 256, bg = b - g + 256;
        y[x] = static_cast<short>(g + (ybg[bg] + yrg[rg]) / 4);
        cb[x] = static_cast<short>((cbrg[rg] + bg) / 2);
        cr[x] = static_cast<short>((crbg[bg] + rg) / 2);
    }
}

void rgb22_portable(const unsigned char* const* rows, unsigned mcus, short* band, int stride) {
    short planes[3][16 * 16];
    for (unsigned m = 0; m < mcus; ++m, band += stride) {
        for (int y = 0; y < 16; ++y)
            rgb_row_portable(rows[y] + static_cast<std::size_t>(m) * 48, 16, planes[0] + 16 * y,
                             planes[1] + 16 * y, planes[2] + 16 * y);
        downsample_mcu(planes[0], 16, 2, 2, 1, 1, band);
        downsample_mcu(planes[1], 16, 1, 1, 2, 2, band + 4 * 64);
        downsample_mcu(planes[2], 16, 1, 1, 2, 2, band + 5 * 64);
    }
}

}  // namespace

const VrJEncKernels vrj_enc_portable = {vrj_fdct_quantize_portable, rgb_row_portable,
                                        rgb22_portable, "portable"};

// RGB rows to Y, Cb, Cr. The default sampling (Y 2x2, Cb, Cr 1x1) and full
// resolution write the blocks directly; other samplings convert an MCU into
// three small planes and average them into the components' blocks.
void VrJCompressor::RGB_YCC() {
    const VrJEncKernels& k = *vrj_kernels().Enc;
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
