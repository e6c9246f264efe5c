// The decoder's colour arithmetic in portable form, written once: the band
// kernels (dsp/ycc_to_rgb.cpp), the row kernels (dsp/color_rows.cpp) and
// both drivers' YCCK paths take it from here. Each including source gets its
// own copy.
#ifndef VRJ_DSP_YCC_TO_RGB_INL_H
#define VRJ_DSP_YCC_TO_RGB_INL_H

#include "common/internal.h"
#include "dsp/kernels.h"

namespace {

// Limits -256 ... 511 to 0 ... 255; index value + 256. Covers every sum of
// a sample and a colour-table term (R -179 ... 433, G -134 ... 391,
// B -227 ... 480).
struct ClampTable {
    unsigned char v[768];
};

constexpr ClampTable build_clamp() {
    ClampTable t{};
    for (int i = 0; i < 768; ++i) {
        const int x = i - 256;
        t.v[i] = static_cast<unsigned char>(x < 0 ? 0 : x > 255 ? 255 : x);
    }
    return t;
}

constexpr ClampTable kClamp = build_clamp();

inline unsigned char clamp(int x) { return kClamp.v[x + 256]; }

// The three chroma terms of one (Cb, Cr) pair; samples index the tables
// through their low 8 bits, which is the whole value for decoded samples.
struct Chroma {
    int r, g, b;
};

inline Chroma chroma(int cb, int cr) {
    const unsigned icb = static_cast<unsigned char>(cb);
    const unsigned icr = static_cast<unsigned char>(cr);
    // The G sum carries four times the term; division truncates toward zero.
    return Chroma{vrj_color.RCr[icr], (vrj_color.GCb[icb] + vrj_color.GCr[icr]) / 4,
                  vrj_color.BCb[icb]};
}

// Luma also enters through its low 8 bits, which keeps every clamp index
// inside the table.
inline void put_rgb(unsigned char* out, short luma, const Chroma& c) {
    const int y = static_cast<unsigned char>(luma);
    out[0] = clamp(y + c.r);
    out[1] = clamp(y + c.g);
    out[2] = clamp(y + c.b);
}

// The YCCK inversion: C, M and Y are 255 minus the R, G and B the YCC part gives.
inline void put_inverted(unsigned char* out, const unsigned char* rgb) {
    out[0] = static_cast<unsigned char>(255 - rgb[0]);
    out[1] = static_cast<unsigned char>(255 - rgb[1]);
    out[2] = static_cast<unsigned char>(255 - rgb[2]);
}

// The accurate conversion, rounded to nearest: R = Y + 1.402 (Cr - 128),
// G = Y - 0.344136 (Cb - 128) - 0.714136 (Cr - 128), B = Y + 1.772 (Cb - 128),
// with constants of 16 fractional bits (91881, 22554, 46802, 116130). The
// SIMD forms split each constant into a multiple of 65536 and a 16-bit part.
inline void put_rgb_accurate(unsigned char* out, int y, int cb, int cr) {
    const int db = cb - 128, dr = cr - 128;
    out[0] = clamp(y + ((91881 * dr + 32768) >> 16));
    out[1] = clamp(y + ((-22554 * db - 46802 * dr + 32768) >> 16));
    out[2] = clamp(y + ((116130 * db + 32768) >> 16));
}

}  // namespace

#endif
