// fuzz_decompress: the whole decompressor on arbitrary bytes, in five ways:
// as delivered, with colour conversion forced on, through the constructor
// that takes a header (tables stream + image stream when the input holds
// both) on a host stream that delivers a few bytes per read, tolerant with
// decoding options picked from the input's own bytes, and through the
// transformer into the compressor's coefficient input, whose output must
// decode again. A threaded decode must give what one thread gives.
// Also built into tests/regression/regression_test.cpp, which replays tests/regression/files/.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <typeinfo>

#include "vrjpeg.h"
#include "vrjstreams.h"

namespace fuzz_decompress_impl {

// Output samples decoded per pass at most. A header may declare 65535 x 65535
// pixels; decoding that is legitimate work proportional to the declared size,
// so the fuzzer stops early instead of reporting a slow unit.
const unsigned long kSampleBudget = 1ul << 22;

volatile unsigned g_sink;

// A host stream that hands over only a few bytes per read, so refills, the
// push-back reserve and marker searches meet the buffer's edges everywhere.
class TrickleIStream : public VrJMemIStream {
public:
    TrickleIStream(const unsigned char* data, size_t size, unsigned long chunk)
        : VrJMemIStream(data, size), m_chunk(chunk) {}
    VrJIStream* Clone() override { return new TrickleIStream(*this); }

protected:
    long do_read(unsigned char* dest, unsigned long max) override {
        return VrJMemIStream::do_read(dest, max < m_chunk ? max : m_chunk);
    }

private:
    unsigned long m_chunk;
};

int starts_with_soi(const uint8_t* data, size_t size) {
    return size >= 2 && data[0] == 0xFF && data[1] == 0xD8;
}

void read_rows(VrJDecompressor& d) {
    // Scaled output has rows of its own size.
    const unsigned long rowBytes =
        d.OutputWidth() * static_cast<unsigned long>(d.OutputComponents());
    unsigned long spent = 0;
    for (unsigned long y = 0; y < d.OutputHeight(); ++y) {
        const unsigned char* row;
        try {
            row = d.GetNextImageRow();
        } catch (const VrJExcept&) {
            // The object must stay usable: a further call raises again or
            // yields a row, and destruction still works.
            try {
                d.GetNextImageRow();
            } catch (const VrJExcept&) {
            }
            return;
        }
        // The first and last byte of the image part of the row are readable.
        if (rowBytes) g_sink = g_sink + row[0] + row[rowBytes - 1];
        spent += rowBytes;
        if (spent > kSampleBudget) return;
    }
    // Past the last row the call must raise.
    try {
        d.GetNextImageRow();
        __builtin_trap();
    } catch (const VrJExcept_BadParams&) {
    }
}

// Returns the frame's colour space and component count, or -1 if the
// decompressor could not be built.
int decode_plain(const uint8_t* data, size_t size, VrJColorSpace* cs) {
    try {
        VrJMemIStream in(data, size);
        VrJDecompressor d(&in, VrJDecompressor::InpParams(), starts_with_soi(data, size));
        *cs = d.GetInfoHeader().ColorSpace();
        const int comps = d.GetInfoHeader().ComponentNumber();
        read_rows(d);
        return comps;
    } catch (const VrJExcept&) {
        return -1;
    }
}

void decode_converted(const uint8_t* data, size_t size, int comps) {
    VrJDecompressor::InpParams p;
    p.ConvertColorSpace = 1;
    if (comps == 3) {
        p.OverrideColorSpace = 1;
        p.InColorSpace = VrJCS_YCbCr;
        p.OutColorSpace = VrJCS_RGB;
    } else if (comps == 4) {
        p.OverrideColorSpace = 1;
        p.InColorSpace = VrJCS_YCCK;
        p.OutColorSpace = VrJCS_CMYK;
    } else {
        p.OutColorSpace = VrJCS_RGB;  // refused: only the two conversions exist
    }
    try {
        VrJMemIStream in(data, size);
        VrJDecompressor d(&in, p, 1);
        if (comps != 3 && comps != 4) __builtin_trap();
        read_rows(d);
    } catch (const VrJExcept&) {
    }
}

// What a decode gave: a digest of the rows, how many came, and the class of
// the exception that ended it, if any.
struct Digest {
    unsigned long long hash = 0;
    unsigned long rows = 0;
    const std::type_info* raised = nullptr;
    bool operator==(const Digest& o) const {
        return hash == o.hash && rows == o.rows &&
               (raised == o.raised || (raised && o.raised && *raised == *o.raised));
    }
};

Digest decode_digest(const uint8_t* data, size_t size, int threads, int tolerant) {
    Digest dg;
    try {
        VrJMemIStream in(data, size);
        VrJDecompressor::InpParams p;
        p.Threads = threads;
        p.Tolerant = tolerant;
        VrJDecompressor d(&in, p, starts_with_soi(data, size));
        const unsigned long rowBytes =
            d.OutputWidth() * static_cast<unsigned long>(d.OutputComponents());
        unsigned long spent = 0;
        for (unsigned long y = 0; y < d.OutputHeight() && spent <= kSampleBudget; ++y) {
            const unsigned char* row = d.GetNextImageRow();
            for (unsigned long i = 0; i < rowBytes; ++i)
                dg.hash = dg.hash * 1099511628211ull + row[i];
            ++dg.rows;
            spent += rowBytes;
        }
    } catch (const VrJExcept& e) {
        dg.raised = &typeid(e);
    }
    return dg;
}

// Threads change nothing: the same rows, and the same exception at the same
// row, in both modes.
void decode_threaded(const uint8_t* data, size_t size) {
    static const int kThreads[4] = {1, 2, 3, 8};
    const int threads = kThreads[size % 4];
    if (threads == 1) return;
    const int tolerant = (size >> 2) & 1;
    if (!(decode_digest(data, size, threads, tolerant) == decode_digest(data, size, 1, tolerant)))
        __builtin_trap();
}

// The offset just after the first EOI that is directly followed by SOI, or 0.
size_t tables_end(const uint8_t* data, size_t size) {
    for (size_t i = 0; i + 3 < size; ++i)
        if (data[i] == 0xFF && data[i + 1] == 0xD9 && data[i + 2] == 0xFF && data[i + 3] == 0xD8)
            return i + 2;
    return 0;
}

void decode_with_header(const uint8_t* data, size_t size) {
    try {
        VrJDInfoHeader header;
        const size_t split = tables_end(data, size);
        if (split) {
            VrJMemIStream tables(data, split);
            header.OverrideFromStream(&tables, 1);
        }
        TrickleIStream in(data + split, size - split, 1 + size % 5);
        VrJDecompressor d(&in, VrJDecompressor::InpParams(), &header,
                          starts_with_soi(data + split, size - split));
        read_rows(d);
    } catch (const VrJExcept&) {
    }
}

// Tolerant mode patches what is cut or corrupt, and the decoding options take
// other kernels and paths; the choice comes from the last byte, so the
// fuzzer can steer it.
void decode_tolerant_with_options(const uint8_t* data, size_t size) {
    const unsigned pick = size ? data[size - 1] : 0;
    static const int kDenoms[4] = {1, 2, 4, 8};
    VrJDecompressor::InpParams p;
    p.Tolerant = 1;
    p.ScaleDenom = kDenoms[pick & 3];
    p.SmoothUpsampling = (pick >> 2) & 1;
    p.AccurateIdct = (pick >> 3) & 1;
    p.KeepSegments = (pick >> 4) & 1;
    p.ScaledMeans = (pick >> 7) & 1;
    if ((pick & 3) == 3 && size >= 2) p.ScaleEighths = 1 + (data[size - 2] & 15);
    if ((pick >> 5) & 1) {
        p.ConvertColorSpace = 1;
        p.ExtendedConversion = 1;
        p.OutColorSpace = ((pick >> 6) & 1) ? VrJCS_Gray : VrJCS_RGB;
    }
    try {
        VrJMemIStream in(data, size);
        VrJDecompressor d(&in, p, starts_with_soi(data, size));
        if (p.KeepSegments) {
            const VrJDInfoHeader& h = d.GetInfoHeader();
            g_sink = g_sink + static_cast<unsigned>(h.SegmentCount()) +
                     static_cast<unsigned>(h.ExifOrientation());
        }
        read_rows(d);
        g_sink = g_sink + static_cast<unsigned>(d.ProblemCount());
    } catch (const VrJExcept&) {
    }
}

// A lossless transform as `vrjpeg transform` makes it; the orientation, crop,
// gray, scan mode and source mode come from the second-last byte.
void transform_and_reencode(const uint8_t* data, size_t size) {
    const unsigned pick = size > 1 ? data[size - 2] : 0;
    VrJVectorOStream out;
    try {
        VrJMemIStream in(data, size);
        VrJDecompressor::InpParams ip;
        ip.Tolerant = pick & 1;
        VrJDecompressor dec(&in, ip, starts_with_soi(data, size));
        const VrJDInfoHeader& h = dec.GetInfoHeader();
        // Turns hold the whole image's coefficients: bound them as the
        // sample budget bounds decoding.
        if (h.Width() * h.Height() > kSampleBudget) return;
        VrJTransformer::Params tp;
        tp.Transform = static_cast<VrJTransformer::Orientation>((pick >> 1) & 7);
        tp.Grayscale = (pick >> 4) & 1;
        if ((pick >> 5) & 1) {
            const bool turned = tp.Transform >= VrJTransformer::Rotate90 &&
                                tp.Transform != VrJTransformer::Rotate180;
            const unsigned long w = turned ? h.Height() : h.Width();
            const unsigned long ht = turned ? h.Width() : h.Height();
            tp.Crop = 1;
            tp.CropX = w / 3;
            tp.CropY = ht / 4;
            tp.CropWidth = std::max(1ul, w / 2);
            tp.CropHeight = std::max(1ul, ht / 2);
        }
        VrJTransformer tr(&dec, tp);
        const int comps = tr.ComponentNumber();
        VrJCompressor::OutputParams op{};
        op.Precision = 8;
        op.Width = tr.Width();
        op.Height = tr.Height();
        op.ComponentNumber = comps;
        const VrJColorSpace space = tr.ColorSpace();
        op.ColorSpace = (space == VrJCS_YCbCr && comps == 3)  ? VrJCS_YCbCr
                        : (space == VrJCS_Gray && comps == 1) ? VrJCS_Gray
                        : ((space == VrJCS_CMYK || space == VrJCS_YCCK) && comps == 4)
                            ? space
                            : VrJCS_Unknown;
        VrJCompInfo info[8];
        bool wide = false;
        for (int i = 0; i < comps; ++i) {
            info[i] = tr.CompInfo(i);
            if (tr.QuantTables()[info[i].Tq]->GetPrecision() == 16) wide = true;
        }
        const bool progressive = (pick >> 6) & 1;
        op.CompType = progressive ? VrJCT_Progressive : wide ? VrJCT_Extended : VrJCT_Baseline;
        op.HuffmanCoding = 1;
        op.OptimizeTables = progressive || ((pick >> 7) & 1);
        op.RestartInterval = static_cast<unsigned short>(size % 3 == 0 ? 1 + size % 7 : 0);
        VrJCompressor enc(&out, op, info, tr.QuantTables(), nullptr, 1);
        for (unsigned long b = 0; b < tr.BandCount(); ++b)
            enc.PutNextCoefficientBand(tr.GetNextCoefficientBand());
    } catch (const VrJExcept&) {
        return;
    }
    // What the compressor wrote must decode.
    try {
        VrJMemIStream again(out.Data().data(), out.Data().size());
        VrJDecompressor d(&again, VrJDecompressor::InpParams(), 1);
        for (unsigned long y = 0; y < d.OutputHeight(); ++y) g_sink = g_sink + *d.GetNextImageRow();
    } catch (const VrJExcept&) {
        __builtin_trap();
    }
}

}  // namespace fuzz_decompress_impl

using namespace fuzz_decompress_impl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    VrJColorSpace cs = VrJCS_Unknown;
    const int comps = decode_plain(data, size, &cs);
    if (comps > 0) decode_converted(data, size, comps);
    decode_with_header(data, size);
    decode_tolerant_with_options(data, size);
    transform_and_reencode(data, size);
    decode_threaded(data, size);
    return 0;
}
