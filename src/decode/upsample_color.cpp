// Upsampling and colour conversion of decoded bands into output rows.
#include "common/internal.h"
#include "decode/decompressor_state.h"
#include "dsp/kernels.h"
#include "dsp/ycc_to_rgb-inl.h"  // the colour arithmetic, for the CMYK path

// Turns a decoded band, one row of MCUs, into rows of interleaved output pixels. This set-up picks
// one converter from the colour space, the sampling factors and the parameters, and stores it in
// m_converter. Converters that look samples up by pixel share the components' IndexTbl, built here
// as well, so the set-up must run before them and after the factors and MCU size are known. The
// others hand the band straight to a colour kernel.
void VrJDecompressorState::init_upsampling_and_color_conversion() {
    if (m_output) return;  // the decoding options convert on their own path
    if (m_colorSpace == VrJCS_YCbCr && m_params.ConvertColorSpace) {
        if (m_params.OutColorSpace != VrJCS_RGB) VRJ_RAISE(VrJExcept_Internal);
        const bool chroma1x1 =
            m_comps[1].H == 1 && m_comps[1].V == 1 && m_comps[2].H == 1 && m_comps[2].V == 1;
        // The two common layouts have kernels of their own that take no index tables, so none are
        // built for them.
        if (chroma1x1 && m_comps[0].H == 2 && m_comps[0].V == 1) {
            m_converter = &VrJDecompressorState::YCC_RGB_21;
        } else if (chroma1x1 && m_comps[0].H == 2 && m_comps[0].V == 2) {
            m_converter = &VrJDecompressorState::YCC_RGB_22;
        } else {
            m_converter = &VrJDecompressorState::YCC_RGB;
            init_index_arrays();
        }
        return;
    }
    if (m_colorSpace == VrJCS_YCCK && m_params.ConvertColorSpace) {
        if (m_params.OutColorSpace != VrJCS_CMYK) VRJ_RAISE(VrJExcept_Internal);
        m_converter = &VrJDecompressorState::YCCK_CMYK;
        init_index_arrays();
        return;
    }
    // A lone component with larger factors has several blocks per MCU, so its samples need the
    // tables to come out in pixel order.
    if (m_compCount == 1 && m_comps[0].H == 1 && m_comps[0].V == 1) {
        m_converter = &VrJDecompressorState::NopConvert1;
    } else {
        m_converter = &VrJDecompressorState::NopConvert;
        init_index_arrays();
    }
}

// Fills, for each component, a table from a pixel's place in the MCU to its sample's offset from
// the MCU's first coefficient. Being relative, one table serves every MCU of the band.
void VrJDecompressorState::init_index_arrays() {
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
                // Doubling keeps the half-pixel centre in integers. With h 1 and hm 2, pixels 4
                // and 5 give 9/4 and 11/4, both sample 2, so a coarser component is repeated, not
                // interpolated.
                const int sx = (h * (2 * x + 1)) / (2 * hm);
                // Block number, then row, then column, at 64 samples a block. With f 0, h 2, sy 9
                // and sx 10 the block is 0 + 1 * 2 + 1 = 3, the row 1 and the column 2: offset
                // 202.
                row[x] = ((f + (sy / 8) * h + (sx / 8)) * 8 + (sy % 8)) * 8 + (sx % 8);
            }
        }
    }
}

void VrJDecompressorState::NopConvert(const short* band, unsigned char* const* rows) {
    const int nc = m_compCount;
    const int w = m_mcuWidth;
    const std::size_t stride = static_cast<std::size_t>(m_coefsPerMCU);
    for (int c = 0; c < nc; ++c) {
        for (int y = 0; y < m_mcuHeight; ++y) {
            const int* idx = m_comps[c].IndexTbl[static_cast<unsigned>(y)];
            // Each pass fills one component's bytes and steps over the others: with nc 4 and c 2
            // it writes bytes 2, 6, 10 and so on.
            unsigned char* out = rows[y] + c;
            const short* mcu = band;
            for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += stride) {
                // out runs on from one MCU to the next while idx starts over. The cast does not
                // clamp, so samples must already lie in 0 to 255; 256 would become 0.
                for (int x = 0; x < w; ++x, out += nc)
                    *out = static_cast<unsigned char>(mcu[idx[x]]);
            }
        }
    }
}

void VrJDecompressorState::NopConvert1(const short* band, unsigned char* const* rows) {
    m_kernels->Color->Gray(band, m_coefsPerMCU, m_mcusPerRow, rows);
}

void VrJDecompressorState::YCC_RGB(const short* band, unsigned char* const* rows) {
    const VrJColorKernels& k = *m_kernels->Color;
    if (m_mcuWidth == 8 && m_mcuHeight == 8) {
        // Every factor is 1 (4:4:4): the index tables are the identity.
        k.Ycc11(band, m_coefsPerMCU, m_mcusPerRow, rows);
        return;
    }
    // Every output row walks the whole band again; only the table rows change, and they choose the
    // sample row of each component.
    for (int y = 0; y < m_mcuHeight; ++y) {
        const unsigned r = static_cast<unsigned>(y);
        k.YccRow(band, m_coefsPerMCU, m_mcusPerRow, m_mcuWidth, m_comps[0].IndexTbl[r],
                 m_comps[1].IndexTbl[r], m_comps[2].IndexTbl[r], rows[r]);
    }
}

void VrJDecompressorState::YCC_RGB_21(const short* band, unsigned char* const* rows) {
    m_kernels->Color->Ycc21(band, m_coefsPerMCU, m_mcusPerRow, rows);
}

void VrJDecompressorState::YCC_RGB_22(const short* band, unsigned char* const* rows) {
    m_kernels->Color->Ycc22(band, m_coefsPerMCU, m_mcusPerRow, rows);
}

// Needs four components, each with its own table, so K may be sampled differently from the others.
void VrJDecompressorState::YCCK_CMYK(const short* band, unsigned char* const* rows) {
    const int w = m_mcuWidth;
    const std::size_t stride = static_cast<std::size_t>(m_coefsPerMCU);
    for (int y = 0; y < m_mcuHeight; ++y) {
        const unsigned r = static_cast<unsigned>(y);
        const int* iy = m_comps[0].IndexTbl[r];
        const int* icb = m_comps[1].IndexTbl[r];
        const int* icr = m_comps[2].IndexTbl[r];
        const int* ik = m_comps[3].IndexTbl[r];
        unsigned char* out = rows[r];
        const short* mcu = band;
        for (std::uint32_t m = 0; m < m_mcusPerRow; ++m, mcu += stride) {
            for (int x = 0; x < w; ++x, out += 4) {
                unsigned char rgb[3];
                // The first three components go through RGB, which is then inverted for the
                // output; K is copied as it stands, without conversion or inversion.
                put_rgb(rgb, mcu[iy[x]], chroma(mcu[icb[x]], mcu[icr[x]]));
                put_inverted(out, rgb);
                out[3] = static_cast<unsigned char>(mcu[ik[x]]);
            }
        }
    }
}
