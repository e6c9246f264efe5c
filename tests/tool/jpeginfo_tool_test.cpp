// vrjpeg info on files the library cannot decode: their segments and
// metadata as far as the markers go, the reason, exit status 1; and the ICC
// description without the zero some writers end it with.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

// Checks what the info command reports for JPEGs that cannot be decoded, and how it shows an ICC
// description that ends in a zero. The first test builds one good file with metadata, patches or
// cuts copies of it, and runs the tool on each, comparing exit status, error text, text report and
// JSON. The second assembles an ICC profile byte by byte and wraps it in an APP2 segment. The
// helpers keep all files in one directory, and without VRJ_TOOL_PATH only a skipped test remains.
TEST(JpeginfoTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else

#include <string>
#include <vector>

#include "oracle/oracle.h"
#include "support/tool_process.h"

namespace {

using toolproc::Bytes;
using toolproc::Result;

const std::string& dir() { return toolproc::dir("jpeginfo_tool"); }
std::string path(const std::string& name) { return dir() + "/" + name; }

Result tool(const std::vector<std::string>& args) {
    return toolproc::run(dir(), VRJ_TOOL_PATH, args);
}

// Payload of an APP1 segment: the Exif identifier with its two zeros, then the TIFF structure. Its
// orientation 6 is what the reports below must print as a clockwise turn of 90 degrees.
const Bytes kExif6 = {'E',  'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12,
                      0x01, 3,   0,   1,   0, 0, 0,   6,   0,  0, 0, 0, 0, 0, 0, 0, 0};

// A JPEG with EXIF (orientation 6) and a comment; its frame marker and
// precision byte at the offsets returned.
Bytes withMetadata(std::size_t* sof, std::size_t* sos) {
    // The offsets are written only when the markers are found, so both variables must be zero on
    // entry. For sos the zero also means that no scan has been seen yet.
    oracle::EncodeOptions e;
    e.markers = {{0xE1, kExif6}, {0xFE, {'h', 'e', 'l', 'l', 'o'}}};
    const Bytes jpeg = oracle::encode(oracle::synth(40, 24, 3, 7), e);
    for (const oracle::Segment& s : oracle::segments(jpeg)) {
        if (s.code == 0xC0) *sof = s.offset;
        // Only the first scan's offset is kept; later scans leave it alone.
        if (s.code == 0xDA && !*sos) *sos = s.offset;
    }
    return jpeg;
}

TEST(JpeginfoTool, FilesItCannotDecode) {
    std::size_t sof = 0, sos = 0;
    const Bytes base = withMetadata(&sof, &sos);
    // A zero would mean that no baseline frame marker was found, and the patches below would then
    // hit the start of the file.
    ASSERT_GT(sof, 0u);
    // The offset points at the 0xFF of the marker: the code follows at +1, the two length bytes at
    // +2 and +3, and the sample precision at +4. Only code and precision change, so the size stays
    // 40 x 24.
    auto frame = [&](int code, int precision) {
        Bytes b = base;
        b[sof + 1] = static_cast<std::uint8_t>(code);
        b[sof + 4] = static_cast<std::uint8_t>(precision);
        return b;
    };
    // Everything before the first scan, closed with an end marker: a well-formed stream that holds
    // no image data.
    Bytes noScan(base.begin(), base.begin() + static_cast<long>(sos));
    noScan.insert(noScan.end(), {0xFF, 0xD9});
    struct Case {
        const char* name;
        Bytes data;
        std::string reason;
        bool frame;  // the report gives the size
    };
    // The frame header of three components takes 2 marker bytes and a length of 8 + 3 * 3 = 17, so
    // sof + 19 cuts right behind it. Code 0xCB is both lossless and arithmetic, and lossless is
    // the reason expected. The metadata comes before the frame, so even the shortest cut must
    // still report it.
    std::vector<Case> cases = {
        {"lossless", frame(0xC3, 8), "lossless coding is not supported", true},
        {"12-bit", frame(0xC1, 12), "12-bit samples are not supported (8-bit only)", true},
        {"hierarchical", frame(0xC5, 8), "hierarchical coding is not supported", true},
        {"arithmetic lossless", frame(0xCB, 8), "lossless coding is not supported", true},
        {"cut before the frame", Bytes(base.begin(), base.begin() + static_cast<long>(sof)),
         "the file ends before its frame header", false},
        {"cut after the frame", Bytes(base.begin(), base.begin() + static_cast<long>(sof + 19)),
         "no scan data: the file ends before its first scan", true},
        {"no scan", noScan, "no scan data: the file ends before its first scan", true},
    };
    // cjpeg writes arithmetic coding itself.
    toolproc::write_file(path("in.ppm"), std::string("P6\n8 8\n255\n") + std::string(192, 'q'));
    // A cjpeg built without arithmetic coding fails here, and the case is then left out rather
    // than failing the test. The PPM's 192 bytes are 8 * 8 pixels of three samples.
    const Result arith = toolproc::run(dir(), "cjpeg", {"-arithmetic", path("in.ppm")});
    if (arith.rc == 0) {
        Bytes a(arith.out.begin(), arith.out.end());
        // Puts a comment segment right behind the two bytes of the start marker, as the loop
        // expects one in every file. Its length 7 counts the two length bytes and the five
        // letters.
        a.insert(a.begin() + 2, {0xFF, 0xFE, 0, 7, 'h', 'e', 'l', 'l', 'o'});
        cases.push_back({"arithmetic", a, "arithmetic coding is not supported", true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = path("x.jpg");
        toolproc::write_file(f, c.data);
        const Result text = tool({"info", f});
        EXPECT_EQ(1, text.rc);
        // Compares the whole error output, so any extra warning fails the case.
        EXPECT_EQ("vrjpeg: " + f + ": cannot be decoded: " + c.reason + "\n", text.err);
        std::vector<std::string> lines = {"  cannot decode:    " + c.reason + "\n",
                                          "comment \"hello\"\n"};
        // Only the arithmetic file has a comment as its first segment, which is how it is told
        // from those derived from base.
        if (c.data[2] != 0xFF || c.data[3] != 0xFE)  // all but cjpeg's have the EXIF block
            lines.push_back("  EXIF orientation: 6 (rotate 90 degrees clockwise to view)\n");
        // Picks the size line by case: a reason starting with 12-bit changes the precision, the
        // arithmetic file is 8 x 8, and a file without a frame header has no size at all.
        lines.push_back(
            c.frame ? (c.reason.find("12-bit") == 0          ? "  size:             40 x 24, 12-bit"
                       : c.name == std::string("arithmetic") ? "  size:             8 x 8, 8-bit"
                                                             : "  size:             40 x 24, 8-bit")
                    : "  size:             unknown (no frame header)\n");
        for (const std::string& line : lines)
            EXPECT_NE(text.out.find(line), std::string::npos) << line << text.out;
        const Result json = tool({"info", "--json", f});
        EXPECT_EQ(1, json.rc);
        // A position of 0 requires the object to open with these fields in this order.
        EXPECT_EQ(0u, json.out.find("{\"file\":\"" + f + "\",\"decodable\":false,\"reason\":\"" +
                                    c.reason + "\""))
            << json.out;
        EXPECT_EQ("}\n", json.out.substr(json.out.size() - 2));
        // Decoding refuses it too.
        EXPECT_EQ(1, tool({"decode", f, path("x.ppm")}).rc);
        // A refused decode must leave no output file. The name is shared by all cases, so a file
        // left by one would fail the later ones too.
        EXPECT_FALSE(toolproc::exists(path("x.ppm")));
    }
    // The unpatched file must decode, which shows that the failures above come from the changes
    // made to it.
    toolproc::write_file(path("good.jpg"), base);
    const Result good = tool({"info", "--json", path("good.jpg")});
    EXPECT_EQ(0, good.rc);
    EXPECT_NE(good.out.find("\"decodable\":true,\"width\":40"), std::string::npos) << good.out;
    // Faults of the markers themselves stay errors with no report.
    Bytes bad = base;
    // A length of 3 covers its own two bytes and one more, less than the fixed fields need. Unlike
    // the cases above, this gives no report at all.
    bad[sof + 2] = 0;
    bad[sof + 3] = 3;  // a frame header too short for its fields
    toolproc::write_file(path("bad.jpg"), bad);
    const Result b = tool({"info", path("bad.jpg")});
    EXPECT_EQ(1, b.rc);
    EXPECT_EQ("", b.out);
}

// A version 4 description (mluc) ending in a zero shows without it.
TEST(JpeginfoTool, IccDescriptionWithoutItsZero) {
    // Header, tag count, one tag entry, the mluc header with its record, and the text: 182 bytes,
    // the size expected in the reports.
    Bytes p(128 + 4 + 12 + 28 + 10, 0);
    // ICC numbers are big-endian: put32(140, 38) stores 0, 0, 0, 38.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put32(0, static_cast<std::uint32_t>(p.size()));
    put32(8, 0x04200000);
    std::copy_n("mntrRGB XYZ ", 12, p.begin() + 12);
    std::copy_n("acsp", 4, p.begin() + 36);
    put32(128, 1);
    std::copy_n("desc", 4, p.begin() + 132);
    // The tag's data starts right behind the table, at 128 + 4 + 12 = 144, and its length below is
    // 28 + 10 = 38.
    put32(136, 144);
    put32(140, 38);
    std::copy_n("mluc", 4, p.begin() + 144);
    put32(152, 1);   // one record
    put32(156, 12);  // of 12 bytes
    std::copy_n("enUS", 4, p.begin() + 160);
    put32(164, 10);  // "Name" and a zero, UTF-16
    // Counted from the start of the tag, so the text lies at 144 + 28 = 172, where the loop below
    // writes it.
    put32(168, 28);
    const char name[] = "Name";
    // Fills only the low byte of each UTF-16 unit; the high bytes are already zero. The last two
    // bytes of the buffer stay untouched and form the closing zero.
    for (int i = 0; i < 4; ++i) p[172 + 2 * i + 1] = static_cast<std::uint8_t>(name[i]);
    Bytes chunk = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 1, 1};
    chunk.insert(chunk.end(), p.begin(), p.end());
    oracle::EncodeOptions e;
    e.markers = {{0xE2, chunk}};
    toolproc::write_file(path("icc.jpg"), oracle::encode(oracle::synth(8, 8, 3, 1), e));
    const Result text = tool({"info", path("icc.jpg")});
    // The quote directly after the name is the point of the test: a zero kept in the description
    // would stand between them.
    EXPECT_NE(text.out.find("  ICC profile:      182 bytes, \"Name\"\n"), std::string::npos)
        << text.out;
    const Result json = tool({"info", "--json", path("icc.jpg")});
    EXPECT_NE(json.out.find("\"icc_profile\":{\"size\":182,\"description\":\"Name\"}"),
              std::string::npos)
        << json.out;
}

}  // namespace

#endif
