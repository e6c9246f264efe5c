// The tool's inputs (tools/input_file.cpp) run as a process: damaged files decoded with a
// warning, and rows streamed through pipes and files within bounded memory.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

TEST(InputFileTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- damaged files ----------------------------------------------------------

// As djpeg: a damaged or cut file gives the whole image, one warning naming
// the file and exit status 2; --strict refuses it with exit status 1.
TEST_F(ToolTest, DamagedFilesDecodeWithAWarning) {
    const oracle::Image img = oracle::synth(64, 128, 3, 27);
    const Bytes base = read_file(cjpeg(img, {"-quality", "85"}, "base.jpg"));
    const Bytes prog = read_file(cjpeg(img, {"-quality", "85", "-progressive"}, "prog.jpg"));
    const Bytes rst = read_file(cjpeg(img, {"-quality", "85", "-restart", "1"}, "rst.jpg"));
    // The second restart marker out of sequence.
    Bytes corrupt = rst;
    std::size_t sos = 0;
    for (const oracle::Segment& g : oracle::segments(rst))
        if (g.code == 0xDA) sos = g.offset;
    for (std::size_t i = sos; i + 1 < corrupt.size(); ++i) {
        if (corrupt[i] == 0xFF && corrupt[i + 1] == 0xD1) {
            corrupt[i + 1] = 0xD5;
            break;
        }
    }
    std::size_t dht = 0;
    for (const oracle::Segment& g : oracle::segments(base))
        if (g.code == 0xC4 && !dht) dht = g.offset;
    ASSERT_GT(dht, 0u);
    struct Case {
        const char* name;
        Bytes data;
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
        const std::string jpg = path("damaged.jpg"), out = path("out.ppm");
        write_file(jpg, c.data);
        Result r = tool({"decode", jpg, out});
        EXPECT_EQ(2, r.rc);
        EXPECT_EQ(0u, r.err.rfind("vrjpeg: warning: " + jpg + ": damaged or incomplete (", 0))
            << r.err;
        EXPECT_TRUE(oneLine(r.err)) << r.err;
        const oracle::Image got = readPnm(read_file(out));
        ASSERT_EQ(64, got.width);
        ASSERT_EQ(128, got.height);
        if (c.sequential) {  // the first MCU row lies before every cut
            EXPECT_TRUE(std::equal(got.pixels.begin(), got.pixels.begin() + 64 * 3 * 16,
                                   intact.pixels.begin()));
        }
        EXPECT_GT(oracle::psnr(img, got), 6);

        Result quiet = tool({"decode", "--quiet", jpg, path("quiet.ppm")});
        EXPECT_EQ(2, quiet.rc);
        EXPECT_EQ("", quiet.err);
        Result strict = tool({"decode", "--strict", jpg, path("strict.ppm")});
        EXPECT_EQ(1, strict.rc);
        EXPECT_EQ(0u, strict.err.rfind("vrjpeg: " + jpg + ": Bad input JPEG stream", 0))
            << strict.err;
        EXPECT_FALSE(exists(path("strict.ppm")));
        // A damaged JPEG given to encode is read the same way.
        Result again = tool({"encode", jpg, path("again.jpg")});
        EXPECT_EQ(2, again.rc);
        EXPECT_EQ(r.err, again.err);
        EXPECT_TRUE(decodesAsJpeg(read_file(path("again.jpg"))));
        EXPECT_EQ(1, tool({"encode", "-strict", jpg, path("strict.jpg")}).rc);
        EXPECT_FALSE(exists(path("strict.jpg")));
    }
    Result ok = tool({"decode", path("prog.jpg"), path("ok.ppm")});
    EXPECT_EQ(0, ok.rc);
    EXPECT_EQ("", ok.err);

    // Cut after the frame header, inside the tables: no scan data at all,
    // refused as djpeg and jpegtran refuse it, by every command alike.
    const std::string noScan = path("noscan.jpg");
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
    junk.insert(junk.end() - 2, 300, 0x12);
    const std::string jpg = path("junk.jpg");
    write_file(jpg, junk);
    const std::string at = std::to_string(base.size() - 2);
    Result r = tool({"decode", jpg, path("junk.ppm")});
    EXPECT_EQ(2, r.rc);
    EXPECT_EQ("vrjpeg: warning: " + jpg +
                  ": damaged or incomplete (extraneous bytes before a marker at byte " + at +
                  "); what is missing decodes as gray\n",
              r.err);
    ASSERT_EQ(0, tool({"decode", path("base.jpg"), path("base.ppm")}).rc);
    EXPECT_EQ(read_file(path("base.ppm")), read_file(path("junk.ppm")));  // the rows are intact
    Result strict = tool({"decode", "--strict", jpg, path("strict.ppm")});
    EXPECT_EQ(1, strict.rc);
    EXPECT_EQ("vrjpeg: " + jpg +
                  ": Bad input JPEG stream (extraneous bytes before a marker at byte " + at + ")\n",
              strict.err);
    EXPECT_FALSE(exists(path("strict.ppm")));
    EXPECT_EQ(1, tool({"transform", "--strict", "--rotate", "90", jpg, path("t.jpg")}).rc);
    EXPECT_FALSE(exists(path("t.jpg")));
    Result t = tool({"transform", "--rotate", "90", jpg, path("t.jpg")});
    EXPECT_EQ(2, t.rc);
    EXPECT_NE(std::string::npos, t.err.find("(extraneous bytes before a marker at byte " + at))
        << t.err;

    Result json = tool({"info", "--json", jpg});
    ASSERT_EQ(0, json.rc) << json.err;
    EXPECT_TRUE(JsonCheck{json.out}.whole()) << json.out;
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
    Result intact = tool({"info", "--json", path("base.jpg")});
    EXPECT_NE(std::string::npos,
              intact.out.find("\"complete\":true,\"problem_count\":0,\"problems\":[]"))
        << intact.out;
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
        EXPECT_EQ(asString(read_file(path("file.jpg"))), piped.out);
    }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    std::cout << "memory bound not checked under the sanitizers\n";
#else
    // A 48 MB raster: the peak stays far below it.
    const int w = 4096, h = 4096;
    std::string big = "P6\n4096 4096\n255\n";
    big.reserve(big.size() + static_cast<std::size_t>(w) * h * 3);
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
        std::vector<std::string> a = {"-f", "%M", "-o", path("peak.txt"), VRJ_TOOL_PATH};
        a.insert(a.end(), args.begin(), args.end());
        Result r = run("/usr/bin/time", a, input);
        EXPECT_EQ(0, r.rc) << r.err;
        return std::stol(read_text(path("peak.txt")));
    };
    const long encKb = peakKb({"encode", path("big.ppm"), path("big.jpg")}, "");
    const long jpegKb = static_cast<long>(read_file(path("big.jpg")).size() / 1024);
    EXPECT_LT(encKb, jpegKb + 16 * 1024) << "encode peak, KB";
    EXPECT_LT(peakKb({"encode", "-", path("piped.jpg")}, read_text(path("big.ppm"))),
              jpegKb + 16 * 1024)
        << "encode peak from a pipe, KB";
    EXPECT_LT(peakKb({"decode", path("big.jpg"), path("big.png")}, ""), 16 * 1024)
        << "decode peak, KB";
    EXPECT_LT(peakKb({"decode", "-", path("out.ppm")}, read_text(path("big.jpg"))), 16 * 1024)
        << "decode peak from a pipe, KB";
    EXPECT_EQ(read_file(path("big.ppm")).size(), read_file(path("out.ppm")).size());
#endif
}

}  // namespace

#endif
