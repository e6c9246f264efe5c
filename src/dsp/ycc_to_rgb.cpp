// The decoder's upsampling and colour-conversion kernels, portable forms:
// the reference the SIMD forms (ycc_to_rgb_sse2.cpp, ycc_to_rgb_ssse3.cpp) match.
#include "dsp/ycc_to_rgb-inl.h"

namespace {

// Each chroma row i yields output rows 2i and 2i + 1, so rows must hold 16 pointers, each with
// room for 48 bytes per MCU; nothing is clipped to an image width. The stride counts shorts, not
// bytes.
void ycc22_portable(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    // MCU of 16 x 16 pixels: Y top-left, top-right, bottom-left,
    // bottom-right, Cb, Cr.
    for (int i = 0; i < 8; ++i) {
        unsigned char* out0 = rows[2 * i];
        unsigned char* out1 = rows[2 * i + 1];
        // Chroma rows 0-3 lie over the upper two luma blocks, 4-7 over the lower two. For i = 5,
        // top is 128 and lumRow 16, so output rows 10 and 11 come from rows 2 and 3 of the lower
        // blocks.
        const int top = i < 4 ? 0 : 128;
        const int lumRow = 8 * (2 * (i & 3));
        const short* mcu = band;
        for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
            const short* cb = mcu + 256 + 8 * i;
            const short* cr = mcu + 320 + 8 * i;
            for (int j = 0; j < 8; ++j, out0 += 6, out1 += 6) {
                // For j = 6 this is column 4 of the right block, giving pixels 12 and 13; lum[8]
                // and lum[9] are the pixels below them.
                const short* lum = mcu + top + (j < 4 ? 0 : 64) + lumRow + 2 * (j & 3);
                // All loads before the byte stores, which may alias them.
                const short l0 = lum[0], l1 = lum[1], l8 = lum[8], l9 = lum[9];
                // One chroma pair serves a 2 x 2 pixel square unchanged, without interpolation
                // between neighbours.
                const Chroma c = chroma(cb[j], cr[j]);
                put_rgb(out0, l0, c);
                put_rgb(out0 + 3, l1, c);
                put_rgb(out1, l8, c);
                put_rgb(out1 + 3, l9, c);
            }
        }
    }
}

void ycc21_portable(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    // MCU of 16 x 8 pixels: Y left, Y right, Cb, Cr.
    for (int y = 0; y < 8; ++y) {
        unsigned char* out = rows[y];
        const short* mcu = band;
        for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
            const short* cb = mcu + 128 + 8 * y;
            const short* cr = mcu + 192 + 8 * y;
            for (int j = 0; j < 8; ++j, out += 6) {
                // With y = 3 and j = 5 the offset is 64 + 24 + 2 = 90: row 3, columns 2 and 3 of
                // the right block, pixels 10 and 11.
                const short* lum = mcu + (j < 4 ? 0 : 64) + 8 * y + 2 * (j & 3);
                const short l0 = lum[0], l1 = lum[1];
                const Chroma c = chroma(cb[j], cr[j]);
                put_rgb(out, l0, c);
                put_rgb(out + 3, l1, c);
            }
        }
    }
}

void ycc11_portable(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    // MCU of 8 x 8 pixels: Y, Cb, Cr; what YCC_RGB does with identity index tables.
    for (int y = 0; y < 8; ++y) {
        unsigned char* out = rows[y];
        // Starting at row y lets the fixed offsets 64 and 128 reach the same row of Cb and Cr.
        const short* mcu = band + 8 * y;
        for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
            for (int x = 0; x < 8; ++x, out += 3) {
                const short l = mcu[x];
                put_rgb(out, l, chroma(mcu[64 + x], mcu[128 + x]));
            }
        }
    }
}

// Keeps the low 8 bits without limiting, so 256 would give 0, not 255; the SIMD form masks
// likewise.
void gray_portable(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    for (int y = 0; y < 8; ++y) {
        unsigned char* out = rows[y];
        const short* src = band + 8 * y;
        for (unsigned b = 0; b < mcus; ++b, src += stride, out += 8)
            for (int x = 0; x < 8; ++x) out[x] = static_cast<unsigned char>(src[x]);
    }
}

// Writes a single row for any sampling: the tables give, for each pixel x, sample offsets from the
// MCU's start. The SIMD form gathers 16 or 8 pixels at a time, so width has to be a multiple of 8
// for both to agree.
void ycc_row_portable(const short* band, int stride, unsigned mcus, int width, const int* iy,
                      const int* icb, const int* icr, unsigned char* out) {
    const short* mcu = band;
    for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
        for (int x = 0; x < width; ++x, out += 3) {
            const short l = mcu[iy[x]];
            put_rgb(out, l, chroma(mcu[icb[x]], mcu[icr[x]]));
        }
    }
}

}  // namespace

// Entries go by position, and the first four share a signature, so a swapped pair would still
// compile.
const VrJColorKernels vrj_dcolor_portable = {ycc22_portable, ycc21_portable,   ycc11_portable,
                                             gray_portable,  ycc_row_portable, "portable"};
