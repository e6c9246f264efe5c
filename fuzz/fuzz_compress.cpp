// fuzz_compress: the compressor with parameters and rows taken from the
// input, every constructor, compression type and the optimization pass.
// A stream that was completed must decode again with the same frame, and
// more threads must give the same bytes.
// Also built into tests/regression/regression_test.cpp, which replays tests/regression/files/.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <typeinfo>
#include <vector>

#include "vrjpeg.h"
#include "vrjstreams.h"

namespace fuzz_compress_impl {

// Input layout (missing bytes read as 0):
//  0 flags: bits 0-1 constructor, 2 optimize, 3 banner, 4 SOI (first
//    constructor), 5 very wide image (with height byte 0xFE), 6 sampling
//    given, 7 ids given
//  1 colour space (mod 7)      2 component count (mod 10)
//  3 compression type (mod 6)  4-5 width              6 height
//  7 restart interval          8 quality - 10
//  9-16 per component: H in the high nibble, V in the low (each mod 6)
//  17-24 component ids         25 misc: 0xFF precision 12, 0xFE arithmetic,
//                                 0xFD host stops before the last row
//  26- pixels, repeated as needed
const size_t kParamBytes = 26;

struct Input {
    const uint8_t* data;
    size_t size;
    uint8_t at(size_t i) const { return i < size ? data[i] : 0; }
};

template <class E>
void set_enum(E& field, int value) {
    static_assert(sizeof(E) == sizeof(int), "enumeration layout");
    std::memcpy(&field, &value, sizeof value);
}

// Checks the show / range / position protocol of the optimization pass.
class Progress : public VrJCompressor::OptimizationPassProgressIndicator {
public:
    int shows = 0, hides = 0, range = -1, pos = 0;
    void Show(int show) override {
        if (show) {
            if (shows++ || hides) __builtin_trap();
        } else {
            if (hides++ || !shows) __builtin_trap();
        }
    }
    void SetRange(int count) override {
        if (!shows || hides || count < 0) __builtin_trap();
        range = count;
    }
    void SetPos(int count) override {
        if (!shows || hides) __builtin_trap();
        if (count < pos || (range >= 0 && count > range)) __builtin_trap();
        pos = count;
    }
    void SetMessage(const char*) override { __builtin_trap(); }
};

// Decodes a finished stream and checks the frame against the parameters.
void check_round_trip(const std::vector<unsigned char>& tables,
                      const std::vector<unsigned char>& image, int withSOI, unsigned long width,
                      unsigned long height, int comps) {
    try {
        VrJDInfoHeader header;
        if (!tables.empty()) {
            VrJMemIStream t(tables.data(), tables.size());
            header.OverrideFromStream(&t, 1);
        }
        VrJMemIStream in(image.data(), image.size());
        VrJDecompressor d(&in, VrJDecompressor::InpParams(), &header, withSOI);
        const VrJDInfoHeader& h = d.GetInfoHeader();
        if (h.Width() != width || h.Height() != height || h.ComponentNumber() != comps)
            __builtin_trap();
        for (unsigned long y = 0; y < height; ++y) d.GetNextImageRow();
    } catch (const VrJExcept&) {
        __builtin_trap();  // our own complete output must decode
    }
}

}  // namespace fuzz_compress_impl

using namespace fuzz_compress_impl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Input in{data, size};
    const uint8_t flags = in.at(0);
    const int ctor = flags & 3;
    const bool optimize = flags & 4, banner = flags & 8, withSOI = flags & 16;
    const bool wide = (flags & 32) && in.at(6) == 0xFE;
    const bool sampled = flags & 64, ided = flags & 128;
    const uint8_t misc = in.at(25);

    VrJCompressor::OutputParams p;
    p.Precision = misc == 0xFF ? 12 : 8;
    const unsigned w16 = in.at(4) << 8 | in.at(5);
    p.Width = w16 == 0xFFFF ? 0 : wide ? 65530 + w16 % 12 : 1 + w16 % 200;
    p.Height = in.at(6) == 0xFF ? 0 : wide ? 1 : 1 + in.at(6) % 64;
    p.ComponentNumber = in.at(2) % 10;
    set_enum(p.ColorSpace, in.at(1) % 7);
    set_enum(p.CompType, in.at(3) % 6);
    p.HuffmanCoding = misc == 0xFE ? 0 : 1;
    p.OptimizeTables = optimize;
    const uint8_t r = in.at(7);
    p.RestartInterval = r == 0xFF ? 65535 : r < 128 ? 0 : r - 127;
    VrJCompressor::CompSampling sampling[8];
    int ids[8];
    for (int i = 0; i < 8; ++i) {
        sampling[i].H = (in.at(9 + i) >> 4) % 6;
        sampling[i].V = (in.at(9 + i) & 15) % 6;
        ids[i] = in.at(17 + i);
    }
    p.Sampling = sampled ? sampling : nullptr;
    p.CompIds = ided ? ids : nullptr;
    const int quality = static_cast<int>(in.at(8)) - 10;

    const uint8_t* pixels = size > kParamBytes ? data + kParamBytes : nullptr;
    const size_t npixels = size > kParamBytes ? size - kParamBytes : 0;

    // One image encoded with `threads` threads; false when the compressor
    // raised (its class in *raised) or the host stopped early.
    const int kThreads[4] = {1, 2, 3, 8};
    const int threads = kThreads[size % 4];
    auto encode = [&](int threads, VrJVectorOStream& out, Progress& progress,
                      std::vector<unsigned char>& tables, const std::type_info** raised) {
        bool finished = false;
        try {
            VrJCInfoHeader hostHeader(in.at(3) % 6 == VrJCT_Baseline, quality,
                                      VrJCInfoHeader::RU_DotsPerInch, 72, 72);
            VrJCompressor* c;
            if (ctor == 0) {
                c = new VrJCompressor(&out, p, &hostHeader, &progress, withSOI, banner);
                VrJVectorOStream t;
                hostHeader.WriteToStream(&t, 0, 1, 0);
                t.Flush();
                tables = t.Data();
            } else if (ctor == 1) {
                c = new VrJCompressor(&out, p, quality, &progress, banner);
            } else {
                c = new VrJCompressor(&out, p, quality, VrJCInfoHeader::RU_DotsPerCm, 30, 40,
                                      ctor == 3 ? nullptr : &progress, banner);
            }
            const size_t rowBytes = p.Width * static_cast<size_t>(p.ComponentNumber);
            std::vector<unsigned char> row(rowBytes);
            size_t k = 0;
            const unsigned long rows = misc == 0xFD ? p.Height / 2 : p.Height;
            try {
                c->SetThreads(threads);
                for (unsigned long y = 0; y < rows; ++y) {
                    for (size_t i = 0; i < rowBytes; ++i, ++k)
                        row[i] =
                            npixels ? pixels[k % npixels] : static_cast<unsigned char>(k * 7 + y);
                    c->PutNextImageRow(row.data());
                }
                finished = rows == p.Height;
                if (finished) {
                    try {
                        c->PutNextImageRow(row.data());
                        __builtin_trap();
                    } catch (const VrJExcept_BadParams&) {
                    }
                }
            } catch (...) {
                delete c;
                throw;
            }
            delete c;
        } catch (const VrJExcept& e) {
            *raised = &typeid(e);
            return false;
        }
        return finished;
    };

    Progress progress;
    VrJVectorOStream out;
    std::vector<unsigned char> tables;
    const std::type_info* raised = nullptr;
    const bool finished = encode(threads, out, progress, tables, &raised);
    const int comps = p.ComponentNumber;
    if (threads > 1) {
        // Threads change nothing: the same bytes, or the same exception.
        Progress progress1;
        VrJVectorOStream out1;
        std::vector<unsigned char> tables1;
        const std::type_info* raised1 = nullptr;
        if (encode(1, out1, progress1, tables1, &raised1) != finished) __builtin_trap();
        if ((raised == nullptr) != (raised1 == nullptr) || (raised && *raised != *raised1))
            __builtin_trap();
        out.Flush();
        out1.Flush();
        if (finished && out.Data() != out1.Data()) __builtin_trap();
    }
    if (raised) return 0;

    if (!finished) return 0;
    if (optimize && ctor != 3 && (progress.hides != 1 || progress.pos != progress.range))
        __builtin_trap();
    if (!optimize && progress.shows) __builtin_trap();

    // Repeated ids and sizes beyond the 16-bit SOF fields are refused by the
    // constructor, so every finished stream must come back.
    out.Flush();
    check_round_trip(tables, out.Data(), ctor == 0 ? withSOI : 1, p.Width, p.Height, comps);
    return 0;
}
