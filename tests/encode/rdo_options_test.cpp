// The size options (trellis, deringing, scan search, table sets): libjpeg reads their output
// without a warning and decodes what our decoder decodes, threads give the same bytes, the
// trellis never costs bytes at equal tables, the scan search keeps every coefficient, the table
// sets are their sources' tables, and the setters refuse late or unknown values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "encode/trellis_quantizer.h"
#include "oracle/oracle.h"
#include "support/output_params.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each field goes to the setter of its kind in encode, and all zero is the plain path the tests
// compare against. Initialisers rely on the order: {0, 0, 1, 0} is the scan search alone.
struct Options {
    int trellis = 0, dering = 0, search = 0, accurate = 0;
};

// comps must fit space, because the same number sizes the synthetic image, fills the output
// parameters and tells decode_ours how many samples a pixel has.
struct Frame {
    const char* name;
    VrJColorSpace space;
    int comps;
};
// Tests also pick entries by index, [0] for one-component images and [1] for three-component ones,
// so new entries belong at the end.
const Frame kFrames[] = {
    {"gray", VrJCS_Gray, 1}, {"rgb420", VrJCS_RGB, 3}, {"cmyk", VrJCS_CMYK, 4}};

struct Mode {
    const char* name;
    VrJCompressionType type;
    int optimize;
};
// The order matters here too: [1] is used as the optimized baseline mode and [3] as the optimized
// progressive one.
const Mode kModes[] = {{"baseline", VrJCT_Baseline, 0},
                       {"optimized", VrJCT_Baseline, 1},
                       {"progressive", VrJCT_Progressive, 0},
                       {"progressive-optimized", VrJCT_Progressive, 1}};

// Each size option alone, then the three together, then the three on top of accurate encoding, so
// that a failure points to one option or to their combination.
const Options kOptions[] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {1, 1, 1, 0}, {1, 1, 1, 1}};

std::string name_of(const Options& o) {
    return std::string(o.trellis ? "trellis " : "") + (o.dering ? "dering " : "") +
           (o.search ? "search " : "") + (o.accurate ? "accurate" : "");
}

// No restart interval is given here; encode writes it into its own copy, so one set of parameters
// serves several intervals.
VrJCompressor::OutputParams params_of(const Frame& f, const Mode& m, int w, int h) {
    return vrjtest::output_params(static_cast<unsigned long>(w), static_cast<unsigned long>(h),
                                  f.comps, f.space, m.type, m.optimize);
}

Bytes encode(const oracle::Image& img, const VrJCompressor::OutputParams& p, int quality,
             const Options& o, int threads = 1, unsigned short restart = 0) {
    VrJCompressor::OutputParams q = p;
    q.RestartInterval = restart;
    VrJVectorOStream out;
    VrJCompressor c(&out, q, quality, nullptr, 0);
    // All settings come before the first row, since the compressor refuses the size options once a
    // row has been put.
    c.SetThreads(threads);
    c.SetTrellis(o.trellis);
    c.SetDeringing(o.dering);
    c.SetScanSearch(o.search);
    c.SetAccurateEncoding(o.accurate);
    for (int y = 0; y < img.height; ++y) c.PutNextImageRow(img.row(y));
    // The compressor is still alive when the bytes are copied, so this relies on the last row
    // completing the file, not on the destructor.
    return out.Data();
}

// Black text-like strokes on white: saturated blocks with hard edges.
oracle::Image strokes(int w, int h, int comps) {
    oracle::Image img;
    img.width = w;
    img.height = h;
    img.comps = comps;
    // The cast makes the whole product a std::size_t. Everything starts white, so the loops below
    // write only the ink.
    img.pixels.assign(static_cast<std::size_t>(w) * h * comps, 255);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Bars two pixels wide repeat every 11 columns and fill the top 12 of every 16 rows;
            // row 5 of each 16 adds dashes of 15 pixels in every 23. Neither 11 nor 23 is a
            // multiple of 8, so edges move through the blocks: the bar at x = 11 starts in column
            // 3 of its block, the one at x = 22 in column 6.
            const bool ink = (x % 11 < 2 && y % 16 < 12) || (y % 16 == 5 && x % 23 < 15);
            if (ink)
                for (int c = 0; c < comps; ++c) img.row(y)[x * comps + c] = 0;
        }
    return img;
}

// Our decoder's rows, in the output colour space libjpeg also gives.
oracle::Image decode_ours(const Bytes& jpeg, int comps) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor::InpParams ip;
    // Three-component files are asked for as RGB, to match the libjpeg side; gray and CMYK keep
    // the decoder's default parameters.
    if (comps == 3) {
        ip.ConvertColorSpace = 1;
        ip.OutColorSpace = VrJCS_RGB;
    }
    VrJDecompressor d(&in, ip, 1);
    oracle::Image img;
    img.width = static_cast<int>(d.GetInfoHeader().Width());
    img.height = static_cast<int>(d.GetInfoHeader().Height());
    img.comps = comps;
    for (int y = 0; y < img.height; ++y) {
        const unsigned char* r = d.GetNextImageRow();
        // Rows are appended without padding, width * comps samples each, so comps must be the
        // number of samples the decoder puts out per pixel.
        img.pixels.insert(img.pixels.end(), r, r + static_cast<std::size_t>(img.width) * comps);
    }
    return img;
}

// The float transform of the trellis is the orthonormal DCT of its
// definition, and the inverse undoes it, on seeded random blocks and extremes.
TEST(RdoOptions, FloatTransformIsTheOrthonormalDct) {
    // A fixed seed keeps the blocks the same from run to run, so a failing t can be repeated.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> sample(-128.0f, 127.0f);
    for (int t = 0; t < 50; ++t) {
        float s[64], f[64], back[64];
        // Block 0 is flat at the top value and block 1 alternates between both extremes from
        // column to column; the other 48 are random.
        for (int i = 0; i < 64; ++i)
            s[i] = t == 0 ? 127.0f : t == 1 ? (i & 1 ? 127.0f : -128.0f) : sample(rng);
        vrj_rdo_fdct(s, f);
        for (int v = 0; v < 8; ++v)
            for (int u = 0; u < 8; ++u) {
                // The reference is the plain double sum over all 64 samples for each coefficient:
                // slow, but independent of how vrj_rdo_fdct orders its work.
                double sum = 0;
                for (int y = 0; y < 8; ++y)
                    for (int x = 0; x < 8; ++x)
                        sum += s[8 * y + x] * std::cos((2 * x + 1) * u * M_PI / 16) *
                               std::cos((2 * y + 1) * v * M_PI / 16);
                // Index 0 in either direction takes a further factor of sqrt(1/2), which makes the
                // transform orthonormal. For the flat block the sum is 64 * 127 = 8128, so the DC
                // value is 8128 / 4 / 2 = 1016.
                const double want = sum / 4 * (u ? 1 : M_SQRT1_2) * (v ? 1 : M_SQRT1_2);
                ASSERT_NEAR(f[8 * v + u], want, 2e-3) << t << " " << u << "," << v;
            }
        // The inverse gets the coefficients just checked, so an error here belongs to the inverse
        // and not to a matching error in both directions.
        vrj_rdo_idct(f, back);
        for (int i = 0; i < 64; ++i) ASSERT_NEAR(back[i], s[i], 2e-3) << t << " " << i;
    }
}

TEST(RdoOptions, LibjpegReadsEveryOutputAsOurDecoderDoes) {
    for (const Frame& f : kFrames)
        for (const Mode& m : kModes)
            for (const Options& o : kOptions) {
                SCOPED_TRACE(std::string(f.name) + " " + m.name + " " + name_of(o));
                // Neither 61 nor 45 is a multiple of 8, so the right and bottom edges have partly
                // filled blocks.
                oracle::Image img = oracle::synth(61, 45, f.comps, 7);
                const Bytes jpeg = encode(img, params_of(f, m, 61, 45), 75, o);
                const oracle::Coefficients coefs = oracle::read_coefficients(jpeg);
                EXPECT_EQ(coefs.warnings, 0);
                EXPECT_EQ(coefs.progressive, m.type == VrJCT_Progressive);
                oracle::DecodeOptions d;
                // Interpolated chroma and smoothed blocks would change libjpeg's samples beyond
                // the inverse DCT and colour conversion, and the tight limit below would then
                // measure those filters.
                d.fancy_upsampling = false;
                d.block_smoothing = false;
                // The last branch takes every space that is neither gray nor RGB, so a new space
                // in kFrames needs its own branch here.
                d.out = f.space == VrJCS_Gray  ? oracle::Space::Gray
                        : f.space == VrJCS_RGB ? oracle::Space::RGB
                                               : oracle::Space::CMYK;
                const oracle::Decoded theirs = oracle::decode(jpeg, d);
                EXPECT_EQ(theirs.warnings, 0);
                const oracle::Image ours = decode_ours(jpeg, f.comps);
                // Integer inverse DCTs differ by a step or two, colour
                // conversion by one more (the plain path's output alike).
                EXPECT_LE(oracle::max_abs_diff(ours, theirs.img), f.comps == 3 ? 4 : 3);
                // Still an image of the input: far from a broken stream's noise.
                EXPECT_GT(oracle::psnr(img, theirs.img), 25.0);
            }
}

TEST(RdoOptions, ThreadsGiveTheBytesOfOneThread) {
    for (const Frame& f : kFrames)
        for (const Mode& m : kModes)
            for (const Options& o : kOptions)
                for (unsigned short restart : {0, 3}) {
                    SCOPED_TRACE(std::string(f.name) + " " + m.name + " " + name_of(o) +
                                 " restart " + std::to_string(restart));
                    // The gray frame has 26 blocks in a row and 6 block rows. An interval of 3
                    // does not divide 26, so restarts fall at a different place from row to row,
                    // and 8 threads are more than there are rows.
                    const oracle::Image img = oracle::synth(203, 41, f.comps, 3);
                    const auto p = params_of(f, m, 203, 41);
                    const Bytes one = encode(img, p, 80, o, 1, restart);
                    // Whole files are compared, headers and markers included, always against the
                    // result of one thread.
                    for (int t : {2, 3, 8}) EXPECT_EQ(one, encode(img, p, 80, o, t, restart)) << t;
                }
}

TEST(RdoOptions, TrellisNeverCostsBytesAtEqualTables) {
    const Frame rgb = kFrames[1];
    for (const Mode& m : kModes)
        for (int quality : {30, 50, 75, 90, 98}) {
            SCOPED_TRACE(std::string(m.name) + " q" + std::to_string(quality));
            const oracle::Image img = oracle::synth(256, 192, 3, 5);
            const auto p = params_of(rgb, m, 256, 192);
            const Bytes plain = encode(img, p, quality, Options());
            const Bytes trellis = encode(img, p, quality, Options{1, 0, 0, 0});
            // Strictly smaller is expected: on this image the trellis must gain something at every
            // quality, not just break even.
            EXPECT_LT(trellis.size(), plain.size());
            // Accurate encoding changes the output by itself, so the trellis on top of it is
            // measured against an accurate file without trellis.
            const Bytes accurate = encode(img, p, quality, Options{0, 0, 0, 1});
            EXPECT_LT(encode(img, p, quality, Options{1, 0, 0, 1}).size(), accurate.size());
            // The same tables: only the values change.
            const oracle::Coefficients a = oracle::read_coefficients(plain);
            // Quantisation tables are read back from both files, which shows that the saving does
            // not come from coarser steps.
            const oracle::Coefficients b = oracle::read_coefficients(trellis);
            for (std::size_t c = 0; c < a.comps.size(); ++c)
                EXPECT_EQ(a.comps[c].quant, b.comps[c].quant);
            // And still close to the plain quality.
            EXPECT_GT(oracle::psnr(img, oracle::decode(trellis).img),
                      oracle::psnr(img, oracle::decode(plain).img) - 1.5);
        }
}

TEST(RdoOptions, ScanSearchIsNeverLargerAndKeepsTheValues) {
    const Mode prog = kModes[3];
    for (const Frame& f : kFrames) {
        SCOPED_TRACE(f.name);
        const oracle::Image img = oracle::synth(160, 120, f.comps, 9);
        const auto p = params_of(f, prog, 160, 120);
        const Bytes plain = encode(img, p, 85, Options());
        const Bytes searched = encode(img, p, 85, Options{0, 0, 1, 0});
        // Equal size is allowed, as the search may find nothing better than the usual scans.
        EXPECT_LE(searched.size(), plain.size());
        const oracle::Coefficients a = oracle::read_coefficients(plain);
        const oracle::Coefficients b = oracle::read_coefficients(searched);
        EXPECT_EQ(b.warnings, 0);
        // This has to stop the test on a mismatch, because the loop indexes b by the component
        // count of a.
        ASSERT_EQ(a.comps.size(), b.comps.size());
        for (std::size_t c = 0; c < a.comps.size(); ++c)
            EXPECT_EQ(a.comps[c].blocks, b.comps[c].blocks);
    }
}

// The lossless path: coefficients of a libjpeg file through the transformer
// into a progressive file, with and without the search.
Bytes recompress(const Bytes& jpeg, int search, int threads) {
    VrJMemIStream in(jpeg.data(), jpeg.size());
    VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
    VrJTransformer tr(&dec, VrJTransformer::Params());
    // The colour space is fixed to YCbCr, so the source must be a three-component file, as the one
    // caller provides.
    const VrJCompressor::OutputParams p = vrjtest::output_params(
        tr.Width(), tr.Height(), tr.ComponentNumber(), VrJCS_YCbCr, VrJCT_Progressive, 1);
    VrJCompInfo comps[8];
    for (int i = 0; i < tr.ComponentNumber(); ++i) comps[i] = tr.CompInfo(i);
    VrJVectorOStream out;
    {
        // The inner block ends the compressor before the output is read, while the transformer
        // that supplies its tables and bands outlives it.
        VrJCompressor enc(&out, p, comps, tr.QuantTables(), nullptr, 1);
        enc.SetThreads(threads);
        enc.SetScanSearch(search);
        enc.SetTrellis(1);  // no effect on given coefficients
        // Each band is handed on as soon as it is fetched, in the transformer's order, so no
        // coefficients are gathered here.
        for (unsigned long b = 0; b < tr.BandCount(); ++b)
            enc.PutNextCoefficientBand(tr.GetNextCoefficientBand());
    }
    return out.Data();
}

TEST(RdoOptions, ScanSearchServesCoefficientInput) {
    oracle::EncodeOptions o;
    o.quality = 90;
    const Bytes source = oracle::encode(oracle::synth(200, 150, 3, 4), o);
    const Bytes plain = recompress(source, 0, 1);
    const Bytes searched = recompress(source, 1, 1);
    EXPECT_LE(searched.size(), plain.size());
    // The search must also make the same choice with four threads, down to the last byte.
    EXPECT_EQ(searched, recompress(source, 1, 4));
    // The comparison goes back to the libjpeg source instead of the unsearched file, so it covers
    // reading the coefficients as well as writing them.
    const oracle::Coefficients a = oracle::read_coefficients(source);
    const oracle::Coefficients b = oracle::read_coefficients(searched);
    EXPECT_EQ(b.warnings, 0);
    EXPECT_TRUE(b.progressive);
    ASSERT_EQ(a.comps.size(), b.comps.size());
    for (std::size_t c = 0; c < a.comps.size(); ++c)
        EXPECT_EQ(a.comps[c].blocks, b.comps[c].blocks);
}

// The mean error over the input's white samples: the ringing around the ink.
double white_error(const oracle::Image& in, const oracle::Image& out) {
    // No absolute value is needed, since a decoded sample cannot exceed 255. White samples decoded
    // as 251 and 255 give a mean error of 2. The input needs at least one white sample, or the
    // result is 0 / 0.
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.pixels.size(); ++i)
        if (in.pixels[i] == 255) {
            sum += 255 - out.pixels[i];
            ++n;
        }
    return sum / static_cast<double>(n);
}

TEST(RdoOptions, DeringingRingsLessOnHardEdges) {
    // One gray component keeps colour conversion and chroma sampling out of the measured error.
    const oracle::Image img = strokes(128, 96, 1);
    const auto p = params_of(kFrames[0], kModes[1], 128, 96);
    for (int quality : {50, 75, 90}) {
        const Bytes plain = encode(img, p, quality, Options());
        const Bytes dering = encode(img, p, quality, Options{0, 1, 0, 0});
        const double before = white_error(img, oracle::decode(plain).img);
        const double after = white_error(img, oracle::decode(dering).img);
        // The error must fall by more than a fifth, while the next check lets the file grow by
        // less than 5%.
        EXPECT_LT(after, 0.8 * before) << quality;
        EXPECT_LT(dering.size(), plain.size() * 1.05) << quality;
    }
}

TEST(RdoOptions, SettersRefuseLateOrUnknownValues) {
    const oracle::Image img = oracle::synth(16, 16, 3, 1);
    const auto p = params_of(kFrames[1], kModes[1], 16, 16);
    // The three setters share one signature, so a member pointer runs the same checks on each.
    typedef void (VrJCompressor::*Setter)(int);
    for (Setter set : {&VrJCompressor::SetTrellis, &VrJCompressor::SetDeringing,
                       &VrJCompressor::SetScanSearch}) {
        VrJVectorOStream out;
        VrJCompressor c(&out, p, 75, nullptr, 0);
        // Only 0 and 1 are accepted; both neighbours of that range must throw.
        EXPECT_THROW((c.*set)(-1), VrJExcept_BadParams);
        EXPECT_THROW((c.*set)(2), VrJExcept_BadParams);
        EXPECT_NO_THROW((c.*set)(1));
        EXPECT_NO_THROW((c.*set)(0));
        // Switching back and forth is allowed before the first row. The option is left on, so the
        // image below is really encoded with it.
        EXPECT_NO_THROW((c.*set)(1));
        c.PutNextImageRow(img.row(0));
        // Even a valid value is refused once row 0 is in, as the setting holds for the whole
        // image.
        EXPECT_THROW((c.*set)(0), VrJExcept_BadParams);
        // Row 0 has already been given, so the loop starts at 1. The finished file shows that a
        // refused call leaves the compressor usable.
        for (int y = 1; y < 16; ++y) c.PutNextImageRow(img.row(y));
        EXPECT_EQ(oracle::read_coefficients(out.Data()).warnings, 0);
    }
}

// The base table of each set at quality 50, from its source: the example
// tables as libjpeg writes them, Robidoux's from ImageMagick's own file when
// installed (else the values copied here), the CSF table from its formula.
std::array<unsigned, 64> csf_table() {
    auto s = [](double f) {
        return 2.6 * (0.0192 + 0.114 * f) * std::exp(-std::pow(0.114 * f, 1.1));
    };
    double peak = 0, at = 0;
    // The peak is found by trying frequencies in steps of 0.001 up to 60, and lies near 7.9.
    for (int i = 1; i < 60000; ++i)
        if (s(i / 1000.0) > peak) {
            peak = s(i / 1000.0);
            at = i / 1000.0;
        }
    std::array<unsigned, 64> t{};
    for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
            // Frequencies below the peak are raised to it, so they get the smallest entry, 16. At
            // u = 2, v = 0 the frequency is 7.5, under the peak of about 7.9, so the entry is 16.
            // Without the limit the DC entry would be about 314, as the curve is low near zero.
            const double f = std::max(at, 60.0 / 16.0 * std::sqrt(double(u * u + v * v)));
            t[8 * v + u] = static_cast<unsigned>(std::lround(16 * peak / s(f)));
        }
    return t;
}

std::array<unsigned, 64> robidoux_table() {
    std::array<unsigned, 64> t = {16,  16,  16,  18,  25,  37,  56,  85,  16,  17,  20,  27, 34,
                                  40,  53,  75,  16,  20,  24,  31,  43,  62,  91,  135, 18, 27,
                                  31,  40,  53,  74,  106, 156, 25,  34,  43,  53,  69,  94, 131,
                                  189, 37,  40,  62,  74,  94,  124, 169, 238, 56,  53,  91, 106,
                                  131, 169, 226, 311, 85,  75,  135, 156, 189, 238, 311, 418};
    std::ifstream f("/etc/ImageMagick-6/quantization-table.xml");
    if (!f) return t;
    std::stringstream all;
    all << f.rdbuf();
    const std::string text = all.str();
    // The one table outside the comments: the numbers after its levels tag.
    std::size_t at = text.find("<levels", text.find("<quantization-tables>"));
    // The opening tag may carry attributes, so the numbers begin after its closing bracket, not at
    // a fixed distance.
    at = text.find('>', at) + 1;
    std::istringstream in(text.substr(at, text.find("</levels>", at) - at));
    for (unsigned& v : t) {
        // Stream extraction skips spaces and line breaks, leaving one comma after each number. If
        // none follows the last number, that read fails only after all 64 values are stored.
        char comma;
        in >> v;
        in >> comma;
    }
    return t;
}

// The quality scaling of the example tables, up to top.
std::array<unsigned, 64> scaled(const std::array<unsigned, 64>& base, int quality, long top = 255) {
    // This is libjpeg's percentage rule with integer division: quality 10 gives 500, 50 gives 100,
    // 75 gives 50 and 95 gives 10. Quality must be at least 1 to avoid dividing by zero.
    const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
    std::array<unsigned, 64> t{};
    // Adding 50 rounds to the nearest whole number: a base of 16 becomes 8 at quality 75 and 2 at
    // 95. The lower limit of 1 keeps out zero steps, and top cuts large ones, so 418 at quality 10
    // gives 2090 and then 255.
    for (int k = 0; k < 64; ++k)
        t[k] = static_cast<unsigned>(std::clamp((base[k] * scale + 50) / 100, 1L, top));
    return t;
}

// Each DQT table's precision (Pq) in a stream of ours.
std::vector<int> dqt_precisions(const Bytes& jpeg) {
    std::vector<int> out;
    // The walk begins after the two-byte SOI and stops at SOS, because the entropy-coded data
    // behind it has no segment lengths. Tables are therefore seen only if they come before the
    // first scan.
    for (std::size_t i = 2; i + 4 < jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xDA;) {
        // The big-endian length counts its own two bytes but not the marker, hence the step of 2 +
        // len to the next segment.
        const std::size_t len = jpeg[i + 2] << 8 | jpeg[i + 3];
        // One DQT segment may hold several tables, each with one byte of precision and number
        // before its values. A length of 132 means two 8-bit tables: 2 + 2 * 65. For other markers
        // the loop ends at once.
        for (std::size_t at = i + 4; jpeg[i + 1] == 0xDB && at < i + 2 + len;) {
            const int pq = jpeg[at] >> 4;
            out.push_back(pq);
            at += 1 + (pq ? 128 : 64);
        }
        i += 2 + len;
    }
    return out;
}

Bytes encode_set(const oracle::Image& img, const VrJCompressor::OutputParams& p, int quality,
                 VrJQuantTableSet set, int trellis) {
    VrJVectorOStream out;
    // These are the compressor's own options, not the four switches declared at the top; they
    // select the constructor that takes a table set.
    VrJCompressor::Options o;
    o.Quality = quality;
    o.QuantTables = set;
    VrJCompressor c(&out, p, o);
    c.SetTrellis(trellis);
    for (int y = 0; y < img.height; ++y) c.PutNextImageRow(img.row(y));
    return out.Data();
}

TEST(RdoOptions, TableSetsAreTheirSourcesTablesScaledByQuality) {
    const oracle::Image img = oracle::synth(48, 32, 3, 2);
    // libjpeg's tables at quality 50 are the example tables themselves.
    oracle::EncodeOptions lib;
    lib.quality = 50;
    const oracle::Coefficients example = oracle::read_coefficients(oracle::encode(img, lib));
    std::array<unsigned, 64> flat{};
    flat.fill(16);
    // Bases are given at quality 50, where the scale is 100% and scaled returns them unchanged,
    // apart from its limits. Only the example set has a separate chroma table.
    const struct Case {
        VrJQuantTableSet set;
        std::array<unsigned, 64> luma, chroma;  // at quality 50
    } cases[] = {{VrJQT_Example, example.comps[0].quant, example.comps[1].quant},
                 {VrJQT_Flat, flat, flat},
                 {VrJQT_Robidoux, robidoux_table(), robidoux_table()},
                 {VrJQT_Csf, csf_table(), csf_table()}};
    for (const Case& c : cases)
        for (const Mode& m : {kModes[1], kModes[3]})
            for (int quality : {10, 50, 75, 95}) {
                SCOPED_TRACE(std::to_string(c.set) + " " + m.name + " q" + std::to_string(quality));
                const Bytes jpeg =
                    encode_set(img, params_of(kFrames[1], m, 48, 32), quality, c.set, 1);
                const oracle::Coefficients got = oracle::read_coefficients(jpeg);
                EXPECT_EQ(got.warnings, 0);
                // The example set keeps 16-bit tables in a progressive frame.
                const long top =
                    c.set == VrJQT_Example && m.type == VrJCT_Progressive ? 32767 : 255;
                // In the example chroma table, 99 becomes 495 at quality 10: a progressive file
                // keeps it, a baseline file has 255.
                EXPECT_EQ(got.comps[0].quant, scaled(c.luma, quality, top));
                EXPECT_EQ(got.comps[1].quant, scaled(c.chroma, quality, top));
                // The others are 8-bit there too.
                if (c.set != VrJQT_Example) {
                    // A Pq of 0 marks one byte per entry, so every table listed must be 8-bit.
                    for (int pq : dqt_precisions(jpeg)) EXPECT_EQ(pq, 0);
                }
            }
}

TEST(RdoOptions, ExampleSetKeepsTheDefaultBytesAndOthersAreRefused) {
    const oracle::Image img = oracle::synth(40, 24, 3, 6);
    const auto p = params_of(kFrames[1], kModes[1], 40, 24);
    VrJVectorOStream plain;
    {
        // Nothing is set, so the match with encode_set below pins the defaults to quality 75 and
        // the example set, and shows that switching the trellis off explicitly changes no byte.
        VrJCompressor::Options o;
        VrJCompressor c(&plain, p, o);
        for (int y = 0; y < img.height; ++y) c.PutNextImageRow(img.row(y));
    }
    EXPECT_EQ(plain.Data(), encode_set(img, p, 75, VrJQT_Example, 0));
    // These are the value just below the first set and the count itself.
    for (int bad : {-1, static_cast<int>(VrJQT_Count)}) {
        VrJVectorOStream out;
        VrJCompressor::Options o;
        o.QuantTables = static_cast<VrJQuantTableSet>(bad);
        // The constructor must throw by itself, before any row is given; the next check asks the
        // same of a table built directly.
        EXPECT_THROW(VrJCompressor(&out, p, o), VrJExcept_BadParams) << bad;
        EXPECT_THROW(VrJQuantTbl(75, 0, 1, 8, o.QuantTables), VrJExcept_BadParams) << bad;
    }
}

}  // namespace
