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
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "oracle/oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string dir() {
    static const std::string d =
        std::string(VRJ_TEST_TMP_DIR) + "/transform_tool_" + std::to_string(getpid());
    static const int made = mkdir(d.c_str(), 0777);
    (void)made;
    return d;
}
std::string path(const std::string& name) { return dir() + "/" + name; }

void write_file(const std::string& p, const Bytes& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Result {
    int rc = -1;
    Bytes out;
    std::string err;
};

// prog with args, standard input from the file in (or nothing), standard
// output and error collected through files.
Result run(const std::string& prog, const std::vector<std::string>& args,
           const std::string& in = "/dev/null") {
    const std::string out = path("stdout"), err = path("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        const int i = open(in.c_str(), O_RDONLY);
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (i < 0 || o < 0 || e < 0) _exit(126);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        std::vector<std::string> all = {prog};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execvp(prog.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out);
    const Bytes e = read_file(err);
    r.err.assign(e.begin(), e.end());
    return r;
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
    return r.out;
}

std::string input(const char* name, int w, int h, int comps, oracle::Space space,
                  std::vector<std::array<int, 2> > sampling, bool progressive) {
    oracle::EncodeOptions o;
    o.in = comps == 1 ? oracle::Space::Gray : comps == 4 ? oracle::Space::CMYK : oracle::Space::RGB;
    o.jpeg = space;
    o.sampling = sampling;
    o.progressive = progressive;
    const std::string p = path(name);
    write_file(p, oracle::encode(oracle::synth(w, h, comps, 11), o));
    return p;
}

struct Switches {
    std::vector<std::string> ours, theirs;
};

const Switches kSwitches[] = {
    {{"--rotate", "90"}, {"-rotate", "90", "-trim"}},
    {{"--flip", "vertical", "--crop", "30x20+10+5"},
     {"-flip", "vertical", "-trim", "-crop", "30x20+10+5"}},
    {{"--transverse", "--grayscale", "--progressive"},
     {"-transverse", "-trim", "-grayscale", "-progressive"}},
    {{"--optimize", "--restart", "2"}, {"-optimize", "-restart", "2B"}},
    {{"--progressive", "--rotate", "270"}, {"-progressive", "-rotate", "270", "-trim"}},
};

TEST(TransformTool, DjpegSeesWhatJpegtranMakes) {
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
            theirs.insert(theirs.end(), {"-outfile", path("theirs.jpg"), in});
            const Result a = vrjpeg(ours);
            ASSERT_EQ(0, a.rc) << a.err;
            const Result b = run("jpegtran", theirs);
            ASSERT_EQ(0, b.rc) << b.err;
            EXPECT_TRUE(djpeg(path("ours.jpg")) == djpeg(path("theirs.jpg")));
        }
    }
}

TEST(TransformTool, OrientationsCombineInOrder) {
    const std::string in =
        input("c.jpg", 64, 48, 3, oracle::Space::YCbCr, {{2, 2}, {1, 1}, {1, 1}}, false);
    const std::vector<std::vector<std::string> > same = {
        {"--transpose"},
        {"--rotate", "90", "--flip", "horizontal"},
        {"--flip", "vertical", "--rotate", "90"},
        {"--rotate", "180", "--transverse"},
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
    EXPECT_TRUE(read_file(path("file.jpg")) == r.out);
}

TEST(TransformTool, RefusalsLeaveOutAlone) {
    const std::string odd =
        input("odd.jpg", 77, 53, 3, oracle::Space::YCbCr, {{2, 2}, {1, 1}, {1, 1}}, false);
    const std::string cmyk = input("k.jpg", 16, 16, 4, oracle::Space::CMYK, {}, false);
    struct Bad {
        std::vector<std::string> args;
        int rc;
    };
    const Bad bad[] = {
        {{"--perfect", "--flip", "horizontal", odd}, 1},
        {{"--crop", "80x10+0+0", odd}, 1},
        {{"--grayscale", cmyk}, 1},
        {{"--rotate", "45", odd}, 2},
        {{"--flip", "diagonal", odd}, 2},
        {{"--crop", "10x", odd}, 2},
        {{"--crop", "0x10+1+1", odd}, 2},
        {{"--frobnicate", odd}, 2},
        {{"--optimize=yes", odd}, 2},
    };
    const std::string out = path("kept.jpg");
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.args[0]);
        write_file(out, {1, 2, 3});
        std::vector<std::string> a = b.args;
        a.push_back(out);
        const Result r = vrjpeg(a);
        EXPECT_EQ(b.rc, r.rc);
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(read_file(out) == Bytes({1, 2, 3}));
    }
    // Too few files.
    EXPECT_EQ(2, vrjpeg({odd}).rc);
}

// The files of this run go when it ends.
class CleanUp : public ::testing::Environment {
public:
    void TearDown() override { std::filesystem::remove_all(dir()); }
};
const auto* const kCleanUp = ::testing::AddGlobalTestEnvironment(new CleanUp);

}  // namespace

#endif
