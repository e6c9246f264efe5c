// The compressor's RGB to YCbCr converters, portable forms, plain and accurate: the reference
// the SIMD forms (rgb_to_ycc_sse2.cpp, rgb_to_ycc_avx2.cpp) match.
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

// The accurate conversion, with constants of 16 fractional bits:
//   Y  = 0.299 R + 0.587 G + 0.114 B          (19595, 38470, 7471)
//   Cb = -0.168736 R - 0.331264 G + 0.5 B + 128 (-11059, -21709, 32768)
//   Cr = 0.5 R - 0.418688 G - 0.081312 B + 128  (32768, -27439, -5329)
// Each row of constants sums to 65536 or 0, so grays stay exact. The
// samples keep 4 fractional bits (vrj_accurate_sample_bits), rounded to
// nearest: the accurate forward DCT takes them so, and no rounding to whole
// levels biases the chroma. Chroma averaged over 2 x 2 pixels is the same
// formula on the sums of R, G and B, rounded once (the linear map commutes
// with the sum). Y lies in 0 ... 4080, Cb and Cr in 8 ... 4088.
inline short acc_y(int r, int g, int b) {
    return static_cast<short>((19595 * r + 38470 * g + 7471 * b + 2048) >> 12);
}
// From sums of n = 2^shift pixels: >> (12 + shift) with the matching offsets.
inline short acc_cb(int r, int g, int b, int shift) {
    return static_cast<short>(
        (-11059 * r - 21709 * g + 32768 * b + (128 << (16 + shift)) + (1 << (11 + shift))) >>
        (12 + shift));
}
inline short acc_cr(int r, int g, int b, int shift) {
    return static_cast<short>(
        (32768 * r - 27439 * g - 5329 * b + (128 << (16 + shift)) + (1 << (11 + shift))) >>
        (12 + shift));
}

void rgb_row_accurate_portable(const unsigned char* src, unsigned n, short* y, short* cb,
                               short* cr) {
    for (unsigned x = 0; x < n; ++x, src += 3) {
        y[x] = acc_y(src[0], src[1], src[2]);
        cb[x] = acc_cb(src[0], src[1], src[2], 0);
        cr[x] = acc_cr(src[0], src[1], src[2], 0);
    }
}

void rgb22_pair_accurate_portable(const unsigned char* r0, const unsigned char* r1, int j,
                                  unsigned mcus, short* band, int stride) {
    for (unsigned m = 0; m < mcus; ++m, band += stride, r0 += 48, r1 += 48) {
        short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
        for (int x = 0; x < 16; ++x) {
            const unsigned char* a = r0 + 3 * x;
            const unsigned char* b = r1 + 3 * x;
            yb[(x >> 3) * 64 + (x & 7)] = acc_y(a[0], a[1], a[2]);
            yb[8 + (x >> 3) * 64 + (x & 7)] = acc_y(b[0], b[1], b[2]);
        }
        for (int x = 0; x < 8; ++x) {
            int s[3];
            for (int c = 0; c < 3; ++c)
                s[c] = r0[6 * x + c] + r0[6 * x + 3 + c] + r1[6 * x + c] + r1[6 * x + 3 + c];
            band[256 + 8 * j + x] = acc_cb(s[0], s[1], s[2], 2);
            band[320 + 8 * j + x] = acc_cr(s[0], s[1], s[2], 2);
        }
    }
}

void rgb11_row_accurate_portable(const unsigned char* src, unsigned mcus, short* band, int stride) {
    for (unsigned m = 0; m < mcus; ++m, band += stride, src += 24)
        rgb_row_accurate_portable(src, 8, band, band + 64, band + 128);
}

// The whole-level form (SetWholeLevels): each pixel's Y, Cb and Cr
// rounded to nearest whole levels with the same constants, as a decoder's
// are before it makes RGB, carried with the same 4 fractional bits; chroma
// of 2 x 2 pixels is the exact mean of the four pixels' levels (2
// fractional bits). Pixels that were decoded from a JPEG give back the
// levels they came from, where the finer form carries the noise of their
// rounding to RGB into the transform. Chroma rounds its ties down: the
// corners of the RGB cube (pure red, blue, cyan, yellow) lie exactly half
// way, at 255.5 and 0.5, where a decoder's level was 255 or 0.
inline int whole_y(int r, int g, int b) { return (19595 * r + 38470 * g + 7471 * b + 32768) >> 16; }
inline int whole_cb(int r, int g, int b) {
    return (-11059 * r - 21709 * g + 32768 * b + (128 << 16) + 32767) >> 16;
}
inline int whole_cr(int r, int g, int b) {
    return (32768 * r - 27439 * g - 5329 * b + (128 << 16) + 32767) >> 16;
}
inline short frac(int v, int bits) { return static_cast<short>(v << bits); }

void rgb_row_whole_portable(const unsigned char* src, unsigned n, short* y, short* cb, short* cr) {
    const int s = vrj_accurate_sample_bits;
    for (unsigned x = 0; x < n; ++x, src += 3) {
        y[x] = frac(whole_y(src[0], src[1], src[2]), s);
        cb[x] = frac(whole_cb(src[0], src[1], src[2]), s);
        cr[x] = frac(whole_cr(src[0], src[1], src[2]), s);
    }
}

void rgb22_pair_whole_portable(const unsigned char* r0, const unsigned char* r1, int j,
                               unsigned mcus, short* band, int stride) {
    const int s = vrj_accurate_sample_bits;
    for (unsigned m = 0; m < mcus; ++m, band += stride, r0 += 48, r1 += 48) {
        short* yb = band + (j >> 2) * 128 + 16 * (j & 3);  // Y block row of pixel row 2j
        for (int x = 0; x < 16; ++x) {
            const unsigned char* a = r0 + 3 * x;
            const unsigned char* b = r1 + 3 * x;
            yb[(x >> 3) * 64 + (x & 7)] = frac(whole_y(a[0], a[1], a[2]), s);
            yb[8 + (x >> 3) * 64 + (x & 7)] = frac(whole_y(b[0], b[1], b[2]), s);
        }
        for (int x = 0; x < 8; ++x) {
            const unsigned char* p[4] = {r0 + 6 * x, r0 + 6 * x + 3, r1 + 6 * x, r1 + 6 * x + 3};
            int cb = 0, cr = 0;
            for (const unsigned char* q : p) {
                cb += whole_cb(q[0], q[1], q[2]);
                cr += whole_cr(q[0], q[1], q[2]);
            }
            band[256 + 8 * j + x] = frac(cb, s - 2);
            band[320 + 8 * j + x] = frac(cr, s - 2);
        }
    }
}

void rgb11_row_whole_portable(const unsigned char* src, unsigned mcus, short* band, int stride) {
    for (unsigned m = 0; m < mcus; ++m, band += stride, src += 24)
        rgb_row_whole_portable(src, 8, band, band + 64, band + 128);
}

}  // namespace

const VrJRgbKernels vrj_rgb_whole_portable = {rgb_row_whole_portable, rgb22_pair_whole_portable,
                                              rgb11_row_whole_portable, "whole-portable"};

const VrJRgbKernels vrj_rgb_accurate_portable = {rgb_row_accurate_portable,
                                                 rgb22_pair_accurate_portable,
                                                 rgb11_row_accurate_portable, "accurate-portable"};

const VrJRgbKernels vrj_rgb_portable = {rgb_row_portable, rgb22_pair_portable, rgb11_row_portable,
                                        "portable"};
