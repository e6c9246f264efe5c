// vrjpeg's commands as a new user runs them: the segments a new JPEG carries
// and their order (read back by exiftool), the density kept, --copy, common
// options before the command, --raw refused where the format would misread
// it, and empty files named as such.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

TEST(VrjpegTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else

#include <cstring>
#include <string>
#include <vector>

#include "oracle/oracle.h"
#include "support/tool_process.h"

namespace {

using toolproc::Bytes;
using toolproc::Result;

const std::string& dir() { return toolproc::dir("vrjpeg_tool"); }
std::string path(const std::string& name) { return dir() + "/" + name; }

Result tool(const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    return toolproc::run(dir(), VRJ_TOOL_PATH, args, in);
}
Result run(const std::string& prog, const std::vector<std::string>& args) {
    return toolproc::run(dir(), prog, args);
}

Bytes cat(const std::string& id, const Bytes& rest) {
    Bytes b(id.begin(), id.end());
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// An EXIF block with one IFD0 entry: the orientation, SHORT.
Bytes exifBlock(int orientation) {
    return cat(std::string("Exif\0\0", 6),
               {'M',  'M',  0, 42, 0, 0, 0, 8, 0, 1,
                0x01, 0x12, 0, 3,  0, 0, 0, 1, 0, static_cast<std::uint8_t>(orientation),
                0,    0,    0, 0,  0, 0});
}

// A small ICC profile in one APP2 chunk: the header with the colour space
// given, and one tag, a version 2 description "Test".
Bytes iccChunk(const char* space) {
    Bytes p(144 + 96, 0);
    p[2] = 0;
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 2;  // version 2.1
    p[9] = 0x10;
    std::memcpy(&p[12], "mntr", 4);
    std::memcpy(&p[16], space, 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    p[131] = 1;  // one tag: 'desc' at 144, 95 bytes
    std::memcpy(&p[132], "desc", 4);
    p[139] = 144;
    p[143] = 95;
    std::memcpy(&p[144], "desc", 4);
    p[155] = 5;
    std::memcpy(&p[156], "Test", 4);
    return cat(std::string("ICC_PROFILE\0\x01\x01", 14), p);
}

const std::string kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
const std::string kXmp =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:creator><rdf:Seq><rdf:li>Ada</rdf:li></"
    "rdf:Seq></dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";

// A JPEG with its segments in an order no encoder writes.
std::string scrambled() {
    oracle::EncodeOptions e;
    e.quality = 90;
    e.markers = {{0xFE, {'h', 'i'}},
                 {0xED, cat(std::string("Photoshop 3.0\0", 14), {0, 0})},
                 {0xE2, iccChunk("RGB ")},
                 {0xE1, cat(kXmpId, Bytes(kXmp.begin(), kXmp.end()))},
                 {0xEB, cat("Custom", {1, 2})},
                 {0xE1, exifBlock(6)}};
    const std::string p = path("scrambled.jpg");
    toolproc::write_file(p, oracle::encode(oracle::synth(32, 24, 3, 3), e));
    return p;
}

// The markers of a file up to its frame header, as exiftool lists them.
std::vector<std::string> exiftoolMarkers(const std::string& file) {
    std::vector<std::string> names;
    const Result r = run("exiftool", {"-v1", file});
    std::size_t at = 0;
    while ((at = r.out.find("JPEG ", at)) != std::string::npos) {
        const std::size_t end = r.out.find_first_of(" \n", at + 5);
        const std::string name = r.out.substr(at + 5, end - at - 5);
        at = end;
        if (name.rfind("SOF", 0) == 0) break;
        names.push_back(name);
    }
    return names;
}

std::vector<int> markers(const std::string& file) {
    std::vector<int> codes;
    for (const oracle::Segment& s : oracle::segments(toolproc::read_file(file))) {
        if (s.code >= 0xC0 && s.code <= 0xC2) break;
        codes.push_back(s.code);
    }
    return codes;
}

// JFIF, EXIF, XMP, ICC, other APPn, comments, then the tables: the order
// common encoders write; exiftool reads every tag back.
TEST(VrjpegTool, SegmentsInTheOrderEncodersWrite) {
    const std::string in = scrambled();
    const Result r = tool({"encode", in, path("o.jpg")});
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_EQ((std::vector<int>{0xD8, 0xE0, 0xE1, 0xE1, 0xE2, 0xED, 0xEB, 0xFE, 0xDB, 0xDB}),
              markers(path("o.jpg")));
    if (!toolproc::installed(dir(), "exiftool", {"-ver"}))
        GTEST_SKIP() << "exiftool is not installed (Debian libimage-exiftool-perl)";
    EXPECT_EQ((std::vector<std::string>{"APP0", "APP1", "APP1", "APP2", "APP13", "APP11", "COM",
                                        "DQT", "DQT"}),
              exiftoolMarkers(path("o.jpg")));
    const Result x = run("exiftool", {"-s3", "-n", "-Orientation", "-Creator", "-Comment",
                                      "-ColorSpaceData", path("o.jpg")});
    EXPECT_EQ("6\nAda\nhi\nRGB\n", x.out);
    EXPECT_EQ("", run("exiftool", {"-s3", "-Warning", path("o.jpg")}).out);
}

// Re-encoding keeps the JFIF density; a PNG's pHYs becomes it; --density wins.
TEST(VrjpegTool, DensityKept) {
    toolproc::write_file(path("in.ppm"), std::string("P6\n16 8\n255\n") + std::string(384, '\x80'));
    ASSERT_EQ(0, tool({"encode", "--density", "240x240", path("in.ppm"), path("a.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", path("a.jpg"), path("b.jpg")}).rc);
    ASSERT_EQ(0, tool({"decode", path("a.jpg"), path("a.png")}).rc);
    ASSERT_EQ(0, tool({"encode", path("a.png"), path("c.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", "--density", "72x72", path("a.jpg"), path("d.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", "--strip", path("a.jpg"), path("e.jpg")}).rc);
    const std::string dpi240 = "\"jfif\":{\"units\":\"dpi\",\"x_density\":240,\"y_density\":240}";
    for (const char* f : {"b.jpg", "c.jpg", "e.jpg"})
        EXPECT_NE(tool({"info", "--json", path(f)}).out.find(dpi240), std::string::npos) << f;
    EXPECT_NE(tool({"info", "--json", path("d.jpg")}).out.find("\"x_density\":72"),
              std::string::npos);
}

// --copy picks what a new JPEG carries: all, icc, comments or none.
TEST(VrjpegTool, CopyOnEncode) {
    const std::string in = scrambled();
    struct Case {
        std::vector<std::string> args;
        std::vector<int> markers;
    } cases[] = {
        {{"--copy", "all"}, {0xD8, 0xE0, 0xE1, 0xE1, 0xE2, 0xED, 0xEB, 0xFE, 0xDB, 0xDB}},
        {{"--copy", "icc"}, {0xD8, 0xE0, 0xE2, 0xDB, 0xDB}},
        {{"-copy", "comments"}, {0xD8, 0xE0, 0xFE, 0xDB, 0xDB}},
        {{"--copy", "none"}, {0xD8, 0xE0, 0xDB, 0xDB}},
        {{"--strip"}, {0xD8, 0xE0, 0xDB, 0xDB}},
        // A gray image cannot use the RGB profile: warned about, left out.
        {{"--copy", "icc", "--grayscale"}, {0xD8, 0xE0, 0xDB, 0xDB}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {in, path("o.jpg")});
        const Result r = tool(args);
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ(c.markers, markers(path("o.jpg")));
        EXPECT_EQ(c.args.back() == "--grayscale",
                  r.err.find("describes RGB samples, not these") != std::string::npos)
            << r.err;
    }
    EXPECT_EQ(2, tool({"encode", "--copy", "exif", in, path("o.jpg")}).rc);
}

// Common options may come before the command, as --help lists them.
TEST(VrjpegTool, CommonOptionsBeforeTheCommand) {
    const std::string in = scrambled();
    ASSERT_EQ(0, tool({"encode", "--threads", "2", in, path("after.jpg")}).rc);
    const Result r = tool({"--threads", "2", "--quiet", "encode", in, path("before.jpg")});
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_EQ(toolproc::read_file(path("after.jpg")), toolproc::read_file(path("before.jpg")));
    EXPECT_EQ(0, tool({"--threads=3", "-v", "decode", in, path("o.ppm")}).rc);
    EXPECT_EQ(0, tool({"--threads", "2", "info", in}).rc);  // taken, of no use there
    EXPECT_EQ(0, tool({"--verbose", "transform", "--rotate", "90", in, path("t.jpg")}).rc);
    const Result unknown = tool({"--quality", "90", "encode", in, path("o.jpg")});
    EXPECT_EQ(2, unknown.rc);
    EXPECT_NE(unknown.err.find("unknown option '--quality' before the command"), std::string::npos)
        << unknown.err;
    EXPECT_EQ(2, tool({"--threads"}).rc);
    EXPECT_EQ(2, tool({"--threads", "0", "encode", in, path("o.jpg")}).rc);
    EXPECT_NE(tool({"--help", "encode"}).out.find("Common options (before or after"),
              std::string::npos);
}

// --raw gives the coded components: only a PAM says they are YCbCr; a PNG or
// PNM takes them only when they are gray or RGB.
TEST(VrjpegTool, RawWhereTheFormatCanSayIt) {
    oracle::EncodeOptions rgb;
    rgb.jpeg = oracle::Space::RGB;
    oracle::EncodeOptions gray;
    gray.in = gray.jpeg = oracle::Space::Gray;
    toolproc::write_file(path("ycc.jpg"), oracle::encode(oracle::synth(16, 16, 3, 1), {}));
    toolproc::write_file(path("rgb.jpg"), oracle::encode(oracle::synth(16, 16, 3, 1), rgb));
    toolproc::write_file(path("gray.jpg"), oracle::encode(oracle::synth(16, 16, 1, 1), gray));
    struct Case {
        const char *in, *out;
        int rc;
    } cases[] = {
        {"ycc.jpg", "o.png", 1}, {"ycc.jpg", "o.ppm", 1}, {"ycc.jpg", "o.pam", 0},
        {"rgb.jpg", "o.ppm", 0}, {"rgb.jpg", "o.png", 0}, {"gray.jpg", "o.png", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + c.out);
        ::unlink(path(c.out).c_str());
        const Result r = tool({"decode", "--raw", path(c.in), path(c.out)});
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.rc == 0, toolproc::exists(path(c.out)));
        if (c.rc) {
            EXPECT_EQ("vrjpeg: " + path(c.out) +
                          ": --raw gives the YCbCr components as they are, " + "which a " +
                          (c.out[2] == 'p' && c.out[3] == 'n' ? "PNG" : "PPM or PGM") +
                          " would show as RGB or gray; write a .pam file\n",
                      r.err);
        }
    }
    // Standard output gets a PAM.
    EXPECT_EQ(0u, tool({"decode", "--raw", path("ycc.jpg"), "-"}).out.find("P7\n"));
}

// An empty file says it is empty, whatever the command.
TEST(VrjpegTool, EmptyFilesSaySo) {
    toolproc::write_file(path("empty"), Bytes());
    struct Case {
        std::vector<std::string> args;
        std::string what;
    } cases[] = {
        {{"encode", path("empty"), path("o.jpg")}, "not a JPEG, PNG, PPM, PGM or PAM file"},
        {{"decode", path("empty"), path("o.png")}, "not a JPEG file"},
        {{"transform", path("empty"), path("o.jpg")}, "not a JPEG file"},
        {{"info", path("empty")}, "not a JPEG file"},
    };
    for (const Case& c : cases) {
        const Result r = tool(c.args);
        EXPECT_EQ(1, r.rc) << c.args[0];
        EXPECT_EQ("vrjpeg: " + path("empty") + ": " + c.what + ": the file is empty\n", r.err);
    }
    const Result piped = tool({"decode", "-", path("o.png")}, path("empty"));
    EXPECT_EQ("vrjpeg: standard input: not a JPEG file: the file is empty\n", piped.err);
}

}  // namespace

#endif
