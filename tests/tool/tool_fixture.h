// tool_fixture: what the tests of the vrjpeg process share: the runners,
// the image formats they write and read back, and the ToolTest fixture.
#ifndef VRJ_TESTS_TOOL_TOOL_FIXTURE_H
#define VRJ_TESTS_TOOL_TOOL_FIXTURE_H

#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oracle/oracle.h"
#include "support/output_params.h"
#include "support/tool_process.h"
#include "vrjpeg.h"
#include "vrjstreams.h"

namespace tooltest {

using Bytes = std::vector<std::uint8_t>;

using toolproc::exists;
using toolproc::read_file;
using toolproc::Result;
using toolproc::write_file;

// Runs prog with args, standard input and output through pipes.
inline Result run(const std::string& prog, const std::vector<std::string>& args,
                  const std::string& input = "", const std::string& cwd = "",
                  const std::string& stdinFile = "") {
    // Input and stdinFile are two ways to feed the child: the tests pass text in input, or name a
    // file in stdinFile and leave input empty. An empty cwd is what the tests pass when they use
    // full paths.
    return toolproc::run_piped(prog, args, input, cwd, stdinFile);
}

// Runs the vrjpeg binary whose path the build puts in VRJ_TOOL_PATH. The working directory stays
// at run's default, so callers give full paths from ToolTest::path; tests that want short names in
// the messages call run with the test's directory instead.
inline Result tool(const std::vector<std::string>& args, const std::string& input = "") {
    return run(VRJ_TOOL_PATH, args, input);
}

// The whole first line of standard error, and whether there was only one.
inline bool oneLine(const std::string& err) {
    // The count comes first on purpose: for an empty string it is 0, so && stops before back(),
    // which must not be called on an empty string. "a\nb" has one newline but fails on the second
    // half, because text follows it.
    return std::count(err.begin(), err.end(), '\n') == 1 && err.back() == '\n';
}

// Runs the tool with a pseudo-terminal as its standard error (and output);
// returns everything the terminal received.
inline std::string toolOnTerminal(const std::vector<std::string>& args) {
    // forkpty gives the child the terminal's other end as its standard input, output and error, so
    // the tool's own terminal checks see a real one. The parent keeps master and reads what the
    // child prints.
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VRJ_TOOL_PATH));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VRJ_TOOL_PATH, argv.data());
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the stdio buffers copied from the test process, and its status 127 then fails the exit
        // check below.
        _exit(127);
    }
    std::string text;
    char buf[4096];
    // The parent reads until the terminal closes and waits for the child afterwards. Waiting first
    // could hang: a child that fills the terminal's buffer blocks in write until somebody reads.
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

inline std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }
using toolproc::read_text;
// Only oracle::Error counts as "not a JPEG"; other exceptions pass through and fail the test that
// called.
inline bool decodesAsJpeg(const Bytes& data) {
    try {
        return oracle::decode(data).img.width > 0;
    } catch (const oracle::Error&) {
        return false;
    }
}

// Not inline: so inlined, GCC 12 warns falsely of a copy out of bounds.
Bytes withPrefix(const std::string& prefix, const Bytes& body) {
    // The prefix is copied by its length, not up to a NUL, so signatures with embedded zero bytes
    // such as "Exif\0\0" come through whole if the caller built the string with an explicit size.
    Bytes b(prefix.begin(), prefix.end());
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// The component count picks the format: 1 gives PGM (P5), 3 gives PPM (P6), and otherwise a PAM
// marked as CMYK with a depth of 4. The P6 header carries a comment line, so the tool's reader has
// to skip one whenever a test feeds it an RGB image.
inline std::string pnm(const oracle::Image& img) {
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
inline std::string pnmVariant(const oracle::Image& img, bool sixteen) {
    std::ostringstream s;
    std::string body;
    if (sixteen) {
        // A maxval of 65535 makes each sample two bytes, high byte first. The high byte is the
        // 8-bit sample and the low byte is derived from it: v = 0x10 gives 0x10 0x4A. The low
        // bytes thus vary, and a reader that swapped the two would yield another picture.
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
            // The alpha byte follows the last sample of a pixel, where i % comps is comps - 1:
            // with 3 components after i = 2, 5, 8, with 1 after every sample. This matches the
            // DEPTH of comps + 1 in the header.
            if (i % img.comps == static_cast<std::size_t>(img.comps) - 1) body += '\x80';
        }
    }
    return s.str() + body;
}

// Reads the P5/P6/P7 files the tool writes (no comments in its headers).
inline oracle::Image readPnm(const Bytes& data) {
    oracle::Image img;
    std::string text = asString(data);
    std::size_t body;
    if (text.compare(0, 2, "P7") == 0) {
        // The samples start right after the ENDHDR line, whose seven characters include the
        // newline. Parsing stops at that point, so sample bytes that happen to look like text are
        // not taken for header words.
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
        // tellg stands just behind the maxval digits, and exactly one whitespace byte separates
        // them from the samples. Skipping more whitespace would eat samples whose value is 10 or
        // 32.
        body = static_cast<std::size_t>(h.tellg()) + 1;
        img.comps = magic == "P5" ? 1 : 3;
    }
    img.pixels.assign(data.begin() + static_cast<long>(body), data.end());
    // The size check catches a raster that is cut short or has bytes left over: a 75 x 50 RGB file
    // must hold 11250 sample bytes. It is an EXPECT because gtest's ASSERT macros work only in
    // functions that return void.
    EXPECT_EQ(img.pixels.size(), static_cast<std::size_t>(img.width) * img.height * img.comps);
    return img;
}

// PNG fixtures through libpng: 8 or 16 bits, with or without alpha.
inline void writePng(const std::string& path, const oracle::Image& img, int depth, bool alpha,
                     bool interlace = false) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here with a nonzero value, which makes the assertion
    // fail and leaves the function. It has to stand before the first libpng call that can write.
    ASSERT_EQ(0, setjmp(png_jmpbuf(png)));
    png_init_io(png, f);
    int type = img.comps == 1 ? (alpha ? PNG_COLOR_TYPE_GRAY_ALPHA : PNG_COLOR_TYPE_GRAY)
                              : (alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB);
    png_set_IHDR(png, info, img.width, img.height, depth, type,
                 interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Gives 7 passes for Adam7 and 1 without interlacing. The full image is sent once per pass,
    // which is why the rows are built again inside the pass loop.
    const int passes = png_set_interlace_handling(png);
    const int ch = img.comps + (alpha ? 1 : 0);
    const int bytes = depth / 8;
    // One row holds width x channels x bytes per sample: a 67-pixel RGB row takes 201 bytes at 8
    // bits and 402 at 16.
    std::vector<png_byte> row(static_cast<std::size_t>(img.width) * ch * bytes);
    // libpng picks the pixels of each interlace pass from the full rows.
    for (int pass = 0; pass < passes; ++pass) {
        for (int y = 0; y < img.height; ++y) {
            png_byte* p = row.data();
            for (int x = 0; x < img.width; ++x) {
                for (int c = 0; c < ch; ++c) {
                    // Channels past the colour samples are alpha, a ramp that wraps at 256: x = 36
                    // gives 252 and x = 37 gives 259 - 256 = 3. The alpha therefore varies, and a
                    // tool that blended with it instead of dropping it would change the colours.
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

inline oracle::Image readPng(const std::string& path) {
    oracle::Image img;
    png_image pi;
    std::memset(&pi, 0, sizeof pi);
    pi.version = PNG_IMAGE_VERSION;
    EXPECT_TRUE(png_image_begin_read_from_file(&pi, path.c_str())) << path;
    // The first call fills pi.format with what the file holds. Overwriting it asks libpng to
    // convert to plain 8-bit RGB or gray, and PNG_IMAGE_SIZE depends on the new format, so the
    // format must be set before the buffer is sized.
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
    // A reference, not a copy: the checked string must outlive the checker. i is the read
    // position, shared by the methods below; each moves it past what it accepted.
    const std::string& s;
    std::size_t i = 0;
    void ws() {
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    }
    bool lit(const char* t) {
        std::size_t n = std::strlen(t);
        // compare looks at no more than n characters from i, so a text that ends early simply
        // differs and i stays where it was for the next candidate.
        if (s.compare(i, n, t) != 0) return false;
        i += n;
        return true;
    }
    bool str() {
        if (s[i] != '"') return false;
        // A backslash skips the character after it, so an escaped quote does not end the string.
        // If the text ends before the closing quote, i is at or past the end and the result is
        // false.
        for (++i; i < s.size() && s[i] != '"'; ++i)
            if (s[i] == '\\') ++i;
        return i++ < s.size();
    }
    // Recursive descent: a container calls value for its members, so nesting follows the call
    // stack. Reading s[i] at i == size() yields a NUL, which matches none of the expected
    // characters, so a text that ends early is refused.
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
                // After a comma the loop demands another member, so a trailing comma as in [1,]
                // fails: the next value() meets the bracket and matches no literal.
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
        // One value and then nothing but whitespace must make up the text, so two objects in a row
        // fail here.
        bool ok = value();
        ws();
        return ok && i == s.size();
    }
};

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterized tests have names such as RoundTripsThroughLibjpeg/gray_pgm; the slash
        // would otherwise ask for a nested directory.
        std::replace(name.begin(), name.end(), '/', '_');
        dir = std::string(VRJ_TEST_TMP_DIR) + "/tool_" + name;
        // Clears what an earlier run left, since several tests check that a file does not exist.
        // Nothing removes the directory afterwards, so a failed test's files can be looked at. The
        // name lacks the suite, so tests that share this fixture need distinct names.
        run("rm", {"-rf", dir});
        mkdir(dir.c_str(), 0777);
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // Names of the files in the test's directory.
    std::vector<std::string> listing() const {
        // ls sorts its output, so two listings of an unchanged directory compare equal; -A
        // includes dot files. Names are split at whitespace, so a file name with a space would
        // count as two.
        Result r = run("ls", {"-A", dir});
        std::vector<std::string> names;
        std::istringstream s(r.out);
        for (std::string n; s >> n;) names.push_back(n);
        return names;
    }
    std::string cjpeg(const oracle::Image& img, const std::vector<std::string>& args,
                      const std::string& name) {
        // Writes the image as name.src.pnm beside the result and has libjpeg's cjpeg encode it.
        // Returns the full path of the JPEG. The check is an EXPECT since the function returns a
        // value, so after a failure the caller goes on with a path that may not exist.
        write_file(path(name + ".src.pnm"), pnm(img));
        std::vector<std::string> a = args;
        a.insert(a.end(), {"-outfile", path(name), path(name + ".src.pnm")});
        Result r = run("cjpeg", a);
        EXPECT_EQ(0, r.rc) << r.err;
        return path(name);
    }
    std::string dir;
};

}  // namespace tooltest

#endif  // VRJ_TESTS_TOOL_TOOL_FIXTURE_H
