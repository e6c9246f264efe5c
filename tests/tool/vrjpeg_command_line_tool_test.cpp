// vrjpeg's command line (tools/vrjpeg.cpp) run as a process: errors and usage, help and
// version, the progress bar and warnings, and the conventions of cjpeg it keeps.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

// Checks the command-line contract of the vrjpeg tool by running it as a process in a fixture
// directory and comparing its exit code, standard output, standard error and written files with
// what is expected. Exit code 1 stands for a file or image that cannot be processed, 2 for a
// command line that cannot be understood, and 0 for success even with warnings. Where behaviour
// follows cjpeg, the same image goes through both programs and the resulting JPEG files are
// compared. Without VRJ_TOOL_PATH a single skipped test takes the place of all this.
TEST(CommandLineTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- errors ---------------------------------------------------------------

TEST_F(ToolTest, ErrorsExitWithOneLineAndLeaveNoFile) {
    oracle::Image rgb = oracle::synth(64, 64, 3, 10);
    write_file(path("in.ppm"), pnm(rgb));
    Bytes jpeg = read_file(cjpeg(rgb, {}, "good.jpg"));
    // Half of a good file keeps the SOI marker at its start, so the tool takes it for a JPEG and
    // fails on the missing data rather than on the file type.
    Bytes cut(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
    write_file(path("cut.jpg"), cut);
    write_file(path("junk.bin"), std::string("this is no image at all"));
    // The 64 x 64 RGB image needs 12288 sample bytes, so 3000 bytes hold the whole header and end
    // inside the rows.
    write_file(path("short.ppm"), pnm(rgb).substr(0, 3000));
    // A header with no samples after it: 70000 is above the 65535 that a 16-bit JPEG dimension can
    // hold, and the expected message shows that the size is refused before the missing data is
    // noticed.
    write_file(path("big.pgm"), std::string("P5\n70000 2\n255\n"));
    write_file(path("bad.pam"),
               std::string("P7\nWIDTH 2\nHEIGHT 2\nDEPTH 2\nMAXVAL 255\nTUPLTYPE FOO\nENDHDR\n"));
    write_file(path("cmyk.pam"), pnm(oracle::synth(8, 8, 4, 1)));
    // A DQT segment whose length field is too short for any table.
    write_file(path("bad.jpg"), std::string("\xFF\xD8\xFF\xDB\x00\x01junk", 10));
    // Taken after the last input is written and before the first run, so that a partial or
    // temporary output left by a failing case shows up as a difference.
    const std::vector<std::string> before = listing();

    // Names are relative to the fixture directory, which keeps the expected messages free of its
    // path. Each case needs at least two arguments, as the trace below reads args[1].
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the whole first line after "vrjpeg: " starts with this
    } cases[] = {
        {{"decode", "missing.jpg", "o.png"}, "missing.jpg: No such file or directory"},
        {{"decode", "in.ppm", "o.png"}, "in.ppm: not a JPEG file (no SOI marker at its start)"},
        {{"decode", "bad.jpg", "o.png"}, "bad.jpg: Bad input JPEG stream"},
        {{"decode", "--strict", "cut.jpg", "o.png"}, "cut.jpg: Bad input JPEG stream"},
        {{"decode", "cut.jpg", "o.ppm", "-strict"}, "cut.jpg: Bad input JPEG stream"},
        {{"decode", "-", "o.ppm"}, "standard input: not a JPEG file"},
        {{"decode", ".", "o.ppm"}, ".: Is a directory"},
        {{"info", "junk.bin"}, "junk.bin: not a JPEG file"},
        {{"info", "bad.jpg"}, "bad.jpg: Bad input JPEG stream"},
        {{"encode", "missing.ppm", "o.jpg"}, "missing.ppm: No such file or directory"},
        {{"encode", "junk.bin", "o.jpg"}, "junk.bin: not a JPEG, PNG, PPM, PGM or PAM file"},
        {{"encode", "--strict", "cut.jpg", "o.jpg"}, "cut.jpg: Bad input JPEG stream"},
        {{"encode", "short.ppm", "o.jpg"}, "short.ppm: file ends inside the image data"},
        {{"encode", "big.pgm", "o.jpg"}, "big.pgm: image of 70000 x 2 is larger than JPEG allows"},
        {{"encode", "bad.pam", "o.jpg"}, "bad.pam: unsupported PAM TUPLTYPE 'FOO'"},
        {{"encode", "--sampling", "3x1,2x1,1x1", "in.ppm", "o.jpg"},
         "o.jpg: Not supported JPEG format: fractional subsampling not supported"},
        {{"encode", "--sampling", "2x2,1x1", "in.ppm", "o.jpg"},
         "o.jpg: --sampling lists 2 components, the image has 3"},
        {{"encode", "--grayscale", "cmyk.pam", "o.jpg"},
         "cmyk.pam: --grayscale takes a gray or RGB image"},
        {{"encode", "in.ppm", "nodir/o.jpg"}, "nodir/o.jpg: No such file or directory"},
        {{"encode", "in.ppm", "."}, ".: Is a directory"},
        {{"decode", "good.jpg", "nodir/o.png"}, "nodir/o.png: No such file or directory"},
        {{"decode", "--grayscale", "good.jpg", "o.ppm"},
         "o.ppm: PPM cannot hold a 1-component GRAYSCALE image; write a .pgm or .png file"},
    };
    for (const Case& c : cases) {
        // Runs inside dir so that the bare names resolve. Standard input is empty, which is why
        // the case reading "-" expects the complaint about a file that is not a JPEG.
        Result r = run(VRJ_TOOL_PATH, c.args, "", dir);
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_EQ(1, r.rc);
        // rfind with position 0 can match at the start alone, so this is a prefix test: the
        // message may go on after the expected text but nothing may come before it.
        EXPECT_EQ(0u, r.err.rfind("vrjpeg: " + c.message, 0)) << r.err;
        EXPECT_TRUE(oneLine(r.err)) << r.err;
        EXPECT_EQ("", r.out);
        EXPECT_EQ(before, listing());
    }

    // A failed run leaves an existing output as it was.
    write_file(path("keep.png"), std::string("old"));
    EXPECT_EQ(1, tool({"decode", "--strict", path("cut.jpg"), path("keep.png")}).rc);
    EXPECT_EQ("old", asString(read_file(path("keep.png"))));

    // --verbose adds the library's raise site.
    Result v = tool({"--verbose", "decode", path("bad.jpg"), path("o.png")});
    EXPECT_EQ(1, v.rc);
    // The text stops after "src/" so that the test does not depend on which source file or line
    // raises the error.
    EXPECT_NE(v.err.find("bad.jpg: Bad input JPEG stream (at src/"), std::string::npos) << v.err;
}

TEST_F(ToolTest, UsageErrorsExitTwo) {
    // This PPM also serves as the input of the decode and info cases. Reading it as a JPEG would
    // fail with exit code 1, so the expected 2 also shows that the arguments are checked before
    // the file's content.
    write_file(path("in.ppm"), pnm(oracle::synth(8, 8, 3, 1)));
    const std::string in = path("in.ppm"), out = path("o.jpg");
    // The cases cover missing and surplus file names, unknown commands and options, options of
    // another command, values that are malformed or out of range, and options that exclude each
    // other. A restart interval of 70000, for one, does not fit the 16 bits JPEG gives it.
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
        {"encode", "-o", in, out},  // --optimize or --outfile
        {"-ver"},                   // --verbose or --version
        {"encode", "--progressive=yes", in, out},
        {"encode", "--restart", "2x", in, out},
        {"encode", "--outfile", out, in, in},
        {"decode", "--outfile"},
        {"demo", "extra"},
        {"encode", "--threads", "0", in, out},
        {"encode", "--threads", "65", in, out},
        {"info", "--threads", "2", in},
    };
    for (const auto& args : cases) {
        Result r = tool(args);
        std::string cmd;
        for (const std::string& a : args) cmd += a + " ";
        EXPECT_EQ(2, r.rc) << cmd;
        EXPECT_EQ(0u, r.err.rfind("vrjpeg: ", 0)) << cmd << r.err;
        EXPECT_TRUE(oneLine(r.err)) << cmd << r.err;
        // The newline in the searched text, together with the one-line check above, puts the hint
        // at the very end of the message.
        EXPECT_NE(r.err.find("; try 'vrjpeg --help'\n"), std::string::npos) << cmd << r.err;
        EXPECT_EQ("", r.out) << cmd;
        EXPECT_FALSE(exists(out));
    }
}

TEST_F(ToolTest, HelpAndVersion) {
    // The first element spells out its type because the element type of the braced list is deduced
    // from it; the bare lists after it then convert to the same vector.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"encode", "--help"}, {"decode", "-h"}}) {
        Result r = tool(args);
        EXPECT_EQ(0, r.rc);
        // Help that was asked for is a result, so it goes to standard output and standard error
        // stays empty.
        EXPECT_EQ("", r.err);
        for (const char* word :
             {"Usage: vrjpeg", "encode [options] IN OUT", "decode [options] IN OUT",
              "info [--json] IN", "--quality", "--progressive", "--optimize", "--extended",
              "--restart", "--sampling", "--density", "--units", "--no-jfif", "--banner", "--raw",
              "--quiet", "--verbose", "--grayscale", "--outfile"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    // "--vers" is long enough to exclude --verbose, whereas "-ver" fits both options and is among
    // the usage errors above.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"-V"}, {"--vers"}, {"encode", "--version"}}) {
        Result v = tool(args);
        EXPECT_EQ(0, v.rc);
        // VrJVersion() is called in the test process, so this equality needs the test and the tool
        // to be built with the same version of the library.
        EXPECT_EQ(std::string("vrjpeg ") + VRJ_TOOL_VERSION + " (vrjpeg40 library " + VrJVersion() +
                      ")\n",
                  v.out);
    }
}

// ---- progress and demo ------------------------------------------------------

TEST_F(ToolTest, ProgressBarOnlyOnTerminal) {
    // A chroot without /dev/pts has no pseudo-terminals to test with.
    const int pty = posix_openpt(O_RDWR | O_NOCTTY);
    // The descriptor is a probe and nothing more. GTEST_SKIP leaves the test, so close is not
    // reached with a negative descriptor, and errno is read before another call can change it.
    if (pty < 0) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    close(pty);
    write_file(path("in.ppm"), pnm(oracle::synth(96, 200, 3, 11)));
    // --optimize is there for the "optimizing" phase that the terminal output is searched for
    // below.
    const std::vector<std::string> enc = {"encode", "--optimize", path("in.ppm"), path("o.jpg")};
    // Decodes the file that enc writes, so a run of enc has to come first.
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
    // Inserted before the command name, so this also checks that a general option is accepted
    // ahead of "encode".
    quiet.insert(quiet.begin(), "--quiet");
    EXPECT_EQ("", toolOnTerminal(quiet));
}

TEST_F(ToolTest, QuietSilencesWarnings) {
    writePng(path("a.png"), oracle::synth(16, 16, 3, 12), 16, true);
    Result loud = tool({"encode", path("a.png"), path("o.jpg")});
    EXPECT_EQ(0, loud.rc);
    // Each warning ends in one newline, so counting newlines counts warnings: this PNG gives two,
    // and the exit code is still 0.
    EXPECT_EQ(2, std::count(loud.err.begin(), loud.err.end(), '\n')) << loud.err;
    Result quiet = tool({"encode", "--quiet", path("a.png"), path("o.jpg")});
    EXPECT_EQ(0, quiet.rc);
    EXPECT_EQ("", quiet.err);
}

TEST_F(ToolTest, EncodeToStandardOutput) {
    // Neither side is a multiple of 8 or 16 (33 = 2 x 16 + 1, 17 = 16 + 1), so the right and
    // bottom edges end in partly filled blocks.
    oracle::Image img = oracle::synth(33, 17, 3, 13);
    Result r = tool({"encode", "-q", "90", "-", "-"}, pnm(img));
    ASSERT_EQ(0, r.rc) << r.err;
    // The bound of 20 dB is loose on purpose of the check: it shows that the pipe carried a
    // complete JPEG of this image, not how good the encoding is.
    EXPECT_GT(oracle::psnr(img, oracle::decode(Bytes(r.out.begin(), r.out.end())).img), 20);
}

// ---- conventions ----------------------------------------------------------------

unsigned restartInterval(const Bytes& jpeg) {
    // 0xDD is the DRI marker. Its segment is FF DD, a two-byte length, then the interval with the
    // high byte first, so the value sits at offsets 4 and 5: bytes 01 2C give 256 + 44 = 300.
    for (const oracle::Segment& s : oracle::segments(jpeg))
        if (s.code == 0xDD) return (jpeg[s.offset + 4] << 8) | jpeg[s.offset + 5];
    // A file without a DRI segment reads the same as one with interval 0, so the "-restart 0" case
    // does not care which of the two a program writes.
    return 0;
}

// -restart N counts MCU rows and NB MCUs, as cjpeg counts them.
TEST_F(ToolTest, RestartCountsAsCjpeg) {
    // A width of 100 makes the sampling matter. With cjpeg's default 2x2 an MCU is 16 pixels wide
    // and a row has 7, so "-restart 3" means 21; with 1x1 sampling, or in gray, a row has 13, so
    // two gray rows mean 26.
    const oracle::Image rgb = oracle::synth(100, 40, 3, 18);
    const oracle::Image gray = oracle::synth(100, 40, 1, 18);
    struct Case {
        const oracle::Image* img;
        std::vector<std::string> args;
    } cases[] = {
        {&rgb, {"-restart", "1"}},
        {&rgb, {"-restart", "3"}},
        {&rgb, {"-restart", "5B"}},
        {&rgb, {"-restart", "2b"}},
        {&rgb, {"-restart", "1", "-sample", "1x1"}},
        {&rgb, {"-restart", "2", "-sample", "2x1"}},
        {&gray, {"-restart", "2"}},
        {&rgb, {"-restart", "0"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> peer = c.args;
        // This option goes to cjpeg alone; the tool has to recognise the gray image from its input
        // file.
        if (c.img->comps == 1) peer.push_back("-grayscale");
        // Reads args[3] whenever there are more than two arguments, so a case must have either two
        // or four.
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : ""));
        const Bytes ref = read_file(cjpeg(*c.img, peer, "ref.jpg"));
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // One file name serves gray and RGB images, so the name does not tell the tool which of
        // them it gets.
        write_file(path("in.pnm"), pnm(*c.img));
        args.insert(args.end(), {path("in.pnm"), path("ours.jpg")});
        ASSERT_EQ(0, tool(args).rc);
        EXPECT_EQ(restartInterval(ref), restartInterval(read_file(path("ours.jpg"))));
    }
}

// Any unique prefix of an option, with one dash or two, before or after the files.
TEST_F(ToolTest, OptionsByUniquePrefix) {
    write_file(path("in.ppm"), pnm(oracle::synth(40, 24, 3, 19)));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> json;  // parts of the info report of the result
    } cases[] = {
        {{"-prog", "-opt", "-qual", "90"}, {"\"compression\":\"progressive\""}},
        {{"--prog", "--optim"}, {"\"compression\":\"progressive\""}},
        {{"-gray"}, {"\"color_space\":\"grayscale\"", "\"components\":[{\"id\":1"}},
        {{"-grey"}, {"\"color_space\":\"grayscale\""}},
        {{"--sam=1x1"}, {"{\"id\":1,\"h\":1,\"v\":1"}},
        {{"-rest", "1B"}, {"\"restart_interval\":1"}},
        {{"--no-j"}, {"\"jfif\":null"}},
        {{"-ext"}, {"\"compression\":\"extended\""}},
        {{"-dens", "72x72", "-un", "dpcm"}, {"\"units\":\"dpcm\",\"x_density\":72"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"encode"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0]);
        args.insert(args.end(), {path("in.ppm"), path("o.jpg")});
        Result r = tool(args);
        ASSERT_EQ(0, r.rc) << r.err;
        // "-js" is itself a shortened --json, so the info command's options are covered by the
        // same rule.
        Result info = tool({"info", "-js", path("o.jpg")});
        for (const std::string& part : c.json)
            EXPECT_NE(info.out.find(part), std::string::npos) << part << "\n" << info.out;
    }
    // Options after the files, and -outfile, give the same bytes.
    ASSERT_EQ(0, tool({"encode", "-q", "80", path("in.ppm"), path("a.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), path("b.jpg"), "-q", "80"}).rc);
    ASSERT_EQ(0, tool({"encode", "-quality", "80", "-outfile", path("c.jpg"), path("in.ppm")}).rc);
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), "-outf", path("d.jpg"), "-q", "80"}).rc);
    // No input is named here: with -outfile given, the tool reads standard input, which the last
    // argument connects to in.ppm.
    Result stdinOut = run(VRJ_TOOL_PATH, {"encode", "-q", "80", "-outfile", path("e.jpg")}, "", "",
                          path("in.ppm"));
    ASSERT_EQ(0, stdinOut.rc) << stdinOut.err;
    for (const char* n : {"b.jpg", "c.jpg", "d.jpg", "e.jpg"})
        EXPECT_EQ(read_file(path("a.jpg")), read_file(path(n))) << n;
    ASSERT_EQ(0, tool({"decode", path("a.jpg"), path("a.png")}).rc);
    ASSERT_EQ(0, tool({"decode", "-outfile", path("b.png"), path("a.jpg")}).rc);
    EXPECT_EQ(read_file(path("a.png")), read_file(path("b.png")));
    // "--" ends the options: a file may start with a dash.
    write_file(path("-in.ppm"), read_file(path("in.ppm")));
    // Run inside dir with bare names, since path() would put the directory in front and the
    // argument would no longer start with a dash.
    Result dash = run(VRJ_TOOL_PATH, {"encode", "-q", "80", "--", "-in.ppm", "f.jpg"}, "", dir);
    ASSERT_EQ(0, dash.rc) << dash.err;
    EXPECT_EQ(read_file(path("a.jpg")), read_file(path("f.jpg")));
}

// -grayscale makes the luma cjpeg makes from the same RGB image.
TEST_F(ToolTest, GrayscaleAsCjpeg) {
    const oracle::Image rgb = oracle::synth(64, 48, 3, 20);
    write_file(path("in.ppm"), pnm(rgb));
    const Bytes ref = read_file(cjpeg(rgb, {"-grayscale", "-quality", "95"}, "ref.jpg"));
    // ref.jpg is already gray, so the second round checks that -grayscale also accepts a JPEG
    // input that has nothing left to convert.
    for (const char* input : {"in.ppm", "ref.jpg"}) {
        SCOPED_TRACE(input);
        ASSERT_EQ(0, tool({"encode", "-grayscale", "-q", "95", path(input), path("g.jpg")}).rc);
        oracle::Coefficients coefs = oracle::read_coefficients(read_file(path("g.jpg")));
        // Stops here if chroma was kept, since the comparison below needs two images of one
        // component.
        ASSERT_EQ(1u, coefs.comps.size());
        EXPECT_EQ(oracle::Space::Gray, coefs.space);
        // The name's first letter picks the bound. From in.ppm both files are one encoding away
        // from the same pixels; from ref.jpg the image is decoded and encoded a second time, which
        // adds loss, so 38 dB is enough.
        EXPECT_GT(
            oracle::psnr(oracle::decode(ref).img, oracle::decode(read_file(path("g.jpg"))).img),
            input[0] == 'i' ? 42 : 38);
    }
}

// info describes every file it is given; a bad one is reported and the rest still described.
TEST_F(ToolTest, InfoOnSeveralFiles) {
    const std::string a = cjpeg(oracle::synth(30, 20, 3, 21), {}, "a.jpg");
    const std::string b = cjpeg(oracle::synth(20, 10, 1, 22), {"-grayscale"}, "b.jpg");
    // The missing file stands between two good ones, so the report on b.jpg proves that the run
    // went on after the error.
    Result text = run(VRJ_TOOL_PATH, {"info", "a.jpg", "missing.jpg", "b.jpg"}, "", dir);
    // One unreadable file makes the exit code 1 even though the other two were described.
    EXPECT_EQ(1, text.rc);
    EXPECT_NE(text.out.find("a.jpg:\n  size:             30 x 20"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("b.jpg:\n  size:             20 x 10"), std::string::npos) << text.out;
    EXPECT_EQ("vrjpeg: missing.jpg: No such file or directory\n", text.err);
    Result json = tool({"info", "--json", a, b});
    EXPECT_EQ(0, json.rc);
    // With --json each file gives one line holding a complete JSON value, so the output can be
    // checked line by line instead of as one array.
    std::istringstream lines(json.out);
    int count = 0;
    // The count rises after each line that getline delivers, so the newline at the end of the
    // output does not add an empty third line.
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(JsonCheck{line}.whole());
    EXPECT_EQ(2, count);
}

}  // namespace

#endif
