// Bands of zeros through the transformer into the compressor: coded as runs
// from the read-only zeros, they must give the bytes their copies give.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/zero_blocks.h"
#include "oracle/oracle.h"
#include "support/jpeg_builder.h"
#include "support/output_params.h"

namespace {

using T = VrJTransformer;
using oracle::Space;

struct Case {
    const char* name;
    int comps;
    Space in, jpeg;
    std::vector<std::array<int, 2>> sampling;
    bool progressiveIn;
    VrJCompressionType type;
    int optimize;
    unsigned short restart;
    T::Orientation orientation;
    int grayscale;
    int clamp;
    int width = 1008, height = 80;
};

// Coded through the compressor on threads of its own; copy: every band
// first copied into memory of the test's own, as a host's bands are.
// Returns the bands that lay in the zeros.
int transform(const Bytes& jpeg, const Case& k, bool copy, Bytes* out, int threads = 1) {
    VrJDecompressor::InpParams ip;
    ip.Tolerant = 1;
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor dec(&in, ip, 1);
    T::Params p;
    p.Transform = k.orientation;
    p.Grayscale = k.grayscale;
    T tr(&dec, p);
    const int n = tr.ComponentNumber();
    VrJCompInfo comps[8];
    for (int c = 0; c < n; ++c) comps[c] = tr.CompInfo(c);
    const VrJColorSpace cs = n == 1 ? VrJCS_Gray : VrJCS_Unknown;
    const VrJCompressor::OutputParams op =
        vrjtest::output_params(tr.Width(), tr.Height(), n, cs, k.type, k.optimize, k.restart);
    VrJVectorOStream sink;
    VrJCompressor enc(&sink, op, comps, tr.QuantTables(), nullptr, 1, 1);
    enc.SetClampCoefficients(k.clamp);
    enc.SetThreads(threads);
    std::unique_ptr<VrJMemIStream> in2;
    std::unique_ptr<VrJDecompressor> dec2;
    std::vector<short> own[8];
    int inZeros = 0;
    for (int pass = 0; pass < enc.CoefficientPasses(); ++pass) {
        if (pass == 1) {
            in2.reset(new VrJMemIStream(jpeg.data(), jpeg.size()));
            if (!tr.HoldsWholeImage()) dec2.reset(new VrJDecompressor(in2.get(), ip, 1));
            tr.Rewind(dec2.get());
        }
        for (unsigned long b = 0; b < tr.BandCount(); ++b) {
            VrJCoefBand band = tr.GetNextCoefficientBand();
            for (int c = 0; copy && c < n; ++c) {
                VrJCoefBand::Component& bc = band.Comp[c];
                const std::size_t v = static_cast<std::size_t>(bc.BlocksPerRow) * bc.Rows * 64;
                own[c].assign(bc.Blocks, bc.Blocks + v);
                bc.Blocks = own[c].data();
            }
            const std::size_t values =
                static_cast<std::size_t>(band.Comp[0].BlocksPerRow) * band.Comp[0].Rows * 64;
            inZeros += vrj_in_zero_blocks(band.Comp[0].Blocks, values);
            enc.PutNextCoefficientBand(band);
        }
    }
    sink.Flush();
    out->assign(sink.Data().begin(), sink.Data().end());
    return inZeros;
}

// Files cut short, so that their last bands hold no data, 1008 pixels wide
// so that rows have enough blocks to repeat (one of 32768 blocks a scan); every scan kind, restart
// intervals (MCUs) that cut the runs, two passes, orientations that move
// blocks and clamping.
TEST(EmptyBands, CodedAsTheirCopiesAre) {
    const std::vector<std::array<int, 2>> dflt;  // libjpeg's: 2x2, 1x1, 1x1 for YCbCr
    const std::vector<std::array<int, 2>> s444 = {{1, 1}, {1, 1}, {1, 1}};
    const std::vector<std::array<int, 2>> s422 = {{2, 1}, {1, 1}, {1, 1}};
    const std::vector<std::array<int, 2>> s4444 = {{1, 1}, {1, 1}, {1, 1}, {1, 1}};
    const std::vector<Case> cases = {
        {"ycc420", 3, Space::RGB, Space::YCbCr, dflt, false, VrJCT_Baseline, 0, 0, T::None, 0, 1},
        {"ycc420_restart", 3, Space::RGB, Space::YCbCr, dflt, false, VrJCT_Baseline, 0, 50, T::None,
         0, 0},
        {"ycc420_two_passes", 3, Space::RGB, Space::YCbCr, dflt, true, VrJCT_Baseline, 1, 0,
         T::None, 0, 1},
        {"ycc_progressive", 3, Space::RGB, Space::YCbCr, s444, true, VrJCT_Progressive, 1, 0,
         T::None, 0, 1},
        {"ycc_progressive_restart", 3, Space::RGB, Space::YCbCr, s422, false, VrJCT_Progressive, 1,
         45, T::None, 0, 0},
        {"gray_progressive", 1, Space::Gray, Space::Gray, dflt, false, VrJCT_Progressive, 1, 0,
         T::None, 0, 0},
        {"gray_restart", 1, Space::Gray, Space::Gray, dflt, true, VrJCT_Extended, 0, 300, T::None,
         0, 1},
        {"cmyk_two_passes", 4, Space::CMYK, Space::CMYK, s4444, false, VrJCT_Baseline, 1, 0,
         T::None, 0, 0},
        {"flipped", 3, Space::RGB, Space::YCbCr, dflt, false, VrJCT_Baseline, 0, 0,
         T::FlipHorizontal, 0, 1},
        {"luma_of_ycc", 3, Space::RGB, Space::YCbCr, dflt, true, VrJCT_Progressive, 1, 0, T::None,
         1, 1},
        // A scan of more empty blocks than one end-of-band run carries.
        {"gray_long_runs", 1, Space::Gray, Space::Gray, dflt, false, VrJCT_Progressive, 1, 0,
         T::None, 0, 0, 2048, 2048},
        {"turned", 3, Space::RGB, Space::YCbCr, dflt, false, VrJCT_Baseline, 0, 0, T::Rotate90, 0,
         1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        oracle::EncodeOptions o;
        o.in = k.in;
        o.jpeg = k.jpeg;
        o.sampling = k.sampling;
        o.progressive = k.progressiveIn;
        o.quality = 90;
        Bytes jpeg = oracle::encode(oracle::synth(k.width, k.height, k.comps, 7), o);
        // Progressive: halfway through the first scan, which the others need.
        std::size_t cut = jpeg.size() * 2 / 5;
        if (k.progressiveIn) {
            std::vector<std::size_t> sos;
            for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
                if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) sos.push_back(i);
            ASSERT_GE(sos.size(), 2u);
            cut = (sos[0] + sos[1]) / 2;
        }
        jpeg.resize(cut);
        Bytes runs, copies, threaded;
        const int zeros = transform(jpeg, k, false, &runs);
        EXPECT_EQ(transform(jpeg, k, true, &copies), 0);
        transform(jpeg, k, false, &threaded, 3);
        EXPECT_TRUE(threaded == copies) << "3 threads";
        // The turn holds the whole image: its bands are its own.
        if (k.orientation != T::Rotate90) {
            EXPECT_GT(zeros, 0);
        }
        EXPECT_TRUE(runs == copies) << runs.size() << " against " << copies.size();
    }
}

// Every band's coefficients of a stream, component by component.
std::vector<std::vector<short>> coefficient_bands(const Bytes& jpeg) {
    VrJDecompressor::InpParams ip;
    ip.Tolerant = 1;
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor dec(&in, ip, 1);
    std::vector<std::vector<short>> bands;
    for (unsigned long b = 0; b < dec.CoefficientBandCount(); ++b) {
        const VrJCoefBand& band = dec.GetNextCoefficientBand();
        for (int c = 0; c < band.ComponentNumber; ++c) {
            const VrJCoefBand::Component& bc = band.Comp[c];
            bands.emplace_back(
                bc.Blocks, bc.Blocks + static_cast<std::size_t>(bc.BlocksPerRow) * bc.Rows * 64);
        }
    }
    return bands;
}

// Bands of 4 MiB and more are cleared and copied block by block, blocks of
// zeros over zeros left unwritten: 65500 pixels across (libjpeg's most),
// YCbCr at 2 x 2, 2 x 2, 1 x 1 (4.5 MiB a band), MCUs of mid gray
// (blocks of zeros) that move from band to band among others. The
// transform keeps every coefficient, of the whole file and of one cut short.
TEST(EmptyBands, WideBandsKeepEveryCoefficient) {
    // synth's pattern in tiles (its arithmetic is for smaller images).
    const oracle::Image tile = oracle::synth(4000, 64, 3, 9);
    oracle::Image img;
    img.width = 65500;
    img.height = 64;
    img.comps = 3;
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            std::uint8_t* px = img.row(y) + x * 3;
            if ((x / 16 + y / 16) % 3 == 0)
                std::memset(px, 128, 3);
            else
                std::memcpy(px, tile.row(y) + (x % 4000) * 3, 3);
        }
    oracle::EncodeOptions o;
    o.sampling = {{2, 2}, {2, 2}, {1, 1}};
    o.quality = 90;
    const Bytes whole = oracle::encode(img, o);
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2));
    const Case k = {"wide",         3, Space::RGB, Space::YCbCr, o.sampling, false,
                    VrJCT_Baseline, 0, 0,          T::None,      0,          1};
    Bytes out;
    transform(whole, k, false, &out);
    // libjpeg reads both: the decoder's copies are under test too.
    const oracle::Coefficients want = oracle::read_coefficients(whole);
    const oracle::Coefficients got = oracle::read_coefficients(out);
    ASSERT_EQ(got.comps.size(), want.comps.size());
    for (std::size_t c = 0; c < want.comps.size(); ++c) {
        const oracle::Component &a = want.comps[c], &b = got.comps[c];
        ASSERT_EQ(a.width_in_blocks, b.width_in_blocks);
        ASSERT_EQ(a.height_in_blocks, b.height_in_blocks);
        int differ = 0;
        for (int by = 0; by < a.height_in_blocks; ++by)
            for (int bx = 0; bx < a.width_in_blocks; ++bx)
                differ += std::memcmp(a.block(bx, by), b.block(bx, by), 128) != 0;
        EXPECT_EQ(differ, 0) << "component " << c;
    }
    transform(cut, k, false, &out);
    EXPECT_TRUE(coefficient_bands(out) == coefficient_bands(cut));
}

}  // namespace
