// The compressor's RGB to YCbCr converters, portable forms: the reference the SIMD forms
// (rgb_to_ycc_sse2.cpp, rgb_to_ycc_avx2.cpp) match.
#include "common/internal.h"
#include "dsp/kernels.h"

namespace {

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

void rgb22_pair_portable(const unsigned char* r0, const unsigned char* r1, int j, unsigned mcus,
                         short* band, int stride) {
    short y[2][16], cb[2][16], cr[2][16];
    for (unsigned m = 0; m < mcus; ++m, band += stride) {
        const std::size_t at = static_cast<std::size_t>(m) * 48;
        rgb_row_portable(r0 + at, 16, y[0], cb[0], cr[0]);
        rgb_row_portable(r1 + at, 16, y[1], cb[1], cr[1]);
        short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
        for (int r = 0; r < 2; ++r)
            for (int x = 0; x < 16; ++x) yb[8 * r + (x >> 3) * 64 + (x & 7)] = y[r][x];
        for (int x = 0; x < 8; ++x) {
            // Sums are never negative: the shift is the floor mean.
            band[256 + 8 * j + x] = static_cast<short>(
                (cb[0][2 * x] + cb[0][2 * x + 1] + cb[1][2 * x] + cb[1][2 * x + 1]) >> 2);
            band[320 + 8 * j + x] = static_cast<short>(
                (cr[0][2 * x] + cr[0][2 * x + 1] + cr[1][2 * x] + cr[1][2 * x + 1]) >> 2);
        }
    }
}

void rgb11_row_portable(const unsigned char* src, unsigned mcus, short* band, int stride) {
    for (unsigned m = 0; m < mcus; ++m, band += stride, src += 24)
        rgb_row_portable(src, 8, band, band + 64, band + 128);
}

}  // namespace

const VrJRgbKernels vrj_rgb_portable = {rgb_row_portable, rgb22_pair_portable, rgb11_row_portable,
                                        "portable"};
