// The vrjpeg command-line tool, run as a separate process on real files and pipes.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

// Compiled only when the build defines no VRJ_TOOL_PATH. The run then shows one skipped test
// rather than none, and the fixture header, which needs that macro, is not included.
TEST(Tool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- encode ---------------------------------------------------------------

struct EncodeCase {
    // Also becomes part of the gtest test name and of the test's directory name, so it must be
    // unique and made of letters, digits and underscores.
    const char* name;
    int comps;  // of the source image
    const char*
        input;  // "ppm", "png", "pngi" (interlaced), "png16", "pnga", "pnm16", "pama", "stdin"
    std::vector<std::string> args;
    bool progressive;
    // Sampling factors expected for the first component in the written file: 2, 2 is 4:2:0 for a
    // three-component image. The gray cases and the CMYK case expect 1, 1.
    int lumaH, lumaV;
    std::vector<std::string> peerArgs;  // cjpeg settings of the same quality and sampling
    // Frame markers of the JPEG standard: 0xC0 is baseline, 0xC1 extended sequential and 0xC2
    // progressive, all with Huffman coding.
    int sof = 0xC0;                     // the frame marker written
};

// gtest finds this by argument lookup and prints the name in failure messages; without it the
// parameter would appear as raw bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

// Inherits the temporary directory and the helpers of ToolTest and adds the parameter. gtest runs
// SetUp for each case, so each one starts in its own empty directory.
class ToolEncode : public ToolTest, public ::testing::WithParamInterface<EncodeCase> {};

// Encodes a synthetic image in the given input format, checks warnings, markers and sampling in
// the result, then decodes it with libjpeg. The measure of quality is cjpeg's file of the same
// settings, not a fixed number, except for CMYK, which has no peer file here.
TEST_P(ToolEncode, RoundTripsThroughLibjpeg) {
    const EncodeCase& c = GetParam();
    // 67 x 45 is a multiple of neither 8 nor 16, so the last column and row of blocks are partly
    // filled: with 16 x 16 MCUs the image takes 5 x 3 of them, and the encoder has to pad the
    // edges.
    oracle::Image img = oracle::synth(67, 45, c.comps, 7);
    std::string in =
        path(std::string("in.") + (c.input[0] == 'p' && c.input[1] == 'n' ? "png" : "pnm"));
    std::string stdinData;
    if (std::string(c.input) == "ppm")
        write_file(in, pnm(img));
    else if (std::string(c.input) == "png")
        writePng(in, img, 8, false);
    else if (std::string(c.input) == "png16")
        writePng(in, img, 16, false);
    else if (std::string(c.input) == "pnga")
        writePng(in, img, 8, true);
    else if (std::string(c.input) == "pngi")
        writePng(in, img, 8, false, true);
    else if (std::string(c.input) == "pnm16")
        write_file(in, pnmVariant(img, true));
    else if (std::string(c.input) == "pama")
        write_file(in, pnmVariant(img, false));
    else
        stdinData = pnm(img), in = "-";

    std::vector<std::string> args = {"encode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {in, path("out.jpg")});
    Result r = tool(args, stdinData);
    ASSERT_EQ(0, r.rc) << r.err;
    // Input that loses something must say so, and other input must leave standard error empty, so
    // a new warning on an ordinary image fails here.
    std::string input = c.input;
    if (input == "png16" || input == "pnm16")
        EXPECT_NE(r.err.find("16-bit samples reduced to 8 bits"), std::string::npos) << r.err;
    else if (input == "pnga" || input == "pama")
        EXPECT_NE(r.err.find("alpha channel dropped"), std::string::npos) << r.err;
    else
        EXPECT_EQ("", r.err);

    Bytes jpeg = read_file(path("out.jpg"));
    // Reads the file's quantized coefficients through the oracle, which gives the frame's
    // properties without depending on the code under test.
    oracle::Coefficients coefs = oracle::read_coefficients(jpeg);
    EXPECT_EQ(c.progressive, coefs.progressive);
    std::vector<int> codes;
    for (const oracle::Segment& seg : oracle::segments(jpeg)) codes.push_back(seg.code);
    // Exactly one frame header of the expected kind; a wrong coding mode or a second frame would
    // give another count.
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), c.sof));
    // 0xDD is the DRI marker. The search is for the full spelling "--restart", so a new case that
    // sets restarts through an abbreviation would be taken for one without them.
    const bool restart = std::find(c.args.begin(), c.args.end(), "--restart") != c.args.end();
    EXPECT_EQ(restart ? 1 : 0, std::count(codes.begin(), codes.end(), 0xDD));
    ASSERT_EQ(c.comps, static_cast<int>(coefs.comps.size()));
    EXPECT_EQ(c.lumaH, coefs.comps[0].h);
    EXPECT_EQ(c.lumaV, coefs.comps[0].v);
    oracle::DecodeOptions o;
    // Asks the decoder for the colour space that has as many components as the source, so that the
    // two can be compared sample by sample.
    o.out = c.comps == 4   ? oracle::Space::CMYK
            : c.comps == 3 ? oracle::Space::RGB
                           : oracle::Space::Gray;
    oracle::Decoded d = oracle::decode(jpeg, o);
    ASSERT_EQ(img.width, d.img.width);
    ASSERT_EQ(img.height, d.img.height);
    // As close to the source as libjpeg's own file of the same settings.
    std::vector<std::string> peer = c.peerArgs;
    // The PGM source goes to cjpeg with -grayscale, which states the one-component result
    // outright.
    if (c.comps == 1) peer.push_back("-grayscale");
    if (c.comps == 4) {
        // The file holds inverted ink, as Adobe files do.
        for (std::uint8_t& v : d.img.pixels) v = static_cast<std::uint8_t>(255 - v);
        // CMYK stops here with a fixed floor of 32 dB, after the decoded samples are turned back
        // into plain ink. Without that inversion the two images would be negatives of each other.
        EXPECT_GT(oracle::psnr(img, d.img), 32);
        return;
    }
    oracle::Image peerImg = oracle::decode(read_file(cjpeg(img, peer, "peer.jpg")), o).img;
    // Half a decibel is the slack against cjpeg: if its file reaches 38.0 dB against the source,
    // the tool's must exceed 37.5.
    EXPECT_GT(oracle::psnr(img, d.img), oracle::psnr(img, peerImg) - 0.5);
}

// The peer arguments have to follow the tool's options in quality and sampling, or the comparison
// measures the settings and not the encoder. An input of "ppm" with 1 or 4 components is written
// by pnm as PGM or PAM. Empty peer arguments compare the tool's defaults with cjpeg's.
const EncodeCase kEncodeCases[] = {
    {"rgb_ppm_default", 3, "ppm", {}, false, 2, 2, {}},
    {"rgb_png_progressive",
     3,
     "png",
     {"--progressive", "-q", "90"},
     true,
     2,
     2,
     {"-quality", "90"},
     0xC2},
    {"rgb_stdin_optimized",
     3,
     "stdin",
     {"--optimize", "--quality=90", "--restart", "2"},
     false,
     2,
     2,
     {"-quality", "90"}},
    {"rgb_extended_444",
     3,
     "ppm",
     {"--extended", "--sampling", "1x1", "-q", "95"},
     false,
     1,
     1,
     {"-quality", "95", "-sample", "1x1"},
     0xC1},
    {"rgb_cjpeg_style_options",
     3,
     "ppm",
     {"-quality", "90", "-progressive", "-optimize", "-sample", "2x1"},
     true,
     2,
     1,
     {"-quality", "90", "-sample", "2x1"},
     0xC2},
    {"rgb_full_sampling_list",
     3,
     "ppm",
     {"--sampling", "1x2,1x1,1x1", "-q", "90"},
     false,
     1,
     2,
     {"-quality", "90", "-sample", "1x2"}},
    {"gray_pgm",
     1,
     "ppm",
     {"-q", "90", "--progressive", "--optimize"},
     true,
     1,
     1,
     {"-quality", "90"},
     0xC2},
    {"gray_png", 1, "png", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
    {"cmyk_pam", 4, "ppm", {"-q", "90"}, false, 1, 1, {}},
    {"rgb_png16", 3, "png16", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"gray_png16", 1, "png16", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
    {"rgba_png", 3, "pnga", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"gray_alpha_png", 1, "pnga", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
    {"rgb_png_interlaced", 3, "pngi", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"rgb_ppm16", 3, "pnm16", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"gray_pgm16", 1, "pnm16", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
    {"rgb_alpha_pam", 3, "pama", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"gray_alpha_pam", 1, "pama", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
};
// The generator names the instances after the case, as in
// Cases/ToolEncode.RoundTripsThroughLibjpeg/gray_pgm, so one of them can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Cases, ToolEncode, ::testing::ValuesIn(kEncodeCases),
                         [](const ::testing::TestParamInfo<EncodeCase>& i) {
                             return std::string(i.param.name);
                         });

// Progressive files get optimal tables without asking, as cjpeg gives them.
TEST_F(ToolTest, ProgressiveTakesOptimalTables) {
    // Byte equality is the proof: if adding --optimize changed the tables of a progressive file,
    // the two outputs would differ.
    write_file(path("in.pnm"), pnm(oracle::synth(67, 45, 3, 7)));
    ASSERT_EQ(0, tool({"encode", "--progressive", path("in.pnm"), path("a.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", "--progressive", "--optimize", path("in.pnm"), path("b.jpg")}).rc);
    EXPECT_EQ(read_file(path("a.jpg")), read_file(path("b.jpg")));
}

// The size options: djpeg and Pillow read them all without a word; the
// trellis and the scan search make them smaller.
TEST_F(ToolTest, SizeOptionsMakeStandardSmallerFiles) {
    write_file(path("in.pnm"), pnm(oracle::synth(160, 120, 3, 7)));
    const std::vector<std::vector<std::string> > cases = {{"--optimize"},
                                                          {"--trellis"},
                                                          {"--dering"},
                                                          {"--smallest"},
                                                          {"--progressive"},
                                                          {"--progressive", "--scan-search"},
                                                          {"--progressive", "--smallest"}};
    // Filled in the order of cases; the comparisons after the loop use positions: 0 is --optimize,
    // 3 --smallest, 4 --progressive, 5 with the scan search, 6 --progressive --smallest. Inserting
    // a case in the middle shifts them.
    std::vector<std::size_t> sizes;
    for (const auto& opts : cases) {
        std::vector<std::string> args = {"encode", "-q", "80"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {path("in.pnm"), path("o.jpg")});
        const Result r = tool(args);
        ASSERT_EQ(0, r.rc) << opts[0];
        // djpeg writes the picture to standard output, which is not looked at here; a zero status
        // and an empty standard error show that it met nothing odd in the file.
        const Result d = run("djpeg", {path("o.jpg")});
        EXPECT_EQ(0, d.rc) << opts[0];
        EXPECT_EQ("", d.err) << opts[0];
        // Pillow, with its warnings as errors, reads every pixel as djpeg does.
        const Result pil = run("/usr/bin/python3",
                               {"-W", "error", "-c",
                                "import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
                                "im.load(); sys.stdout.write(str(im.size))",
                                path("o.jpg")});
        EXPECT_EQ(0, pil.rc) << opts[0] << pil.err;
        // Image.open reads just the header, so im.load() in the script is what forces the
        // decoding. The printed size proves that the script got to its end.
        EXPECT_EQ("(160, 120)", pil.out) << opts[0];
        EXPECT_EQ("", pil.err) << opts[0];
        sizes.push_back(read_file(path("o.jpg")).size());
    }
    // The scan search may come out with no gain over the usual script, so that check allows
    // equality, while --smallest has to win outright in both modes.
    EXPECT_LT(sizes[3], sizes[0]);  // --smallest against --optimize
    EXPECT_LE(sizes[5], sizes[4]);  // the scan search against the usual script
    EXPECT_LT(sizes[6], sizes[4]);
}

TEST_F(ToolTest, EncodeWritesRequestedSegments) {
    write_file(path("in.ppm"), pnm(oracle::synth(40, 24, 3, 2)));
    // Each case pairs options with what info and the file itself should then show. Without options
    // the header gives a plain 1:1 aspect ratio. "3B" counts MCUs, so the reported interval is 3
    // whatever the image width.
    struct Case {
        std::vector<std::string> args;
        std::string jfif;  // the JSON info's "jfif" value
        bool banner;
        unsigned restart;
    } cases[] = {
        {{}, "{\"units\":\"aspect\",\"x_density\":1,\"y_density\":1}", false, 0},
        {{"--density", "300x200"},
         "{\"units\":\"dpi\",\"x_density\":300,\"y_density\":200}",
         false,
         0},
        {{"--density", "40x40", "--units", "dpcm", "--banner"},
         "{\"units\":\"dpcm\",\"x_density\":40,\"y_density\":40}",
         true,
         0},
        {{"--no-jfif", "--restart", "3B"}, "null", false, 3},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {path("in.ppm"), path("out.jpg")});
        Result r = tool(args);
        ASSERT_EQ(0, r.rc) << r.err;
        Bytes jpeg = read_file(path("out.jpg"));
        Result info = tool({"info", "--json", path("out.jpg")});
        ASSERT_EQ(0, info.rc) << info.err;
        // The value is matched together with its key, so "null" for --no-jfif cannot be satisfied
        // by some other null in the report.
        EXPECT_NE(info.out.find("\"jfif\":" + c.jfif), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("\"restart_interval\":" + std::to_string(c.restart)),
                  std::string::npos);
        // 0xFE is the COM marker. Comparing for equality checks both ways: --banner writes a
        // comment, and without it there is none.
        bool com = false;
        for (const oracle::Segment& s : oracle::segments(jpeg)) com = com || s.code == 0xFE;
        EXPECT_EQ(c.banner, com);
        // A low floor that catches a broken picture, not a small loss of quality; synth gives the
        // same image for the same arguments, so it can be made afresh here.
        EXPECT_GT(oracle::psnr(oracle::synth(40, 24, 3, 2), oracle::decode(jpeg).img), 20);
    }
    // The optimization pass makes the same image smaller.
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), path("std.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", "--optimize", path("in.ppm"), path("opt.jpg")}).rc);
    EXPECT_LT(read_file(path("opt.jpg")).size(), read_file(path("std.jpg")).size());
}

// ---- decode ---------------------------------------------------------------

TEST_F(ToolTest, DecodesCjpegFilesToEveryFormat) {
    // 75 x 50 leaves partial blocks at the right and bottom edges for 8- and 16-pixel MCUs, so the
    // decoder's cropping is exercised too.
    oracle::Image rgb = oracle::synth(75, 50, 3, 3);
    oracle::Image gray = oracle::synth(75, 50, 1, 4);
    struct Case {
        const char* name;
        const oracle::Image* img;
        std::vector<std::string> cjpegArgs;
    } cases[] = {
        {"baseline", &rgb, {"-quality", "90"}},
        {"progressive", &rgb, {"-quality", "90", "-progressive", "-restart", "1"}},
        {"h2v1_optimized", &rgb, {"-quality", "90", "-sample", "2x1", "-optimize"}},
        {"gray", &gray, {"-quality", "90", "-grayscale"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string jpg = cjpeg(*c.img, c.cjpegArgs, std::string(c.name) + ".jpg");
        Bytes jpeg = read_file(jpg);
        // --fast: the library's default path, which upsamples by replication.
        oracle::DecodeOptions replicate;
        // The reference must replicate chroma as --fast does. With libjpeg's smooth upsampling the
        // difference between the filters would swamp the difference between the decoders.
        replicate.fancy_upsampling = false;
        oracle::Image ref = oracle::decode(jpeg, replicate).img;
        const bool isGray = c.img->comps == 1;

        // The native PNM format, the same bytes through a pipe, and PNG.
        std::string native = path(std::string(c.name) + (isGray ? ".pgm" : ".ppm"));
        Result r = tool({"decode", "--fast", jpg, native});
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ("", r.err);
        oracle::Image ours = readPnm(read_file(native));
        ASSERT_EQ(ref.comps, ours.comps);
        // Two checks that catch different errors: the tool must be near libjpeg's pixels, and it
        // must be no more than half a decibel further from the original than libjpeg is.
        EXPECT_GT(oracle::psnr(ref, ours), 40);
        EXPECT_GT(oracle::psnr(*c.img, ours), oracle::psnr(*c.img, ref) - 0.5);

        // With "-" as the output there is no extension to choose a format from. The output must
        // equal the native file, so gray leaves as PGM and colour as PPM.
        Result piped = tool({"decode", "--fast", "-", "-"}, asString(jpeg));
        ASSERT_EQ(0, piped.rc) << piped.err;
        EXPECT_EQ(asString(read_file(native)), piped.out);

        ASSERT_EQ(0, tool({"decode", "--fast", jpg, path(std::string(c.name) + ".png")}).rc);
        // PNG is lossless, so the pixels have to be identical to those of the PNM file, not just
        // near.
        oracle::Image png = readPng(path(std::string(c.name) + ".png"));
        EXPECT_EQ(ours.comps, png.comps);
        EXPECT_EQ(ours.pixels, png.pixels);

        // Gray widens to equal R, G and B in a PPM.
        if (isGray) {
            // The .ppm extension asks for three channels although the JPEG has one.
            ASSERT_EQ(0, tool({"decode", "--fast", jpg, path("wide.ppm")}).rc);
            oracle::Image wide = readPnm(read_file(path("wide.ppm")));
            ASSERT_EQ(3, wide.comps);
            for (int i = 0; i < ours.width * ours.height; ++i)
                ASSERT_EQ(ours.pixels[i], wide.pixels[3 * i + 1]);
        }
    }
}

TEST_F(ToolTest, DecodeRawKeepsCodedComponents) {
    // 32 x 16 is exactly two 16 x 16 MCUs, so no edge padding enters the comparison.
    oracle::Image rgb = oracle::synth(32, 16, 3, 5);
    std::string jpg = cjpeg(rgb, {"-quality", "95"}, "a.jpg");
    ASSERT_EQ(0, tool({"decode", "--fast", "--raw", jpg, path("raw.pam")}).rc);
    Bytes pam = read_file(path("raw.pam"));
    // The tuple type names the samples as they were coded; a raw file labelled RGB would be shown
    // in wrong colours.
    EXPECT_NE(asString(pam).find("TUPLTYPE YCbCr\n"), std::string::npos);
    oracle::DecodeOptions o;
    // The oracle is asked for YCbCr without smoothing, so it too hands out the coded components
    // with replicated chroma, the counterpart of --fast --raw.
    o.out = oracle::Space::YCbCr;
    o.fancy_upsampling = false;
    EXPECT_GT(oracle::psnr(oracle::decode(read_file(jpg), o).img, readPnm(pam)), 38);
}

// The library as the oracle of the tool's paths: by default decode gives the
// rows of AccurateIdct with SmoothUpsampling and encode the coefficients of
// SetAccurateEncoding(1); --fast gives the rows and coefficients of the
// library's defaults, byte for byte, and the djpeg and cjpeg spellings pick
// the same paths.
TEST_F(ToolTest, DefaultPathsAreAccurateAndFastIsTheLibrarysDefault) {
    const oracle::Image rgb = oracle::synth(75, 50, 3, 8);
    oracle::EncodeOptions e;
    e.quality = 90;
    const Bytes jpeg = oracle::encode(rgb, e);
    write_file(path("in.jpg"), jpeg);
    // Decodes the same bytes through the library's classes and returns the RGB rows in one buffer.
    // The two arguments are the only settings that differ between calls, so a mismatch with the
    // tool points at the path it chose.
    auto rows = [&](int accurate, int smooth) {
        VrJMemIStream s(jpeg.data(), jpeg.size());
        VrJDecompressor::InpParams p;
        p.ConvertColorSpace = 1;
        p.OutColorSpace = VrJCS_RGB;
        p.AccurateIdct = accurate;
        p.SmoothUpsampling = smooth;
        VrJDecompressor d(&s, p, 1);
        Bytes out;
        for (unsigned long y = 0; y < d.OutputHeight(); ++y) {
            const unsigned char* r = d.GetNextImageRow();
            // The row is copied before the next one is requested, so nothing relies on the
            // returned pointer lasting longer. Three bytes per pixel hold because the output space
            // is RGB.
            out.insert(out.end(), r, r + 3 * d.OutputWidth());
        }
        return out;
    };
    // Each entry gives the tool's options and the library settings they should amount to. "-dct
    // fast" switches off the accurate transform alone and "-nosmooth" the smoothing alone; the two
    // together equal --fast. "int" and "float" both mean the accurate path.
    const struct {
        std::vector<std::string> options;
        int accurate, smooth;
    } decodes[] = {{{}, 1, 1},
                   {{"-dct", "int"}, 1, 1},
                   {{"-dct", "float"}, 1, 1},
                   {{"--fast"}, 0, 0},
                   {{"-dct", "fast", "-nosmooth"}, 0, 0},
                   {{"-nosmooth"}, 1, 0},
                   {{"-dct", "fast"}, 0, 1}};
    for (const auto& c : decodes) {
        std::vector<std::string> args = {"decode"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {path("in.jpg"), path("out.ppm")});
        Result r = tool(args);
        ASSERT_EQ(0, r.rc) << r.err;
        // Exact equality, since tool and library run the same code; a tolerance would hide a
        // wrongly chosen path.
        EXPECT_EQ(rows(c.accurate, c.smooth), readPnm(read_file(path("out.ppm"))).pixels)
            << args[1];
    }
    // An unknown transform name is a usage error, status 2, and not a failure on the file, which
    // would be 1.
    EXPECT_EQ(2, tool({"decode", "-dct", "slow", path("in.jpg"), path("out.ppm")}).rc);

    write_file(path("in.ppm"), pnm(rgb));
    // Encodes the same image with the library and returns the quantized coefficients per
    // component. Coefficients are compared rather than file bytes, so header segments and Huffman
    // tables may differ.
    auto coefficients = [&](int accurate) {
        const VrJCompressor::OutputParams p =
            vrjtest::output_params(static_cast<unsigned long>(rgb.width),
                                   static_cast<unsigned long>(rgb.height), 3, VrJCS_RGB);
        VrJVectorOStream out;
        // Quality 75 is written out here while the tool gets no -q below, so the blocks agree only
        // as long as 75 is the tool's default too.
        VrJCompressor c(&out, p, 75, nullptr, 0);
        c.SetAccurateEncoding(accurate);
        // The rows go in from the top, one call for each; the stream is read straight after the
        // last of them, with no finishing call in between.
        for (int y = 0; y < rgb.height; ++y) c.PutNextImageRow(rgb.row(y));
        return oracle::read_coefficients(out.Data()).comps;
    };
    const struct {
        std::vector<std::string> options;
        int accurate;
    } encodes[] = {{{}, 1}, {{"-dct", "int"}, 1}, {{"--fast"}, 0}, {{"-dct", "fast"}, 0}};
    for (const auto& c : encodes) {
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {path("in.ppm"), path("out.jpg")});
        Result r = tool(args);
        ASSERT_EQ(0, r.rc) << r.err;
        const auto want = coefficients(c.accurate);
        const auto got = oracle::read_coefficients(read_file(path("out.jpg"))).comps;
        ASSERT_EQ(want.size(), got.size());
        // The component counts were asserted equal first, so got[i] exists for each i.
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(want[i].blocks, got[i].blocks) << args[1] << " component " << i;
    }
}

// djpeg as the oracle of the default decode: on a cjpeg file (4:2:0) the
// tool's rows are djpeg's up to the transforms' rounding (measured 55.0 dB
// apart, no channel's mean 0.005 off), where --fast is 34.8 dB away.
TEST_F(ToolTest, DefaultDecodeIsDjpegsWithinRounding) {
    // 160 x 96 is a whole number of 16 x 16 MCUs, 10 by 6, so edge handling plays no part in the
    // measured difference.
    const oracle::Image rgb = oracle::synth(160, 96, 3, 12);
    const std::string jpg = cjpeg(rgb, {"-quality", "90"}, "dj.jpg");
    Result dj = run("djpeg", {"-pnm", jpg});
    ASSERT_EQ(0, dj.rc) << dj.err;
    // djpeg's standard output is a PPM here, so its bytes go to the same reader as the tool's
    // files.
    const oracle::Image theirs = readPnm(Bytes(dj.out.begin(), dj.out.end()));
    ASSERT_EQ(0, tool({"decode", jpg, path("dj.ppm")}).rc);
    ASSERT_EQ(0, tool({"decode", "--fast", jpg, path("fast.ppm")}).rc);
    const oracle::Image ours = readPnm(read_file(path("dj.ppm")));
    const oracle::Image fast = readPnm(read_file(path("fast.ppm")));
    ASSERT_EQ(ours.pixels.size(), theirs.pixels.size());
    // The mean signed difference per channel, with i % 3 as the channel. PSNR alone can miss a
    // small constant offset: a bias of 0.1 in one channel hardly moves it but would fail the 0.05
    // limit here. The divisor is the pixel count, 15360.
    double mean[3] = {};
    for (std::size_t i = 0; i < ours.pixels.size(); ++i)
        mean[i % 3] += double(ours.pixels[i]) - double(theirs.pixels[i]);
    for (double& m : mean) {
        m /= static_cast<double>(ours.pixels.size() / 3);
        EXPECT_LE(std::fabs(m), 0.05);
    }
    // Printed on success as well, so the log shows how much room is left before the limits.
    std::printf("default: %.2f dB from djpeg (means %+.3f %+.3f %+.3f), --fast %.2f dB\n",
                oracle::psnr(ours, theirs), mean[0], mean[1], mean[2], oracle::psnr(fast, theirs));
    EXPECT_GT(oracle::psnr(ours, theirs), 50);
    // The lead over --fast shows that the test image tells the two paths apart; without it the 50
    // dB check could pass on an image where both look the same.
    EXPECT_GT(oracle::psnr(ours, theirs), oracle::psnr(fast, theirs) + 5);
}

// libjpeg files sent one coefficient per scan: 64 scans, and 127 with a
// refinement pass; the default limit of 100 takes the first only.
TEST_F(ToolTest, MaxScansRefusesFilesOfMoreScans) {
    const oracle::Image gray = oracle::synth(16, 16, 1, 4);
    oracle::EncodeOptions e;
    // Input and coded colour space are both gray, so one component remains and a scan script for
    // component 0 covers the whole file.
    e.in = e.jpeg = oracle::Space::Gray;
    // A scan is given as components, first and last coefficient, then the high and low bit
    // position. This one carries DC; the loop adds one scan for each of the 63 AC coefficients: 1
    // + 63 = 64.
    e.scans.push_back({{0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) e.scans.push_back({{0}, k, k, 0, 0});
    write_file(path("s64.jpg"), oracle::encode(gray, e));
    // Keeps the DC scan and replaces the rest: 63 scans leave out the lowest bit and 63 more
    // deliver it, so 1 + 63 + 63 = 127. The refinement scans must come after the first pass of the
    // same coefficients.
    e.scans.resize(1);
    for (int k = 1; k < 64; ++k) e.scans.push_back({{0}, k, k, 0, 1});
    for (int k = 1; k < 64; ++k) e.scans.push_back({{0}, k, k, 1, 0});
    write_file(path("s127.jpg"), oracle::encode(gray, e));

    // The limits sit right at the edge: 64 scans pass with 64 and fail with 63. A limit of 0 means
    // no limit, and "-maxscans" is djpeg's spelling of the same option.
    struct Case {
        std::vector<std::string> args;
        bool decodes;
    } cases[] = {
        {{"s64.jpg"}, true},
        {{"--max-scans", "64", "s64.jpg"}, true},
        {{"--max-scans", "63", "s64.jpg"}, false},
        {{"s127.jpg"}, false},
        {{"--max-scans", "0", "s127.jpg"}, true},
        {{"-maxscans", "127", "s127.jpg"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"decode"};
        // The last argument is the file name and gets the test's directory in front; the others
        // are options and go through unchanged.
        for (const std::string& a : c.args) args.push_back(a == c.args.back() ? path(a) : a);
        args.push_back(path("o.pgm"));
        Result r = tool(args);
        SCOPED_TRACE(args[1] + " " + c.args.back());
        EXPECT_EQ(c.decodes ? 0 : 1, r.rc);
        // The limit and how to raise it: the scan one past the limit.
        const std::string limit = c.args.size() > 1 ? c.args[1] : "100";
        EXPECT_EQ(c.decodes ? ""
                            : "vrjpeg: " + path(c.args.back()) + ": scan " +
                                  std::to_string(std::stoi(limit) + 1) + " exceeds the limit of " +
                                  limit + " scans; --max-scans N raises it\n",
                  r.err);
        // The output exists exactly when the decoding succeeded. It is removed after each case, or
        // a file from the case before would satisfy or break this check.
        EXPECT_EQ(c.decodes, exists(path("o.pgm")));
        ::unlink(path("o.pgm").c_str());
    }
    // A negative limit is refused as a usage error before the file matters, hence 2 and not 1.
    EXPECT_EQ(2, tool({"decode", "--max-scans", "-1", path("s64.jpg"), path("o.pgm")}).rc);
    // A JPEG given to encode is decoded under the same limit.
    EXPECT_EQ(1, tool({"encode", path("s127.jpg"), path("o.jpg")}).rc);
    // "-maxs" is an abbreviation of --max-scans, so the option is taken by encode as well, and in
    // short form.
    EXPECT_EQ(0, tool({"encode", "-maxs", "127", path("s127.jpg"), path("o.jpg")}).rc);
    EXPECT_NE(tool({"--help"}).out.find("--max-scans N"), std::string::npos);
}

// Takes the image by value and changes the copy, so callers keep their original. Inverting twice
// gives the image back, since 255 - (255 - v) = v.
oracle::Image inverted(oracle::Image img) {
    for (std::uint8_t& v : img.pixels) v = static_cast<std::uint8_t>(255 - v);
    return img;
}

// ImageMagick's convert, when the real one is installed.
bool haveImageMagick() {
    // A function-local static, so convert is started once and the answer kept. The output is
    // searched for the name because a different program called convert may be installed.
    static const bool have =
        run("convert", {"-version"}).out.find("ImageMagick") != std::string::npos;
    return have;
}

// Plain ink in PAM files, inverted ink with an Adobe segment in JPEG files,
// RGB from CMYK as djpeg makes it: the conventions other programs read.
TEST_F(ToolTest, CmykAsOtherProgramsReadIt) {
    // This image is plain ink, 255 meaning full. The JPEG files in this test hold the inverse, so
    // the comparisons below need inverted() on one side whenever a PAM meets stored samples.
    const oracle::Image plain = oracle::synth(40, 24, 4, 6);
    write_file(path("in.pam"), pnm(plain));
    ASSERT_EQ(0, tool({"encode", "-q", "95", path("in.pam"), path("ours.jpg")}).rc);
    Result info = tool({"info", "--json", path("ours.jpg")});
    // Transform 0 in the Adobe segment says that the four components are stored as CMYK without a
    // colour transform. JFIF covers gray and YCbCr only, so no JFIF header may appear.
    EXPECT_NE(info.out.find("\"adobe\":{\"transform\":0}"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"jfif\":null"), std::string::npos) << info.out;
    // Options that make libjpeg return the samples as they are stored: four channels, still
    // inverted, chroma replicated.
    oracle::DecodeOptions stored;
    stored.out = oracle::Space::CMYK;
    stored.fancy_upsampling = false;
    EXPECT_GT(
        oracle::psnr(inverted(plain), oracle::decode(read_file(path("ours.jpg")), stored).img), 38);

    // libjpeg's CMYK and YCCK files hold inverted ink too.
    oracle::EncodeOptions e;
    e.quality = 95;
    e.in = oracle::Space::CMYK;
    e.jpeg = oracle::Space::CMYK;
    // Two files from libjpeg with the same ink: one stores CMYK directly, the other YCCK, which
    // the decoder must turn back into CMYK first. Only e.jpeg changes between the calls.
    write_file(path("cmyk.jpg"), oracle::encode(inverted(plain), e));
    e.jpeg = oracle::Space::YCCK;
    write_file(path("ycck.jpg"), oracle::encode(inverted(plain), e));

    for (const char* name : {"ours.jpg", "cmyk.jpg", "ycck.jpg"}) {
        SCOPED_TRACE(name);
        const std::string jpg = path(name);
        // --fast: the library's default path (replicated chroma), as stored is.
        Result r = tool({"decode", "--fast", jpg, path("out.pam")});
        ASSERT_EQ(0, r.rc) << r.err;
        Bytes pamBytes = read_file(path("out.pam"));
        // The header is checked as one run of text, since readPnm looks at width, height and depth
        // but not at the tuple type.
        EXPECT_NE(asString(pamBytes).find("DEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"),
                  std::string::npos);
        const oracle::Image pam = readPnm(pamBytes);
        // First against libjpeg's decoding of the same file, which is strict at 40 dB, then
        // against the original ink, where the loss of the JPEG itself counts and the limits are
        // lower.
        EXPECT_GT(oracle::psnr(inverted(oracle::decode(read_file(jpg), stored).img), pam), 40);
        // libjpeg's YCCK file has 2x2 chroma.
        EXPECT_GT(oracle::psnr(plain, pam), name[0] == 'y' ? 26 : 34);

        // PPM and PNG: R = C x K / 255, rounded, on the stored samples.
        ASSERT_EQ(0, tool({"decode", "--fast", jpg, path("out.ppm")}).rc);
        ASSERT_EQ(0, tool({"decode", "--fast", jpg, path("out.png")}).rc);
        const oracle::Image ppm = readPnm(read_file(path("out.ppm")));
        ASSERT_EQ(3, ppm.comps);
        for (int i = 0; i < ppm.width * ppm.height; ++i) {
            // Undoes the ink inversion to get the stored K sample; the C, M and Y samples are
            // treated the same way below.
            const int k = 255 - pam.pixels[4 * i + 3];
            // (2 * a * k + 255) / 510 is a * k / 255 rounded to the nearest integer. For ink
            // values C = 105 and K = 165 the stored samples are 150 and 90: 150 * 90 / 255 =
            // 52.94, and (27000 + 255) / 510 gives 53.
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ((2 * (255 - pam.pixels[4 * i + c]) * k + 255) / 510,
                          ppm.pixels[3 * i + c])
                    << i;
        }
        EXPECT_EQ(ppm.pixels, readPng(path("out.png")).pixels);
        // To standard output a CMYK file comes out as PPM, the same bytes as the .ppm file,
        // although a PAM could hold the ink; the four channels are kept on request through the
        // .pam name.
        Result piped = tool({"decode", "--fast", jpg, "-"});
        EXPECT_EQ(asString(read_file(path("out.ppm"))), piped.out);
        // djpeg converts the same way; only the transforms differ.
        Result dj = run("djpeg", {"-pnm", "-nosmooth", jpg});
        ASSERT_EQ(0, dj.rc) << dj.err;
        EXPECT_GT(oracle::psnr(readPnm(Bytes(dj.out.begin(), dj.out.end())), ppm), 40);
    }
    // A CMYK JPEG encoded again keeps its ink.
    ASSERT_EQ(0, tool({"encode", "-q", "95", path("ycck.jpg"), path("again.jpg")}).rc);
    // Both generations are decoded along the same default path, so the difference is what the
    // second encoding added. Lost or doubled inversion would show as a negative, far below 38 dB.
    ASSERT_EQ(0, tool({"decode", path("ycck.jpg"), path("first.pam")}).rc);
    ASSERT_EQ(0, tool({"decode", path("again.jpg"), path("second.pam")}).rc);
    EXPECT_GT(
        oracle::psnr(readPnm(read_file(path("first.pam"))), readPnm(read_file(path("second.pam")))),
        38);
    // Transform 2 marks YCCK; the report names both the colour space and the segment it came from.
    Result ycck = tool({"info", path("ycck.jpg")});
    EXPECT_NE(ycck.out.find("color space:      YCCK"), std::string::npos) << ycck.out;
    EXPECT_NE(ycck.out.find("Adobe:            transform 2 (YCCK)"), std::string::npos) << ycck.out;

    if (!haveImageMagick()) {
        std::cout << "ImageMagick is not installed: round trips through it not checked\n";
        // Everything above this point has already been checked, so the test passes without
        // ImageMagick and leaves a note in the log.
        return;
    }
    // ImageMagick reads our file as the ink it was given, and we read its file
    // as it does.
    Result im = run("convert", {path("ours.jpg"), "-depth", "8", "pam:-"});
    ASSERT_EQ(0, im.rc) << im.err;
    const oracle::Image imPam = readPnm(Bytes(im.out.begin(), im.out.end()));
    ASSERT_EQ(4, imPam.comps);
    EXPECT_GT(oracle::psnr(plain, imPam), 34);
    // The other direction: ImageMagick encodes the plain ink, and the tool and ImageMagick decode
    // that file. Their results are compared with each other and the tool's with the original.
    ASSERT_EQ(0, run("convert", {path("in.pam"), "-quality", "95", path("im.jpg")}).rc);
    ASSERT_EQ(0, tool({"decode", path("im.jpg"), path("im.pam")}).rc);
    Result back = run("convert", {path("im.jpg"), "-depth", "8", "pam:-"});
    EXPECT_GT(oracle::psnr(readPnm(Bytes(back.out.begin(), back.out.end())),
                           readPnm(read_file(path("im.pam")))),
              40);
    EXPECT_GT(oracle::psnr(plain, readPnm(read_file(path("im.pam")))), 34);
}

// --scale M/N as djpeg's, and gray output (--grayscale or .pgm) as the luma
// the library decodes.
TEST_F(ToolTest, DecodeScaledAndGray) {
    const oracle::Image rgb = oracle::synth(75, 50, 3, 24);
    const std::string jpg = cjpeg(rgb, {"-quality", "90"}, "a.jpg");
    // "2/4" is in the list to show that a fraction is reduced: it must give the same size as 1/2.
    struct Scale {
        const char* arg;
        int denom;
    } scales[] = {{"1/1", 1}, {"1/2", 2}, {"2/4", 2}, {"1/4", 4}, {"1/8", 8}};
    for (const Scale& c : scales) {
        SCOPED_TRACE(c.arg);
        Result r = tool({"decode", "-scale", c.arg, jpg, path("s.ppm")});
        ASSERT_EQ(0, r.rc) << r.err;
        const oracle::Image ours = readPnm(read_file(path("s.ppm")));
        // Sizes round up, so a partial block still yields pixels: at 1/8 the width is (75 + 7) / 8
        // = 10 and the height (50 + 7) / 8 = 7.
        EXPECT_EQ((75 + c.denom - 1) / c.denom, ours.width);
        EXPECT_EQ((50 + c.denom - 1) / c.denom, ours.height);
        Result dj = run("djpeg", {"-scale", c.arg, "-pnm", jpg});
        ASSERT_EQ(0, dj.rc) << dj.err;
        EXPECT_GT(oracle::psnr(readPnm(Bytes(dj.out.begin(), dj.out.end())), ours), 30);
    }
    // Refused forms: scales other than 1/1, 1/2, 1/4 and 1/8, a number without a denominator, a
    // letter and a zero. The message has to name the option.
    for (const char* bad : {"3/8", "1/3", "2", "x/2", "0/1"}) {
        Result r = tool({"decode", "--scale", bad, jpg, path("s.ppm")});
        EXPECT_EQ(2, r.rc) << bad;
        EXPECT_NE(r.err.find("--scale"), std::string::npos) << r.err;
    }

    // The luma alone: Y of the raw components, exactly.
    ASSERT_EQ(0, tool({"decode", "--raw", jpg, path("raw.pam")}).rc);
    const oracle::Image raw = readPnm(read_file(path("raw.pam")));
    ASSERT_EQ(0, tool({"decode", jpg, path("g.pgm")}).rc);
    ASSERT_EQ(0, tool({"decode", "-gray", jpg, path("g.png")}).rc);
    // Without a file name, --grayscale alone has to select PGM for standard output.
    Result piped = tool({"decode", "--grayscale", jpg, "-"});
    ASSERT_EQ(0, piped.rc) << piped.err;
    const oracle::Image g = readPnm(read_file(path("g.pgm")));
    ASSERT_EQ(1, g.comps);
    for (int i = 0; i < g.width * g.height; ++i) ASSERT_EQ(raw.pixels[3 * i], g.pixels[i]) << i;
    EXPECT_EQ(g.pixels, readPng(path("g.png")).pixels);
    EXPECT_EQ(asString(read_file(path("g.pgm"))), piped.out);
    // Scaled and gray together.
    ASSERT_EQ(0, tool({"decode", "-scale", "1/4", "-gray", jpg, path("q.pgm")}).rc);
    // 75 pixels at a quarter, rounded up: (75 + 3) / 4 = 19.
    EXPECT_EQ(19, readPnm(read_file(path("q.pgm"))).width);

    // CMYK files: the luma of their RGB form.
    const oracle::Image plain = oracle::synth(24, 16, 4, 25);
    write_file(path("c.pam"), pnm(plain));
    ASSERT_EQ(0, tool({"encode", "-q", "95", path("c.pam"), path("c.jpg")}).rc);
    ASSERT_EQ(0, tool({"decode", path("c.jpg"), path("c.ppm")}).rc);
    ASSERT_EQ(0, tool({"decode", path("c.jpg"), path("c.pgm")}).rc);
    const oracle::Image crgb = readPnm(read_file(path("c.ppm")));
    const oracle::Image cgray = readPnm(read_file(path("c.pgm")));
    for (int i = 0; i < cgray.width * cgray.height; ++i) {
        const std::uint8_t* p = &crgb.pixels[3 * i];
        // Luma weights in 16-bit fixed point; they add up to 65536, so white stays 255, and 32768
        // rounds to nearest. For R, G, B = 200, 100, 50 the sum with rounding is 8172318, and
        // shifted right by 16 it is 124. Equality is exact, so the tool must round the same way.
        ASSERT_EQ((19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16, cgray.pixels[i]);
    }
    // Raw components and gray output exclude each other; the combination is a usage error.
    EXPECT_EQ(2, tool({"decode", "--raw", "--grayscale", jpg, path("x.pam")}).rc);
}

// ---- damaged files ----------------------------------------------------------

// As djpeg: a damaged or cut file gives the whole image, one warning naming
// the file and exit status 2; --strict refuses it with exit status 1.
TEST_F(ToolTest, DamagedFilesDecodeWithAWarning) {
    // At 4:2:0 the image is 4 x 8 MCUs. -restart 1 puts a restart after each row of 4, which
    // leaves 7 markers, numbered from RST0, inside the scan.
    const oracle::Image img = oracle::synth(64, 128, 3, 27);
    const Bytes base = read_file(cjpeg(img, {"-quality", "85"}, "base.jpg"));
    const Bytes prog = read_file(cjpeg(img, {"-quality", "85", "-progressive"}, "prog.jpg"));
    const Bytes rst = read_file(cjpeg(img, {"-quality", "85", "-restart", "1"}, "rst.jpg"));
    // The second restart marker out of sequence.
    Bytes corrupt = rst;
    // The search for the marker starts at the scan, since the bytes FF D1 could also occur in a
    // table. Inside the scan data a literal FF is followed by 00, so FF D1 there can only be RST1.
    std::size_t sos = 0;
    for (const oracle::Segment& g : oracle::segments(rst))
        if (g.code == 0xDA) sos = g.offset;
    for (std::size_t i = sos; i + 1 < corrupt.size(); ++i) {
        if (corrupt[i] == 0xFF && corrupt[i + 1] == 0xD1) {
            // Changes RST1 into RST5: the marker is still well formed, but its number is out of
            // order, so the decoder has to notice the sequence and not just the marker.
            corrupt[i + 1] = 0xD5;
            break;
        }
    }
    // Offset of the first Huffman table segment, used at the end of the test to cut the file
    // inside it; !dht keeps later tables from replacing it.
    std::size_t dht = 0;
    for (const oracle::Segment& g : oracle::segments(base))
        if (g.code == 0xC4 && !dht) dht = g.offset;
    ASSERT_GT(dht, 0u);
    struct Case {
        const char* name;
        Bytes data;
        // False where the cut or the damage can touch the upper rows: half a progressive file
        // lacks detail for the whole picture, and the changed marker sits near the top of the
        // image.
        bool sequential;  // rows before the cut decode as in the intact file
    } cases[] = {
        {"last byte missing", Bytes(base.begin(), base.end() - 1), true},
        {"no EOI", Bytes(base.begin(), base.end() - 2), true},
        {"cut in half", Bytes(base.begin(), base.begin() + static_cast<long>(base.size() / 2)),
         true},
        {"progressive cut in half",
         Bytes(prog.begin(), prog.begin() + static_cast<long>(prog.size() / 2)), false},
        {"corrupt restart interval", corrupt, false},
    };
    ASSERT_EQ(0, tool({"decode", path("base.jpg"), path("intact.ppm")}).rc);
    const oracle::Image intact = readPnm(read_file(path("intact.ppm")));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file names serve each case and are overwritten, which is why the warning can be
        // compared with a fixed path.
        const std::string jpg = path("damaged.jpg"), out = path("out.ppm");
        write_file(jpg, c.data);
        Result r = tool({"decode", jpg, out});
        EXPECT_EQ(2, r.rc);
        // rfind with position 0 can match only at the start, so this tests for a prefix; the kind
        // of damage in the parentheses varies from case to case.
        EXPECT_EQ(0u, r.err.rfind("vrjpeg: warning: " + jpg + ": damaged or incomplete (", 0))
            << r.err;
        EXPECT_TRUE(oneLine(r.err)) << r.err;
        const oracle::Image got = readPnm(read_file(out));
        ASSERT_EQ(64, got.width);
        ASSERT_EQ(128, got.height);
        if (c.sequential) {  // the first MCU row lies before every cut
            // 64 pixels x 3 channels x 16 rows = 3072 bytes, the first row of MCUs at 4:2:0.
            // Damage further down must not alter what was decoded before it.
            EXPECT_TRUE(std::equal(got.pixels.begin(), got.pixels.begin() + 64 * 3 * 16,
                                   intact.pixels.begin()));
        }
        // A very low floor, because up to half of the picture may be gray; it still catches output
        // that is garbage throughout.
        EXPECT_GT(oracle::psnr(img, got), 6);

        // --quiet removes the text but not the status, so a script can still tell that the file
        // was damaged.
        Result quiet = tool({"decode", "--quiet", jpg, path("quiet.ppm")});
        EXPECT_EQ(2, quiet.rc);
        EXPECT_EQ("", quiet.err);
        Result strict = tool({"decode", "--strict", jpg, path("strict.ppm")});
        EXPECT_EQ(1, strict.rc);
        EXPECT_EQ(0u, strict.err.rfind("vrjpeg: " + jpg + ": Bad input JPEG stream", 0))
            << strict.err;
        // Strict mode fails after the output name is known, so this checks that no partial picture
        // stays behind.
        EXPECT_FALSE(exists(path("strict.ppm")));
        // A damaged JPEG given to encode is read the same way.
        Result again = tool({"encode", jpg, path("again.jpg")});
        // encode passes the input's damage on as status 2 with the very same warning, and still
        // writes a complete JPEG.
        EXPECT_EQ(2, again.rc);
        EXPECT_EQ(r.err, again.err);
        EXPECT_TRUE(decodesAsJpeg(read_file(path("again.jpg"))));
        EXPECT_EQ(1, tool({"encode", "-strict", jpg, path("strict.jpg")}).rc);
        EXPECT_FALSE(exists(path("strict.jpg")));
    }
    // Control: the undamaged progressive file gives status 0 and no message, so the warnings above
    // come from the damage.
    Result ok = tool({"decode", path("prog.jpg"), path("ok.ppm")});
    EXPECT_EQ(0, ok.rc);
    EXPECT_EQ("", ok.err);

    // Cut after the frame header, inside the tables: no scan data at all,
    // refused as djpeg and jpegtran refuse it, by every command alike.
    const std::string noScan = path("noscan.jpg");
    // Ten bytes into the first Huffman table segment, before its end and before the scan header.
    // decode, encode and transform must answer with the same words and status 1, with or without
    // --strict.
    write_file(noScan, Bytes(base.begin(), base.begin() + static_cast<long>(dht + 10)));
    const std::string why = noScan + ": no scan data: the file ends before its first scan\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"decode", noScan, path("n.ppm")},
          {"decode", "--strict", noScan, path("n.ppm")},
          {"encode", noScan, path("n.jpg")},
          {"transform", noScan, path("n.jpg")}}) {
        Result r = tool(args);
        EXPECT_EQ(1, r.rc) << args[0];
        EXPECT_EQ("vrjpeg: " + why, r.err);
    }
    EXPECT_FALSE(exists(path("n.ppm")) || exists(path("n.jpg")));
    // info differs from the others: it fails with status 1 too, but still prints what the frame
    // header says, so both streams are checked.
    Result info = tool({"info", noScan});
    EXPECT_EQ(1, info.rc);
    EXPECT_EQ("vrjpeg: " + noScan +
                  ": cannot be decoded: no scan data: the file ends before "
                  "its first scan\n",
              info.err);
    EXPECT_NE(info.out.find("  size:             64 x 128, 8-bit samples\n"), std::string::npos)
        << info.out;
}

// Damage that decodes as if intact (here junk before EOI, which djpeg counts
// as extraneous bytes) is damage all the same: a warning naming the file and
// the kind, exit status 2; --strict refuses it; info reports it.
TEST_F(ToolTest, AnyProblemIsDamage) {
    const oracle::Image img = oracle::synth(48, 32, 3, 28);
    const Bytes base = read_file(cjpeg(img, {"-quality", "85"}, "base.jpg"));
    Bytes junk = base;
    // Puts 300 bytes of 0x12 in front of the last two bytes, the EOI marker. The value is not FF,
    // so the junk cannot be mistaken for a marker.
    junk.insert(junk.end() - 2, 300, 0x12);
    const std::string jpg = path("junk.jpg");
    write_file(jpg, junk);
    // The first junk byte sits where EOI began in the intact file, at base.size() - 2, and that is
    // the position the messages must give.
    const std::string at = std::to_string(base.size() - 2);
    Result r = tool({"decode", jpg, path("junk.ppm")});
    EXPECT_EQ(2, r.rc);
    EXPECT_EQ("vrjpeg: warning: " + jpg +
                  ": damaged or incomplete (extraneous bytes before a marker at byte " + at +
                  "); what is missing decodes as gray\n",
              r.err);
    ASSERT_EQ(0, tool({"decode", path("base.jpg"), path("base.ppm")}).rc);
    // Identical output shows that the damage is harmless to the pixels; the status has to be 2 all
    // the same.
    EXPECT_EQ(read_file(path("base.ppm")), read_file(path("junk.ppm")));  // the rows are intact
    Result strict = tool({"decode", "--strict", jpg, path("strict.ppm")});
    EXPECT_EQ(1, strict.rc);
    EXPECT_EQ("vrjpeg: " + jpg +
                  ": Bad input JPEG stream (extraneous bytes before a marker at byte " + at + ")\n",
              strict.err);
    EXPECT_FALSE(exists(path("strict.ppm")));
    // transform follows the same rule as decode: refused with --strict and no file left, otherwise
    // written with a warning and status 2.
    EXPECT_EQ(1, tool({"transform", "--strict", "--rotate", "90", jpg, path("t.jpg")}).rc);
    EXPECT_FALSE(exists(path("t.jpg")));
    Result t = tool({"transform", "--rotate", "90", jpg, path("t.jpg")});
    EXPECT_EQ(2, t.rc);
    EXPECT_NE(std::string::npos, t.err.find("(extraneous bytes before a marker at byte " + at))
        << t.err;

    Result json = tool({"info", "--json", jpg});
    // info reports the damage as data and ends with 0, since describing the file succeeded.
    ASSERT_EQ(0, json.rc) << json.err;
    EXPECT_TRUE(JsonCheck{json.out}.whole()) << json.out;
    // The JSON counts scans from 0 while the text report counts from 1, so the same problem reads
    // "scan":0 here and "scan 1" in the check below.
    EXPECT_NE(std::string::npos,
              json.out.find("\"complete\":false,\"problem_count\":1,\"problems\":[{\"kind\":"
                            "\"extraneous bytes before a marker\",\"offset\":" +
                            at + ",\"scan\":0}]"))
        << json.out;
    Result text = tool({"info", jpg});
    EXPECT_NE(std::string::npos,
              text.out.find("  damage:           extraneous bytes before a marker at byte " + at +
                            ", scan 1\n"))
        << text.out;
    // The intact file must show an empty list with the same keys, so a reader of the JSON does not
    // have to handle absent fields.
    Result intact = tool({"info", "--json", path("base.jpg")});
    EXPECT_NE(std::string::npos,
              intact.out.find("\"complete\":true,\"problem_count\":0,\"problems\":[]"))
        << intact.out;
}

// ---- info -----------------------------------------------------------------

TEST_F(ToolTest, InfoReportsFrameTablesAndScans) {
    // "2B" sets the interval in MCUs, so the report must say 2 whatever the width. cjpeg's usual
    // progressive script for a YCbCr image has 10 scans, the number expected in both reports.
    std::string jpg = cjpeg(oracle::synth(70, 30, 3, 8),
                            {"-quality", "80", "-progressive", "-restart", "2B"}, "p.jpg");
    oracle::Coefficients coefs = oracle::read_coefficients(read_file(jpg));

    Result text = tool({"info", jpg});
    ASSERT_EQ(0, text.rc) << text.err;
    // Fixed pieces of the text report, spacing included: changing the columns of the report means
    // changing this list. Lines are searched one by one, so their order is not checked.
    for (const char* line :
         {"size:             70 x 30, 8-bit samples",
          "compression:      progressive, huffman coding", "color space:      YCbCr",
          "id   1: sampling 2x2, quantization table 0",
          "id   3: sampling 1x1, quantization table 1", "restart interval: 2 MCUs",
          "scans:            10\n", "scan  1: components 1,2,3    Ss  0  Se  0  Ah 0  Al 1",
          "scan 10: components 1        Ss  1  Se 63  Ah 1  Al 0",
          "quantization table 1 (8-bit, natural order)"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;

    Result json = tool({"info", "--json", jpg});
    ASSERT_EQ(0, json.rc) << json.err;
    ASSERT_EQ('\n', json.out.back());
    // Without the final newline the object must sit on one line, which is what lets several files
    // be reported as one object per line.
    std::string obj = json.out.substr(0, json.out.size() - 1);
    EXPECT_EQ(std::string::npos, obj.find('\n'));
    EXPECT_TRUE(JsonCheck{obj}.whole()) << obj;
    // The expected 64 values joined by commas, taken from libjpeg's view of the file, not from the
    // tool. A table written in zigzag order would not match.
    std::string q0;
    for (int k = 0; k < 64; ++k) q0 += (k ? "," : "") + std::to_string(coefs.comps[0].quant[k]);
    for (std::string part :
         {std::string("\"width\":70,\"height\":30"), std::string("\"compression\":\"progressive\""),
          std::string("\"color_space\":\"YCbCr\""), std::string("\"restart_interval\":2"),
          std::string("{\"id\":1,\"h\":2,\"v\":2,\"quant_table\":0}"),
          std::string("{\"components\":[1,2,3],\"ss\":0,\"se\":0,\"ah\":0,\"al\":1}"),
          std::string("\"complete\":true"), std::string("\"adobe\":null"),
          "{\"id\":0,\"precision\":8,\"values\":[" + q0 + "]}"})
        EXPECT_NE(obj.find(part), std::string::npos) << part << "\n" << obj;
    // One object per scan.
    std::size_t scans = 0;
    // Each scan object has one "ss" key, so counting the keys counts the scans; p + 1 moves the
    // search past the match just found.
    for (std::size_t p = obj.find("\"ss\":"); p != std::string::npos;
         p = obj.find("\"ss\":", p + 1))
        ++scans;
    EXPECT_EQ(10u, scans);

    // The same report from standard input; a file name with a quote stays valid JSON.
    Result piped = tool({"info", "--json", "-"}, asString(read_file(jpg)));
    // Standard input has no name, so the report uses fixed words for it.
    EXPECT_NE(piped.out.find("\"file\":\"standard input\""), std::string::npos);
    // A quote in the file name ends the JSON string early unless the tool escapes it; JsonCheck
    // would then refuse the text.
    std::string odd = path("a\"b.jpg");
    write_file(odd, read_file(jpg));
    Result quoted = tool({"info", "--json", odd});
    EXPECT_TRUE(JsonCheck{quoted.out}.whole()) << quoted.out;
}

// info lists every APPn and COM segment, where it is and what it holds.
TEST_F(ToolTest, InfoListsSegments) {
    oracle::EncodeOptions e;
    e.quality = 80;
    // The signatures contain zero bytes, so each string is built with an explicit length; without
    // it the constructor would stop at the first NUL. The ICC one has 14 bytes: 11 letters, a NUL,
    // the chunk number and the chunk count.
    e.markers = {
        {0xE1, withPrefix(std::string("Exif\0\0", 6), Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0})},
        {0xE1,
         withPrefix(std::string("http://ns.adobe.com/xap/1.0/\0", 29), Bytes{'<', 'x', '/', '>'})},
        {0xE2, withPrefix(std::string("ICC_PROFILE\0\x01\x01", 14), Bytes(40, 0))},
        {0xEB, withPrefix(std::string("Custom\0", 7), Bytes(3, 1))},
        {0xFE, Bytes{'h', 'e', 'l', 'l', 'o', '\n', '"'}},
    };
    write_file(path("m.jpg"), oracle::encode(oracle::synth(24, 16, 3, 26), e));
    Result text = tool({"info", path("m.jpg")});
    ASSERT_EQ(0, text.rc) << text.err;
    // Lengths leave out the marker and the length field. JFIF starts at 2, behind SOI, and holds
    // 14 bytes; with 2 for the marker and 2 for the length field the next segment is at 2 + 18 =
    // 20. Exif is 6 + 10 = 16 bytes, XMP 29 + 4 = 33, ICC 14 + 40 = 54.
    for (const char* line :
         {"  segments:         6\n", "    APP0  at        2:     14 bytes  JFIF\n",
          "    APP1  at       20:     16 bytes  Exif\n", "    33 bytes  XMP\n",
          "    54 bytes  ICC profile chunk 1 of 1\n", "    APP11 at ", "    10 bytes  Custom\n",
          "     7 bytes  comment \"hello.\"\"\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    Result json = tool({"info", "--json", path("m.jpg")});
    ASSERT_EQ(0, json.rc) << json.err;
    EXPECT_TRUE(JsonCheck{json.out}.whole()) << json.out;
    // The comment holds a newline and a quote. JSON has to escape both, while the text report
    // shows the newline as a dot so that the entry stays on one line.
    for (const char* part : {"{\"marker\":\"APP0\",\"offset\":2,\"length\":14,\"kind\":\"JFIF\"}",
                             "{\"marker\":\"APP1\",\"offset\":20,\"length\":16,\"kind\":\"Exif\"}",
                             "\"kind\":\"comment\",\"text\":\"hello\\u000a\\\"\"}"})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
}

TEST_F(ToolTest, InfoOnTruncatedStreamListsScansSoFar) {
    Bytes jpeg = read_file(cjpeg(oracle::synth(40, 40, 3, 9), {"-progressive"}, "p.jpg"));
    // This file stops after whole scans, so the count is known to be 3. The second one is cut at
    // two thirds of its length, wherever that falls, and just has to be reported as incomplete
    // with status 0.
    write_file(path("cut.jpg"), oracle::truncate_after_scans(jpeg, 3));
    Bytes cut = jpeg;
    cut.resize(jpeg.size() * 2 / 3);
    write_file(path("short.jpg"), cut);
    EXPECT_NE(tool({"info", path("cut.jpg")}).out.find("scans:            3\n"), std::string::npos);
    Result r = tool({"info", "--json", path("short.jpg")});
    EXPECT_EQ(0, r.rc);
    EXPECT_NE(r.out.find("\"complete\":false"), std::string::npos) << r.out;
}

// ---- errors ---------------------------------------------------------------

TEST_F(ToolTest, ErrorsExitWithOneLineAndLeaveNoFile) {
    oracle::Image rgb = oracle::synth(64, 64, 3, 10);
    write_file(path("in.ppm"), pnm(rgb));
    Bytes jpeg = read_file(cjpeg(rgb, {}, "good.jpg"));
    Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    write_file(path("cut.jpg"), cut);
    write_file(path("junk.bin"), std::string("this is no image at all"));
    // The raster needs 64 x 64 x 3 = 12288 bytes, so 3000 bytes hold the full header and end
    // within the samples.
    write_file(path("short.ppm"), pnm(rgb).substr(0, 3000));
    // JPEG stores sizes in 16 bits, so 65535 is the most it can express. The file has no samples
    // at all: the size must be refused from the header before any row is read.
    write_file(path("big.pgm"), std::string("P5\n70000 2\n255\n"));
    write_file(path("bad.pam"),
               std::string("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n"));
    write_file(path("cmyk.pam"), pnm(oracle::synth(8, 8, 4, 1)));
    // A DQT segment whose length field is too short for any table.
    write_file(path("bad.jpg"), std::string("\xFF\xD8\xFF\xDB\x00\x01junk", 10));
    // Taken after the inputs are written; a run that leaves an output or a temporary file behind
    // changes the listing.
    const std::vector<std::string> before = listing();

    // The arguments are names relative to the test's directory, so the expected messages can be
    // written out without a path. A message names the file that is at fault: the input where
    // reading fails, the output where it cannot be written or the options do not fit it.
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole first line after "vrjpeg: " starts with this
    } cases[] = {
        {{"decode", "missing.jpg", "o.png"}, "missing.jpg: No such file or directory"},
        {{"decode", "in.ppm", "o.png"}, "in.ppm: not a JPEG file (no SOI marker at its start)"},
        {{"decode", "bad.jpg", "o.png"}, "bad.jpg: Bad input JPEG stream"},
        {{"decode", "--strict", "cut.jpg", "o.png"}, "cut.jpg: Bad input JPEG stream"},
        {{"decode", "cut.jpg", "o.ppm", "-strict"}, "cut.jpg: Bad input JPEG stream"},
        {{"decode", "-", "o.ppm"}, "standard input: not a JPEG file"},
        {{"decode", ".", "o.ppm"}, ".: Is a directory"},
        {{"info", "junk.bin"}, "junk.bin: not a JPEG file"},
        {{"info", "bad.jpg"}, "bad.jpg: Bad input JPEG stream"},
        {{"encode", "missing.ppm", "o.jpg"}, "missing.ppm: No such file or directory"},
        {{"encode", "junk.bin", "o.jpg"}, "junk.bin: not a JPEG, PNG, PPM, PGM or PAM file"},
        {{"encode", "--strict", "cut.jpg", "o.jpg"}, "cut.jpg: Bad input JPEG stream"},
        {{"encode", "short.ppm", "o.jpg"}, "short.ppm: file ends inside the image data"},
        {{"encode", "big.pgm", "o.jpg"}, "big.pgm: image of 70000 x 2 is larger than JPEG allows"},
        {{"encode", "bad.pam", "o.jpg"}, "bad.pam: unsupported PAM TUPLTYPE 'FOO'"},
        {{"encode", "--sampling", "3x1,2x1,1x1", "in.ppm", "o.jpg"},
         "o.jpg: Not supported JPEG format: fractional subsampling not supported"},
        {{"encode", "--sampling", "2x2,1x1", "in.ppm", "o.jpg"},
         "o.jpg: --sampling lists 2 components, the image has 3"},
        {{"encode", "--grayscale", "cmyk.pam", "o.jpg"},
         "cmyk.pam: --grayscale takes a gray or RGB image"},
        {{"encode", "in.ppm", "nodir/o.jpg"}, "nodir/o.jpg: No such file or directory"},
        {{"encode", "in.ppm", "."}, ".: Is a directory"},
        {{"decode", "good.jpg", "nodir/o.png"}, "nodir/o.png: No such file or directory"},
        {{"decode", "--grayscale", "good.jpg", "o.ppm"},
         "o.ppm: PPM cannot hold a 1-component GRAYSCALE image; write a .pgm or .png file"},
    };
    for (const Case& c : cases) {
        // Runs inside the test's directory because of those relative names, with empty standard
        // input, which is also what the "-" case reads.
        Result r = run(VRJ_TOOL_PATH, c.args, "", dir);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(1, r.rc);
        // Tests for a prefix, so a message may go on with details such as the position; oneLine
        // then makes sure it remains a single line.
        EXPECT_EQ(0u, r.err.rfind("vrjpeg: " + c.message, 0)) << r.err;
        EXPECT_TRUE(oneLine(r.err)) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, listing());
    }

    // A failed run leaves an existing output as it was.
    write_file(path("keep.png"), std::string("old"));
    EXPECT_EQ(1, tool({"decode", "--strict", path("cut.jpg"), path("keep.png")}).rc);
    EXPECT_EQ("old", asString(read_file(path("keep.png"))));

    // --verbose adds the library's raise site.
    Result v = tool({"--verbose", "decode", path("bad.jpg"), path("o.png")});
    EXPECT_EQ(1, v.rc);
    // Just the start of the location is compared, since file and line inside the library change
    // with its source.
    EXPECT_NE(v.err.find("bad.jpg: Bad input JPEG stream (at src/"), std::string::npos) << v.err;
}

TEST_F(ToolTest, UsageErrorsExitTwo) {
    write_file(path("in.ppm"), pnm(oracle::synth(8, 8, 3, 1)));
    const std::string in = path("in.ppm"), out = path("o.jpg");
    // Each entry is a command line that must be refused before any work is done: missing or extra
    // names, unknown or ambiguous options, values out of range, options that exclude each other,
    // and options that belong to another command.
    const std::vector<std::vector<std::string> > cases = {
        {"encode", in},
        {"encode", in, out, "extra"},
        {"decode", in},
        {"info"},
        {"frobnicate", in},
        {"encode", "--bogus", in, out},
        {"encode", "-q", "0", in, out},
        {"encode", "-q", "101", in, out},
        {"encode", "--quality", "high", in, out},
        {"encode", "-q"},
        {"encode", "--restart", "70000", in, out},
        {"encode", "--sampling", "5x1", in, out},
        {"encode", "--sampling", "2by2", in, out},
        {"encode", "--density", "0x72", in, out},
        {"encode", "--units", "dpi", in, out},
        {"encode", "--density", "72x72", "--units", "furlongs", in, out},
        {"encode", "--density", "72x72", "--no-jfif", in, out},
        {"encode", "--progressive", "--extended", in, out},
        {"decode", "--quality", "5", in, path("o.png")},
        {"decode", in, path("o.bmp")},
        {"info", "--raw", in},
        {"--bogus"},
        {"encode", "-o", in, out},  // --optimize or --outfile
        {"-ver"},                   // --verbose or --version
        {"encode", "--progressive=yes", in, out},
        {"encode", "--restart", "2x", in, out},
        {"encode", "--outfile", out, in, in},
        {"decode", "--outfile"},
        {"demo", "extra"},
        {"encode", "--threads", "0", in, out},
        {"encode", "--threads", "65", in, out},
        {"info", "--threads", "2", in},
    };
    for (const auto& args : cases) {
        Result r = tool(args);
        std::string cmd;
        // Put together just for the failure messages, to show which command line was accepted or
        // misreported.
        for (const std::string& a : args) cmd += a + " ";
        EXPECT_EQ(2, r.rc) << cmd;
        EXPECT_EQ(0u, r.err.rfind("vrjpeg: ", 0)) << cmd << r.err;
        EXPECT_TRUE(oneLine(r.err)) << cmd << r.err;
        // Usage errors end with this hint; failures on a file, tested above with status 1, are not
        // required to have it.
        EXPECT_NE(r.err.find("; try 'vrjpeg --help'\n"), std::string::npos) << cmd << r.err;
        EXPECT_EQ("", r.out) << cmd;
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(ToolTest, HelpAndVersion) {
    // Help asked for after a command must be the same general text: each of the four forms is
    // searched for the words of all commands. It goes to standard output with status 0, since it
    // was requested.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"encode", "--help"}, {"decode", "-h"}}) {
        Result r = tool(args);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ("", r.err);
        for (const char* word :
             {"Usage: vrjpeg", "encode [options] IN OUT", "decode [options] IN OUT",
              "info [--json] IN", "--quality", "--progressive", "--optimize", "--extended",
              "--restart", "--sampling", "--density", "--units", "--no-jfif", "--banner", "--raw",
              "--quiet", "--verbose", "--grayscale", "--outfile"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    // "--vers" is long enough to be unique, because --verbose differs in the fourth letter. Its
    // shorter form "-ver" is among the usage errors above.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"-V"}, {"--vers"}, {"encode", "--version"}}) {
        Result v = tool(args);
        EXPECT_EQ(0, v.rc);
        // The exact line with both versions, the tool's from the build and the library's from
        // VrJVersion(), so the tool must run with the library the test is linked to.
        EXPECT_EQ(std::string("vrjpeg ") + VRJ_TOOL_VERSION + " (vrjpeg40 library " + VrJVersion() +
                      ")\n",
                  v.out);
    }
}

// ---- progress and demo ------------------------------------------------------

TEST_F(ToolTest, ProgressBarOnlyOnTerminal) {
    // A chroot without /dev/pts has no pseudo-terminals to test with.
    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    // Checked up front because toolOnTerminal needs a pseudo-terminal; a system without one skips
    // the test rather than failing it.
    if (pty < 0) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    close(pty);
    write_file(path("in.ppm"), pnm(oracle::synth(96, 200, 3, 11)));
    const std::vector<std::string> enc = {"encode", "--optimize", path("in.ppm"), path("o.jpg")};
    // Reads the o.jpg that enc writes, so an encode has to run before the first decode.
    const std::vector<std::string> dec = {"decode", path("o.jpg"), path("o.ppm")};

    Result piped = tool(enc);
    EXPECT_EQ(0, piped.rc);
    // Through pipes no progress may appear, or log files and the error checks of the other tests
    // would fill with it.
    EXPECT_EQ("", piped.err);
    Result pipedDec = tool(dec);
    EXPECT_EQ(0, pipedDec.rc);
    EXPECT_EQ("", pipedDec.err);

    std::string term = toolOnTerminal(enc);
    EXPECT_NE(term.find("encoding"), std::string::npos) << term;
    // --optimize adds a second phase with its own label, so both words must appear on the
    // terminal.
    EXPECT_NE(term.find("optimizing"), std::string::npos) << term;
    EXPECT_NE(term.find("%"), std::string::npos) << term;
    EXPECT_NE(toolOnTerminal(dec).find("decoding"), std::string::npos);

    std::vector<std::string> quiet = enc;
    // Goes in front of the command name, so this also shows that a general option is accepted
    // there. The terminal receives standard output too, so the empty result covers both streams.
    quiet.insert(quiet.begin(), "--quiet");
    EXPECT_EQ("", toolOnTerminal(quiet));
}

TEST_F(ToolTest, QuietSilencesWarnings) {
    // A 16-bit PNG with alpha gives two reasons to warn at once, reduced samples and the dropped
    // channel: one line for each.
    writePng(path("a.png"), oracle::synth(16, 16, 3, 12), 16, true);
    Result loud = tool({"encode", path("a.png"), path("o.jpg")});
    EXPECT_EQ(0, loud.rc);
    EXPECT_EQ(2, std::count(loud.err.begin(), loud.err.end(), '\n')) << loud.err;
    Result quiet = tool({"encode", "--quiet", path("a.png"), path("o.jpg")});
    EXPECT_EQ(0, quiet.rc);
    EXPECT_EQ("", quiet.err);
}

TEST_F(ToolTest, EncodeToStandardOutput) {
    oracle::Image img = oracle::synth(33, 17, 3, 13);
    // Both ends are pipes, so the JPEG must arrive on standard output with nothing else mixed in;
    // a stray message would break the decoding.
    Result r = tool({"encode", "-q", "90", "-", "-"}, pnm(img));
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_GT(oracle::psnr(img, oracle::decode(Bytes(r.out.begin(), r.out.end())).img), 20);
}

TEST_F(ToolTest, DemoPrintsTable) {
    // A small size keeps the nine combinations of mode and quality quick to run.
    Result r = tool({"demo", "--size", "96x64"});
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_NE(r.out.find("96 x 64"), std::string::npos);
    EXPECT_NE(r.out.find("mode"), std::string::npos);
    for (const char* mode : {"baseline", "progressive", "optimized"}) {
        for (const char* q : {" 50 ", " 75 ", " 90 "}) {
            // Goes through the occurrences of the mode name and looks at the rest of its line for
            // the quality, so headings and rows of other qualities are passed over. The spaces
            // around the number keep 50 from matching inside a longer figure.
            std::size_t at = r.out.find(std::string(mode));
            bool found = false;
            for (; at != std::string::npos; at = r.out.find(mode, at + 1)) {
                std::string line = r.out.substr(at, r.out.find('\n', at) - at);
                if (line.find(q) != std::string::npos) {
                    found = true;
                    // bytes, bits/px, PSNR and two speeds follow the quality.
                    std::istringstream s(line.substr(line.find(q) + std::strlen(q)));
                    double bytes = 0, bpp = 0, psnr = 0, enc = 0, dec = 0;
                    s >> bytes >> bpp >> psnr >> enc >> dec;
                    EXPECT_GT(bytes, 100);
                    // Bits per pixel must follow from the byte count in the same row: 1536 bytes
                    // for 96 x 64 pixels are 12288 / 6144 = 2.0. The tolerance of 0.01 covers the
                    // rounding of the printed value.
                    EXPECT_NEAR(bpp, bytes * 8 / (96 * 64), 0.01);
                    EXPECT_GT(psnr, 20);
                    // An upper bound as well: 60 dB or more would mean that the decoded picture
                    // was hardly compared with a lossy one at all.
                    EXPECT_LT(psnr, 60);
                    // Speeds depend on the machine, so they just have to be positive.
                    EXPECT_GT(enc, 0);
                    EXPECT_GT(dec, 0);
                }
            }
            EXPECT_TRUE(found) << mode << q << "\n" << r.out;
        }
    }
    // No arguments at all run the same demo.
    Result bare = tool({});
    EXPECT_EQ(0, bare.rc);
    // The default size shows that the run without arguments is the full demo and not an error or
    // the help text.
    EXPECT_NE(bare.out.find("1024 x 768"), std::string::npos);
}

// ---- streaming ----------------------------------------------------------------

// Pipes give the same files as regular files, and memory does not grow with
// the image: the rows pass through one at a time.
TEST_F(ToolTest, StreamsRowsThroughPipesAndFiles) {
    const oracle::Image img = oracle::synth(120, 80, 3, 17);
    write_file(path("in.ppm"), pnm(img));
    writePng(path("in.png"), img, 8, false);
    for (const char* in : {"in.ppm", "in.png"}) {
        SCOPED_TRACE(in);
        ASSERT_EQ(0, tool({"encode", "-q", "85", path(in), path("file.jpg")}).rc);
        Result piped = tool({"encode", "-q", "85", "-", "-"}, asString(read_file(path(in))));
        ASSERT_EQ(0, piped.rc) << piped.err;
        // The same bytes, not just the same picture: the way the input arrives must not influence
        // the encoding.
        EXPECT_EQ(asString(read_file(path("file.jpg"))), piped.out);
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers add memory of their own, so the limits below would measure them and not the
    // tool.
    std::cout << "memory bound not checked under the sanitizers\n";
#else
    // A 48 MB raster: the peak stays far below it.
    const int w = 4096, h = 4096;
    std::string big = "P6\n4096 4096\n255\n";
    // 4096 x 4096 x 3 is 50331648 bytes. Reserving the full size at once avoids growing and
    // copying the string while the pixels are added.
    big.reserve(big.size() + static_cast<std::size_t>(w) * h * 3);
    // Smooth ramps that use the full range: x / 16 runs from 0 to 255, and (x + y) / 32 ends at
    // 8190 / 32 = 255. Such a picture compresses well, so the JPEG is small next to the raster.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            big += {static_cast<char>(x / 16), static_cast<char>(y / 16),
                    static_cast<char>((x + y) / 32)};
    write_file(path("big.ppm"), big);
    big.clear();
    // GNU time measures the tool alone: a child forked from this test would
    // start from the test's own peak.
    if (run("/usr/bin/time", {"-f", "%M", "true"}).rc != 0) {
        std::cout << "/usr/bin/time is missing: memory bound not checked\n";
        return;
    }
    // The peak of one run, with input (if any) through a pipe.
    auto peakKb = [&](const std::vector<std::string>& args, const std::string& input) {
        // %M is the peak resident size in kilobytes. It goes to a file of its own through -o, so
        // it does not mix with what the tool prints.
        std::vector<std::string> a = {"-f", "%M", "-o", path("peak.txt"), VRJ_TOOL_PATH};
        a.insert(a.end(), args.begin(), args.end());
        Result r = run("/usr/bin/time", a, input);
        EXPECT_EQ(0, r.rc) << r.err;
        return std::stol(read_text(path("peak.txt")));
    };
    const long encKb = peakKb({"encode", path("big.ppm"), path("big.jpg")}, "");
    const long jpegKb = static_cast<long>(read_file(path("big.jpg")).size() / 1024);
    // The encoder is allowed the size of the finished JPEG on top of 16 MB, the decoder below 16
    // MB alone. Holding the raster would need 49152 KB and fail both.
    EXPECT_LT(encKb, jpegKb + 16 * 1024) << "encode peak, KB";
    EXPECT_LT(peakKb({"encode", "-", path("piped.jpg")}, read_text(path("big.ppm"))),
              jpegKb + 16 * 1024)
        << "encode peak from a pipe, KB";
    EXPECT_LT(peakKb({"decode", path("big.jpg"), path("big.png")}, ""), 16 * 1024)
        << "decode peak, KB";
    EXPECT_LT(peakKb({"decode", "-", path("out.ppm")}, read_text(path("big.jpg"))), 16 * 1024)
        << "decode peak from a pipe, KB";
    // JPEG is lossy, so only the sizes are compared: the same raster of 4096 x 4096 x 3 bytes
    // behind a header of the same 17 characters.
    EXPECT_EQ(read_file(path("big.ppm")).size(), read_file(path("out.ppm")).size());
#endif
}

// ---- conventions ----------------------------------------------------------------

unsigned restartInterval(const Bytes& jpeg) {
    // The offset points at the marker's FF byte: FF DD, two bytes of length, then the interval
    // with its high byte first. FF DD 00 04 00 07 therefore gives 7. A file without the segment
    // has no restarts, reported as 0.
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if (s.code == 0xDD) return (jpeg[s.offset + 4] << 8) | jpeg[s.offset + 5];
    return 0;
}

// -restart N counts MCU rows and NB MCUs, as cjpeg counts them.
TEST_F(ToolTest, RestartCountsAsCjpeg) {
    const oracle::Image rgb = oracle::synth(100, 40, 3, 18);
    const oracle::Image gray = oracle::synth(100, 40, 1, 18);
    // A plain number counts MCU rows, so the interval depends on the sampling. 100 pixels at 4:2:0
    // are 7 MCUs: "1" gives 7 and "3" gives 21. At 1x1 a row has 13 MCUs, at 2x1 it has 7, so "2"
    // gives 14, and for gray 2 x 13 = 26. "5B" and "2b" are taken as 5 and 2.
    struct Case {
        const oracle::Image* img;
        std::vector<std::string> args;
    } cases[] = {
        {&rgb, {"-restart", "1"}},
        {&rgb, {"-restart", "3"}},
        {&rgb, {"-restart", "5B"}},
        {&rgb, {"-restart", "2b"}},
        {&rgb, {"-restart", "1", "-sample", "1x1"}},
        {&rgb, {"-restart", "2", "-sample", "2x1"}},
        {&gray, {"-restart", "2"}},
        {&rgb, {"-restart", "0"}},
    };
    for (const Case& c : cases) {
        // cjpeg gets the same arguments as the tool, plus -grayscale for the gray image; its file
        // supplies the expected number, so none is written out here.
        std::vector<std::string> peer = c.args;
        if (c.img->comps == 1) peer.push_back("-grayscale");
        // Cases with more than two arguments have four, so args[3] is the sampling value.
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : ""));
        const Bytes ref = read_file(cjpeg(*c.img, peer, "ref.jpg"));
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        write_file(path("in.pnm"), pnm(*c.img));
        args.insert(args.end(), {path("in.pnm"), path("ours.jpg")});
        ASSERT_EQ(0, tool(args).rc);
        EXPECT_EQ(restartInterval(ref), restartInterval(read_file(path("ours.jpg"))));
    }
}

// Any unique prefix of an option, with one dash or two, before or after the files.
TEST_F(ToolTest, OptionsByUniquePrefix) {
    write_file(path("in.ppm"), pnm(oracle::synth(40, 24, 3, 19)));
    // The effect is read from the info report of the result, which shows that the abbreviation
    // selected the right option and not merely some option.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> json;  // parts of the info report of the result
    } cases[] = {
        {{"-prog", "-opt", "-qual", "90"}, {"\"compression\":\"progressive\""}},
        {{"--prog", "--optim"}, {"\"compression\":\"progressive\""}},
        {{"-gray"}, {"\"color_space\":\"grayscale\"", "\"components\":[{\"id\":1"}},
        {{"-grey"}, {"\"color_space\":\"grayscale\""}},
        {{"--sam=1x1"}, {"{\"id\":1,\"h\":1,\"v\":1"}},
        {{"-rest", "1B"}, {"\"restart_interval\":1"}},
        {{"--no-j"}, {"\"jfif\":null"}},
        {{"-ext"}, {"\"compression\":\"extended\""}},
        {{"-dens", "72x72", "-un", "dpcm"}, {"\"units\":\"dpcm\",\"x_density\":72"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0]);
        args.insert(args.end(), {path("in.ppm"), path("o.jpg")});
        Result r = tool(args);
        ASSERT_EQ(0, r.rc) << r.err;
        // "-js" is itself an abbreviation, of --json.
        Result info = tool({"info", "-js", path("o.jpg")});
        for (const std::string& part : c.json)
            EXPECT_NE(info.out.find(part), std::string::npos) << part << "\n" << info.out;
    }
    // Options after the files, and -outfile, give the same bytes.
    ASSERT_EQ(0, tool({"encode", "-q", "80", path("in.ppm"), path("a.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), path("b.jpg"), "-q", "80"}).rc);
    ASSERT_EQ(0, tool({"encode", "-quality", "80", "-outfile", path("c.jpg"), path("in.ppm")}).rc);
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), "-outf", path("d.jpg"), "-q", "80"}).rc);
    // With the output given by -outfile and no input name, the tool must read standard input. Here
    // that is the file in.ppm itself, passed as run's last argument.
    Result stdinOut = run(VRJ_TOOL_PATH, {"encode", "-q", "80", "-outfile", path("e.jpg")}, "", "",
                          path("in.ppm"));
    ASSERT_EQ(0, stdinOut.rc) << stdinOut.err;
    for (const char* n : {"b.jpg", "c.jpg", "d.jpg", "e.jpg"})
        EXPECT_EQ(read_file(path("a.jpg")), read_file(path(n))) << n;
    ASSERT_EQ(0, tool({"decode", path("a.jpg"), path("a.png")}).rc);
    ASSERT_EQ(0, tool({"decode", "-outfile", path("b.png"), path("a.jpg")}).rc);
    EXPECT_EQ(read_file(path("a.png")), read_file(path("b.png")));
    // "--" ends the options: a file may start with a dash.
    write_file(path("-in.ppm"), read_file(path("in.ppm")));
    // Run inside the directory, because a full path would start with a slash and not show the
    // problem: without "--" the name -in.ppm would be read as an option.
    Result dash = run(VRJ_TOOL_PATH, {"encode", "-q", "80", "--", "-in.ppm", "f.jpg"}, "", dir);
    ASSERT_EQ(0, dash.rc) << dash.err;
    EXPECT_EQ(read_file(path("a.jpg")), read_file(path("f.jpg")));
}

// -grayscale makes the luma cjpeg makes from the same RGB image.
TEST_F(ToolTest, GrayscaleAsCjpeg) {
    const oracle::Image rgb = oracle::synth(64, 48, 3, 20);
    write_file(path("in.ppm"), pnm(rgb));
    // cjpeg's gray file has two uses: it is the expected result, and in the second round it is the
    // tool's input.
    const Bytes ref = read_file(cjpeg(rgb, {"-grayscale", "-quality", "95"}, "ref.jpg"));
    for (const char* input : {"in.ppm", "ref.jpg"}) {
        SCOPED_TRACE(input);
        ASSERT_EQ(0, tool({"encode", "-grayscale", "-q", "95", path(input), path("g.jpg")}).rc);
        oracle::Coefficients coefs = oracle::read_coefficients(read_file(path("g.jpg")));
        ASSERT_EQ(1u, coefs.comps.size());
        // One component alone could still be labelled wrongly, so the colour space is checked as
        // well.
        EXPECT_EQ(oracle::Space::Gray, coefs.space);
        // From the RGB source both encoders start from the same pixels, hence 42 dB. The second
        // round encodes an already lossy picture once more, so 38 is enough.
        EXPECT_GT(
            oracle::psnr(oracle::decode(ref).img, oracle::decode(read_file(path("g.jpg"))).img),
            input[0] == 'i' ? 42 : 38);
    }
}

// info describes every file it is given; a bad one is reported and the rest still described.
TEST_F(ToolTest, InfoOnSeveralFiles) {
    const std::string a = cjpeg(oracle::synth(30, 20, 3, 21), {}, "a.jpg");
    const std::string b = cjpeg(oracle::synth(20, 10, 1, 22), {"-grayscale"}, "b.jpg");
    // The missing file stands in the middle on purpose: b.jpg must still be described after the
    // error, and the exit status must remember the failure.
    Result text = run(VRJ_TOOL_PATH, {"info", "a.jpg", "missing.jpg", "b.jpg"}, "", dir);
    EXPECT_EQ(1, text.rc);
    EXPECT_NE(text.out.find("a.jpg:\n  size:             30 x 20"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("b.jpg:\n  size:             20 x 10"), std::string::npos) << text.out;
    EXPECT_EQ("vrjpeg: missing.jpg: No such file or directory\n", text.err);
    Result json = tool({"info", "--json", a, b});
    EXPECT_EQ(0, json.rc);
    std::istringstream lines(json.out);
    int count = 0;
    // One object per line, and each line must be valid JSON by itself, so a consumer can read the
    // output line by line.
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(JsonCheck{line}.whole());
    EXPECT_EQ(2, count);
}

// ---- man page and completion -------------------------------------------------------

// Every option --help lists is in the man page and the completion; the page
// renders without warnings and the completion completes.
TEST_F(ToolTest, ManPageAndCompletionCoverEveryOption) {
    // The help text is the master list: an option added there without the man page or the
    // completion fails this test.
    const std::string help = tool({"--help"}).out;
    const std::string man = read_text(std::string(VRJ_TOOL_SOURCE_DIR) + "/vrjpeg.1");
    const std::string completion = std::string(VRJ_TOOL_SOURCE_DIR) + "/vrjpeg.bash-completion";
    const std::string comp = read_text(completion);
    std::vector<std::string> options;
    for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        std::size_t end = at + 2;
        // The name runs over letters, digits and dashes, so "--max-scans N" yields "max-scans". A
        // bare "--" has nothing behind it and is left out; the outer search goes on after the two
        // dashes.
        while (end < help.size() &&
               (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
            ++end;
        if (end > at + 2) options.push_back(help.substr(at + 2, end - at - 2));
    }
    // Guards the loop below: if the help text were empty or changed its form, no option would be
    // found and the checks would pass without testing anything.
    ASSERT_GT(options.size(), 15u);
    for (const std::string& o : options) {
        std::string roff;
        // A man page writes a dash in an option as \-, so "max-scans" has to be looked up as
        // max\-scans.
        for (char c : o) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(man.find("\\-\\-" + roff), std::string::npos) << o << " in vrjpeg.1";
        EXPECT_NE(comp.find("--" + o), std::string::npos) << o << " in the completion";
    }
    Result groff =
        run("groff", {"-man", "-ww", "-z", std::string(VRJ_TOOL_SOURCE_DIR) + "/vrjpeg.1"});
    // -ww turns on groff's warnings and -z drops the formatted page, so what remains on standard
    // error is the complaints. 127 is the usual status for a command that was not found, and the
    // check is then passed over.
    if (groff.rc != 127) {
        EXPECT_EQ("", groff.err);
    }

    struct Case {
        std::string line;  // the words typed, the last one being completed
        std::string expect;
    } cases[] = {
        {"vrjpeg dec", "decode"},
        {"vrjpeg encode --prog", "--progressive"},
        {"vrjpeg encode --units d", "dpcm dpi"},
        {"vrjpeg decode --r", "--raw"},
        {"vrjpeg info --j", "--json"},
        {"vrjpeg --vers", "--version"},
    };
    for (const Case& c : cases) {
        // Does by hand what bash does when Tab is pressed: fills COMP_WORDS, sets COMP_CWORD to
        // the index of the last word, 2 for "vrjpeg encode --prog", and calls the completion
        // function. The answers in COMPREPLY are sorted and joined with spaces, so their original
        // order does not matter.
        const std::string script =
            "source '" + completion + "'; COMP_WORDS=(" + c.line +
            "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); "
            "_vrjpeg; printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd' '";
        Result r = run("bash", {"-c", script});
        EXPECT_EQ(c.expect + "\n", r.out) << c.line << r.err;
    }
}

}  // namespace

#endif
