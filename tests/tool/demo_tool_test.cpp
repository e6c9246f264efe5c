// vrjpeg demo (tools/demo.cpp) run as a process: its table, also without arguments.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

// Without VRJ_TOOL_PATH only a skipped placeholder is compiled. Otherwise the tool runs as a
// process, and its printed table is searched for a row for each pairing of three modes and three
// qualities, whose figures are then checked.
TEST(DemoTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

TEST_F(ToolTest, DemoPrintsTable) {
    Result r = tool({"demo", "--size", "96x64"});
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_NE(r.out.find("96 x 64"), std::string::npos);
    EXPECT_NE(r.out.find("mode"), std::string::npos);
    for (const char* mode : {"baseline", "progressive", "optimized"}) {
        for (const char* q : {" 50 ", " 75 ", " 90 "}) {
            std::size_t at = r.out.find(std::string(mode));
            bool found = false;
            // A mode's name can occur on several lines, so the search resumes one character past
            // each hit until a line also holds the quality; its surrounding spaces keep " 50 "
            // from matching inside 1500.
            for (; at != std::string::npos; at = r.out.find(mode, at + 1)) {
                std::string line = r.out.substr(at, r.out.find('\n', at) - at);
                if (line.find(q) != std::string::npos) {
                    found = true;
                    // bytes, bits/px, PSNR and two speeds follow the quality.
                    std::istringstream s(line.substr(line.find(q) + std::strlen(q)));
                    // A column that is missing or not numeric leaves zero here, so the lower
                    // bounds below fail.
                    double bytes = 0, bpp = 0, psnr = 0, enc = 0, dec = 0;
                    s >> bytes >> bpp >> psnr >> enc >> dec;
                    EXPECT_GT(bytes, 100);
                    // For example, 1536 bytes over 6144 pixels must print as about 2.00.
                    EXPECT_NEAR(bpp, bytes * 8 / (96 * 64), 0.01);
                    EXPECT_GT(psnr, 20);
                    EXPECT_LT(psnr, 60);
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
    EXPECT_NE(bare.out.find("1024 x 768"), std::string::npos);
}

}  // namespace

#endif
