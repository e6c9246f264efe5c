// The man page and the completion (tools/vrjpeg.1, tools/vrjpeg.bash-completion): every
// option --help lists, a page that renders cleanly, completions that complete.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

TEST(ManualTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- man page and completion -------------------------------------------------------

// Every option --help lists is in the man page and the completion; the page
// renders without warnings and the completion completes.
TEST_F(ToolTest, ManPageAndCompletionCoverEveryOption) {
    const std::string help = tool({"--help"}).out;
    const std::string man = read_text(std::string(VRJ_TOOL_SOURCE_DIR) + "/vrjpeg.1");
    const std::string completion = std::string(VRJ_TOOL_SOURCE_DIR) + "/vrjpeg.bash-completion";
    const std::string comp = read_text(completion);
    std::vector<std::string> options;
    for (std::size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        std::size_t end = at + 2;
        while (end < help.size() &&
               (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
            ++end;
        if (end > at + 2) options.push_back(help.substr(at + 2, end - at - 2));
    }
    ASSERT_GT(options.size(), 15u);
    for (const std::string& o : options) {
        std::string roff;
        for (char c : o) roff += c == '-' ? std::string("\\-") : std::string(1, c);
        EXPECT_NE(man.find("\\-\\-" + roff), std::string::npos) << o << " in vrjpeg.1";
        EXPECT_NE(comp.find("--" + o), std::string::npos) << o << " in the completion";
    }
    Result groff =
        run("groff", {"-man", "-ww", "-z", std::string(VRJ_TOOL_SOURCE_DIR) + "/vrjpeg.1"});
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
