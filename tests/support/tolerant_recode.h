// The coefficients a tolerant decoder makes of a stream, coded again as a clean file.
#ifndef VRJ_TESTS_SUPPORT_TOLERANT_RECODE_H
#define VRJ_TESTS_SUPPORT_TOLERANT_RECODE_H

#include <cstdint>
#include <vector>

#include "vrjpeg.h"
#include "vrjstreams.h"

namespace vrjtest {

// Whatever the stream's damage, what its tolerant decoding holds, with
// optimal tables, as a baseline or progressive frame: a complete stream of
// the same coefficients.
inline std::vector<std::uint8_t> tolerant_recode(const std::vector<std::uint8_t>& jpeg,
                                                 VrJCompressionType type) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor::InpParams p;
    p.Tolerant = 1;
    VrJDecompressor d(&in, p, 1);
    VrJTransformer t(&d, VrJTransformer::Params());
    VrJCompressor::OutputParams op{};
    op.Precision = 8;
    op.Width = t.Width();
    op.Height = t.Height();
    op.ComponentNumber = t.ComponentNumber();
    op.ColorSpace = t.ColorSpace() == VrJCS_Gray ? VrJCS_Gray : VrJCS_YCbCr;
    op.CompType = type;
    op.HuffmanCoding = 1;
    op.OptimizeTables = 1;
    VrJCompInfo info[8];
    for (int i = 0; i < t.ComponentNumber(); ++i) info[i] = t.CompInfo(i);
    VrJVectorOStream out;
    VrJCompressor enc(&out, op, info, t.QuantTables(), nullptr, 1);
    for (int pass = 0; pass < enc.CoefficientPasses(); ++pass) {
        if (pass == 1) t.Restart(nullptr);
        for (unsigned long b = 0; b < t.BandCount(); ++b)
            enc.PutNextCoefficientBand(t.GetNextCoefficientBand());
    }
    return std::vector<std::uint8_t>(out.Data().begin(), out.Data().end());
}

}  // namespace vrjtest

#endif
