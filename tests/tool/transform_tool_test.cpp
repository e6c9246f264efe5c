// vrjpeg transform, run as a process next to jpegtran and djpeg: what djpeg
// decodes from our files and from jpegtran's (with -trim) is byte for byte
// the same; orientations combine; standard input and output work; refusals
// leave OUT alone.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

TEST(TransformTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oracle/oracle.h"
#include "support/tool_process.h"
#include "vrjstreams.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using toolproc::read_file;
using toolproc::Result;
using toolproc::write_file;

std::string dir() { return toolproc::dir("transform_tool"); }
std::string path(const std::string& name) { return dir() + "/" + name; }

// prog with args, standard input from the file in (or nothing).
Result run(const std::string& prog, const std::vector<std::string>& args,
           const std::string& in = "/dev/null") {
    return toolproc::run(dir(), prog, args, in);
}

Result vrjpeg(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    std::vector<std::string> all = {"transform"};
    all.insert(all.end(), args.begin(), args.end());
    return run(VRJ_TOOL_PATH, all, in);
}

// djpeg's PNM of a file.
Bytes djpeg(const std::string& file) {
    const Result r = run("djpeg", {file});
    EXPECT_EQ(0, r.rc) << r.err;
    return Bytes(r.out.begin(), r.out.end());
}

std::string input(const char* name, int w, int h, int comps, oracle::Space space,
                  std::vector<std::array<int, 2> > sampling, bool progressive) {
    oracle::EncodeOptions o;
    // The component count picks the pixels handed to the encoder: 1 gray, 4 CMYK, otherwise RGB.
    // space is what the file stores, so RGB pixels can become a YCbCr file.
    o.in = comps == 1 ? oracle::Space::Gray : comps == 4 ? oracle::Space::CMYK : oracle::Space::RGB;
    o.jpeg = space;
    o.sampling = sampling;
    o.progressive = progressive;
    const std::string p = path(name);
    write_file(p, oracle::encode(oracle::synth(w, h, comps, 11), o));
    return p;
}

struct Switches {
    // The same request in each tool's spelling, without file names. theirs carries -trim wherever
    // pixels are mirrored, since vrjpeg drops partial edge blocks unless told --perfect.
    std::vector<std::string> ours, theirs;
};

const Switches kSwitches[] = {
    {{"--rotate", "90"}, {"-rotate", "90", "-trim"}},
    {{"--flip", "vertical", "--crop", "30x20+10+5"},
     {"-flip", "vertical", "-trim", "-crop", "30x20+10+5"}},
    {{"--transverse", "--grayscale", "--progressive"},
     {"-transverse", "-trim", "-grayscale", "-progressive"}},
    {{"--optimize", "--restart", "2B"}, {"-optimize", "-restart", "2B"}},
    {{"--restart", "1"}, {"-restart", "1"}},  // MCU rows
    {{"--progressive", "--rotate", "270"}, {"-progressive", "-rotate", "270", "-trim"}},
    {{"--progressive", "--smallest"}, {"-progressive"}},  // the scan search keeps the values
};

TEST(TransformTool, DjpegSeesWhatJpegtranMakes) {
    // Sizes that leave partial blocks, so trimming matters: 77 x 53 with 16 x 16 MCUs is 4 MCUs
    // and 13 columns by 3 MCUs and 5 rows. Turned by 90 it loses the 5 rows and comes out 48 x 77.
    const std::string inputs[] = {
        input("a420.jpg", 77, 53, 3, oracle::Space::YCbCr, {{2, 2}, {1, 1}, {1, 1}}, false),
        input("gray.jpg", 45, 70, 1, oracle::Space::Gray, {}, false),
        input("p422.jpg", 61, 35, 3, oracle::Space::YCbCr, {{2, 1}, {1, 1}, {1, 1}}, true),
    };
    for (const std::string& in : inputs) {
        for (const Switches& s : kSwitches) {
            SCOPED_TRACE(in + " " + s.ours[0]);
            std::vector<std::string> ours = s.ours, theirs = s.theirs;
            ours.insert(ours.end(), {in, path("ours.jpg")});
            // jpegtran names its output with a switch and takes the input last; vrjpeg takes
            // input, then output.
            theirs.insert(theirs.end(), {"-outfile", path("theirs.jpg"), in});
            const Result a = vrjpeg(ours);
            ASSERT_EQ(0, a.rc) << a.err;
            const Result b = run("jpegtran", theirs);
            ASSERT_EQ(0, b.rc) << b.err;
            // Decoded pixels are compared, not the files, which may differ in their coding and
            // still hold the same coefficients.
            EXPECT_TRUE(djpeg(path("ours.jpg")) == djpeg(path("theirs.jpg")));
        }
    }
}

// The compressor's threads change no byte of a transform's output.
TEST(TransformTool, ThreadsGiveTheSameBytes) {
    const std::string inputs[] = {
        input("t420.jpg", 150, 97, 3, oracle::Space::YCbCr, {{2, 2}, {1, 1}, {1, 1}}, false),
        input("tp422.jpg", 61, 35, 3, oracle::Space::YCbCr, {{2, 1}, {1, 1}, {1, 1}}, true),
    };
    for (const std::string& in : inputs) {
        for (const Switches& s : kSwitches) {
            SCOPED_TRACE(in + " " + s.ours[0]);
            // Filled by the run with one thread, which comes first; the runs with 3 and 8 are held
            // against it. Starts empty again for each set of switches.
            Bytes one;
            for (const char* threads : {"1", "3", "8"}) {
                std::vector<std::string> args = s.ours;
                args.insert(args.end(), {"--threads", threads, in, path("t.jpg")});
                const Result r = vrjpeg(args);
                ASSERT_EQ(0, r.rc) << r.err;
                const Bytes b = read_file(path("t.jpg"));
                if (one.empty()) one = b;
                EXPECT_TRUE(one == b) << "threads " << threads;
            }
        }
    }
}

TEST(TransformTool, OrientationsCombineInOrder) {
    // 64 x 48 is 4 x 3 whole MCUs, so no step trims anything and the sequences can agree to the
    // byte. Each equals a transpose: after a turn by 90, output (x, y) is input (y, h-1-x);
    // mirroring x then gives (y, x).
    const std::string in =
        input("c.jpg", 64, 48, 3, oracle::Space::YCbCr, {{2, 2}, {1, 1}, {1, 1}}, false);
    const std::vector<std::vector<std::string> > same = {
        {"--transpose"},
        {"--rotate", "90", "--flip", "horizontal"},
        {"--flip", "vertical", "--rotate", "90"},
        {"--rotate", "180", "--transverse"},
        {"-rot", "90", "-fl", "horizontal"},  // jpegtran's way: one dash, unique prefixes
    };
    Bytes first;
    for (const auto& args : same) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {in, path("o.jpg")});
        ASSERT_EQ(0, vrjpeg(a).rc);
        const Bytes b = read_file(path("o.jpg"));
        if (first.empty()) first = b;
        EXPECT_TRUE(first == b) << args[0];
    }
}

TEST(TransformTool, StandardInputAndOutput) {
    const std::string in = input("s.jpg", 40, 40, 1, oracle::Space::Gray, {}, true);
    ASSERT_EQ(0, vrjpeg({"--rotate", "90", in, path("file.jpg")}).rc);
    const Result r = vrjpeg({"--rotate", "90", "-", "-"}, in);
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_TRUE(read_file(path("file.jpg")) == Bytes(r.out.begin(), r.out.end()));
}

// An EXIF block whose IFD0 holds the orientation tag (6: turn 90 clockwise to view).
Bytes exif_with_orientation(int orientation) {
    // Offsets count from the first 'M', after the six bytes of "Exif" and its zeros. The header
    // takes 8 bytes, the entry count 2, two entries 24 and the next-IFD link 4, which puts the
    // XResolution value at 38. The orientation is a 16-bit value at the front of its 4-byte field,
    // so its low byte is the second one.
    Bytes p = {'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42,
               0,    0,    0,   8,  // big-endian, IFD0 at 8
               0,    2,             // two entries
               0x01, 0x1A, 0,   5,   0, 0, 0,   1,   0, 0,
               0,    38,  // XResolution at 38
               0x01, 0x12, 0,   3,   0, 0, 0,   1,   0, static_cast<std::uint8_t>(orientation),
               0,    0,    0,   0,   0, 0,           // no IFD1
               0,    0,    0,   72,  0, 0, 0,   1};  // 72/1
    return p;
}

// The segments of a file: marker and payload, in order.
std::vector<std::pair<int, Bytes> > segments_of(const Bytes& jpeg) {
    std::vector<std::pair<int, Bytes> > out;
    // Keeps APP0 to APP15 and comments. offset is at the marker's 0xFF, so adding 4 steps over the
    // two marker bytes and the two length bytes to the payload.
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if ((s.code >= 0xE0 && s.code <= 0xEF) || s.code == 0xFE)
            out.push_back({s.code, Bytes(jpeg.begin() + static_cast<long>(s.offset) + 4,
                                         jpeg.begin() + static_cast<long>(s.end))});
    return out;
}

// exiftool's reading of the orientation tag, -1 without exiftool.
int exiftool_orientation(const std::string& file) {
    // -s3 prints the bare value and -n leaves it a number. Empty output means the tag is absent
    // and becomes 0.
    const Result r = run("exiftool", {"-s3", "-n", "-Orientation", file});
    if (r.rc == 127) return -1;
    return r.out.empty() ? 0 : std::atoi(std::string(r.out.begin(), r.out.end()).c_str());
}

TEST(TransformTool, CopiesSegmentsAndKeepsTheOrientationTrue) {
    oracle::EncodeOptions o;
    o.markers = {{0xE1, exif_with_orientation(6)},
                 {0xFE, {'h', 'e', 'l', 'l', 'o'}},
                 {0xED, {'P', 'h', 'o', 't', 'o', 's', 'h', 'o', 'p', ' ', '3', '.', '0', 0}}};
    const std::string in = path("meta.jpg");
    write_file(in, oracle::encode(oracle::synth(64, 48, 3, 4), o));
    const auto source = segments_of(read_file(in));
    ASSERT_EQ(4u, source.size());  // JFIF, EXIF, COM, APP13
    struct Run {
        std::vector<std::string> args;
        std::vector<int> markers;  // the output's segments
        int orientation;
    };
    const Run runs[] = {
        {{"--rotate", "90"}, {0xE0, 0xE1, 0xFE, 0xED}, 6},  // a turn keeps a turning tag
        {{"--flip", "horizontal", "--copy", "all"}, {0xE0, 0xE1, 0xFE, 0xED}, 8},
        {{"--auto-orient", "--rotate", "90"}, {0xE0, 0xE1, 0xFE, 0xED}, 1},
        {{"--optimize"}, {0xE0, 0xE1, 0xFE, 0xED}, 6},
        {{"--rotate", "90", "--copy", "comments"}, {0xE0, 0xFE}, 0},
        {{"--copy", "none", "--progressive"}, {0xE0}, 0},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.args[0] + " " + r.args.back());
        std::vector<std::string> a = r.args;
        a.insert(a.end(), {in, path("out.jpg")});
        ASSERT_EQ(0, vrjpeg(a).rc);
        const auto out = segments_of(read_file(path("out.jpg")));
        std::vector<int> markers;
        for (const auto& seg : out) markers.push_back(seg.first);
        EXPECT_EQ(r.markers, markers);
        // Everything kept but a changed orientation is the source's, byte for byte;
        // the JFIF segment is made afresh where not everything is kept.
        if (out.size() == source.size()) {
            for (std::size_t i = 0; i < out.size(); ++i) {
                if (out[i].first != 0xE1 || r.orientation == 6) {
                    EXPECT_TRUE(out[i] == source[i]) << "segment " << i;
                }
            }
        }
        const int seen = exiftool_orientation(path("out.jpg"));
        if (seen >= 0) {
            EXPECT_EQ(r.orientation, seen);
        }
    }
    // Broken EXIF blocks go through unchanged.
    const Bytes broken[] = {
        {'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0xFF, 0xFF},  // 65535 entries
        {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF},  // IFD0 far away
        {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0},                          // cut short
    };
    for (const Bytes& b : broken) {
        oracle::EncodeOptions e;
        e.markers = {{0xE1, b}};
        write_file(path("b.jpg"), oracle::encode(oracle::synth(16, 16, 3, 4), e));
        ASSERT_EQ(0, vrjpeg({"--rotate", "270", path("b.jpg"), path("out.jpg")}).rc);
        const auto out = segments_of(read_file(path("out.jpg")));
        ASSERT_EQ(2u, out.size());
        EXPECT_TRUE(out[1].second == b);
    }
    // Adobe's segment says how to read the components: it stays with --copy none.
    oracle::EncodeOptions cmyk;
    cmyk.in = cmyk.jpeg = oracle::Space::CMYK;
    write_file(path("k.jpg"), oracle::encode(oracle::synth(16, 16, 4, 4), cmyk));
    ASSERT_EQ(0, vrjpeg({"--copy", "none", "--transpose", path("k.jpg"), path("out.jpg")}).rc);
    const auto out = segments_of(read_file(path("out.jpg")));
    const auto kept = segments_of(read_file(path("k.jpg")));
    ASSERT_EQ(1u, out.size());
    ASSERT_EQ(1u, kept.size());
    EXPECT_TRUE(out[0] == kept[0]);
    EXPECT_EQ(0xEE, out[0].first);
}

// An image turned and mirrored as orientation o asks, on its pixels.
oracle::Image oriented(const oracle::Image& in, const std::string& o) {
    const bool swap =
        o == "rotate 90" || o == "rotate 270" || o == "transpose" || o == "transverse";
    oracle::Image out;
    out.width = swap ? in.height : in.width;
    out.height = swap ? in.width : in.height;
    out.comps = in.comps;
    out.pixels.resize(in.pixels.size());
    const int W = in.width, H = in.height;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            int sx = x, sy = y;  // the source pixel shown at (x, y)
            if (o == "flip horizontal") sx = W - 1 - x;
            if (o == "flip vertical") sy = H - 1 - y;
            if (o == "rotate 180") sx = W - 1 - x, sy = H - 1 - y;
            if (o == "rotate 90") sx = y, sy = H - 1 - x;
            if (o == "rotate 270") sx = W - 1 - y, sy = x;
            if (o == "transpose") sx = y, sy = x;
            if (o == "transverse") sx = W - 1 - y, sy = H - 1 - x;
            for (int c = 0; c < in.comps; ++c) out.row(y)[x * in.comps + c] = in.at(sx, sy, c);
        }
    }
    return out;
}

// What a viewer does for each EXIF orientation, by its definition (0: no tag).
const char* const kViewerStep[9] = {
    "",          "",          "flip horizontal", "rotate 180", "flip vertical",
    "transpose", "rotate 90", "transverse",      "rotate 270"};

// What a viewer that honours the tag shows of a file (the tag as the
// library reads it; exiftool reads the same, checked below).
oracle::Image displayed(const std::string& file, int* tag) {
    const Bytes jpeg = read_file(file);
    VrJMemIStream s(jpeg.data(), jpeg.size());
    VrJDInfoHeader h(&s, 1, 1);
    *tag = h.ExifOrientation();
    return oriented(oracle::decode(jpeg).img, kViewerStep[*tag]);
}

// Every orientation under every transform: what a viewer that honours the
// tag shows of the output is what it showed of the input, transformed as
// asked; --auto-orient shows the same with the tag at 1, and without a
// transform its pixels are those exiftran -a makes.
TEST(TransformTool, ViewersSeeTheImageTransformedAsAsked) {
    const std::vector<std::vector<std::string> > transforms = {
        {},
        {"--flip", "horizontal"},
        {"--flip", "vertical"},
        {"--rotate", "90"},
        {"--rotate", "180"},
        {"--rotate", "270"},
        {"--transpose"},
        {"--transverse"},
    };
    const char* const names[] = {"",           "flip horizontal", "flip vertical", "rotate 90",
                                 "rotate 180", "rotate 270",      "transpose",     "transverse"};
    const bool exiftran = run("exiftran", {"-h"}).rc != 127;
    const oracle::Image img = oracle::synth(48, 32, 3, 17);  // whole 16x16 MCUs: nothing trimmed
    std::vector<std::string> files;  // every output, for one exiftool run at the end
    std::string tags;                // the orientations the library read of them
    for (int o = 1; o <= 8; ++o) {
        oracle::EncodeOptions e;
        e.quality = 95;
        e.markers = {{0xE1, exif_with_orientation(o)}};
        const std::string in = path("o" + std::to_string(o) + ".jpg");
        write_file(in, oracle::encode(img, e));
        int tag = 0;
        const oracle::Image shown = displayed(in, &tag);
        ASSERT_EQ(o, tag);
        for (std::size_t t = 0; t < transforms.size(); ++t) {
            const oracle::Image want = oriented(shown, names[t]);
            for (bool autoOrient : {false, true}) {
                SCOPED_TRACE("orientation " + std::to_string(o) + ", " + names[t] +
                             (autoOrient ? ", --auto-orient" : ""));
                std::vector<std::string> args = transforms[t];
                if (autoOrient) args.push_back("--auto-orient");
                const std::string out = path("t" + std::to_string(o) + std::to_string(t) +
                                             (autoOrient ? "a" : "") + ".jpg");
                args.insert(args.end(), {in, out});
                const Result r = vrjpeg(args);
                ASSERT_EQ(0, r.rc) << r.err;
                int outTag = 0;
                const oracle::Image seen = displayed(out, &outTag);
                files.push_back(out);
                tags += std::to_string(outTag) + "\n";
                ASSERT_EQ(want.width, seen.width);
                ASSERT_EQ(want.height, seen.height);
                // Coefficients move exactly, but libjpeg's rounding in the
                // inverse DCT and upsampling is not the same across a
                // transposed block (up to 3 here); a wrong orientation is
                // far below the bound.
                EXPECT_GT(oracle::psnr(want, seen), 40);
                if (autoOrient) {
                    EXPECT_EQ(1, outTag);
                }
                if (autoOrient && t == 0 && exiftran) {
                    ASSERT_EQ(0, run("exiftran", {"-a", "-o", path("x.jpg"), in}).rc);
                    EXPECT_TRUE(djpeg(out) == djpeg(path("x.jpg")));
                }
            }
        }
    }
    std::vector<std::string> args = {"-T", "-n", "-IFD0:Orientation"};  // a line per file
    args.insert(args.end(), files.begin(), files.end());
    const Result x = run("exiftool", args);
    if (x.rc != 127) {
        EXPECT_EQ(tags, std::string(x.out.begin(), x.out.end()));
    }
}

// The EXIF block's image size follows turns and crops (exiftool reads it);
// an orientation that says nothing (SHORT with two values) is taken out after
// a turn rather than left stale, and one typed LONG is read and kept true.
TEST(TransformTool, ExifSizeAndOddOrientationTags) {
    // IFD0: ImageWidth SHORT, ImageLength LONG, Orientation (type, count),
    // ExifIFD pointer; ExifIFD: PixelXDimension LONG, PixelYDimension SHORT.
    auto block = [](int type, int count, int value) {
        Bytes p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 4, 0};
        auto entry = [&](int tag, int ty, std::uint32_t n, std::uint32_t v) {
            for (int b : {tag & 255, tag >> 8, ty, 0}) p.push_back(static_cast<std::uint8_t>(b));
            for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
            for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        };
        entry(0x0100, 3, 1, 48);
        entry(0x0101, 4, 1, 32);
        entry(0x0112, type, count,
              static_cast<std::uint32_t>(value | (count == 2 ? value << 16 : 0)));
        entry(0x8769, 4, 1, 8 + 2 + 4 * 12 + 4);  // right after IFD0
        for (int i = 0; i < 4; ++i) p.push_back(0);
        p.insert(p.end(), {2, 0});
        entry(0xA002, 4, 1, 48);
        entry(0xA003, 3, 1, 32);
        for (int i = 0; i < 4; ++i) p.push_back(0);
        return p;
    };
    if (run("exiftool", {"-ver"}).rc == 127) GTEST_SKIP() << "exiftool is not installed";
    auto tags = [&](const std::string& file) {
        const Result r =
            run("exiftool", {"-s3", "-n", "-IFD0:ImageWidth", "-IFD0:ImageHeight",
                             "-ExifImageWidth", "-ExifImageHeight", "-IFD0:Orientation", file});
        return std::string(r.out.begin(), r.out.end());
    };
    struct Case {
        int type, count;
        std::vector<std::string> args;
        std::string tags;  // IFD0 width, height, EXIF width, height, orientation
    };
    const Case cases[] = {
        {3, 1, {"--rotate", "90"}, "32\n48\n32\n48\n6\n"},
        {3, 1, {"--crop", "16x16+16+0"}, "16\n16\n16\n16\n6\n"},
        {3, 1, {"--rotate", "90", "--crop", "16x32+16+0"}, "16\n32\n16\n32\n6\n"},
        {3, 1, {"--optimize"}, "48\n32\n48\n32\n6\n"},
        {4, 1, {"--flip", "vertical"}, "48\n32\n48\n32\n8\n"},  // LONG read, mirrored
        {3, 2, {"--rotate", "90"}, "32\n48\n32\n48\n"},         // taken out
        {3, 2, {"--optimize"}, "48\n32\n48\n32\n6 6\n"},        // left: nothing turned
    };
    // An IFD0 that claims more entries than the block holds, its one entry
    // an orientation of two values: taken out after a turn, within the block.
    {
        oracle::EncodeOptions e;
        e.markers = {{0xE1, Bytes{'E', 'x', 'i',  'f',  0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                                  9,   0,   0x12, 0x01, 3, 0, 2,   0,   0,  0, 6, 0, 6, 0}}};
        write_file(path("x.jpg"), oracle::encode(oracle::synth(16, 16, 3, 5), e));
        ASSERT_EQ(0, vrjpeg({"--rotate", "90", path("x.jpg"), path("y.jpg")}).rc);
        const auto out = segments_of(read_file(path("y.jpg")));
        ASSERT_EQ(2u, out.size());
        EXPECT_TRUE(out[1].second ==
                    Bytes({'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                           8,   0,   0,   0,   0, 0, 0,   0,   0,  0, 0, 0, 0, 0}));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.count) + " " + c.args[0]);
        oracle::EncodeOptions e;
        e.markers = {{0xE1, block(c.type, c.count, 6)}};
        write_file(path("x.jpg"), oracle::encode(oracle::synth(48, 32, 3, 5), e));
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {path("x.jpg"), path("y.jpg")});
        const Result r = vrjpeg(args);
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(c.tags, tags(path("y.jpg")));
    }
}

// --copy icc keeps the profile only, --strip is --copy none, and jpegtran's
// -copy and -trim spell the same; a gray output leaves a colour profile out.
TEST(TransformTool, CopySpellingsAndProfiles) {
    Bytes icc(132, 0);
    icc[3] = 132;
    std::copy_n("RGB ", 4, icc.begin() + 16);
    std::copy_n("acsp", 4, icc.begin() + 36);
    Bytes chunk = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    chunk.insert(chunk.end(), icc.begin(), icc.end());
    oracle::EncodeOptions o;
    o.markers = {{0xE1, exif_with_orientation(1)}, {0xE2, chunk}, {0xFE, {'c'}}};
    const std::string in = path("icc.jpg");
    write_file(in, oracle::encode(oracle::synth(32, 32, 3, 9), o));
    struct Case {
        std::vector<std::string> args;
        std::vector<int> markers;
        bool warned;
    } cases[] = {
        {{"--copy", "icc"}, {0xE0, 0xE2}, false},
        {{"-copy", "icc", "-trim"}, {0xE0, 0xE2}, false},
        {{"--strip"}, {0xE0}, false},
        {{"-copy", "comments"}, {0xE0, 0xFE}, false},
        {{"--grayscale"}, {0xE0, 0xE1, 0xFE}, true},
        {{"--grayscale", "--copy", "icc"}, {0xE0}, true},
        {{"--grayscale", "--copy", "none"}, {0xE0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::vector<std::string> a = c.args;
        a.insert(a.end(), {in, path("out.jpg")});
        const Result r = vrjpeg(a);
        ASSERT_EQ(0, r.rc) << r.err;
        std::vector<int> markers;
        for (const auto& seg : segments_of(read_file(path("out.jpg"))))
            markers.push_back(seg.first);
        EXPECT_EQ(c.markers, markers);
        EXPECT_EQ(c.warned ? "vrjpeg: warning: " + in +
                                 ": its ICC profile describes RGB samples, not gray ones; not "
                                 "written\n"
                           : "",
                  r.err);
    }
    // -trim is the default: the same bytes.
    ASSERT_EQ(0, vrjpeg({"--rotate", "90", in, path("a.jpg")}).rc);
    ASSERT_EQ(0, vrjpeg({"-rotate", "90", "-trim", in, path("b.jpg")}).rc);
    EXPECT_TRUE(read_file(path("a.jpg")) == read_file(path("b.jpg")));
}

// A cut file is transformed as far as it goes (what is missing is gray),
// with a warning and exit status 2, as decode does; --strict refuses it.
TEST(TransformTool, DamagedInputAsDecodeTakesIt) {
    oracle::EncodeOptions o;
    Bytes jpeg = oracle::encode(oracle::synth(96, 64, 3, 12), o);
    // Losing the last third leaves the headers whole and cuts into the coded image data.
    jpeg.resize(jpeg.size() * 2 / 3);
    write_file(path("cut.jpg"), jpeg);
    for (const char* orientation : {"90", "180"}) {
        const Result r =
            vrjpeg({"--rotate", orientation, "--optimize", path("cut.jpg"), path("o.jpg")});
        EXPECT_EQ(2, r.rc) << r.err;
        EXPECT_NE(std::string::npos, r.err.find("damaged or incomplete")) << r.err;
        // The output must be a complete file in itself: it decodes without warnings though its
        // source was cut. 96 x 64 is whole MCUs, so nothing is trimmed, and a turn by 90 makes it
        // 64 wide.
        const oracle::Decoded d = oracle::decode(read_file(path("o.jpg")));
        EXPECT_EQ(std::string(orientation) == "90" ? 64 : 96, d.img.width);
        EXPECT_EQ(0, d.warnings);
    }
    // The runs above left this file; without removing it the check below could not show that
    // --strict creates none.
    unlink(path("o.jpg").c_str());
    const Result strict = vrjpeg({"--strict", "--rotate", "90", path("cut.jpg"), path("o.jpg")});
    EXPECT_EQ(1, strict.rc);
    EXPECT_NE(0, access(path("o.jpg").c_str(), F_OK));
}

// Values only damaged data makes (tests/regression/files, see
// fuzz/make_hostile.py): a DC of +2047 with quantizer 1 is copied in every
// transform as jpegtran copies it; a mirror that needs a DC step of 4094, or
// an AC value of 11 bits, is clamped, said as damage of the input, exit 2.
TEST(TransformTool, EveryCoefficientReadIsWrittenOrClamped) {
    const std::string dir = VRJ_TEST_REGRESSION_DIR;
    const std::string dc = dir + "/transform-dc-2047.jpg";
    const std::vector<std::vector<std::string> > cases = {{},
                                                          {"--rotate", "90"},
                                                          {"--flip", "horizontal"},
                                                          {"--transpose"},
                                                          {"--progressive"},
                                                          {"--optimize"}};
    for (const auto& c : cases) {
        std::vector<std::string> ours = c, theirs;
        for (const std::string& a : c) theirs.push_back(a[0] == '-' ? a.substr(1) : a);
        ours.insert(ours.end(), {dc, path("o.jpg")});
        const Result r = vrjpeg(ours);
        EXPECT_EQ(0, r.rc) << r.err;
        theirs.insert(theirs.end(), {"-outfile", path("j.jpg"), dc});
        ASSERT_EQ(0, run("jpegtran", theirs).rc);
        EXPECT_EQ(djpeg(path("j.jpg")), djpeg(path("o.jpg"))) << (c.empty() ? "copy" : c[0]);
    }
    for (const char* name : {"transform-dc-drift.jpg", "transform-ac-11bits.jpg"}) {
        const std::string in = dir + "/" + name;
        const Result r = vrjpeg({"--flip", "horizontal", in, path("o.jpg")});
        EXPECT_EQ(2, r.rc) << r.err;
        EXPECT_NE(std::string::npos, r.err.find(in + ": damaged (1 coefficient")) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("o.jpg")) << r.err;
        const oracle::Decoded d = oracle::decode(read_file(path("o.jpg")));
        EXPECT_EQ(0, d.warnings);
        // A name no other test leaves behind: the folder is the process's.
        std::remove(path("strict_clamp.jpg").c_str());
        const Result strict =
            vrjpeg({"--strict", "--flip", "horizontal", in, path("strict_clamp.jpg")});
        EXPECT_EQ(1, strict.rc);
        EXPECT_NE(std::string::npos, strict.err.find(in + ": damaged")) << strict.err;
        EXPECT_NE(0, access(path("strict_clamp.jpg").c_str(), F_OK));
    }
}

// A file of a few hundred bytes whose frame claims 60000 x 60000: the
// orientations that hold the whole image would hold 10 GB of coefficients.
std::string huge_frame_file() {
    Bytes jpeg = oracle::encode(oracle::synth(16, 16, 3, 5), oracle::EncodeOptions());
    for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
        // In the baseline frame header the marker and length take 4 bytes and the precision 1, so
        // height is at 5 and 6 and width at 7 and 8. 60000 is stored as 0xEA, 0x60.
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = jpeg[i + 7] = 60000 >> 8;
            jpeg[i + 6] = jpeg[i + 8] = 60000 & 0xFF;
            break;
        }
    }
    jpeg.resize(jpeg.size() - 2);  // no EOI
    write_file(path("huge.jpg"), jpeg);
    return path("huge.jpg");
}

TEST(TransformTool, RefusalsLeaveOutAlone) {
    const std::string odd =
        input("odd.jpg", 77, 53, 3, oracle::Space::YCbCr, {{2, 2}, {1, 1}, {1, 1}}, false);
    const std::string cmyk = input("k.jpg", 16, 16, 4, oracle::Space::CMYK, {}, false);
    const std::string huge = huge_frame_file();
    struct Bad {
        std::vector<std::string> args;
        int rc;
    };
    const Bad bad[] = {
        {{"--perfect", "--flip", "horizontal", odd}, 1},
        {{"--crop", "80x10+0+0", odd}, 1},
        {{"--grayscale", cmyk}, 1},
        {{"--rotate", "90", huge}, 1},  // over --max-memory's default
        {{"--flip", "vertical", "--max-memory", "100", huge}, 1},
        {{"--max-memory", "x", odd}, 2},
        {{"--rotate", "45", odd}, 2},
        {{"--flip", "diagonal", odd}, 2},
        {{"--crop", "10x", odd}, 2},
        {{"--crop", "0x10+1+1", odd}, 2},
        {{"--frobnicate", odd}, 2},
        {{"--optimize=yes", odd}, 2},
        {{"--copy", "some", odd}, 2},
        {{"-tr", odd}, 2},  // transpose or transverse
    };
    const std::string out = path("kept.jpg");
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args[0]);
        write_file(out, Bytes{1, 2, 3});
        std::vector<std::string> a = b.args;
        a.push_back(out);
        const Result r = vrjpeg(a);
        EXPECT_EQ(b.rc, r.rc);
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(read_file(out) == Bytes({1, 2, 3}));
    }
    // Too few files.
    EXPECT_EQ(2, vrjpeg({odd}).rc);
    // The input as its own output: refused before anything is written.
    const Bytes before = read_file(odd);
    const Result same = vrjpeg({"--rotate", "90", odd, odd});
    EXPECT_EQ(1, same.rc);
    EXPECT_NE(std::string::npos, same.err.find("input file itself"));
    EXPECT_TRUE(read_file(odd) == before);
}

// The files of this run go when it ends.
class CleanUp : public ::testing::Environment {
public:
    // Runs after the last test. If no test used the directory, dir() creates it here and it is
    // removed at once.
    void TearDown() override { std::filesystem::remove_all(dir()); }
};
// Registers the environment while statics are initialized, before the tests start; the variable
// exists only to make that call. googletest owns the object and deletes it.
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

}  // namespace

#endif
