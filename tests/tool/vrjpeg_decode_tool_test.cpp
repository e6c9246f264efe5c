// vrjpeg decode (tools/vrjpeg.cpp) run as a process: every output format, raw components,
// the default and fast paths against djpeg, the scan limit, CMYK, scaled and gray output.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

TEST(DecodeTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- decode ---------------------------------------------------------------

TEST_F(ToolTest, DecodesCjpegFilesToEveryFormat) {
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
        EXPECT_GT(oracle::psnr(ref, ours), 40);
        EXPECT_GT(oracle::psnr(*c.img, ours), oracle::psnr(*c.img, ref) - 0.5);

        Result piped = tool({"decode", "--fast", "-", "-"}, asString(jpeg));
        ASSERT_EQ(0, piped.rc) << piped.err;
        EXPECT_EQ(asString(read_file(native)), piped.out);

        ASSERT_EQ(0, tool({"decode", "--fast", jpg, path(std::string(c.name) + ".png")}).rc);
        oracle::Image png = readPng(path(std::string(c.name) + ".png"));
        EXPECT_EQ(ours.comps, png.comps);
        EXPECT_EQ(ours.pixels, png.pixels);

        // Gray widens to equal R, G and B in a PPM.
        if (isGray) {
            ASSERT_EQ(0, tool({"decode", "--fast", jpg, path("wide.ppm")}).rc);
            oracle::Image wide = readPnm(read_file(path("wide.ppm")));
            ASSERT_EQ(3, wide.comps);
            for (int i = 0; i < ours.width * ours.height; ++i)
                ASSERT_EQ(ours.pixels[i], wide.pixels[3 * i + 1]);
        }
    }
}

TEST_F(ToolTest, DecodeRawKeepsCodedComponents) {
    oracle::Image rgb = oracle::synth(32, 16, 3, 5);
    std::string jpg = cjpeg(rgb, {"-quality", "95"}, "a.jpg");
    ASSERT_EQ(0, tool({"decode", "--fast", "--raw", jpg, path("raw.pam")}).rc);
    Bytes pam = read_file(path("raw.pam"));
    EXPECT_NE(asString(pam).find("TUPLTYPE YCbCr\n"), std::string::npos);
    oracle::DecodeOptions o;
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
            out.insert(out.end(), r, r + 3 * d.OutputWidth());
        }
        return out;
    };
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
        EXPECT_EQ(rows(c.accurate, c.smooth), readPnm(read_file(path("out.ppm"))).pixels)
            << args[1];
    }
    EXPECT_EQ(2, tool({"decode", "-dct", "slow", path("in.jpg"), path("out.ppm")}).rc);

    write_file(path("in.ppm"), pnm(rgb));
    auto coefficients = [&](int accurate) {
        const VrJCompressor::OutputParams p =
            vrjtest::output_params(static_cast<unsigned long>(rgb.width),
                                   static_cast<unsigned long>(rgb.height), 3, VrJCS_RGB);
        VrJVectorOStream out;
        VrJCompressor c(&out, p, 75, nullptr, 0);
        c.SetAccurateEncoding(accurate);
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
        for (std::size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(want[i].blocks, got[i].blocks) << args[1] << " component " << i;
    }
}

// djpeg as the oracle of the default decode: on a cjpeg file (4:2:0) the
// tool's rows are djpeg's up to the transforms' rounding (measured 55.0 dB
// apart, no channel's mean 0.005 off), where --fast is 34.8 dB away.
TEST_F(ToolTest, DefaultDecodeIsDjpegsWithinRounding) {
    const oracle::Image rgb = oracle::synth(160, 96, 3, 12);
    const std::string jpg = cjpeg(rgb, {"-quality", "90"}, "dj.jpg");
    Result dj = run("djpeg", {"-pnm", jpg});
    ASSERT_EQ(0, dj.rc) << dj.err;
    const oracle::Image theirs = readPnm(Bytes(dj.out.begin(), dj.out.end()));
    ASSERT_EQ(0, tool({"decode", jpg, path("dj.ppm")}).rc);
    ASSERT_EQ(0, tool({"decode", "--fast", jpg, path("fast.ppm")}).rc);
    const oracle::Image ours = readPnm(read_file(path("dj.ppm")));
    const oracle::Image fast = readPnm(read_file(path("fast.ppm")));
    ASSERT_EQ(ours.pixels.size(), theirs.pixels.size());
    double mean[3] = {};
    for (std::size_t i = 0; i < ours.pixels.size(); ++i)
        mean[i % 3] += double(ours.pixels[i]) - double(theirs.pixels[i]);
    for (double& m : mean) {
        m /= static_cast<double>(ours.pixels.size() / 3);
        EXPECT_LE(std::fabs(m), 0.05);
    }
    std::printf("default: %.2f dB from djpeg (means %+.3f %+.3f %+.3f), --fast %.2f dB\n",
                oracle::psnr(ours, theirs), mean[0], mean[1], mean[2], oracle::psnr(fast, theirs));
    EXPECT_GT(oracle::psnr(ours, theirs), 50);
    EXPECT_GT(oracle::psnr(ours, theirs), oracle::psnr(fast, theirs) + 5);
}

// libjpeg files sent one coefficient per scan: 64 scans, and 127 with a
// refinement pass; the default limit of 100 takes the first only.
TEST_F(ToolTest, MaxScansRefusesFilesOfMoreScans) {
    const oracle::Image gray = oracle::synth(16, 16, 1, 4);
    oracle::EncodeOptions e;
    e.in = e.jpeg = oracle::Space::Gray;
    e.scans.push_back({{0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) e.scans.push_back({{0}, k, k, 0, 0});
    write_file(path("s64.jpg"), oracle::encode(gray, e));
    e.scans.resize(1);
    for (int k = 1; k < 64; ++k) e.scans.push_back({{0}, k, k, 0, 1});
    for (int k = 1; k < 64; ++k) e.scans.push_back({{0}, k, k, 1, 0});
    write_file(path("s127.jpg"), oracle::encode(gray, e));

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
        EXPECT_EQ(c.decodes, exists(path("o.pgm")));
        ::unlink(path("o.pgm").c_str());
    }
    EXPECT_EQ(2, tool({"decode", "--max-scans", "-1", path("s64.jpg"), path("o.pgm")}).rc);
    // A JPEG given to encode is decoded under the same limit.
    EXPECT_EQ(1, tool({"encode", path("s127.jpg"), path("o.jpg")}).rc);
    EXPECT_EQ(0, tool({"encode", "-maxs", "127", path("s127.jpg"), path("o.jpg")}).rc);
    EXPECT_NE(tool({"--help"}).out.find("--max-scans N"), std::string::npos);
}

oracle::Image inverted(oracle::Image img) {
    for (std::uint8_t& v : img.pixels) v = static_cast<std::uint8_t>(255 - v);
    return img;
}

// ImageMagick's convert, when the real one is installed.
bool haveImageMagick() {
    static const bool have =
        run("convert", {"-version"}).out.find("ImageMagick") != std::string::npos;
    return have;
}

// Plain ink in PAM files, inverted ink with an Adobe segment in JPEG files,
// RGB from CMYK as djpeg makes it: the conventions other programs read.
TEST_F(ToolTest, CmykAsOtherProgramsReadIt) {
    const oracle::Image plain = oracle::synth(40, 24, 4, 6);
    write_file(path("in.pam"), pnm(plain));
    ASSERT_EQ(0, tool({"encode", "-q", "95", path("in.pam"), path("ours.jpg")}).rc);
    Result info = tool({"info", "--json", path("ours.jpg")});
    EXPECT_NE(info.out.find("\"adobe\":{\"transform\":0}"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\"jfif\":null"), std::string::npos) << info.out;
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
        EXPECT_NE(asString(pamBytes).find("DEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"),
                  std::string::npos);
        const oracle::Image pam = readPnm(pamBytes);
        EXPECT_GT(oracle::psnr(inverted(oracle::decode(read_file(jpg), stored).img), pam), 40);
        // libjpeg's YCCK file has 2x2 chroma.
        EXPECT_GT(oracle::psnr(plain, pam), name[0] == 'y' ? 26 : 34);

        // PPM and PNG: R = C x K / 255, rounded, on the stored samples.
        ASSERT_EQ(0, tool({"decode", "--fast", jpg, path("out.ppm")}).rc);
        ASSERT_EQ(0, tool({"decode", "--fast", jpg, path("out.png")}).rc);
        const oracle::Image ppm = readPnm(read_file(path("out.ppm")));
        ASSERT_EQ(3, ppm.comps);
        for (int i = 0; i < ppm.width * ppm.height; ++i) {
            const int k = 255 - pam.pixels[4 * i + 3];
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ((2 * (255 - pam.pixels[4 * i + c]) * k + 255) / 510,
                          ppm.pixels[3 * i + c])
                    << i;
        }
        EXPECT_EQ(ppm.pixels, readPng(path("out.png")).pixels);
        Result piped = tool({"decode", "--fast", jpg, "-"});
        EXPECT_EQ(asString(read_file(path("out.ppm"))), piped.out);
        // djpeg converts the same way; only the transforms differ.
        Result dj = run("djpeg", {"-pnm", "-nosmooth", jpg});
        ASSERT_EQ(0, dj.rc) << dj.err;
        EXPECT_GT(oracle::psnr(readPnm(Bytes(dj.out.begin(), dj.out.end())), ppm), 40);
    }
    // A CMYK JPEG encoded again keeps its ink.
    ASSERT_EQ(0, tool({"encode", "-q", "95", path("ycck.jpg"), path("again.jpg")}).rc);
    ASSERT_EQ(0, tool({"decode", path("ycck.jpg"), path("first.pam")}).rc);
    ASSERT_EQ(0, tool({"decode", path("again.jpg"), path("second.pam")}).rc);
    EXPECT_GT(
        oracle::psnr(readPnm(read_file(path("first.pam"))), readPnm(read_file(path("second.pam")))),
        38);
    Result ycck = tool({"info", path("ycck.jpg")});
    EXPECT_NE(ycck.out.find("color space:      YCCK"), std::string::npos) << ycck.out;
    EXPECT_NE(ycck.out.find("Adobe:            transform 2 (YCCK)"), std::string::npos) << ycck.out;

    if (!haveImageMagick()) {
        std::cout << "ImageMagick is not installed: round trips through it not checked\n";
        return;
    }
    // ImageMagick reads our file as the ink it was given, and we read its file
    // as it does.
    Result im = run("convert", {path("ours.jpg"), "-depth", "8", "pam:-"});
    ASSERT_EQ(0, im.rc) << im.err;
    const oracle::Image imPam = readPnm(Bytes(im.out.begin(), im.out.end()));
    ASSERT_EQ(4, imPam.comps);
    EXPECT_GT(oracle::psnr(plain, imPam), 34);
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
    struct Scale {
        const char* arg;
        int denom;
    } scales[] = {{"1/1", 1}, {"1/2", 2}, {"2/4", 2}, {"1/4", 4}, {"1/8", 8}};
    for (const Scale& c : scales) {
        SCOPED_TRACE(c.arg);
        Result r = tool({"decode", "-scale", c.arg, jpg, path("s.ppm")});
        ASSERT_EQ(0, r.rc) << r.err;
        const oracle::Image ours = readPnm(read_file(path("s.ppm")));
        EXPECT_EQ((75 + c.denom - 1) / c.denom, ours.width);
        EXPECT_EQ((50 + c.denom - 1) / c.denom, ours.height);
        Result dj = run("djpeg", {"-scale", c.arg, "-pnm", jpg});
        ASSERT_EQ(0, dj.rc) << dj.err;
        EXPECT_GT(oracle::psnr(readPnm(Bytes(dj.out.begin(), dj.out.end())), ours), 30);
    }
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
    Result piped = tool({"decode", "--grayscale", jpg, "-"});
    ASSERT_EQ(0, piped.rc) << piped.err;
    const oracle::Image g = readPnm(read_file(path("g.pgm")));
    ASSERT_EQ(1, g.comps);
    for (int i = 0; i < g.width * g.height; ++i) ASSERT_EQ(raw.pixels[3 * i], g.pixels[i]) << i;
    EXPECT_EQ(g.pixels, readPng(path("g.png")).pixels);
    EXPECT_EQ(asString(read_file(path("g.pgm"))), piped.out);
    // Scaled and gray together.
    ASSERT_EQ(0, tool({"decode", "-scale", "1/4", "-gray", jpg, path("q.pgm")}).rc);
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
        ASSERT_EQ((19595 * p[0] + 38470 * p[1] + 7471 * p[2] + 32768) >> 16, cgray.pixels[i]);
    }
    EXPECT_EQ(2, tool({"decode", "--raw", "--grayscale", jpg, path("x.pam")}).rc);
}

}  // namespace

#endif
