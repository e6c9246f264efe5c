// Upsampling and colour conversion of decoded bands into output rows.
#include "common/internal.h"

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

// Portable forms of the colour kernels: the reference the SIMD forms match.

void ycc22_portable(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    // MCU of 16 x 16 pixels: Y top-left, top-right, bottom-left,
    // bottom-right, Cb, Cr.
    for (int i = 0; i < 8; ++i) {
        unsigned char* out0 = rows[2 * i];
        unsigned char* out1 = rows[2 * i + 1];
        const int top = i < 4 ? 0 : 128;
        const int lumRow = 8 * (2 * (i & 3));
        const short* mcu = band;
        for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
            const short* cb = mcu + 256 + 8 * i;
            const short* cr = mcu + 320 + 8 * i;
            for (int j = 0; j < 8; ++j, out0 += 6, out1 += 6) {
                const short* lum = mcu + top + (j < 4 ? 0 : 64) + lumRow + 2 * (j & 3);
                // All loads before the byte stores, which may alias them.
                const short l0 = lum[0], l1 = lum[1], l8 = lum[8], l9 = lum[9];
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
        const short* mcu = band + 8 * y;
        for (unsigned m = 0; m < mcus; ++m, mcu += stride) {
            for (int x = 0; x < 8; ++x, out += 3) {
                const short l = mcu[x];
                put_rgb(out, l, chroma(mcu[64 + x], mcu[128 + x]));
            }
        }
    }
}

void gray_portable(const short* band, int stride, unsigned mcus, unsigned char* const* rows) {
    for (int y = 0; y < 8; ++y) {
        unsigned char* out = rows[y];
        const short* src = band + 8 * y;
        for (unsigned b = 0; b < mcus; ++b, src += stride, out += 8)
            for (int x = 0; x < 8; ++x) out[x] = static_cast<unsigned char>(src[x]);
    }
}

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

const VrJColorKernels vrj_dcolor_portable = {ycc22_portable, ycc21_portable,   ycc11_portable,
                                             gray_portable,  ycc_row_portable, "portable"};

void VrJDecompressor::init_upsampling_and_color_conversion() {
    if (m_output) return;  // the decoding options convert on their own path
    if (m_colorSpace == VrJCS_YCbCr && m_params.ConvertColorSpace) {
        if (m_params.OutColorSpace != VrJCS_RGB) VRJ_RAISE(VrJExcept_Internal);
        const bool chroma1x1 =
            m_comps[1].H == 1 && m_comps[1].V == 1 && m_comps[2].H == 1 && m_comps[2].V == 1;
        if (chroma1x1 && m_comps[0].H == 2 && m_comps[0].V == 1) {
            m_converter = &VrJDecompressor::YCC_RGB_21;
        } else if (chroma1x1 && m_comps[0].H == 2 && m_comps[0].V == 2) {
            m_converter = &VrJDecompressor::YCC_RGB_22;
        } else {
            m_converter = &VrJDecompressor::YCC_RGB;
            init_index_arrays();
        }
        return;
    }
    if (m_colorSpace == VrJCS_YCCK && m_params.ConvertColorSpace) {
        if (m_params.OutColorSpace != VrJCS_CMYK) VRJ_RAISE(VrJExcept_Internal);
        m_converter = &VrJDecompressor::YCCK_CMYK;
        init_index_arrays();
        return;
    }
    if (m_compCount == 1 && m_comps[0].H == 1 && m_comps[0].V == 1) {
        m_converter = &VrJDecompressor::NopConvert1;
    } else {
        m_converter = &VrJDecompressor::NopConvert;
        init_index_arrays();
    }
}

void VrJDecompressor::init_index_arrays() {
    const int hm = m_maxH, vm = m_maxV;
    const int width = m_mcuWidth, height = m_mcuHeight;
    for (int c = 0; c < m_compCount; ++c) {
        VrJCompInfoEx& comp = m_comps[c];
        comp.IndexTbl.allocate(static_cast<unsigned>(height), static_cast<unsigned long>(width));
        const int h = comp.H, v = comp.V, f = comp.FirstBlock;
        for (int y = 0; y < height; ++y) {
            // The sample whose area holds the pixel's centre.
            const int sy = (v * (2 * y + 1)) / (2 * vm);
            int* row = comp.IndexTbl[static_cast<unsigned>(y)];
            for (int x = 0; x < width; ++x) {
                const int sx = (h * (2 * x + 1)) / (2 * hm);
                row[x] = ((f + (sy / 8) * h + (sx / 8)) * 8 + (sy % 8)) * 8 + (sx % 8);
            }
        }
    }
}

void VrJDecompressor::NopConvert() {
    const int nc = m_compCount;
    const int w = m_mcuWidth;
    const std::size_t stride = static_cast<std::size_t>(m_coefsPerMCU);
    for (int c = 0; c < nc; ++c) {
        for (int y = 0; y < m_mcuHeight; ++y) {
            const int* idx = m_comps[c].IndexTbl[static_cast<unsigned>(y)];
            unsigned char* out = m_rows[static_cast<unsigned>(y)] + c;
            const short* mcu = m_band.Ptr();
            for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += stride) {
                for (int x = 0; x < w; ++x, out += nc)
                    *out = static_cast<unsigned char>(mcu[idx[x]]);
            }
        }
    }
}

void VrJDecompressor::NopConvert1() {
    m_kernels->Color->Gray(m_band.Ptr(), m_coefsPerMCU, m_mcusPerRow, m_rows.Rows());
}

void VrJDecompressor::YCC_RGB() {
    const VrJColorKernels& k = *m_kernels->Color;
    if (m_mcuWidth == 8 && m_mcuHeight == 8) {
        // Every factor is 1 (4:4:4): the index tables are the identity.
        k.Ycc11(m_band.Ptr(), m_coefsPerMCU, m_mcusPerRow, m_rows.Rows());
        return;
    }
    for (int y = 0; y < m_mcuHeight; ++y) {
        const unsigned r = static_cast<unsigned>(y);
        k.YccRow(m_band.Ptr(), m_coefsPerMCU, m_mcusPerRow, m_mcuWidth, m_comps[0].IndexTbl[r],
                 m_comps[1].IndexTbl[r], m_comps[2].IndexTbl[r], m_rows[r]);
    }
}

void VrJDecompressor::YCC_RGB_21() {
    m_kernels->Color->Ycc21(m_band.Ptr(), m_coefsPerMCU, m_mcusPerRow, m_rows.Rows());
}

void VrJDecompressor::YCC_RGB_22() {
    m_kernels->Color->Ycc22(m_band.Ptr(), m_coefsPerMCU, m_mcusPerRow, m_rows.Rows());
}

void VrJDecompressor::YCCK_CMYK() {
    const int w = m_mcuWidth;
    const std::size_t stride = static_cast<std::size_t>(m_coefsPerMCU);
    for (int y = 0; y < m_mcuHeight; ++y) {
        const unsigned r = static_cast<unsigned>(y);
        const int* iy = m_comps[0].IndexTbl[r];
        const int* icb = m_comps[1].IndexTbl[r];
        const int* icr = m_comps[2].IndexTbl[r];
        const int* ik = m_comps[3].IndexTbl[r];
        unsigned char* out = m_rows[r];
        const short* mcu = m_band.Ptr();
        for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += stride) {
            for (int x = 0; x < w; ++x, out += 4) {
                unsigned char rgb[3];
                put_rgb(rgb, mcu[iy[x]], chroma(mcu[icb[x]], mcu[icr[x]]));
                out[0] = static_cast<unsigned char>(255 - rgb[0]);
                out[1] = static_cast<unsigned char>(255 - rgb[1]);
                out[2] = static_cast<unsigned char>(255 - rgb[2]);
                out[3] = static_cast<unsigned char>(mcu[ik[x]]);
            }
        }
    }
}
