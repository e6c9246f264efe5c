// fuzz_threads: decoding with every decoding option at 1 to 16 threads, in
// strict and tolerant mode, must give exactly what one thread gives: the same
// rows, the same problems and the same exception at the same row.
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

#include "vrjpeg.h"
#include "vrjstreams.h"

namespace fuzz_threads_impl {

// Output samples compared per decode at most (see fuzz_decompress).
const unsigned long kSampleBudget = 1ul << 22;

struct Result {
    unsigned long long hash = 14695981039346656037ull;
    unsigned long rows = 0;
    const std::type_info* raised = nullptr;
    int problems = 0;
    int firstKind = 0;
    std::string first;
    bool operator==(const Result& o) const {
        return hash == o.hash && rows == o.rows && problems == o.problems &&
               firstKind == o.firstKind && first == o.first &&
               (raised == o.raised || (raised && o.raised && *raised == *o.raised));
    }
};

Result decode(const uint8_t* data, size_t size, VrJDecompressor::InpParams p, int threads) {
    Result r;
    p.Threads = threads;
    try {
        VrJMemIStream in(data, size);
        VrJDecompressor d(&in, p, 1);
        const unsigned long rowBytes =
            d.OutputWidth() * static_cast<unsigned long>(d.OutputComponents());
        unsigned long spent = 0;
        for (unsigned long y = 0; y < d.OutputHeight() && spent <= kSampleBudget; ++y) {
            const unsigned char* row = d.GetNextImageRow();
            for (unsigned long i = 0; i < rowBytes; ++i)
                r.hash = (r.hash ^ row[i]) * 1099511628211ull;
            ++r.rows;
            spent += rowBytes;
        }
        r.problems = d.ProblemCount();
        r.firstKind = d.FirstProblemKind();
        if (d.FirstProblem()) r.first = d.FirstProblem();
    } catch (const VrJExcept& e) {
        r.raised = &typeid(e);
    }
    return r;
}

}  // namespace fuzz_threads_impl

using namespace fuzz_threads_impl;

// The last two bytes pick the options and the thread count; the rest is the stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const unsigned pick = data[size - 1];
    const unsigned more = data[size - 2];
    size -= 2;
    static const int kDenoms[4] = {1, 2, 4, 8};
    VrJDecompressor::InpParams p;
    p.Tolerant = pick & 1;
    p.ScaleDenom = kDenoms[(pick >> 1) & 3];
    p.SmoothUpsampling = (pick >> 3) & 1;
    p.AccurateIdct = (pick >> 4) & 1;
    p.KeepSegments = (pick >> 7) & 1;
    switch ((pick >> 5) & 3) {
        case 1:
            p.ConvertColorSpace = 1;
            p.ExtendedConversion = 1;
            p.OutColorSpace = VrJCS_Gray;
            break;
        case 2:
            p.ConvertColorSpace = 1;
            p.ExtendedConversion = 1;
            p.OutColorSpace = VrJCS_RGB;
            break;
        case 3:
            p.ConvertColorSpace = 1;
            p.OutColorSpace = VrJCS_RGB;
            break;
        default:
            break;
    }
    const int threads = 2 + (more & 15) % 15;  // 2 to 16
    const Result one = decode(data, size, p, 1);
    const Result many = decode(data, size, p, threads);
    if (!(one == many)) __builtin_trap();
    return 0;
}
