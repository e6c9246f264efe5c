// fuzz_transform: the lossless transformer on arbitrary JPEG bytes, in every
// orientation, with a crop and gray picked from the input's last bytes, into
// the compressor's coefficient input (one pass and two, the second from
// memory or from a fresh decompressor); what it writes must decode to the
// transformer's size.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "vrjpeg.h"
#include "vrjstreams.h"

namespace fuzz_transform_impl {

// Coefficients a turn holds at most: the whole image's blocks.
const unsigned long kPixelBudget = 1ul << 20;

volatile unsigned g_sink;

VrJColorSpace compressor_space(VrJColorSpace space, int comps) {
    if (space == VrJCS_YCbCr && comps == 3) return VrJCS_YCbCr;
    if (space == VrJCS_Gray && comps == 1) return VrJCS_Gray;
    if ((space == VrJCS_CMYK || space == VrJCS_YCCK) && comps == 4) return space;
    return VrJCS_Unknown;
}

bool turns(VrJTransformer::Orientation o) {
    return o == VrJTransformer::Rotate90 || o == VrJTransformer::Rotate270 ||
           o == VrJTransformer::Transpose || o == VrJTransformer::Transverse;
}

// pick: bits 0-1 crop corner scale, 2 crop on, 3 gray, 4 tolerant, 5 perfect,
// 6 two passes, 7 progressive output. shape: the crop region as fractions.
void transform_one(const uint8_t* data, size_t size, VrJTransformer::Orientation o, unsigned pick,
                   unsigned shape) {
    VrJVectorOStream out;
    unsigned long width = 0, height = 0;
    try {
        VrJMemIStream in(data, size);
        VrJDecompressor::InpParams ip;
        ip.Tolerant = (pick >> 4) & 1;
        VrJDecompressor dec(&in, ip, 1);
        const VrJDInfoHeader& h = dec.GetInfoHeader();
        if (static_cast<unsigned long>(h.Width()) * h.Height() > kPixelBudget) return;
        VrJTransformer::Params tp;
        tp.Transform = o;
        tp.Grayscale = (pick >> 3) & 1;
        tp.Perfect = (pick >> 5) & 1;
        if ((pick >> 2) & 1) {
            const unsigned long w = turns(o) ? h.Height() : h.Width();
            const unsigned long ht = turns(o) ? h.Width() : h.Height();
            // Fractions of sixteen; a region that passes the edge is refused.
            tp.Crop = 1;
            tp.CropX = w * (shape & 15) / 16;
            tp.CropY = ht * ((shape >> 4) & 15) / 16;
            tp.CropWidth = std::max(1ul, w * (1 + ((shape >> 8) & 15)) / 16);
            tp.CropHeight = std::max(1ul, ht * (1 + ((shape >> 12) & 15)) / 16);
            if (pick & 1) tp.CropX += 1;
            if (pick & 2) tp.CropY += 1;
        }
        VrJTransformer tr(&dec, tp);
        const int comps = tr.ComponentNumber();
        const unsigned long outW = turns(o) ? h.Height() : h.Width();
        const unsigned long outH = turns(o) ? h.Width() : h.Height();
        if (tr.Width() == 0 || tr.Height() == 0 ||
            (!tp.Crop && (tr.Width() > outW || tr.Height() > outH)))
            __builtin_trap();
        VrJCompressor::OutputParams op{};
        op.Precision = 8;
        op.Width = tr.Width();
        op.Height = tr.Height();
        op.ComponentNumber = comps;
        op.ColorSpace = compressor_space(tr.ColorSpace(), comps);
        VrJCompInfo info[8];
        bool wide = false;
        for (int i = 0; i < comps; ++i) {
            info[i] = tr.CompInfo(i);
            if (tr.QuantTables()[info[i].Tq]->GetPrecision() == 16) wide = true;
        }
        const bool progressive = (pick >> 7) & 1;
        op.CompType = progressive ? VrJCT_Progressive : wide ? VrJCT_Extended : VrJCT_Baseline;
        op.HuffmanCoding = 1;
        op.OptimizeTables = progressive || ((pick >> 6) & 1);
        VrJCompressor enc(&out, op, info, tr.QuantTables(), nullptr, 1);
        // As the tool: what damaged data holds beyond the output's coding is clamped.
        enc.SetClampCoefficients(1);
        // A second pass reads a fresh decompressor unless the image is held.
        VrJMemIStream again(data, size);
        std::unique_ptr<VrJDecompressor> second;
        for (int pass = 0; pass < enc.CoefficientPasses(); ++pass) {
            if (pass == 1) {
                if (!tr.HoldsWholeImage())
                    second = std::make_unique<VrJDecompressor>(&again, ip, 1);
                tr.Restart(second.get());
            }
            for (unsigned long b = 0; b < tr.BandCount(); ++b)
                enc.PutNextCoefficientBand(tr.GetNextCoefficientBand());
        }
        // Past the last band the transformer refuses.
        try {
            tr.GetNextCoefficientBand();
            __builtin_trap();
        } catch (const VrJExcept_BadParams&) {
        }
        width = tr.Width();
        height = tr.Height();
    } catch (const VrJExcept&) {
        return;
    }
    try {
        VrJMemIStream back(out.Data().data(), out.Data().size());
        VrJDecompressor d(&back, VrJDecompressor::InpParams(), 1);
        if (d.GetInfoHeader().Width() != width || d.GetInfoHeader().Height() != height)
            __builtin_trap();
        for (unsigned long y = 0; y < d.OutputHeight(); ++y) g_sink = g_sink + *d.GetNextImageRow();
    } catch (const VrJExcept&) {
        __builtin_trap();
    }
}

}  // namespace fuzz_transform_impl

using namespace fuzz_transform_impl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const unsigned pick = data[size - 1];
    const unsigned shape = data[size - 2] | data[size - 3] << 8;
    for (int o = 0; o < 8; ++o)
        transform_one(data, size - 3, static_cast<VrJTransformer::Orientation>(o), pick, shape);
    return 0;
}
