// output_params: the compressor's parameters as the tests build them.
#ifndef VRJ_TESTS_SUPPORT_OUTPUT_PARAMS_H
#define VRJ_TESTS_SUPPORT_OUTPUT_PARAMS_H

#include "vrjpeg.h"

namespace vrjtest {

// Eight-bit Huffman coding of w x h rows of comps samples in cs; the rest
// defaults to a baseline file with the standard tables, no restarts, the
// default sampling and component ids.
inline VrJCompressor::OutputParams output_params(
    unsigned long w, unsigned long h, int comps, VrJColorSpace cs,
    VrJCompressionType type = VrJCT_Baseline, int optimize = 0, unsigned short restart = 0,
    const VrJCompressor::CompSampling* sampling = nullptr, const int* ids = nullptr) {
    VrJCompressor::OutputParams p{};
    p.Precision = 8;
    p.Width = w;
    p.Height = h;
    p.ComponentNumber = comps;
    p.ColorSpace = cs;
    p.CompType = type;
    p.HuffmanCoding = 1;
    p.OptimizeTables = optimize;
    p.RestartInterval = restart;
    p.Sampling = sampling;
    p.CompIds = ids;
    return p;
}

}  // namespace vrjtest

#endif  // VRJ_TESTS_SUPPORT_OUTPUT_PARAMS_H
