// The tool's PNG files: what a JPEG's metadata becomes in them (comments as
// Comment text, the density as pHYs, extended XMP merged into one packet),
// read back by exiftool and ImageMagick; what cannot travel named in one
// warning; the way back to JPEG; a cut PNG said to be cut.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

TEST(ImageioTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else

#include <cstdlib>
#include <string>
#include <vector>

#include "oracle/oracle.h"
#include "support/tool_process.h"

namespace {

using toolproc::Bytes;
using toolproc::Result;

const std::string& dir() { return toolproc::dir("imageio_tool"); }
std::string path(const std::string& name) { return dir() + "/" + name; }

Result tool(const std::vector<std::string>& args) {
    return toolproc::run(dir(), VRJ_TOOL_PATH, args);
}
Result run(const std::string& prog, const std::vector<std::string>& args) {
    return toolproc::run(dir(), prog, args);
}

const std::string kLong(70000, 'x');  // more than one XMP segment holds

// A JPEG at 300 dpi with a comment, IPTC keywords and XMP too long for one
// segment, which exiftool splits into extended XMP.
bool makeInput(const std::string& file) {
    toolproc::write_file(path("in.ppm"), std::string("P6\n24 16\n255\n") + std::string(1152, 'd'));
    if (tool({"encode", "--density", "300x300", path("in.ppm"), file}).rc != 0) return false;
    return run("exiftool",
               {"-q", "-overwrite_original", "-Comment=a comment", "-IPTC:Keywords=tree",
                "-XMP-dc:Title=Main", "-XMP-dc:Description=" + kLong, file})
               .rc == 0;
}

std::string exiftool(const std::vector<std::string>& tags, const std::string& file) {
    std::vector<std::string> args = {"-s3", "-n"};
    args.insert(args.end(), tags.begin(), tags.end());
    args.push_back(file);
    return run("exiftool", args).out;
}

TEST(ImageioTool, PngKeepsWhatItCanHold) {
    if (!toolproc::installed(dir(), "exiftool", {"-ver"}))
        GTEST_SKIP() << "exiftool is not installed (Debian libimage-exiftool-perl)";
    const std::string in = path("meta.jpg");
    ASSERT_TRUE(makeInput(in));
    ASSERT_NE(exiftool({"-HasExtendedXMP"}, in), "") << "exiftool wrote no extended XMP";

    const Result r = tool({"decode", in, path("meta.png")});
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_EQ("vrjpeg: warning: " + in + ": not kept in the PNG: IPTC/Photoshop data (APP13)\n",
              r.err);
    // 300 dpi is 11811 pixels per metre; the extension's property is in the
    // one packet, which no longer claims an extension.
    EXPECT_EQ("a comment\n11811\n11811\n1\nMain\n" + kLong + "\n",
              exiftool({"-PNG:Comment", "-PixelsPerUnitX", "-PixelsPerUnitY", "-PixelUnits",
                        "-XMP-dc:Title", "-XMP-dc:Description", "-HasExtendedXMP"},
                       path("meta.png")));
    EXPECT_EQ("", exiftool({"-Warning"}, path("meta.png")));
    if (run("identify", {"-version"}).out.find("ImageMagick") != std::string::npos) {
        const Result im =
            run("identify", {"-format", "%c|%U|%[fx:round(resolution.x*254)]", path("meta.png")});
        EXPECT_EQ("a comment|PixelsPerCentimeter|30000", im.out) << im.err;
    } else {
        std::cout << "ImageMagick is not installed: the PNG not read by it\n";
    }
    // --strip leaves all of it out, and says nothing of it.
    const Result stripped = tool({"decode", "--strip", in, path("s.png")});
    EXPECT_EQ("", stripped.err);
    EXPECT_EQ("", exiftool({"-PNG:Comment", "-XMP-dc:Title"}, path("s.png")));

    // And back: the Comment text a COM segment, the pHYs density JFIF's.
    ASSERT_EQ(0, tool({"encode", path("meta.png"), path("back.jpg")}).rc);
    const Result info = tool({"info", "--json", path("back.jpg")});
    EXPECT_NE(info.out.find("\"jfif\":{\"units\":\"dpi\",\"x_density\":300,\"y_density\":300}"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.out.find("\"kind\":\"comment\",\"text\":\"a comment\""), std::string::npos)
        << info.out;
}

// An extension that misses a chunk is not merged: the main packet goes, and
// the warning says why.
TEST(ImageioTool, IncompleteExtendedXmpNamed) {
    if (!toolproc::installed(dir(), "exiftool", {"-ver"}))
        GTEST_SKIP() << "exiftool is not installed (Debian libimage-exiftool-perl)";
    ASSERT_TRUE(makeInput(path("full.jpg")));
    Bytes jpeg = toolproc::read_file(path("full.jpg"));
    const std::string ext = "http://ns.adobe.com/xmp/extension/";
    std::size_t last = 0, end = 0;
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if (s.code == 0xE1 && std::string(jpeg.begin() + static_cast<long>(s.offset) + 4,
                                          jpeg.begin() + static_cast<long>(s.offset) + 4 +
                                              static_cast<long>(ext.size())) == ext)
            last = s.offset, end = s.end;
    ASSERT_GT(last, 0u);
    jpeg.erase(jpeg.begin() + static_cast<long>(last), jpeg.begin() + static_cast<long>(end));
    toolproc::write_file(path("part.jpg"), jpeg);
    const Result r = tool({"decode", path("part.jpg"), path("part.png")});
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_EQ("vrjpeg: warning: " + path("part.jpg") +
                  ": not kept in the PNG: IPTC/Photoshop data (APP13); its extended XMP is "
                  "incomplete\n",
              r.err);
    EXPECT_EQ("Main\n", exiftool({"-XMP-dc:Title", "-XMP-dc:Description"}, path("part.png")));
}

// A PNG cut short says so, not libpng's "Read Error".
TEST(ImageioTool, CutPngSaysSo) {
    toolproc::write_file(path("in.ppm"), std::string("P6\n64 64\n255\n") + std::string(12288, 'a'));
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), path("a.jpg")}).rc);
    ASSERT_EQ(0, tool({"decode", path("a.jpg"), path("a.png")}).rc);
    const Bytes png = toolproc::read_file(path("a.png"));
    for (std::size_t cut : {std::size_t{20}, png.size() / 2, png.size() - 4}) {
        toolproc::write_file(path("cut.png"),
                             Bytes(png.begin(), png.begin() + static_cast<long>(cut)));
        const Result r = tool({"encode", path("cut.png"), path("o.jpg")});
        EXPECT_EQ(1, r.rc);
        EXPECT_EQ("vrjpeg: " + path("cut.png") +
                      ": the file ends inside the PNG data (it is cut short)\n",
                  r.err)
            << cut;
    }
}

// Interlaced PNG files are held as coded and expanded row by row: every
// colour type and bit depth (ImageMagick's files, with alpha and a palette
// of a few colours) gives the JPEG its non-interlaced twin gives, also at
// sizes where some of the seven passes are empty.
TEST(ImageioTool, InterlacedPngAsItsPlainTwin) {
    const std::string a = "-alpha set -channel A -evaluate set 60% +channel";
    const struct {
        const char* name;
        std::string args;
    } kinds[] = {
        {"gray1", "-colorspace Gray -define png:bit-depth=1 -define png:color-type=0"},
        {"gray2", "-colorspace Gray -define png:bit-depth=2 -define png:color-type=0"},
        {"gray4", "-colorspace Gray -define png:bit-depth=4 -define png:color-type=0"},
        {"gray16", "-colorspace Gray -define png:bit-depth=16 -define png:color-type=0"},
        {"rgb8", "-define png:bit-depth=8 -define png:color-type=2"},
        {"rgb16", "-define png:bit-depth=16 -define png:color-type=2"},
        {"palette2", "-colors 4 -define png:bit-depth=2 -define png:color-type=3"},
        {"palette4", "-colors 9 -define png:color-type=3"},
        {"graya16", "-colorspace Gray " + a + " -define png:bit-depth=16 -define png:color-type=4"},
        {"rgba8", a + " -define png:bit-depth=8 -define png:color-type=6"},
    };
    for (const char* size : {"37x29", "3x2"}) {
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::string(k.name) + " " + size);
            for (const char* il : {"none", "PNG"}) {
                const std::string cmd = "convert -size " + std::string(size) +
                                        " -seed 3 plasma:fractal " + k.args + " -interlace " + il +
                                        " '" + path(std::string(il) + ".png") + "'";
                ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
                ASSERT_EQ(0, tool({"encode", path(std::string(il) + ".png"),
                                   path(std::string(il) + ".jpg")})
                                 .rc);
            }
            EXPECT_TRUE(toolproc::read_file(path("none.jpg")) ==
                        toolproc::read_file(path("PNG.jpg")));
        }
    }
}

}  // namespace

#endif
