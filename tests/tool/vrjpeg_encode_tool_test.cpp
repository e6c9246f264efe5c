// vrjpeg encode (tools/vrjpeg.cpp) run as a process: every input format against cjpeg and
// libjpeg, the options that make files smaller, the segments asked for.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

// Runs the vrjpeg encoder as a separate process and judges the files it writes with independent
// decoders, or skips with one placeholder test when VRJ_TOOL_PATH is not defined. The
// parameterized suite takes each table row through the same path: synthesize an image, write it in
// the row's input format, encode, inspect the markers and sampling, then decode and measure PSNR.
// The remaining tests encode a fixed image under several option sets and compare bytes, sizes or
// reported segments. Inputs and outputs are files reached through the fixture's path(), and names
// such as out.jpg are reused, so each result is read before the next encode overwrites it.
TEST(EncodeTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- encode ---------------------------------------------------------------

struct EncodeCase {
    const char* name;
    // 1, 3 or 4. It also selects the colour space decoded to, and must equal the component count
    // of the JPEG written.
    int comps;  // of the source image
    // "stdin" has no comparison of its own in the test: it is the final else, where the image is
    // piped as PNM and the input name becomes "-".
    const char*
        input;  // "ppm", "png", "pngi" (interlaced), "png16", "pnga", "pnm16", "pama", "stdin"
    // Placed between "encode" and the two file names.
    std::vector<std::string> args;
    bool progressive;
    // Sampling factors expected of the first component, so 2, 2 means chroma halved both ways and
    // 1, 1 means none.
    int lumaH, lumaV;
    std::vector<std::string> peerArgs;  // cjpeg settings of the same quality and sampling
    int sof = 0xC0;                     // the frame marker written
};

// googletest finds this by argument lookup and prints the row's name in failure messages instead
// of the bytes of the struct.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class ToolEncode : public ToolTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(ToolEncode, RoundTripsThroughLibjpeg) {
    const EncodeCase& c = GetParam();
    // Neither side is a multiple of 8 or 16. With 2x2 sampling an MCU is 16x16, so 67x45 takes 5
    // by 3 MCUs, the last column holding 3 real pixels and the last row 13. Every row therefore
    // exercises edge padding.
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
    std::string input = c.input;
    // Dropping precision or alpha must be reported on stderr though the exit code stays 0. Every
    // other input must leave stderr empty, so a stray warning fails the test.
    if (input == "png16" || input == "pnm16")
        EXPECT_NE(r.err.find("16-bit samples reduced to 8 bits"), std::string::npos) << r.err;
    else if (input == "pnga" || input == "pama")
        EXPECT_NE(r.err.find("alpha channel dropped"), std::string::npos) << r.err;
    else
        EXPECT_EQ("", r.err);

    Bytes jpeg = read_file(path("out.jpg"));
    oracle::Coefficients coefs = oracle::read_coefficients(jpeg);
    EXPECT_EQ(c.progressive, coefs.progressive);
    std::vector<int> codes;
    for (const oracle::Segment& seg : oracle::segments(jpeg)) codes.push_back(seg.code);
    // Exactly one frame header of the expected kind: 0xC0 baseline, 0xC1 extended, 0xC2
    // progressive.
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), c.sof));
    // 0xDD is DRI, the segment that sets the restart interval. It must appear once when asked for
    // and not at all otherwise. The search matches the exact word "--restart", so a row spelling
    // the option another way would be expected to have no DRI.
    const bool restart = std::find(c.args.begin(), c.args.end(), "--restart") != c.args.end();
    EXPECT_EQ(restart ? 1 : 0, std::count(codes.begin(), codes.end(), 0xDD));
    ASSERT_EQ(c.comps, static_cast<int>(coefs.comps.size()));
    EXPECT_EQ(c.lumaH, coefs.comps[0].h);
    EXPECT_EQ(c.lumaV, coefs.comps[0].v);
    oracle::DecodeOptions o;
    o.out = c.comps == 4   ? oracle::Space::CMYK
            : c.comps == 3 ? oracle::Space::RGB
                           : oracle::Space::Gray;
    oracle::Decoded d = oracle::decode(jpeg, o);
    // Fatal checks, because PSNR compares the two images sample by sample and needs equal
    // dimensions.
    ASSERT_EQ(img.width, d.img.width);
    ASSERT_EQ(img.height, d.img.height);
    // As close to the source as libjpeg's own file of the same settings.
    std::vector<std::string> peer = c.peerArgs;
    // Makes the peer a one-component file too, like the one under test.
    if (c.comps == 1) peer.push_back("-grayscale");
    if (c.comps == 4) {
        // The file holds inverted ink, as Adobe files do.
        for (std::uint8_t& v : d.img.pixels) v = static_cast<std::uint8_t>(255 - v);
        // No cjpeg file is made for CMYK, so a fixed floor of 32 dB stands in for the comparison.
        EXPECT_GT(oracle::psnr(img, d.img), 32);
        return;
    }
    oracle::Image peerImg = oracle::decode(read_file(cjpeg(img, peer, "peer.jpg")), o).img;
    // The peer is decoded with the same options, so both figures are in the same colour space.
    // Half a decibel of loss is allowed: if the peer scores 36.0, this file must score above 35.5.
    EXPECT_GT(oracle::psnr(img, d.img), oracle::psnr(img, peerImg) - 0.5);
}

// A row's args and peerArgs must ask for the same quality and sampling, or the PSNR comparison
// means nothing. The first row leaves both empty, which pits the tool's defaults against cjpeg's.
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
INSTANTIATE_TEST_SUITE_P(Cases, ToolEncode, ::testing::ValuesIn(kEncodeCases),
                         [](const ::testing::TestParamInfo<EncodeCase>& i) {
                             // Becomes part of the test's name, so each must be unique and hold
                             // only letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// Progressive files get optimal tables without asking, as cjpeg gives them.
TEST_F(ToolTest, ProgressiveTakesOptimalTables) {
    write_file(path("in.pnm"), pnm(oracle::synth(67, 45, 3, 7)));
    ASSERT_EQ(0, tool({"encode", "--progressive", path("in.pnm"), path("a.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", "--progressive", "--optimize", path("in.pnm"), path("b.jpg")}).rc);
    // Byte equality, not just equal size: adding --optimize to --progressive must change nothing.
    EXPECT_EQ(read_file(path("a.jpg")), read_file(path("b.jpg")));
}

// The size options: djpeg and Pillow read them all without a word; the
// trellis and the scan search make them smaller.
TEST_F(ToolTest, SizeOptionsMakeStandardSmallerFiles) {
    write_file(path("in.pnm"), pnm(oracle::synth(160, 120, 3, 7)));
    // The size checks at the end pick entries by position, so inserting or reordering here means
    // renumbering them.
    const std::vector<std::vector<std::string> > cases = {{"--optimize"},
                                                          {"--trellis"},
                                                          {"--dering"},
                                                          {"--smallest"},
                                                          {"--progressive"},
                                                          {"--progressive", "--scan-search"},
                                                          {"--progressive", "--smallest"}};
    std::vector<std::size_t> sizes;
    for (const auto& opts : cases) {
        std::vector<std::string> args = {"encode", "-q", "80"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.insert(args.end(), {path("in.pnm"), path("o.jpg")});
        const Result r = tool(args);
        ASSERT_EQ(0, r.rc) << opts[0];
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
        EXPECT_EQ("(160, 120)", pil.out) << opts[0];
        EXPECT_EQ("", pil.err) << opts[0];
        sizes.push_back(read_file(path("o.jpg")).size());
    }
    EXPECT_LT(sizes[3], sizes[0]);  // --smallest against --optimize
    // Equality is allowed here, since the search may find nothing better than the usual script.
    EXPECT_LE(sizes[5], sizes[4]);  // the scan search against the usual script
    EXPECT_LT(sizes[6], sizes[4]);
}

TEST_F(ToolTest, EncodeWritesRequestedSegments) {
    write_file(path("in.ppm"), pnm(oracle::synth(40, 24, 3, 2)));
    struct Case {
        std::vector<std::string> args;
        std::string jfif;  // the JSON info's "jfif" value
        bool banner;
        // The interval in MCUs, 0 for none. "3B" must read back as 3: the B counts MCUs rather
        // than rows. This image is 40 pixels wide, 3 MCUs at 2x2 sampling, so three rows would
        // give 9.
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
        // A plain substring match, so the expected text must follow the tool's key order and
        // spacing exactly.
        EXPECT_NE(info.out.find("\"jfif\":" + c.jfif), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("\"restart_interval\":" + std::to_string(c.restart)),
                  std::string::npos);
        bool com = false;
        for (const oracle::Segment& s : oracle::segments(jpeg)) com = com || s.code == 0xFE;
        // 0xFE is a comment segment: present with --banner, and absent without it.
        EXPECT_EQ(c.banner, com);
        // A low floor that shows the picture survived, not how well. Calling synth with the same
        // arguments is relied on to give the source image again.
        EXPECT_GT(oracle::psnr(oracle::synth(40, 24, 3, 2), oracle::decode(jpeg).img), 20);
    }
    // The optimization pass makes the same image smaller.
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), path("std.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", "--optimize", path("in.ppm"), path("opt.jpg")}).rc);
    EXPECT_LT(read_file(path("opt.jpg")).size(), read_file(path("std.jpg")).size());
}

}  // namespace

#endif
