// The compressor's RGB to YCbCr converters, portable forms: the reference the SIMD forms
// (rgb_to_ycc_sse2.cpp, rgb_to_ycc_avx2.cpp) match.
#include "common/internal.h"
#include "dsp/downsample-inl.h"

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

const VrJRgbKernels vrj_rgb_portable = {rgb_row_portable, rgb22_portable, "portable"};
