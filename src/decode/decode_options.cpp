// The decoding options' driver: output geometry, component planes, scaled
// and accurate transforms, upsampling and row colour conversion.
//
// With an option in effect each band's blocks are transformed into one plane
// per component (rows of bytes at the component's own, possibly reduced,
// resolution); every output row then takes one upsampled row per component
// and converts them. Smooth vertical upsampling needs the first sample row of
// the next band, so a band is then delivered after the next one is decoded:
// two band slots per plane and the previous band's last row, no more.
#include "decode/decode_options.h"

#include <cstring>
#include <utility>

#include "decode/ac_skip.h"
#include "decode/band_pipeline.h"
#include "decode/decompressor_state.h"
#include "decode/entropy_decoder.h"
#include "dsp/ycc_to_rgb-inl.h"  // the colour arithmetic, plain and accurate

namespace {

// Stored (inverted) ink and black to a light level: x K / 255, rounded.
inline unsigned char ink_k(int x, int k) { return static_cast<unsigned char>((x * k + 127) / 255); }

// Converts n pixels of the component rows src into out; accurate: the
// conversions rounded to nearest.
void convert_row(const VrJOptionKernels& kern, VrJRowConversion conv, int comps,
                 const unsigned char* const* src, std::size_t n, unsigned char* out,
                 bool accurate) {
    switch (conv) {
        case VrJRow_Interleave:
            if (comps == 1) {
                std::memcpy(out, src[0], n);
                return;
            }
            for (int c = 0; c < comps; ++c) {
                const unsigned char* s = src[c];
                unsigned char* o = out + c;
                for (std::size_t x = 0; x < n; ++x, o += comps) *o = s[x];
            }
            return;
        case VrJRow_YccRgb:
            (accurate ? kern.YccRgbAccurate : kern.YccRgb)(src[0], src[1], src[2],
                                                           static_cast<unsigned>(n), out);
            return;
        case VrJRow_Luma:
            std::memcpy(out, src[0], n);
            return;
        case VrJRow_GrayRgb:
            for (std::size_t x = 0; x < n; ++x, out += 3) out[0] = out[1] = out[2] = src[0][x];
            return;
        case VrJRow_CmykRgb:
            for (std::size_t x = 0; x < n; ++x, out += 3) {
                const int k = src[3][x];
                out[0] = ink_k(src[0][x], k);
                out[1] = ink_k(src[1][x], k);
                out[2] = ink_k(src[2][x], k);
            }
            return;
        case VrJRow_YcckRgb:
        case VrJRow_YcckCmyk:
            for (std::size_t x = 0; x < n; ++x) {
                unsigned char rgb[3];
                if (accurate)
                    put_rgb_accurate(rgb, src[0][x], src[1][x], src[2][x]);
                else
                    put_rgb(rgb, src[0][x], chroma(src[1][x], src[2][x]));
                const int k = src[3][x];
                if (conv == VrJRow_YcckCmyk) {
                    put_inverted(out, rgb);
                    out[3] = static_cast<unsigned char>(k);
                    out += 4;
                } else {
                    // The YCC part gives the inverted inks: C = 255 - R.
                    unsigned char ink[3];
                    put_inverted(ink, rgb);
                    out[0] = ink_k(ink[0], k);
                    out[1] = ink_k(ink[1], k);
                    out[2] = ink_k(ink[2], k);
                    out += 3;
                }
            }
            return;
    }
}

// Repeats a plane row's edge samples into its margins, for the triangle filters.
inline void pad_edges(unsigned char* row, std::size_t width) {
    row[-1] = row[0];
    row[width] = row[width - 1];
}

// Whether the width samples of a row are all 128, what blocks without
// coefficients give.
inline bool flat_row(const unsigned char* row, std::size_t width) {
    return row[0] == 128 && std::memcmp(row, row + 1, width - 1) == 0;
}

}  // namespace

void VrJDecompressorState::init_output_options() {
    int scale = m_params.ScaleDenom;
    if (scale == 0) scale = 1;
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8) VRJ_RAISE(VrJExcept_BadParams);
    m_params.ScaleDenom = scale;
    if (m_params.ScaleEighths < 0 || m_params.ScaleEighths > 16) VRJ_RAISE(VrJExcept_BadParams);
    // Samples per block side, 1 to 16.
    const int k = vrj_output_eighths(m_params);
    const std::uint32_t e = static_cast<std::uint32_t>(k);
    m_outWidth = (m_width * e + 7) / 8;  // at most 65535 x 16
    m_outHeight = (m_height * e + 7) / 8;
    m_bandRows = m_mcuHeight * k / 8;

    VrJRowConversion conv = VrJRow_Interleave;
    bool extended = false;
    if (m_params.ConvertColorSpace) {
        const VrJColorSpace out = m_params.OutColorSpace;
        if (m_colorSpace == VrJCS_YCbCr && out == VrJCS_RGB) {
            conv = VrJRow_YccRgb;
        } else if (m_colorSpace == VrJCS_YCCK && out == VrJCS_CMYK) {
            conv = VrJRow_YcckCmyk;
        } else {
            // init_vars let only these through.
            extended = true;
            if (out == VrJCS_Gray)
                conv = VrJRow_Luma;
            else if (m_colorSpace == VrJCS_Gray)
                conv = VrJRow_GrayRgb;
            else if (m_colorSpace == VrJCS_CMYK)
                conv = VrJRow_CmykRgb;
            else
                conv = VrJRow_YcckRgb;
            m_outComps = conv == VrJRow_Luma ? 1 : 3;
        }
    }

    // A scaled component below the largest factors keeps a larger transform
    // (up to 8, and up to 16 for the eighths below 8 that are no power of
    // two, as libjpeg does) while its samples still divide the output pixels
    // evenly in both directions, so 4:2:0 chroma at 1/8 comes from 2 x 2
    // transforms rather than replicated DC samples, and at 5/8 from 10 x 10.
    // Per MCU the output has ho x vo pixels and the component hp x vp samples.
    const int ho = m_maxH * k, vo = m_maxV * k;
    const int limit = k < 8 && 8 % k != 0 ? 16 : 8;
    bool smooth = false;
    VrJUpsampleMode modes[8];
    int ks[8];
    for (int c = 0; c < m_compCount; ++c) {
        const int h = m_comps[c].H, v = m_comps[c].V;
        int kc = k;
        while (2 * kc <= limit && ho % (2 * kc * h) == 0 && vo % (2 * kc * v) == 0) kc *= 2;
        ks[c] = kc;
        const int hp = h * kc, vp = v * kc;
        VrJUpsampleMode mode = (hp == ho && vp == vo) ? VrJUp_Full : VrJUp_Replicate;
        // Smooth upsampling applies to samples at half the output's columns
        // and at all or half of its rows.
        if (m_params.SmoothUpsampling && 2 * hp == ho && (vp == vo || 2 * vp == vo)) {
            mode = vp == vo ? VrJUp_Smooth21 : VrJUp_Smooth22;
            smooth = true;
        }
        modes[c] = mode;
    }
    if (k == 8 && !smooth && !m_params.AccurateIdct && !extended) return;

    m_output.reset(new VrJOutputPath);
    VrJOutputPath& o = *m_output;
    o.Kernels = &vrj_option_kernels(*m_kernels);
    o.Scale = 8 % k == 0 ? 8 / k : 0;
    o.K = k;
    o.Accurate = m_params.AccurateIdct != 0;
    o.Means = m_params.ScaledMeans != 0;
    o.Transposed = m_kernels->Order == vrj_zigzag_t;
    o.Conversion = conv;
    o.Bands = (m_height + static_cast<std::uint32_t>(m_mcuHeight) - 1) /
              static_cast<std::uint32_t>(m_mcuHeight);
    o.OutPadded = static_cast<std::size_t>(m_mcusPerRow) * static_cast<std::size_t>(m_maxH * o.K);
    for (int c = 0; c < m_compCount; ++c)
        if (modes[c] == VrJUp_Smooth22 && (c == 0 || conv != VrJRow_Luma)) o.Delayed = 1;

    // One block holds every plane's slots, margins, saved row and wide row.
    // Sizes are bounded by the 16-bit frame fields: at most 4 x 4 x 8 rows
    // of 65536 x 4 + 32 bytes per component, so nothing overflows.
    const std::size_t margin = 16;
    const int slots = o.Delayed ? 2 : 1;
    std::size_t bytes = 0, maps = 0;
    for (int c = 0; c < m_compCount; ++c) {
        VrJOutputPlane& p = o.Planes[c];
        p.H = m_comps[c].H;
        p.V = m_comps[c].V;
        p.K = ks[c];
        p.Rows = p.V * p.K;
        p.Width = static_cast<std::size_t>(m_mcusPerRow) * static_cast<std::size_t>(p.H * p.K);
        p.Stride = p.Width + 2 * margin;
        p.Mode = modes[c];
        p.Used = c == 0 || conv != VrJRow_Luma;
        bytes += static_cast<std::size_t>(slots * p.Rows) * p.Stride;
        if (p.Mode == VrJUp_Smooth22) bytes += p.Stride;
        if (p.Mode != VrJUp_Full) bytes += o.OutPadded + 2 * margin;
        if (p.Mode == VrJUp_Replicate && p.H * p.K != ho) maps += o.OutPadded;
    }
    o.Memory.allocate(bytes);
    if (maps) o.ColumnMaps.Ptr = static_cast<unsigned char*>(vrj_alloc(maps, sizeof(int)));
    unsigned char* at = o.Memory.Ptr;
    int* map = reinterpret_cast<int*>(o.ColumnMaps.Ptr);
    for (int c = 0; c < m_compCount; ++c) {
        VrJOutputPlane& p = o.Planes[c];
        const std::size_t band = static_cast<std::size_t>(p.Rows) * p.Stride;
        for (int i = 0; i < slots; ++i, at += band) p.Slot[i] = at + margin;
        if (p.Mode == VrJUp_Smooth22) {
            p.Above = at + margin;
            at += p.Stride;
        }
        if (p.Mode != VrJUp_Full) {
            p.Wide = at + margin;
            at += o.OutPadded + 2 * margin;
        }
        if (p.Mode == VrJUp_Replicate && p.H * p.K != ho) {
            // The sample whose area holds the pixel's centre, as the index
            // tables (at full size the same formula).
            p.ColumnMap = map;
            for (std::size_t x = 0; x < o.OutPadded; ++x)
                map[x] = static_cast<int>((static_cast<std::size_t>(p.H * p.K) * (2 * x + 1)) /
                                          static_cast<std::size_t>(2 * ho));
            map += o.OutPadded;
        }
    }
}

void vrj_output_note_scan(VrJOutputPath& path, const VrJScanInfo& scan, bool progressive) {
    if (path.ScanCount == path.ScanCap) {
        // At most 8 x 64 x 14 scans (the decoders' own bound).
        const int cap = path.ScanCap ? 2 * path.ScanCap : 16;
        VrJBytes grown;
        grown.Ptr = static_cast<unsigned char*>(
            vrj_alloc(static_cast<std::size_t>(cap), sizeof(VrJScanUse)));
        if (path.ScanCount)
            std::memcpy(grown.Ptr, path.Scans,
                        sizeof(VrJScanUse) * static_cast<std::size_t>(path.ScanCount));
        std::swap(grown.Ptr, path.ScanMemory.Ptr);
        path.Scans = reinterpret_cast<VrJScanUse*>(path.ScanMemory.Ptr);
        path.ScanCap = cap;
    }
    VrJScanUse u;
    u.Comp = progressive && scan.Ss > 0 ? scan.Comp[0].Index : -1;
    u.Used = false;
    for (int i = 0; i < scan.CompNumber; ++i)
        if (path.Planes[scan.Comp[i].Index].Used) u.Used = true;
    u.Ss = scan.Ss;
    u.Se = scan.Se;
    u.Ah = scan.Ah;
    u.Keep = true;
    path.Scans[path.ScanCount++] = u;
}

void vrj_output_plan_scans(VrJOutputPath& path) {
    std::uint64_t wanted[8];  // per component, by zigzag index
    for (int c = 0; c < 8; ++c) {
        // The means transforms read every frequency whose average over their
        // span is not zero: all but 4 for 4 x 4, the odd ones for 2 x 2.
        const int k = path.Planes[c].K;
        auto reads = [&](int u) {
            if (!path.Means || k == 1 || k == 8) return u < k;
            return k == 4 ? u != 4 : (u == 0 || (u & 1));
        };
        wanted[c] = 0;
        for (int z = 0; z < 64; ++z)
            if (reads(vrj_zigzag[z] / 8) && reads(vrj_zigzag[z] % 8))
                wanted[c] |= std::uint64_t(1) << z;
    }
    for (int i = path.ScanCount - 1; i >= 0; --i) {
        VrJScanUse& u = path.Scans[i];
        if (u.Comp < 0) {
            u.Keep = u.Used;
            continue;
        }
        std::uint64_t band = 0;
        for (int k = u.Ss; k <= u.Se; ++k) band |= std::uint64_t(1) << k;
        u.Keep = u.Used && (band & wanted[u.Comp]) != 0;
        if (u.Keep && u.Ah > 0) wanted[u.Comp] |= band;
    }
}

void VrJDecompressorState::decode_option_band(int slot) {
    VrJOutputPath& o = *m_output;
    const int scans = m_decoders.GetCount();
    // A band of zeros whose planes are at hand (in this slot or the other)
    // costs nothing more, as on the plain path.
    const bool cached = o.SlotZero[slot] || (o.Delayed && o.SlotZero[slot ^ 1]);
    bool zero = false;
    short* blocks;
    if (m_pipeline) {
        // Decoded on the pipeline, without the scans the plan drops.
        blocks = m_pipeline->TakeBand(o.Decoded, &m_problems, true, cached, &zero);
    } else {
        if (m_params.Tolerant) {
            zero = true;
            for (int i = 0; i < scans && zero; ++i)
                if ((i >= o.ScanCount || o.Scans[i].Keep) &&
                    !static_cast<const VrJHuffDecoder*>(m_decoders[i].Decoder)->DataEnded())
                    zero = false;
        }
        blocks = m_band.Ptr();
        if (!(zero && cached)) {
            // make_decoding, without the scans the plan drops.
            // Clearing block by block pays only where every plane reads a
            // corner of at most 2 x 2 (the 2 x 2 means read more); otherwise
            // one pass over the band.
            bool corners = o.ClearRead;
            for (int c = 0; c < m_compCount && corners; ++c)
                if (o.Planes[c].Used && (o.Planes[c].K > 2 || (o.Means && o.Planes[c].K == 2)))
                    corners = false;
            if (corners) {
                int per[8];
                for (int c = 0; c < m_compCount; ++c) per[c] = m_comps[c].BlocksInMCU;
                vrj_clear_read_coefs(o, per, m_compCount, blocks, m_coefsPerMCU, m_mcusPerRow);
            } else {
                std::memset(blocks, 0,
                            sizeof(short) * static_cast<std::size_t>(m_coefsPerMCU) * m_mcusPerRow);
            }
            for (int i = 0; i < scans; ++i)
                if (i >= o.ScanCount || o.Scans[i].Keep)
                    m_decoders[i].Decoder->DecodeMCURow(blocks);
        }
    }
    if (zero && cached) {
        if (!o.SlotZero[slot])
            for (int c = 0; c < m_compCount; ++c) {
                const VrJOutputPlane& p = o.Planes[c];
                if (p.Used)
                    std::memcpy(p.Slot[slot], p.Slot[slot ^ 1],
                                static_cast<std::size_t>(p.Rows - 1) * p.Stride + p.Width);
            }
        o.SlotZero[slot] = true;
        ++o.Decoded;
        return;
    }
    o.SlotZero[slot] = zero;
    for (int c = 0; c < m_compCount; ++c) {
        VrJOutputPlane& p = o.Planes[c];
        if (!p.Used) {
            blocks += 64 * m_comps[c].BlocksInMCU;
            continue;
        }
        // Full-size decoding keeps the library's own transform unless the accurate one is
        // asked for; scaled planes of 8 x 8 samples take the accurate one, so that
        // scaled rows do not depend on the kernel set.
        const bool fast = p.K == 8 && !o.Accurate && o.K == 8;
        const VrJIdctBytesFn kernel =
            p.K == 8   ? o.Kernels->Accurate8
            : p.K == 4 ? (o.Means ? o.Kernels->Means4 : o.Kernels->Scaled4)
            : p.K == 2 ? (o.Means ? o.Kernels->Means2 : o.Kernels->Scaled2)
                       : o.Kernels->Scaled1;
        const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(p.Stride);
        for (int b = 0; b < m_comps[c].BlocksInMCU; ++b, blocks += 64) {
            unsigned char* out = p.Slot[slot] + (b / p.H) * p.K * stride + (b % p.H) * p.K;
            if (8 % p.K != 0) {
                vrj_idct_eighths_portable(p.K, blocks, m_coefsPerMCU, p.Quant, m_mcusPerRow, out,
                                          p.H * p.K, stride, o.Transposed);
                continue;
            }
            if (!fast) {
                kernel(blocks, m_coefsPerMCU, p.Quant, m_mcusPerRow, out, p.H * p.K, stride,
                       o.Transposed);
                continue;
            }
            // The library's own transform in place, then its samples into the plane.
            m_kernels->Idct(blocks, m_coefsPerMCU, m_comps[c].QTbl, m_mcusPerRow);
            o.Kernels->Pack(blocks, m_coefsPerMCU, m_mcusPerRow, out, p.H * 8, stride);
        }
    }
    ++o.Decoded;
}

void VrJDecompressorState::fill_option_rows() {
    VrJOutputPath& o = *m_output;
    const std::uint32_t e = o.Emitted;
    const int slot = o.Delayed ? static_cast<int>(e & 1) : 0;
    if (!o.Delayed) {
        decode_option_band(0);
    } else {
        if (o.Decoded == 0) decode_option_band(0);
        // The other slot holds band e - 1, whose last row is the emitted
        // band's upper neighbour, until band e + 1 replaces it.
        const int other = slot ^ 1;
        o.AboveZero = o.SlotZero[other];
        if (e > 0)
            for (int c = 0; c < m_compCount; ++c) {
                VrJOutputPlane& p = o.Planes[c];
                if (p.Mode == VrJUp_Smooth22)
                    std::memcpy(p.Above, p.Slot[other] + (p.Rows - 1) * p.Stride, p.Width);
            }
        if (e + 1 < o.Bands) decode_option_band(other);
    }

    // Rows made from zero planes alone are the same for every such band.
    o.EmitBand = e;
    o.EmitSlot = slot;
    o.EmitZeros =
        o.SlotZero[slot] &&
        (!o.Delayed || ((e == 0 || o.AboveZero) && (e + 1 >= o.Bands || o.SlotZero[slot ^ 1])));
    ++o.Emitted;
}

// Row y of the band fill_option_rows made ready, converted into the one row
// the options' path holds: one band of rows would be as large as the planes.
const unsigned char* VrJDecompressorState::option_row(int y) {
    VrJOutputPath& o = *m_output;
    unsigned char* out = m_rows[0];
    if (o.EmitZeros && o.RowsZero) return out;
    const std::uint32_t e = o.EmitBand;
    const int slot = o.EmitSlot;
    const VrJOptionKernels& kern = *o.Kernels;
    const unsigned char* src[8] = {};
    // Rows of samples all 128 (bands whose scans go on without giving them
    // a coefficient) convert as zero planes do: the row held may be theirs.
    bool flat = true;
    for (int c = 0; c < m_compCount; ++c) {
        VrJOutputPlane& p = o.Planes[c];
        if (!p.Used) continue;
        unsigned char* base = p.Slot[slot];
        const std::size_t w = p.Width;
        switch (p.Mode) {
            case VrJUp_Full:
                src[c] = base + static_cast<std::size_t>(y) * p.Stride;
                flat = flat && flat_row(src[c], w);
                break;
            case VrJUp_Replicate: {
                const int sy = (p.Rows * (2 * y + 1)) / (2 * m_bandRows);
                const unsigned char* row = base + static_cast<std::size_t>(sy) * p.Stride;
                flat = flat && flat_row(row, w);
                if (!p.ColumnMap) {
                    src[c] = row;
                    break;
                }
                if (2 * w == o.OutPadded)
                    kern.Dup(row, static_cast<unsigned>(w), p.Wide);
                else
                    for (std::size_t x = 0; x < o.OutPadded; ++x) p.Wide[x] = row[p.ColumnMap[x]];
                src[c] = p.Wide;
                break;
            }
            case VrJUp_Smooth21: {
                unsigned char* row = base + static_cast<std::size_t>(y) * p.Stride;
                flat = flat && flat_row(row, w);
                pad_edges(row, w);
                (o.Accurate ? kern.Smooth21Accurate : kern.Smooth21)(row, static_cast<unsigned>(w),
                                                                     p.Wide);
                src[c] = p.Wide;
                break;
            }
            case VrJUp_Smooth22: {
                const int i = y / 2;
                unsigned char* near = base + static_cast<std::size_t>(i) * p.Stride;
                unsigned char* far;
                if (y & 1) {
                    if (i + 1 < p.Rows)
                        far = near + p.Stride;
                    else if (e + 1 < o.Bands)
                        far = p.Slot[slot ^ 1];
                    else
                        far = near;  // the bottom edge repeats its row
                } else {
                    far = i > 0 ? near - p.Stride : (e > 0 ? p.Above : near);
                }
                flat = flat && flat_row(near, w) && flat_row(far, w);
                pad_edges(near, w);
                pad_edges(far, w);
                (o.Accurate ? kern.Smooth22Accurate : kern.Smooth22)(
                    near, far, static_cast<unsigned>(w), p.Wide);
                src[c] = p.Wide;
                break;
            }
        }
    }
    if (flat && o.RowsZero) return out;
    o.RowsZero = flat;
    convert_row(kern, o.Conversion, m_compCount, src, o.OutPadded, out, o.Accurate != 0);
    return out;
}
