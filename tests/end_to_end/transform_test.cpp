// Lossless transforms and recompression against jpegtran, run as a black box.
//
// Inputs are made by libjpeg. For every orientation, crop and gray the file we
// write must hold, read back by libjpeg, the same frame and the same
// coefficients as jpegtran's with the same switches and -trim, and decode to
// the same pixels. Recompressed files hold the input's coefficients and are
// no larger than jpegtran's -optimize or -progressive output plus 0.5 %.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/internal.h"
#include "oracle/oracle.h"
#include "support/output_params.h"
#include "support/tool_process.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using oracle::Space;
using T = VrJTransformer;

// ---- peers ------------------------------------------------------------------

using toolproc::read_file;
using toolproc::write_file;

std::string temp_dir() { return toolproc::dir("transform"); }
std::string temp_path(const std::string& name) { return temp_dir() + "/" + name; }

// jpegtran with args on jpeg; false when it fails.
bool jpegtran(const Bytes& jpeg, const std::vector<std::string>& args, Bytes* out) {
    // Both names are fixed, so calls must follow one another: a second call running in the same
    // directory would overwrite this one's input or result.
    const std::string in = temp_path("in.jpg"), res = temp_path("out.jpg");
    write_file(in, jpeg);
    std::vector<std::string> all = args;
    // The arguments of the cases are switches only, so the input file name can come last, where
    // jpegtran expects it.
    all.insert(all.end(), {"-outfile", res, in});
    const toolproc::Result r = toolproc::run(temp_dir(), "jpegtran", all);
    // 127 is the shell's status for a command not found. It fails the test here, because a plain
    // false also means that jpegtran refused the job, which the -perfect test takes as a valid
    // answer.
    EXPECT_NE(r.rc, 127) << "jpegtran is not installed";
    const bool ok = r.rc == 0;
    // On failure the caller's buffer stays as it was, so its content counts only when the result
    // is true.
    if (ok) *out = read_file(res);
    unlink(in.c_str());
    unlink(res.c_str());
    return ok;
}

// ---- our side -----------------------------------------------------------------

enum class Mode { Baseline, Optimize, Progressive };

// The defaults ask for a sequential file without optimized tables or restart markers; the
// transform test uses them, since it compares coefficients and not sizes. The restart value counts
// MCUs, as the B suffix does in jpegtran's -restart 4B.
struct Options {
    Mode mode = Mode::Baseline;
    unsigned short restart = 0;
    bool twoPasses = false;  // optimal tables from a first pass over the bands
};

// A space is passed on only when the component count fits it, and anything else becomes Unknown.
// RGB with three components therefore goes out as Unknown, and the copied Adobe segment tells a
// reader how to take it.
VrJColorSpace compressor_space(VrJColorSpace s, int comps) {
    if (s == VrJCS_YCbCr && comps == 3) return VrJCS_YCbCr;
    if (s == VrJCS_Gray && comps == 1) return VrJCS_Gray;
    if ((s == VrJCS_CMYK || s == VrJCS_YCCK) && comps == 4) return s;
    return VrJCS_Unknown;
}

// Decompressor in coefficient mode, transformer, compressor with coefficient
// input: what the tool does, with the Adobe segment copied so that libjpeg
// reads the components as the source says.
Bytes transform(const Bytes& jpeg, const T::Params& tp, const Options& o = Options()) {
    // Two streams over the same bytes: the first decompressor uses up its own, so a second
    // decoding needs another that still stands at the start.
    VrJMemIStream in(jpeg.data(), jpeg.size()), again(jpeg.data(), jpeg.size());
    VrJDecompressor dec(&in, VrJDecompressor::InpParams(), 1);
    // Declared before the transformer, so that it is destroyed after it: the transformer is handed
    // this pointer in Restart.
    std::unique_ptr<VrJDecompressor> second;
    T tr(&dec, tp);
    // A baseline frame may hold only 8-bit quantization tables, so a single 16-bit one calls for
    // an extended frame. Table slots can be null and are tested first. Progressive frames allow
    // both precisions, which is why that mode is chosen below before this flag is looked at.
    bool wide = false;
    for (int s = 0; s < 4; ++s)
        if (tr.QuantTables()[s] && tr.QuantTables()[s]->GetPrecision() == 16) wide = true;
    const VrJCompressor::OutputParams p =
        vrjtest::output_params(tr.Width(), tr.Height(), tr.ComponentNumber(),
                               compressor_space(tr.ColorSpace(), tr.ComponentNumber()),
                               o.mode == Mode::Progressive ? VrJCT_Progressive
                               : wide                      ? VrJCT_Extended
                                                           : VrJCT_Baseline,
                               o.mode != Mode::Baseline, o.restart);
    VrJCompInfo comps[8];
    for (int i = 0; i < tr.ComponentNumber(); ++i) comps[i] = tr.CompInfo(i);
    VrJVectorOStream out;
    // SOI is written by hand because the Adobe segment has to stand between it and whatever the
    // compressor writes.
    out.PutMarker(0xD8);
    const VrJDInfoHeader& h = dec.GetInfoHeader();
    // A single component left by the grayscale option has no colour transform to describe, so the
    // segment is dropped then even if the source had one.
    if (h.IsAdobe() && tr.ComponentNumber() > 1) {
        // The length 14 counts its own two bytes, the five letters, the six bytes after them and
        // the transform byte, which is written separately from the source's value: 2 + 5 + 6 + 1.
        static const unsigned char kAdobe[] = {0xFF, 0xEE, 0,   14, 'A', 'd', 'o', 'b',
                                               'e',  0,    100, 0,  0,   0,   0};
        out.Write(kAdobe, sizeof kAdobe);
        out.PutByte(static_cast<unsigned char>(h.AdobeTransform()));
    }
    VrJCompressor enc(&out, p, comps, tr.QuantTables(), nullptr, 0, o.twoPasses);
    // The compressor says how often it needs the coefficients. Each pass must deliver all the
    // bands, from the first to the last.
    for (int pass = 0; pass < enc.CoefficientPasses(); ++pass) {
        // The second pass starts over. If the transformer holds the whole image, no new
        // decompressor is made and Restart gets null; otherwise the bands have to be decoded again
        // from the second stream.
        if (pass == 1) {
            if (!tr.HoldsWholeImage())
                second.reset(new VrJDecompressor(&again, VrJDecompressor::InpParams(), 1));
            tr.Restart(second.get());
        }
        for (unsigned long b = 0; b < tr.BandCount(); ++b)
            enc.PutNextCoefficientBand(tr.GetNextCoefficientBand());
    }
    return out.Data();
}

// ---- comparisons ----------------------------------------------------------------

// Frame, tables and every coefficient of the components' own blocks (the
// MCU padding decodes to nothing and is the writer's choice).
void expect_same_coefficients(const Bytes& ours, const Bytes& theirs) {
    // Sizes, counts and sampling factors are asserted, because the loops below index both sides by
    // the first one's dimensions. Identifiers, colour space and tables only report a mismatch, and
    // the comparison goes on. An ASSERT leaves this helper alone, not the calling test.
    const oracle::Coefficients a = oracle::read_coefficients(ours);
    const oracle::Coefficients b = oracle::read_coefficients(theirs);
    EXPECT_EQ(0, a.warnings);
    ASSERT_EQ(b.width, a.width);
    ASSERT_EQ(b.height, a.height);
    EXPECT_EQ(oracle::name(b.space), oracle::name(a.space));
    ASSERT_EQ(b.comps.size(), a.comps.size());
    for (std::size_t c = 0; c < a.comps.size(); ++c) {
        const oracle::Component &x = a.comps[c], &y = b.comps[c];
        SCOPED_TRACE("component " + std::to_string(c));
        EXPECT_EQ(y.id, x.id);
        ASSERT_EQ(y.h, x.h);
        ASSERT_EQ(y.v, x.v);
        EXPECT_EQ(y.quant, x.quant);
        ASSERT_EQ(y.width_in_blocks, x.width_in_blocks);
        ASSERT_EQ(y.height_in_blocks, x.height_in_blocks);
        // In a 77x53 4:2:0 file luma has 7 block rows of its own, since 53 / 8 rounds up to 7,
        // while its 4 MCU rows hold 8. The eighth is padding and is not compared. Each block is 64
        // coefficients of two bytes.
        for (int by = 0; by < x.height_in_blocks; ++by)
            for (int bx = 0; bx < x.width_in_blocks; ++bx)
                ASSERT_EQ(0, std::memcmp(x.block(bx, by), y.block(bx, by), 64 * 2))
                    << "block " << bx << "," << by;
    }
}

// Bytes without APPn and COM segments: what the coding itself takes.
std::size_t coded_size(const Bytes& jpeg) {
    std::size_t n = jpeg.size();
    // A segment's offset points at its 0xFF byte, so the difference takes away the marker and the
    // length field too. Quantization and Huffman tables stay in the count.
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if ((s.code >= 0xE0 && s.code <= 0xEF) || s.code == 0xFE) n -= s.end - s.offset;
    return n;
}

void expect_same_pixels(const Bytes& ours, const Bytes& theirs) {
    const oracle::Decoded a = oracle::decode(ours), b = oracle::decode(theirs);
    ASSERT_EQ(b.img.width, a.img.width);
    ASSERT_EQ(b.img.height, a.img.height);
    ASSERT_EQ(b.img.comps, a.img.comps);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both pixel buffers.
    EXPECT_TRUE(a.img.pixels == b.img.pixels);
    EXPECT_EQ(0, a.warnings);
}

// ---- inputs -------------------------------------------------------------------------

struct Input {
    // The table below fills these fields by position, so a new one belongs at the end with a
    // default. The name also becomes part of the test's name and must be unique and made of
    // letters, digits and underscores.
    const char* name;
    int width, height;
    int comps;
    // First the space of the samples handed to the encoder, then the space stored in the file: RGB
    // in and YCbCr out is an ordinary colour photo.
    Space in, jpeg;
    // Horizontal and vertical factor for each component; empty leaves the choice to the encoder's
    // options.
    std::vector<std::array<int, 2>> sampling;
    bool progressive = false;
    unsigned restart = 0;
    int quality = 75;
};

// Lets the test framework print an input by its name.
std::ostream& operator<<(std::ostream& os, const Input& i) { return os << i.name; }

const std::vector<std::array<int, 2>> k420 = {{2, 2}, {1, 1}, {1, 1}};
const std::vector<std::array<int, 2>> k422 = {{2, 1}, {1, 1}, {1, 1}};
const std::vector<std::array<int, 2>> k440 = {{1, 2}, {1, 1}, {1, 1}};
const std::vector<std::array<int, 2>> k444 = {{1, 1}, {1, 1}, {1, 1}};
// The widest MCU here, 32x8 pixels: the 70-pixel input has two full columns and a third with only
// 6 pixels.
const std::vector<std::array<int, 2>> k411 = {{4, 1}, {1, 1}, {1, 1}};

// Only 96x64 and 64x40 are whole numbers of MCUs in both directions. The others end in partial
// MCUs at the right and at the bottom, as 77 = 4 * 16 + 13 and 53 = 3 * 16 + 5 in 4:2:0, which is
// where mirrors have blocks to drop.
const Input kInputs[] = {
    {"ycc420_77x53", 77, 53, 3, Space::RGB, Space::YCbCr, k420},
    {"ycc420_96x64", 96, 64, 3, Space::RGB, Space::YCbCr, k420},
    {"ycc422_77x53", 77, 53, 3, Space::RGB, Space::YCbCr, k422},
    {"ycc440_53x77", 53, 77, 3, Space::RGB, Space::YCbCr, k440},
    {"ycc444_45x29", 45, 29, 3, Space::RGB, Space::YCbCr, k444},
    {"ycc411_70x21", 70, 21, 3, Space::RGB, Space::YCbCr, k411},
    {"gray_61x43", 61, 43, 1, Space::Gray, Space::Gray, {}},
    {"gray_64x40", 64, 40, 1, Space::Gray, Space::Gray, {}},
    {"rgb444_adobe_33x21", 33, 21, 3, Space::RGB, Space::RGB, k444},
    {"cmyk_37x29", 37, 29, 4, Space::CMYK, Space::CMYK, {}},
    {"ycck420_41x35", 41, 35, 4, Space::CMYK, Space::YCCK, {{2, 2}, {1, 1}, {1, 1}, {2, 2}}},
    {"ycc420_rst3_77x53", 77, 53, 3, Space::RGB, Space::YCbCr, k420, false, 3},
    {"prog_ycc420_77x53", 77, 53, 3, Space::RGB, Space::YCbCr, k420, true},
    {"prog_gray_61x43", 61, 43, 1, Space::Gray, Space::Gray, {}, true},
    {"prog_cmyk_37x29_rst2", 37, 29, 4, Space::CMYK, Space::CMYK, {}, true, 2},
    // Quality 10 without baseline clamping: 16-bit tables, an extended frame.
    {"q10_wide_ycc420_50x38", 50, 38, 3, Space::RGB, Space::YCbCr, k420, false, 0, 10},
};

Bytes make_input(const Input& in) {
    oracle::EncodeOptions o;
    o.quality = in.quality;
    // Quality 10 scales libjpeg's standard tables by 5000 / 10 = 500 percent, so an entry of 99
    // becomes 495 and needs 16 bits. Clamping to 255 would turn that input into an ordinary
    // baseline file.
    o.force_baseline = in.quality >= 25;
    o.in = in.in;
    o.jpeg = in.jpeg;
    o.sampling = in.sampling;
    o.progressive = in.progressive;
    o.restart_interval = in.restart;
    return oracle::encode(oracle::synth(in.width, in.height, in.comps, 7), o);
}

// Grayscale keeps the luma of these two kinds. For RGB, CMYK and also YCCK the tests expect the
// transformer to refuse it.
bool is_ycc_or_gray(const Input& in) { return in.jpeg == Space::YCbCr || in.jpeg == Space::Gray; }

// ---- transforms ---------------------------------------------------------------------

std::vector<std::string> orientation_args(T::Orientation o) {
    switch (o) {
        case T::None:
            return {};
        case T::FlipHorizontal:
            return {"-flip", "horizontal"};
        case T::FlipVertical:
            return {"-flip", "vertical"};
        case T::Rotate90:
            return {"-rotate", "90"};
        case T::Rotate180:
            return {"-rotate", "180"};
        case T::Rotate270:
            return {"-rotate", "270"};
        case T::Transpose:
            return {"-transpose"};
        case T::Transverse:
            return {"-transverse"};
    }
    return {};
}

const T::Orientation kOrientations[] = {T::None,      T::FlipHorizontal, T::FlipVertical,
                                        T::Rotate90,  T::Rotate180,      T::Rotate270,
                                        T::Transpose, T::Transverse};

using Crop = std::array<unsigned long, 4>;
// A crop is width, height, x, y. For 77x53 this gives 38x26 at 25,13, an offset that is no
// multiple of 8 or 16, so the corner falls inside an MCU.
const auto kInner = [](unsigned long w, unsigned long h) {
    return Crop{w / 2, h / 2, w / 3, h / 4};
};
const auto kWhole = [](unsigned long w, unsigned long h) { return Crop{w, h, 0, 0}; };
// To the far corner, so that it reaches into the edge a mirror drops.
const auto kCorner = [](unsigned long w, unsigned long h) {
    // Subtracting instead of dividing again makes offset and size add up to the full size despite
    // rounding: for 77x53, 38 + 39 = 77 and 17 + 36 = 53.
    return Crop{w - w / 2, h - h / 3, w / 2, h / 3};
};

// A transform: an orientation, gray or not, and a crop given as a function
// of the transformed size (w, h), so that every input gets a fitting region.
struct Case {
    std::string name;
    T::Orientation orientation;
    bool gray;
    // Null means no crop, and both argument builders test for that before calling it.
    std::function<Crop(unsigned long, unsigned long)> crop;
};

std::vector<Case> transform_cases() {
    // Indexed by the enumerator's value, not by the position in kOrientations, so the names must
    // follow the order of the enum.
    const char* names[] = {"none",   "flip_h", "flip_v",    "rot90",
                           "rot180", "rot270", "transpose", "transverse"};
    std::vector<Case> c;
    for (T::Orientation o : kOrientations) {
        const std::string n = names[static_cast<int>(o)];
        c.push_back({n, o, false, nullptr});
        c.push_back({n + "_crop_inner", o, false, kInner});
        c.push_back({n + "_crop_corner", o, false, kCorner});
    }
    c.push_back({"none_crop_whole", T::None, false, kWhole});
    c.push_back({"gray", T::None, true, nullptr});
    c.push_back({"gray_transverse_crop", T::Transverse, true, kInner});
    c.push_back({"gray_flip_h_crop_corner", T::FlipHorizontal, true, kCorner});
    return c;
}

std::vector<std::string> jpegtran_args(const Case& c, unsigned long w, unsigned long h) {
    std::vector<std::string> a = orientation_args(c.orientation);
    // Without -trim jpegtran leaves partial edge blocks in place untransformed, and the result
    // would not match ours, which drops them.
    a.push_back("-trim");
    if (c.gray) a.push_back("-grayscale");
    if (c.crop) {
        // These four exchange width and height, and the crop function expects the transformed
        // size. Rotating 77x53 by 90 degrees asks for the region of 53x77, so the inner crop
        // becomes 26x38 at 17,19.
        const bool t = c.orientation == T::Rotate90 || c.orientation == T::Rotate270 ||
                       c.orientation == T::Transpose || c.orientation == T::Transverse;
        const Crop r = t ? c.crop(h, w) : c.crop(w, h);
        a.push_back("-crop");
        a.push_back(std::to_string(r[0]) + "x" + std::to_string(r[1]) + "+" + std::to_string(r[2]) +
                    "+" + std::to_string(r[3]));
    }
    return a;
}

// Takes the source's size, like jpegtran_args. The two must swap dimensions for the same
// orientations, or each side would crop another region.
T::Params params_of(const Case& c, unsigned long w, unsigned long h) {
    T::Params p;
    p.Transform = c.orientation;
    p.Grayscale = c.gray;
    if (c.crop) {
        const bool t = c.orientation == T::Rotate90 || c.orientation == T::Rotate270 ||
                       c.orientation == T::Transpose || c.orientation == T::Transverse;
        const Crop r = t ? c.crop(h, w) : c.crop(w, h);
        p.Crop = 1;
        p.CropWidth = r[0];
        p.CropHeight = r[1];
        p.CropX = r[2];
        p.CropY = r[3];
    }
    return p;
}

class TransformOracle : public ::testing::TestWithParam<Input> {};

TEST_P(TransformOracle, EveryTransformMatchesJpegtran) {
    const Input& in = GetParam();
    const Bytes src = make_input(in);
    for (const Case& c : transform_cases()) {
        SCOPED_TRACE(c.name);
        const T::Params p = params_of(c, in.width, in.height);
        // A refusal is the whole expectation here, so jpegtran is not run for these cases.
        if (c.gray && !is_ycc_or_gray(in)) {
            EXPECT_THROW(transform(src, p), VrJExcept_BadParams);
            continue;
        }
        Bytes theirs;
        ASSERT_TRUE(jpegtran(src, jpegtran_args(c, in.width, in.height), &theirs));
        const Bytes ours = transform(src, p);
        expect_same_coefficients(ours, theirs);
        expect_same_pixels(ours, theirs);
        // A fatal failure inside a helper returns only from the helper. This ends the test at the
        // first such case instead of running the remaining ones.
        if (HasFatalFailure()) return;
    }
}

// -perfect refuses exactly where we would drop edge blocks.
TEST_P(TransformOracle, PerfectRefusesWhereJpegtranDoes) {
    const Input& in = GetParam();
    const Bytes src = make_input(in);
    for (T::Orientation o : kOrientations) {
        SCOPED_TRACE(static_cast<int>(o));
        std::vector<std::string> args = orientation_args(o);
        args.push_back("-perfect");
        Bytes theirs;
        // No assertion, as failing is one of the two expected answers. A horizontal flip of the
        // 77-pixel 4:2:0 input is refused for its 13 odd columns, while the 96x64 one passes.
        const bool perfect = jpegtran(src, args, &theirs);
        T::Params p;
        p.Transform = o;
        p.Perfect = 1;
        if (perfect) {
            expect_same_coefficients(transform(src, p), theirs);
        } else {
            EXPECT_THROW(transform(src, p), VrJExcept_BadParams);
        }
    }
}

// Recompressed with optimal tables, sequential and progressive, with and
// without restarts: the input's coefficients and pixels, and a file no larger
// than jpegtran's plus 0.5 % (nor more than 10 % smaller: on these small
// files the tables we do not repeat make a few percent).
TEST_P(TransformOracle, RecompressionKeepsCoefficientsAndSize) {
    const Input& in = GetParam();
    const Bytes src = make_input(in);
    struct Run {
        Options o;
        std::vector<std::string> args;
    };
    // The restart number stands twice in a row, once for each side, and the two must agree for the
    // sizes to be comparable.
    const Run runs[] = {
        {{Mode::Optimize, 0}, {"-optimize"}},
        {{Mode::Progressive, 0}, {"-progressive"}},
        {{Mode::Optimize, 4}, {"-optimize", "-restart", "4B"}},
        {{Mode::Progressive, 1}, {"-progressive", "-restart", "1B"}},
        {{Mode::Optimize, 0, true}, {"-optimize"}},
        {{Mode::Progressive, 3, true}, {"-progressive", "-restart", "3B"}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.args[0] + " restart " + std::to_string(r.o.restart) +
                     (r.o.twoPasses ? " two passes" : ""));
        const Bytes ours = transform(src, T::Params(), r.o);
        Bytes theirs;
        ASSERT_TRUE(jpegtran(src, r.args, &theirs));
        // Nothing is transformed, so the source itself is the reference; jpegtran's file serves
        // only for the size.
        expect_same_coefficients(ours, src);
        expect_same_pixels(ours, src);
        const double a = static_cast<double>(coded_size(ours));
        const double b = static_cast<double>(coded_size(theirs));
        // If jpegtran takes 10000 bytes, ours may take from 9000 to 10050.
        EXPECT_LE(a, b * 1.005) << "jpegtran: " << b;
        EXPECT_GE(a, b * 0.9) << "jpegtran: " << b;
    }
}

// Transforms written with optimal tables, sequential and progressive: the
// same coefficients as jpegtran's and the same bound on the size; two passes
// over the bands (the second from a new decompressor, or from the held
// image) write the same bytes as one.
TEST_P(TransformOracle, TransformsWithOptimalTables) {
    const Input& in = GetParam();
    const Bytes src = make_input(in);
    const Case cases[] = {
        {"rot90", T::Rotate90, false, nullptr},
        {"transverse_crop_inner", T::Transverse, false, kInner},
        {"flip_h_crop_corner", T::FlipHorizontal, false, kCorner},
    };
    for (const Case& c : cases) {
        for (Mode m : {Mode::Optimize, Mode::Progressive}) {
            SCOPED_TRACE(c.name + (m == Mode::Optimize ? " optimize" : " progressive"));
            Options o;
            o.mode = m;
            // Differs from the first options only in the number of passes, so any difference in
            // the bytes comes from feeding the bands again.
            Options twice = o;
            twice.twoPasses = true;
            const Bytes once = transform(src, params_of(c, in.width, in.height), o);
            EXPECT_TRUE(once == transform(src, params_of(c, in.width, in.height), twice));
            std::vector<std::string> args = jpegtran_args(c, in.width, in.height);
            // The switch can follow the others because the file names are added later, in
            // jpegtran.
            args.push_back(m == Mode::Optimize ? "-optimize" : "-progressive");
            Bytes theirs;
            ASSERT_TRUE(jpegtran(src, args, &theirs));
            const Bytes& ours = once;
            expect_same_coefficients(ours, theirs);
            const double a = static_cast<double>(coded_size(ours));
            const double b = static_cast<double>(coded_size(theirs));
            EXPECT_LE(a, b * 1.005) << "jpegtran: " << b;
            EXPECT_GE(a, b * 0.9) << "jpegtran: " << b;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, TransformOracle, ::testing::ValuesIn(kInputs),
                         [](const ::testing::TestParamInfo<Input>& i) { return i.param.name; });

}  // namespace
