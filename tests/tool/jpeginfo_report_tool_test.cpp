// vrjpeg info's report (tools/jpeginfo.cpp) run as a process: frame, tables, scans and
// segments, and the scans of a cut stream.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

// Runs the tool's info command as a separate process on JPEGs that cjpeg or the oracle encoder has
// just made, then searches its text and JSON output for expected lines. Each image is written to a
// file first, and its properties are either chosen by the test or read back through the oracle, so
// the report is held against a second source. The cases cover the frame, tables and scans of a
// progressive file, the list of metadata segments, and streams that stop early. Without
// VRJ_TOOL_PATH there is no program to start, and a single skipped test stands in for them.
TEST(InfoReportTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- info -----------------------------------------------------------------

TEST_F(ToolTest, InfoReportsFrameTablesAndScans) {
    // The B suffix makes cjpeg count the restart interval in MCUs rather than MCU rows, so the
    // report must show 2 whatever the image width.
    std::string jpg = cjpeg(oracle::synth(70, 30, 3, 8),
                            {"-quality", "80", "-progressive", "-restart", "2B"}, "p.jpg");
    // The oracle's reading of the same file supplies the quantization values expected in the JSON
    // below.
    oracle::Coefficients coefs = oracle::read_coefficients(read_file(jpg));

    Result text = tool({"info", jpg});
    ASSERT_EQ(0, text.rc) << text.err;
    // Ten scans is cjpeg's standard progressive script for YCbCr. The line break after the 10 pins
    // the whole number, so 100 would not match.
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
    // Only the final line break is cut off, so the next check shows that the report is one single
    // line.
    std::string obj = json.out.substr(0, json.out.size() - 1);
    EXPECT_EQ(std::string::npos, obj.find('\n'));
    EXPECT_TRUE(JsonCheck{obj}.whole()) << obj;
    std::string q0;
    // Joins the 64 values with commas and none in front of the first. Quality 80 scales the
    // standard table by 40 percent, so the list starts with (16 * 40 + 50) / 100 = 6.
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
    // Each search starts one past the last hit, so every scan object is counted once through its
    // ss key.
    for (std::size_t p = obj.find("\"ss\":"); p != std::string::npos;
         p = obj.find("\"ss\":", p + 1))
        ++scans;
    EXPECT_EQ(10u, scans);

    // The same report from standard input; a file name with a quote stays valid JSON.
    Result piped = tool({"info", "--json", "-"}, asString(read_file(jpg)));
    EXPECT_NE(piped.out.find("\"file\":\"standard input\""), std::string::npos);
    std::string odd = path("a\"b.jpg");
    // The quote in the name must come out escaped, or the JSON string would end early and the
    // whole() check would fail.
    write_file(odd, read_file(jpg));
    Result quoted = tool({"info", "--json", odd});
    EXPECT_TRUE(JsonCheck{quoted.out}.whole()) << quoted.out;
}

// info lists every APPn and COM segment, where it is and what it holds.
TEST_F(ToolTest, InfoListsSegments) {
    oracle::EncodeOptions e;
    e.quality = 80;
    // The explicit lengths matter: the identifiers contain zero bytes, and a string built from the
    // literal alone would stop at the first one.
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
    // Lengths count the payload without the marker and length field. APP0 at 2 takes 2 + 2 + 14
    // bytes, so APP1 starts at 20 and holds 6 + 10 = 16. The five segments added here and the JFIF
    // one make six. In the text report the comment's line break shows as a dot.
    for (const char* line :
         {"  segments:         6\n", "    APP0  at        2:     14 bytes  JFIF\n",
          "    APP1  at       20:     16 bytes  Exif\n", "    33 bytes  XMP\n",
          "    54 bytes  ICC profile chunk 1 of 1\n", "    APP11 at ", "    10 bytes  Custom\n",
          "     7 bytes  comment \"hello.\"\"\n"})
        EXPECT_NE(text.out.find(line), std::string::npos) << line << "\n" << text.out;
    Result json = tool({"info", "--json", path("m.jpg")});
    ASSERT_EQ(0, json.rc) << json.err;
    EXPECT_TRUE(JsonCheck{json.out}.whole()) << json.out;
    // JSON keeps the comment exactly, with the line break and the quote escaped, where the text
    // report replaces the line break.
    for (const char* part : {"{\"marker\":\"APP0\",\"offset\":2,\"length\":14,\"kind\":\"JFIF\"}",
                             "{\"marker\":\"APP1\",\"offset\":20,\"length\":16,\"kind\":\"Exif\"}",
                             "\"kind\":\"comment\",\"text\":\"hello\\u000a\\\"\"}"})
        EXPECT_NE(json.out.find(part), std::string::npos) << part << "\n" << json.out;
}

TEST_F(ToolTest, InfoOnTruncatedStreamListsScansSoFar) {
    Bytes jpeg = read_file(cjpeg(oracle::synth(40, 40, 3, 9), {"-progressive"}, "p.jpg"));
    write_file(path("cut.jpg"), oracle::truncate_after_scans(jpeg, 3));
    Bytes cut = jpeg;
    // Keeping two thirds of the bytes loses the end marker. That is no error for info: it still
    // exits with 0 and says so through the complete field.
    cut.resize(jpeg.size() * 2 / 3);
    write_file(path("short.jpg"), cut);
    EXPECT_NE(tool({"info", path("cut.jpg")}).out.find("scans:            3\n"), std::string::npos);
    Result r = tool({"info", "--json", path("short.jpg")});
    EXPECT_EQ(0, r.rc);
    EXPECT_NE(r.out.find("\"complete\":false"), std::string::npos) << r.out;
}

}  // namespace

#endif
