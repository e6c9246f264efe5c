// The vrjpeg command-line tool, run as a separate process on real files and pipes.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

TEST(Tool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oracle/oracle.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Result {
    int rc = -1;
    std::string out;
    std::string err;
};

// Runs prog with args; stdin gets input, stdout and stderr are collected
// through pipes (so neither is a terminal).
Result run(const std::string& prog, const std::vector<std::string>& args,
           const std::string& input = "", const std::string& cwd = "") {
    int in[2], out[2], err[2];
    EXPECT_EQ(0, pipe(in));
    EXPECT_EQ(0, pipe(out));
    EXPECT_EQ(0, pipe(err));
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(prog.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(prog.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < input.size()) {
            ssize_t n = write(in[1], input.data() + off, input.size() - off);
            if (n <= 0) break;  // the tool may stop reading early
            off += static_cast<std::size_t>(n);
        }
        close(in[1]);
    });
    Result r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    writer.join();
    int status = 0;
    waitpid(pid, &status, 0);
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Result tool(const std::vector<std::string>& args, const std::string& input = "") {
    return run(VRJ_TOOL_PATH, args, input);
}

// Runs the tool with a pseudo-terminal as its standard error (and output);
// returns everything the terminal received.
std::string toolOnTerminal(const std::vector<std::string>& args) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VRJ_TOOL_PATH));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VRJ_TOOL_PATH, argv.data());
        _exit(127);
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n > 0)
            text.append(buf, static_cast<std::size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;  // EIO once the child has closed the terminal
    }
    close(master);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    return text;
}

Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}
void writeFile(const std::string& path, const Bytes& data) {
    writeFile(path, std::string(data.begin(), data.end()));
}

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string pnm(const oracle::Image& img) {
    std::ostringstream s;
    if (img.comps == 1)
        s << "P5\n" << img.width << " " << img.height << "\n255\n";
    else if (img.comps == 3)
        s << "P6\n# made by the test\n" << img.width << " " << img.height << "\n255\n";
    else
        s << "P7\nWIDTH " << img.width << "\nHEIGHT " << img.height << "\nDEPTH 4\nMAXVAL 255\n"
          << "TUPLTYPE CMYK\nENDHDR\n";
    return s.str() + std::string(img.pixels.begin(), img.pixels.end());
}

// 16-bit PPM/PGM, or a PAM with an alpha channel after the samples.
std::string pnmVariant(const oracle::Image& img, bool sixteen) {
    std::ostringstream s;
    std::string body;
    if (sixteen) {
        s << (img.comps == 1 ? "P5" : "P6") << "\n"
          << img.width << " " << img.height << "\n65535\n";
        for (std::uint8_t v : img.pixels)
            body += {static_cast<char>(v), static_cast<char>(v ^ 0x5A)};
    } else {
        s << "P7\nWIDTH " << img.width << "\nHEIGHT " << img.height << "\nDEPTH " << img.comps + 1
          << "\nMAXVAL 255\nTUPLTYPE " << (img.comps == 1 ? "GRAYSCALE_ALPHA" : "RGB_ALPHA")
          << "\nENDHDR\n";
        for (std::size_t i = 0; i < img.pixels.size(); ++i) {
            body += static_cast<char>(img.pixels[i]);
            if (i % img.comps == static_cast<std::size_t>(img.comps) - 1) body += '\x80';
        }
    }
    return s.str() + body;
}

// Reads the P5/P6/P7 files the tool writes (no comments in its headers).
oracle::Image readPnm(const Bytes& data) {
    oracle::Image img;
    std::string text = asString(data);
    std::size_t body;
    if (text.compare(0, 2, "P7") == 0) {
        body = text.find("ENDHDR\n") + 7;
        std::istringstream h(text.substr(0, body));
        std::string key;
        while (h >> key) {
            if (key == "WIDTH") h >> img.width;
            if (key == "HEIGHT") h >> img.height;
            if (key == "DEPTH") h >> img.comps;
        }
    } else {
        std::istringstream h(text);
        std::string magic;
        int maxval;
        h >> magic >> img.width >> img.height >> maxval;
        body = static_cast<std::size_t>(h.tellg()) + 1;
        img.comps = magic == "P5" ? 1 : 3;
    }
    img.pixels.assign(data.begin() + static_cast<long>(body), data.end());
    EXPECT_EQ(img.pixels.size(), static_cast<std::size_t>(img.width) * img.height * img.comps);
    return img;
}

// PNG fixtures through libpng: 8 or 16 bits, with or without alpha.
void writePng(const std::string& path, const oracle::Image& img, int depth, bool alpha,
              bool interlace = false) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(0, setjmp(png_jmpbuf(png)));
    png_init_io(png, f);
    int type = img.comps == 1 ? (alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                              : (alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    png_set_IHDR(png, info, img.width, img.height, depth, type,
                 interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const int passes = png_set_interlace_handling(png);
    const int ch = img.comps + (alpha ? 1 : 0);
    const int bytes = depth / 8;
    std::vector<png_byte> row(static_cast<std::size_t>(img.width) * ch * bytes);
    // libpng picks the pixels of each interlace pass from the full rows.
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < img.height; ++y) {
            png_byte* p = row.data();
            for (int x = 0; x < img.width; ++x) {
                for (int c = 0; c < ch; ++c) {
                    std::uint8_t v =
                        c < img.comps ? img.at(x, y, c) : static_cast<std::uint8_t>(x * 7);
                    *p++ = v;
                    if (bytes == 2)
                        *p++ = static_cast<png_byte>(v ^ 0x5A);  // low byte: noise below 8 bits
                }
            }
            png_write_row(png, row.data());
        }
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

oracle::Image readPng(const std::string& path) {
    oracle::Image img;
    png_image pi;
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&pi, path.c_str())) << path;
    img.comps = (pi.format & PNG_FORMAT_FLAG_COLOR) ? 3 : 1;
    pi.format = img.comps == 3 ? PNG_FORMAT_RGB : PNG_FORMAT_GRAY;
    img.width = static_cast<int>(pi.width);
    img.height = static_cast<int>(pi.height);
    img.pixels.resize(PNG_IMAGE_SIZE(pi));
    EXPECT_TRUE(png_image_finish_read(&pi, nullptr, img.pixels.data(), 0, nullptr));
    return img;
}

// A minimal JSON well-formedness check (objects, arrays, strings, numbers,
// true/false/null).
struct JsonCheck {
    const std::string& s;
    std::size_t i = 0;
    void ws() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    bool lit(const char* t) {
        std::size_t n = std::strlen(t);
        if (s.compare(i, n, t) != 0) return false;
        i += n;
        return true;
    }
    bool str() {
        if (s[i] != '"') return false;
        for (++i; i < s.size() && s[i] != '"'; ++i)
            if (s[i] == '\\') ++i;
        return i++ < s.size();
    }
    bool value() {
        ws();
        if (i >= s.size()) return false;
        char c = s[i];
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            ++i;
            ws();
            if (s[i] == close) return ++i, true;
            for (;;) {
                if (c == '{') {
                    ws();
                    if (!str()) return false;
                    ws();
                    if (s[i++] != ':') return false;
                }
                if (!value()) return false;
                ws();
                if (s[i] == ',') {
                    ++i;
                    continue;
                }
                return s[i++] == close;
            }
        }
        if (c == '"') return str();
        if (c == '-' || std::isdigit(static_cast<unsigned char>(c))) {
            ++i;
            while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.'))
                ++i;
            return true;
        }
        return lit("true") || lit("false") || lit("null");
    }
    bool whole() {
        bool ok = value();
        ws();
        return ok && i == s.size();
    }
};

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::string(VRJ_TEST_TMP_DIR) + "/tool_" + name;
        run("rm", {"-rf", dir});
        mkdir(dir.c_str(), 0777);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Names of the files in the test's directory.
    std::vector<std::string> listing() const {
        Result r = run("ls", {"-A", dir});
        std::vector<std::string> names;
        std::istringstream s(r.out);
        for (std::string n; s >> n;) names.push_back(n);
        return names;
    }
    std::string cjpeg(const oracle::Image& img, const std::vector<std::string>& args,
                      const std::string& name) {
        writeFile(path(name + ".src.pnm"), pnm(img));
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-outfile", path(name), path(name + ".src.pnm")});
        Result r = run("cjpeg", a);
        EXPECT_EQ(0, r.rc) << r.err;
        return path(name);
    }
    std::string dir;
};

// ---- encode ---------------------------------------------------------------

struct EncodeCase {
    const char* name;
    int comps;  // of the source image
    const char*
        input;  // "ppm", "png", "pngi" (interlaced), "png16", "pnga", "pnm16", "pama", "stdin"
    std::vector<std::string> args;
    bool progressive;
    int lumaH, lumaV;
    std::vector<std::string> peerArgs;  // cjpeg settings of the same quality and sampling
    int sof = 0xC0;                     // the frame marker written
};

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class ToolEncode : public ToolTest, public ::testing::WithParamInterface<EncodeCase> {};

TEST_P(ToolEncode, RoundTripsThroughLibjpeg) {
    const EncodeCase& c = GetParam();
    oracle::Image img = oracle::synth(67, 45, c.comps, 7);
    std::string in =
        path(std::string("in.") + (c.input[0] == 'p' && c.input[1] == 'n' ? "png" : "pnm"));
    std::string stdinData;
    if (std::string(c.input) == "ppm")
        writeFile(in, pnm(img));
    else if (std::string(c.input) == "png")
        writePng(in, img, 8, false);
    else if (std::string(c.input) == "png16")
        writePng(in, img, 16, false);
    else if (std::string(c.input) == "pnga")
        writePng(in, img, 8, true);
    else if (std::string(c.input) == "pngi")
        writePng(in, img, 8, false, true);
    else if (std::string(c.input) == "pnm16")
        writeFile(in, pnmVariant(img, true));
    else if (std::string(c.input) == "pama")
        writeFile(in, pnmVariant(img, false));
    else
        stdinData = pnm(img), in = "-";

    std::vector<std::string> args = {"encode"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {in, path("out.jpg")});
    Result r = tool(args, stdinData);
    ASSERT_EQ(0, r.rc) << r.err;
    std::string input = c.input;
    if (input == "png16" || input == "pnm16")
        EXPECT_NE(r.err.find("16-bit samples reduced to 8 bits"), std::string::npos) << r.err;
    else if (input == "pnga" || input == "pama")
        EXPECT_NE(r.err.find("alpha channel dropped"), std::string::npos) << r.err;
    else
        EXPECT_EQ("", r.err);

    Bytes jpeg = readFile(path("out.jpg"));
    oracle::Coefficients coefs = oracle::read_coefficients(jpeg);
    EXPECT_EQ(c.progressive, coefs.progressive);
    std::vector<int> codes;
    for (const oracle::Segment& seg : oracle::segments(jpeg)) codes.push_back(seg.code);
    EXPECT_EQ(1, std::count(codes.begin(), codes.end(), c.sof));
    const bool restart = std::find(c.args.begin(), c.args.end(), "--restart") != c.args.end();
    EXPECT_EQ(restart ? 1 : 0, std::count(codes.begin(), codes.end(), 0xDD));
    ASSERT_EQ(c.comps, static_cast<int>(coefs.comps.size()));
    EXPECT_EQ(c.lumaH, coefs.comps[0].h);
    EXPECT_EQ(c.lumaV, coefs.comps[0].v);
    oracle::DecodeOptions o;
    o.out = c.comps == 4   ? oracle::Space::CMYK
            : c.comps == 3 ? oracle::Space::RGB
                           : oracle::Space::Gray;
    oracle::Decoded d = oracle::decode(jpeg, o);
    ASSERT_EQ(img.width, d.img.width);
    ASSERT_EQ(img.height, d.img.height);
    // As close to the source as libjpeg's own file of the same settings.
    std::vector<std::string> peer = c.peerArgs;
    if (c.comps == 1) peer.push_back("-grayscale");
    if (c.comps == 4) {
        EXPECT_GT(oracle::psnr(img, d.img), 32);
        return;
    }
    oracle::Image peerImg = oracle::decode(readFile(cjpeg(img, peer, "peer.jpg")), o).img;
    EXPECT_GT(oracle::psnr(img, d.img), oracle::psnr(img, peerImg) - 0.5);
}

const EncodeCase kEncodeCases[] = {
    {"rgb_ppm_default", 3, "ppm", {}, false, 2, 2, {}},
    {"rgb_png_progressive",
     3,
     "png",
     {"--progressive", "-q", "90"},
     true,
     2,
     2,
     {"-quality", "90"},
     0xC2},
    {"rgb_stdin_optimized",
     3,
     "stdin",
     {"--optimize", "--quality=90", "--restart", "2"},
     false,
     2,
     2,
     {"-quality", "90"}},
    {"rgb_extended_444",
     3,
     "ppm",
     {"--extended", "--sampling", "1x1", "-q", "95"},
     false,
     1,
     1,
     {"-quality", "95", "-sample", "1x1"},
     0xC1},
    {"rgb_cjpeg_style_options",
     3,
     "ppm",
     {"-quality", "90", "-progressive", "-optimize", "-sample", "2x1"},
     true,
     2,
     1,
     {"-quality", "90", "-sample", "2x1"},
     0xC2},
    {"rgb_full_sampling_list",
     3,
     "ppm",
     {"--sampling", "1x2,1x1,1x1", "-q", "90"},
     false,
     1,
     2,
     {"-quality", "90", "-sample", "1x2"}},
    {"gray_pgm",
     1,
     "ppm",
     {"-q", "90", "--progressive", "--optimize"},
     true,
     1,
     1,
     {"-quality", "90"},
     0xC2},
    {"gray_png", 1, "png", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
    {"cmyk_pam", 4, "ppm", {"-q", "90"}, false, 1, 1, {}},
    {"rgb_png16", 3, "png16", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"gray_png16", 1, "png16", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
    {"rgba_png", 3, "pnga", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"gray_alpha_png", 1, "pnga", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
    {"rgb_png_interlaced", 3, "pngi", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"rgb_ppm16", 3, "pnm16", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"gray_pgm16", 1, "pnm16", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
    {"rgb_alpha_pam", 3, "pama", {"-q", "90"}, false, 2, 2, {"-quality", "90"}},
    {"gray_alpha_pam", 1, "pama", {"-q", "90"}, false, 1, 1, {"-quality", "90"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, ToolEncode, ::testing::ValuesIn(kEncodeCases),
                         [](const ::testing::TestParamInfo<EncodeCase>& i) {
                             return std::string(i.param.name);
                         });

// Progressive files get optimal tables without asking, as cjpeg gives them.
TEST_F(ToolTest, ProgressiveTakesOptimalTables) {
    writeFile(path("in.pnm"), pnm(oracle::synth(67, 45, 3, 7)));
    ASSERT_EQ(0, tool({"encode", "--progressive", path("in.pnm"), path("a.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", "--progressive", "--optimize", path("in.pnm"), path("b.jpg")}).rc);
    EXPECT_EQ(readFile(path("a.jpg")), readFile(path("b.jpg")));
}

TEST_F(ToolTest, EncodeWritesRequestedSegments) {
    writeFile(path("in.ppm"), pnm(oracle::synth(40, 24, 3, 2)));
    struct Case {
        std::vector<std::string> args;
        std::string jfif;  // the JSON info's "jfif" value
        bool banner;
        unsigned restart;
    } cases[] = {
        {{}, "{\"units\":\"aspect\",\"x_density\":1,\"y_density\":1}", false, 0},
        {{"--density", "300x200"},
         "{\"units\":\"dpi\",\"x_density\":300,\"y_density\":200}",
         false,
         0},
        {{"--density", "40x40", "--units", "dpcm", "--banner"},
         "{\"units\":\"dpcm\",\"x_density\":40,\"y_density\":40}",
         true,
         0},
        {{"--no-jfif", "--restart", "3"}, "null", false, 3},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {path("in.ppm"), path("out.jpg")});
        Result r = tool(args);
        ASSERT_EQ(0, r.rc) << r.err;
        Bytes jpeg = readFile(path("out.jpg"));
        Result info = tool({"info", "--json", path("out.jpg")});
        ASSERT_EQ(0, info.rc) << info.err;
        EXPECT_NE(info.out.find("\"jfif\":" + c.jfif), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("\"restart_interval\":" + std::to_string(c.restart)),
                  std::string::npos);
        bool com = false;
        for (const oracle::Segment& s : oracle::segments(jpeg)) com = com || s.code == 0xFE;
        EXPECT_EQ(c.banner, com);
        EXPECT_GT(oracle::psnr(oracle::synth(40, 24, 3, 2), oracle::decode(jpeg).img), 20);
    }
    // The optimization pass makes the same image smaller.
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), path("std.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", "--optimize", path("in.ppm"), path("opt.jpg")}).rc);
    EXPECT_LT(readFile(path("opt.jpg")).size(), readFile(path("std.jpg")).size());
}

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
        Bytes jpeg = readFile(jpg);
        oracle::DecodeOptions replicate;  // the library upsamples by replication
        replicate.fancy_upsampling = false;
        oracle::Image ref = oracle::decode(jpeg, replicate).img;
        const bool isGray = c.img->comps == 1;

        // The native PNM format, the same bytes through a pipe, and PNG.
        std::string native = path(std::string(c.name) + (isGray ? ".pgm" : ".ppm"));
        Result r = tool({"decode", jpg, native});
        ASSERT_EQ(0, r.rc) << r.err;
        EXPECT_EQ("", r.err);
        oracle::Image ours = readPnm(readFile(native));
        ASSERT_EQ(ref.comps, ours.comps);
        EXPECT_GT(oracle::psnr(ref, ours), 40);
        EXPECT_GT(oracle::psnr(*c.img, ours), oracle::psnr(*c.img, ref) - 0.5);

        Result piped = tool({"decode", "-", "-"}, asString(jpeg));
        ASSERT_EQ(0, piped.rc) << piped.err;
        EXPECT_EQ(asString(readFile(native)), piped.out);

        ASSERT_EQ(0, tool({"decode", jpg, path(std::string(c.name) + ".png")}).rc);
        oracle::Image png = readPng(path(std::string(c.name) + ".png"));
        EXPECT_EQ(ours.comps, png.comps);
        EXPECT_EQ(ours.pixels, png.pixels);

        // Gray widens to equal R, G and B in a PPM.
        if (isGray) {
            ASSERT_EQ(0, tool({"decode", jpg, path("wide.ppm")}).rc);
            oracle::Image wide = readPnm(readFile(path("wide.ppm")));
            ASSERT_EQ(3, wide.comps);
            for (int i = 0; i < ours.width * ours.height; ++i)
                ASSERT_EQ(ours.pixels[i], wide.pixels[3 * i + 1]);
        }
    }
}

TEST_F(ToolTest, DecodeRawKeepsCodedComponents) {
    oracle::Image rgb = oracle::synth(32, 16, 3, 5);
    std::string jpg = cjpeg(rgb, {"-quality", "95"}, "a.jpg");
    ASSERT_EQ(0, tool({"decode", "--raw", jpg, path("raw.pam")}).rc);
    Bytes pam = readFile(path("raw.pam"));
    EXPECT_NE(asString(pam).find("TUPLTYPE YCbCr\n"), std::string::npos);
    oracle::DecodeOptions o;
    o.out = oracle::Space::YCbCr;
    o.fancy_upsampling = false;
    EXPECT_GT(oracle::psnr(oracle::decode(readFile(jpg), o).img, readPnm(pam)), 38);
}

// libjpeg files sent one coefficient per scan: 64 scans, and 127 with a
// refinement pass; the default limit of 100 takes the first only.
TEST_F(ToolTest, MaxScansRefusesFilesOfMoreScans) {
    const oracle::Image gray = oracle::synth(16, 16, 1, 4);
    oracle::EncodeOptions e;
    e.in = e.jpeg = oracle::Space::Gray;
    e.scans.push_back({{0}, 0, 0, 0, 0});
    for (int k = 1; k < 64; ++k) e.scans.push_back({{0}, k, k, 0, 0});
    writeFile(path("s64.jpg"), oracle::encode(gray, e));
    e.scans.resize(1);
    for (int k = 1; k < 64; ++k) e.scans.push_back({{0}, k, k, 0, 1});
    for (int k = 1; k < 64; ++k) e.scans.push_back({{0}, k, k, 1, 0});
    writeFile(path("s127.jpg"), oracle::encode(gray, e));

    const std::string refused = "vrjpeg: Bad input JPEG stream: error in scan specification\n";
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
        EXPECT_EQ(c.decodes ? "" : refused, r.err);
        EXPECT_EQ(c.decodes, exists(path("o.pgm")));
        ::unlink(path("o.pgm").c_str());
    }
    EXPECT_EQ(2, tool({"decode", "--max-scans", "-1", path("s64.jpg"), path("o.pgm")}).rc);
    EXPECT_NE(tool({"--help"}).out.find("--max-scans N"), std::string::npos);
}

TEST_F(ToolTest, CmykAndYcckGoToPam) {
    oracle::Image cmyk = oracle::synth(40, 24, 4, 6);
    // Our own CMYK file (no Adobe segment) and a YCCK file from libjpeg.
    writeFile(path("in.pam"), pnm(cmyk));
    ASSERT_EQ(0, tool({"encode", "-q", "95", path("in.pam"), path("cmyk.jpg")}).rc);
    oracle::EncodeOptions e;
    e.quality = 95;
    e.in = oracle::Space::CMYK;
    e.jpeg = oracle::Space::YCCK;
    writeFile(path("ycck.jpg"), oracle::encode(cmyk, e));

    for (const char* name : {"cmyk.jpg", "ycck.jpg"}) {
        SCOPED_TRACE(name);
        Result r = tool({"decode", path(name), path("out.pam")});
        ASSERT_EQ(0, r.rc) << r.err;
        Bytes pam = readFile(path("out.pam"));
        EXPECT_NE(asString(pam).find("DEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n"),
                  std::string::npos);
        oracle::DecodeOptions o;
        o.out = oracle::Space::CMYK;
        o.fancy_upsampling = false;
        EXPECT_GT(oracle::psnr(oracle::decode(readFile(path(name)), o).img, readPnm(pam)), 40);

        Result png = tool({"decode", path(name), path("out.png")});
        EXPECT_EQ(1, png.rc);
        EXPECT_NE(png.err.find("vrjpeg: PNG cannot hold a 4-component CMYK image"),
                  std::string::npos)
            << png.err;
        EXPECT_FALSE(exists(path("out.png")));
    }
    Result info = tool({"info", path("ycck.jpg")});
    EXPECT_NE(info.out.find("color space:      YCCK"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Adobe:            transform 2 (YCCK)"), std::string::npos) << info.out;
}

// ---- info -----------------------------------------------------------------

TEST_F(ToolTest, InfoReportsFrameTablesAndScans) {
    std::string jpg = cjpeg(oracle::synth(70, 30, 3, 8),
                            {"-quality", "80", "-progressive", "-restart", "2B"}, "p.jpg");
    oracle::Coefficients coefs = oracle::read_coefficients(readFile(jpg));

    Result text = tool({"info", jpg});
    ASSERT_EQ(0, text.rc) << text.err;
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
    std::string obj = json.out.substr(0, json.out.size() - 1);
    EXPECT_EQ(std::string::npos, obj.find('\n'));
    EXPECT_TRUE(JsonCheck{obj}.whole()) << obj;
    std::string q0;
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
    for (std::size_t p = obj.find("\"ss\":"); p != std::string::npos;
         p = obj.find("\"ss\":", p + 1))
        ++scans;
    EXPECT_EQ(10u, scans);

    // The same report from standard input; a file name with a quote stays valid JSON.
    Result piped = tool({"info", "--json", "-"}, asString(readFile(jpg)));
    EXPECT_NE(piped.out.find("\"file\":\"standard input\""), std::string::npos);
    std::string odd = path("a\"b.jpg");
    writeFile(odd, readFile(jpg));
    Result quoted = tool({"info", "--json", odd});
    EXPECT_TRUE(JsonCheck{quoted.out}.whole()) << quoted.out;
}

TEST_F(ToolTest, InfoOnTruncatedStreamListsScansSoFar) {
    Bytes jpeg = readFile(cjpeg(oracle::synth(40, 40, 3, 9), {"-progressive"}, "p.jpg"));
    writeFile(path("cut.jpg"), oracle::truncate_after_scans(jpeg, 3));
    Bytes cut = jpeg;
    cut.resize(jpeg.size() * 2 / 3);
    writeFile(path("short.jpg"), cut);
    EXPECT_NE(tool({"info", path("cut.jpg")}).out.find("scans:            3\n"), std::string::npos);
    Result r = tool({"info", "--json", path("short.jpg")});
    EXPECT_EQ(0, r.rc);
    EXPECT_NE(r.out.find("\"complete\":false"), std::string::npos) << r.out;
}

// ---- errors ---------------------------------------------------------------

TEST_F(ToolTest, ErrorsExitWithOneLineAndLeaveNoFile) {
    oracle::Image rgb = oracle::synth(64, 64, 3, 10);
    writeFile(path("in.ppm"), pnm(rgb));
    Bytes jpeg = readFile(cjpeg(rgb, {}, "good.jpg"));
    Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    writeFile(path("cut.jpg"), cut);
    writeFile(path("junk.bin"), std::string("this is no image at all"));
    writeFile(path("short.ppm"), pnm(rgb).substr(0, 3000));
    writeFile(path("big.pgm"), std::string("P5\n70000 2\n255\n"));
    writeFile(path("bad.pam"),
              std::string("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n"));
    const std::vector<std::string> before = listing();

    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole first line after "vrjpeg: " starts with this
    } cases[] = {
        {{"decode", "missing.jpg", "o.png"}, "missing.jpg: No such file or directory"},
        {{"decode", "in.ppm", "o.png"}, "Bad input JPEG stream: unexpected marker"},
        {{"decode", "cut.jpg", "o.png"}, "Bad input JPEG stream"},
        {{"decode", "cut.jpg", "o.ppm"}, "Bad input JPEG stream"},
        {{"info", "junk.bin"}, "Bad input JPEG stream"},
        {{"encode", "missing.ppm", "o.jpg"}, "missing.ppm: No such file or directory"},
        {{"encode", "junk.bin", "o.jpg"}, "junk.bin: not a PNG, PPM, PGM or PAM file"},
        {{"encode", "short.ppm", "o.jpg"}, "short.ppm: file ends inside the image data"},
        {{"encode", "big.pgm", "o.jpg"}, "big.pgm: image of 70000 x 2 is larger than JPEG allows"},
        {{"encode", "bad.pam", "o.jpg"}, "bad.pam: unsupported PAM TUPLTYPE 'FOO'"},
        {{"encode", "--sampling", "3x1,2x1,1x1", "in.ppm", "o.jpg"},
         "Not supported JPEG format: fractional subsampling not supported"},
        {{"encode", "--sampling", "2x2,1x1", "in.ppm", "o.jpg"},
         "--sampling lists 2 components, the image has 3"},
        {{"encode", "in.ppm", "nodir/o.jpg"}, "nodir/o.jpg: No such file or directory"},
    };
    for (const Case& c : cases) {
        Result r = run(VRJ_TOOL_PATH, c.args, "", dir);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(1, r.rc);
        EXPECT_EQ(0u, r.err.rfind("vrjpeg: " + c.message, 0)) << r.err;
        EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, listing());
    }

    // A failed run leaves an existing output as it was.
    writeFile(path("keep.png"), std::string("old"));
    EXPECT_EQ(1, tool({"decode", path("cut.jpg"), path("keep.png")}).rc);
    EXPECT_EQ("old", asString(readFile(path("keep.png"))));

    // --verbose adds the library's raise site.
    Result v = tool({"--verbose", "decode", path("in.ppm"), path("o.png")});
    EXPECT_EQ(1, v.rc);
    EXPECT_NE(v.err.find("Bad input JPEG stream: unexpected marker (at src/"), std::string::npos)
        << v.err;
}

TEST_F(ToolTest, UsageErrorsExitTwo) {
    writeFile(path("in.ppm"), pnm(oracle::synth(8, 8, 3, 1)));
    const std::string in = path("in.ppm"), out = path("o.jpg");
    const std::vector<std::vector<std::string> > cases = {
        {"encode", in},
        {"encode", in, out, "extra"},
        {"decode", in},
        {"info"},
        {"frobnicate", in},
        {"encode", "--bogus", in, out},
        {"encode", "-q", "0", in, out},
        {"encode", "-q", "101", in, out},
        {"encode", "--quality", "high", in, out},
        {"encode", "-q"},
        {"encode", "--restart", "70000", in, out},
        {"encode", "--sampling", "5x1", in, out},
        {"encode", "--sampling", "2by2", in, out},
        {"encode", "--density", "0x72", in, out},
        {"encode", "--units", "dpi", in, out},
        {"encode", "--density", "72x72", "--units", "furlongs", in, out},
        {"encode", "--density", "72x72", "--no-jfif", in, out},
        {"encode", "--progressive", "--extended", in, out},
        {"decode", "--quality", "5", in, path("o.png")},
        {"decode", in, path("o.bmp")},
        {"info", "--raw", in},
        {"--bogus"},
    };
    for (const auto& args : cases) {
        Result r = tool(args);
        std::string cmd;
        for (const std::string& a : args) cmd += a + " ";
        EXPECT_EQ(2, r.rc) << cmd;
        EXPECT_EQ(0u, r.err.rfind("vrjpeg: ", 0)) << cmd << r.err;
        EXPECT_NE(r.err.find("Usage: vrjpeg"), std::string::npos) << cmd;
        EXPECT_EQ("", r.out) << cmd;
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(ToolTest, HelpAndVersion) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"encode", "--help"}, {"decode", "-h"}}) {
        Result r = tool(args);
        EXPECT_EQ(0, r.rc);
        EXPECT_EQ("", r.err);
        for (const char* word :
             {"Usage: vrjpeg", "encode [options] IN OUT", "decode [options] IN OUT",
              "info [--json] IN", "--quality", "--progressive", "--optimize", "--extended",
              "--restart", "--sampling", "--density", "--units", "--no-jfif", "--banner", "--raw",
              "--quiet", "--verbose"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    Result v = tool({"--version"});
    EXPECT_EQ(0, v.rc);
    EXPECT_EQ(0u, v.out.rfind("vrjpeg (vrjpeg40 library ", 0)) << v.out;
}

// ---- progress and demo ------------------------------------------------------

TEST_F(ToolTest, ProgressBarOnlyOnTerminal) {
    writeFile(path("in.ppm"), pnm(oracle::synth(96, 200, 3, 11)));
    const std::vector<std::string> enc = {"encode", "--optimize", path("in.ppm"), path("o.jpg")};
    const std::vector<std::string> dec = {"decode", path("o.jpg"), path("o.ppm")};

    Result piped = tool(enc);
    EXPECT_EQ(0, piped.rc);
    EXPECT_EQ("", piped.err);
    Result pipedDec = tool(dec);
    EXPECT_EQ(0, pipedDec.rc);
    EXPECT_EQ("", pipedDec.err);

    std::string term = toolOnTerminal(enc);
    EXPECT_NE(term.find("encoding"), std::string::npos) << term;
    EXPECT_NE(term.find("optimizing"), std::string::npos) << term;
    EXPECT_NE(term.find("%"), std::string::npos) << term;
    EXPECT_NE(toolOnTerminal(dec).find("decoding"), std::string::npos);

    std::vector<std::string> quiet = enc;
    quiet.insert(quiet.begin(), "--quiet");
    EXPECT_EQ("", toolOnTerminal(quiet));
}

TEST_F(ToolTest, QuietSilencesWarnings) {
    writePng(path("a.png"), oracle::synth(16, 16, 3, 12), 16, true);
    Result loud = tool({"encode", path("a.png"), path("o.jpg")});
    EXPECT_EQ(0, loud.rc);
    EXPECT_EQ(2, std::count(loud.err.begin(), loud.err.end(), '\n')) << loud.err;
    Result quiet = tool({"encode", "--quiet", path("a.png"), path("o.jpg")});
    EXPECT_EQ(0, quiet.rc);
    EXPECT_EQ("", quiet.err);
}

TEST_F(ToolTest, EncodeToStandardOutput) {
    oracle::Image img = oracle::synth(33, 17, 3, 13);
    Result r = tool({"encode", "-q", "90", "-", "-"}, pnm(img));
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_GT(oracle::psnr(img, oracle::decode(Bytes(r.out.begin(), r.out.end())).img), 20);
}

TEST_F(ToolTest, DemoPrintsTable) {
    Result r = tool({"demo", "--size", "96x64"});
    ASSERT_EQ(0, r.rc) << r.err;
    EXPECT_NE(r.out.find("96 x 64"), std::string::npos);
    EXPECT_NE(r.out.find("mode"), std::string::npos);
    for (const char* mode : {"baseline", "progressive", "optimized"}) {
        for (const char* q : {" 50 ", " 75 ", " 90 "}) {
            std::size_t at = r.out.find(std::string(mode));
            bool found = false;
            for (; at != std::string::npos; at = r.out.find(mode, at + 1)) {
                std::string line = r.out.substr(at, r.out.find('\n', at) - at);
                if (line.find(q) != std::string::npos) {
                    found = true;
                    // bytes, bits/px, PSNR and two speeds follow the quality.
                    std::istringstream s(line.substr(line.find(q) + std::strlen(q)));
                    double bytes = 0, bpp = 0, psnr = 0, enc = 0, dec = 0;
                    s >> bytes >> bpp >> psnr >> enc >> dec;
                    EXPECT_GT(bytes, 100);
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
