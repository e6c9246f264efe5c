// The transformer's rules: composing orientations as pixels compose,
// refused parameters, what it holds in memory, and failing sources. Its
// output against jpegtran is in end_to_end/transform_test.cpp.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <random>

#include "oracle/oracle.h"
#include "support/heap_counted.h"
#include "support/jpeg_builder.h"
#include "support/output_params.h"

namespace {

using T = VrJTransformer;
using oracle::Space;

// Output (x, y) of an orientation of a w x h image, as input coordinates.
std::array<int, 2> source_of(T::Orientation o, int x, int y, int w, int h) {
    switch (o) {
        case T::None:
            return {x, y};
        case T::FlipHorizontal:
            return {w - 1 - x, y};
        case T::FlipVertical:
            return {x, h - 1 - y};
        case T::Rotate90:
            return {y, h - 1 - x};
        case T::Rotate180:
            return {w - 1 - x, h - 1 - y};
        case T::Rotate270:
            return {w - 1 - y, x};
        case T::Transpose:
            return {y, x};
        case T::Transverse:
            return {w - 1 - y, h - 1 - x};
    }
    return {0, 0};
}

struct Labels {
    int w, h;
    std::vector<int> v;
};

Labels apply(T::Orientation o, const Labels& in) {
    const bool t = o == T::Rotate90 || o == T::Rotate270 || o == T::Transpose || o == T::Transverse;
    Labels out{t ? in.h : in.w, t ? in.w : in.h, {}};
    for (int y = 0; y < out.h; ++y)
        for (int x = 0; x < out.w; ++x) {
            const auto s = source_of(o, x, y, in.w, in.h);
            out.v.push_back(in.v[s[1] * in.w + s[0]]);
        }
    return out;
}

TEST(Transformer, ComposeIsPixelComposition) {
    const Labels img{3, 2, {0, 1, 2, 3, 4, 5}};
    for (int a = 0; a < 8; ++a)
        for (int b = 0; b < 8; ++b) {
            const auto first = static_cast<T::Orientation>(a);
            const auto second = static_cast<T::Orientation>(b);
            const Labels twice = apply(second, apply(first, img));
            const Labels once = apply(T::Compose(first, second), img);
            EXPECT_EQ(twice.w, once.w);
            EXPECT_TRUE(twice.v == once.v) << a << " then " << b;
        }
}

Bytes make(int w, int h, int comps, Space in, Space jpeg,
           const std::vector<std::array<int, 2>>& sampling) {
    oracle::EncodeOptions o;
    o.in = in;
    o.jpeg = jpeg;
    o.sampling = sampling;
    return oracle::encode(oracle::synth(w, h, comps, 2), o);
}

const std::vector<std::array<int, 2>> k420 = {{2, 2}, {1, 1}, {1, 1}};

// Runs a transformer over jpeg to the end; returns it for its figures.
std::unique_ptr<T> run(const Bytes& jpeg, const T::Params& p) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
    auto tr = std::make_unique<T>(&dec, p);
    for (unsigned long b = 0; b < tr->BandCount(); ++b) tr->GetNextCoefficientBand();
    EXPECT_THROW(tr->GetNextCoefficientBand(), VrJExcept_BadParams);
    return tr;
}

T::Params params(T::Orientation o, int perfect = 0) {
    T::Params p;
    p.Transform = o;
    p.Perfect = perfect;
    return p;
}

T::Params crop(T::Orientation o, unsigned long w, unsigned long h, unsigned long x,
               unsigned long y) {
    T::Params p = params(o);
    p.Crop = 1;
    p.CropWidth = w;
    p.CropHeight = h;
    p.CropX = x;
    p.CropY = y;
    return p;
}

TEST(Transformer, SizesTrimsAndMemoryModes) {
    const Bytes odd = make(77, 53, 3, Space::RGB, Space::YCbCr, k420);
    struct Row {
        T::Orientation o;
        unsigned long w, h;
        int drops, whole;
    };
    // 16 x 16 MCUs: a mirrored axis is cut to 64 (width) or 48 (height).
    const Row rows[] = {
        {T::None, 77, 53, 0, 0},         {T::FlipHorizontal, 64, 53, 1, 0},
        {T::FlipVertical, 77, 48, 1, 1}, {T::Rotate90, 48, 77, 1, 1},
        {T::Rotate180, 64, 48, 1, 1},    {T::Rotate270, 53, 64, 1, 1},
        {T::Transpose, 53, 77, 0, 1},    {T::Transverse, 48, 64, 1, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.o));
        const auto tr = run(odd, params(r.o));
        EXPECT_EQ(r.w, tr->Width());
        EXPECT_EQ(r.h, tr->Height());
        EXPECT_EQ(r.drops, tr->DropsEdges());
        EXPECT_EQ(r.whole, tr->HoldsWholeImage());
        if (r.drops) {
            VrJMemIStream in(odd.data(), odd.size());
            VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
            EXPECT_THROW(T(&dec, params(r.o, 1)), VrJExcept_BadParams);
        }
    }
    // X and Y move back to the grid and the region grows by as much; what
    // reaches into a dropped edge is cut off.
    const auto c = run(odd, crop(T::None, 20, 10, 21, 40));
    EXPECT_EQ(25u, c->Width());
    EXPECT_EQ(18u, c->Height());
    const auto e = run(odd, crop(T::FlipHorizontal, 30, 8, 40, 0));
    EXPECT_EQ(32u, e->Width());
}

TEST(Transformer, RefusedParameters) {
    const Bytes odd = make(77, 53, 3, Space::RGB, Space::YCbCr, k420);
    const Bytes tiny = make(5, 3, 3, Space::RGB, Space::YCbCr, k420);
    const Bytes cmyk = make(16, 16, 4, Space::CMYK, Space::CMYK, {});
    const Bytes smallLuma = make(32, 32, 3, Space::RGB, Space::YCbCr, {{1, 1}, {2, 2}, {1, 1}});
    T::Params gray;
    gray.Grayscale = 1;
    T::Params foreign;
    const int nine = 9;
    std::memcpy(&foreign.Transform, &nine, sizeof nine);
    struct Bad {
        const char* name;
        const Bytes* jpeg;
        T::Params p;
    };
    const Bad bad[] = {
        {"crop past the right edge", &odd, crop(T::None, 20, 10, 60, 0)},
        {"crop past the bottom", &odd, crop(T::None, 20, 10, 0, 44)},
        {"empty crop", &odd, crop(T::None, 0, 10, 0, 0)},
        {"crop inside the dropped edge", &odd, crop(T::FlipHorizontal, 8, 8, 68, 0)},
        {"rotated crop in unrotated bounds", &odd, crop(T::Rotate90, 60, 8, 0, 0)},
        {"nothing left after the trim", &tiny, params(T::FlipHorizontal)},
        {"gray from CMYK", &cmyk, gray},
        {"gray from a subsampled luma", &smallLuma, gray},
        {"no such orientation", &odd, foreign},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        VrJMemIStream in(b.jpeg->data(), b.jpeg->size());
        VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
        EXPECT_THROW(T(&dec, b.p), VrJExcept_BadParams);
    }
    EXPECT_THROW(T(nullptr, T::Params()), VrJExcept_BadParams);
    // A streaming transformer restarts on a fresh decompressor of the same frame only.
    VrJMemIStream a(odd.data(), odd.size()), b(odd.data(), odd.size());
    VrJMemIStream other(tiny.data(), tiny.size());
    VrJDecompressor first(&a, VrJDecompressor::InpParams(), 1);
    VrJDecompressor again(&b, VrJDecompressor::InpParams(), 1);
    VrJDecompressor foreignFrame(&other, VrJDecompressor::InpParams(), 1);
    T tr(&first, params(T::FlipHorizontal));
    EXPECT_THROW(tr.Restart(nullptr), VrJExcept_BadParams);
    EXPECT_THROW(tr.Restart(&foreignFrame), VrJExcept_BadParams);
    tr.Restart(&again);
    // Transposition needs no whole MCUs.
    EXPECT_EQ(3u, run(tiny, params(T::Transpose, 1))->Width());
}

// Damaged data ends in the library's exception, in both memory modes, and
// later calls raise it again.
TEST(Transformer, ASourceFailureStays) {
    Bytes jpeg = make(64, 64, 3, Space::RGB, Space::YCbCr, k420);
    std::size_t data = 0;
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if (s.code == 0xDA) data = s.offset;
    for (std::size_t i = (data + jpeg.size()) / 2; i + 2 < jpeg.size(); ++i) jpeg[i] = 0xFE;
    for (T::Orientation o : {T::FlipHorizontal, T::Rotate90}) {
        VrJMemIStream in(jpeg.data(), jpeg.size());
        VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
        T tr(&dec, params(o));
        bool failed = false;
        for (unsigned long b = 0; b < tr.BandCount() && !failed; ++b) {
            try {
                tr.GetNextCoefficientBand();
            } catch (const VrJExcept_BadJPEGStream&) {
                failed = true;
            }
        }
        ASSERT_TRUE(failed);
        EXPECT_THROW(tr.GetNextCoefficientBand(), VrJExcept_BadJPEGStream);
    }
}

// A header declaring a large image with almost no data: the whole-image
// store is address space only until bands arrive, and the missing data ends
// in the library's exception.
TEST(Transformer, LargeHeaderWithoutDataEndsInAnException) {
    const Bytes jpeg =
        JB().soi().tables().sof0(8192, 8192, {{1, 1, 1, 0}}).sos({{1, 0, 0}}).zeros(64).eoi().b;
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
    T tr(&dec, params(T::Rotate90));
    EXPECT_THROW(tr.GetNextCoefficientBand(), VrJExcept_BadJPEGStream);
}

// Damaged files through the whole chain (decompressor, transformer,
// compressor) in every orientation and scan mode: the library's exceptions
// or a clean end, nothing else (and under the sanitizers no fault). Headers
// made to declare more than a megapixel are passed over: the large header
// above covers them, and their whole-image stores only cost time here.
TEST(Transformer, DamagedFilesEndInTheLibrarysExceptions) {
    oracle::EncodeOptions prog;
    prog.progressive = true;
    prog.sampling = {{2, 1}, {1, 1}, {1, 1}};
    oracle::EncodeOptions rst;
    rst.restart_interval = 2;
    // An EXIF block with the orientation tag, so that damage reaches the
    // segment reader too (the segments are kept).
    rst.markers = {{0xE1, {'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                           0x12, 0x01, 3,   0,   1, 0, 0,   0,   6,  0, 0, 0, 0, 0, 0, 0}}};
    const Bytes seeds[] = {
        oracle::encode(oracle::synth(37, 29, 3, 5), rst),
        oracle::encode(oracle::synth(30, 19, 3, 6), prog),
    };
    std::mt19937 rng(17);
    int ended = 0, raised = 0;
    for (int i = 0; i < 400; ++i) {
        Bytes jpeg = seeds[i % 2];
        const int flips = 1 + static_cast<int>(rng() % 4);
        for (int f = 0; f < flips; ++f)
            jpeg[2 + rng() % (jpeg.size() - 2)] = static_cast<std::uint8_t>(rng());
        if (rng() % 4 == 0) jpeg.resize(jpeg.size() * (rng() % 100) / 100 + 2);
        T::Params p;
        p.Transform = static_cast<T::Orientation>(rng() % 8);
        p.Grayscale = rng() % 4 == 0;
        try {
            VrJMemIStream in(jpeg.data(), jpeg.size());
            VrJDecompressor::InpParams ip;
            ip.KeepSegments = 1;
            VrJDecompressor dec(&in, ip, 1);
            const VrJDInfoHeader& h = dec.GetInfoHeader();
            (void)h.ExifOrientation();
            if (static_cast<double>(h.Width()) * h.Height() > 1 << 20) continue;
            T tr(&dec, p);
            // Drawn in this order, apart from the call, to keep the seeded sequence.
            const VrJCompressionType type = rng() % 2 ? VrJCT_Progressive : VrJCT_Extended;
            const int optimize = static_cast<int>(rng() % 2);
            const VrJCompressor::OutputParams op = vrjtest::output_params(
                tr.Width(), tr.Height(), tr.ComponentNumber(), VrJCS_Unknown, type, optimize);
            VrJCompInfo comps[8];
            for (int c = 0; c < tr.ComponentNumber(); ++c) comps[c] = tr.CompInfo(c);
            VrJVectorOStream out;
            VrJCompressor enc(&out, op, comps, tr.QuantTables(), nullptr, 1);
            for (unsigned long b = 0; b < tr.BandCount(); ++b)
                enc.PutNextCoefficientBand(tr.GetNextCoefficientBand());
            ++ended;
        } catch (const VrJExcept&) {
            ++raised;
        } catch (const std::bad_alloc&) {
            ++raised;
        }
    }
    // Both outcomes are common, so the damage reaches every stage.
    EXPECT_GT(ended, 20);
    EXPECT_GT(raised, 20);
}

#if VRJ_HEAP_COUNTED
std::size_t heap_in_use() {
    const struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}
#endif

// Orientations that keep the row order stream with one band; the others
// hold the output region's coefficients.
TEST(Transformer, MemoryFollowsTheOrientation) {
#if !VRJ_HEAP_COUNTED
    GTEST_SKIP() << "heap figures are taken without sanitizers only";
#else
    // 64 x 8192 gray: 8 blocks a band, 1024 bands, 1 MiB of coefficients.
    const Bytes jpeg = make(64, 8192, 1, Space::Gray, Space::Gray, {});
    const std::size_t image = 8 * 1024 * 128;
    for (T::Orientation o : {T::None, T::FlipHorizontal, T::Rotate90, T::FlipVertical}) {
        SCOPED_TRACE(static_cast<int>(o));
        VrJMemIStream in(jpeg.data(), jpeg.size());
        VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
        const std::size_t before = heap_in_use();
        T tr(&dec, params(o));
        const std::size_t held = heap_in_use() - before;
        if (tr.HoldsWholeImage())
            EXPECT_GE(held, image);
        else
            EXPECT_LT(held, 16384u);
    }
    // A crop holds its region only.
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
    const std::size_t before = heap_in_use();
    T tr(&dec, crop(T::Rotate90, 64, 64, 0, 0));
    EXPECT_LT(heap_in_use() - before, 16384u + 64u * 128u);
#endif
}

}  // namespace
