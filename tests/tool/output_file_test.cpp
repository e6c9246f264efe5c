// How vrjpeg writes its output when the run is raced, cut short or limited:
// a hard-linked output swapped for a symlink mid-run, names of 241 to 255
// bytes, every catchable ending signal and a file size limit (unnamed and
// named temporary files alike), an input rewritten between the two passes
// of transform --optimize, a writable file in a read-only folder (as an
// unprivileged user), a terminal as standard output, and a huge interlaced
// PNG header under a memory limit. Each case runs in a folder of its own.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

TEST(OutputFile, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "oracle/oracle.h"
#include "support/heap_counted.h"
#include "support/tool_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using toolproc::read_text;
using toolproc::write_file;

std::string ppm(const oracle::Image& img) {
    std::string s =
        "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
    s.append(img.pixels.begin(), img.pixels.end());
    return s;
}

// RGB noise: a JPEG of it is about as large as the samples.
std::string noisePpm(int w, int h) {
    std::mt19937 gen(7);
    std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (int i = 0; i < w * h * 3; ++i) s.push_back(static_cast<char>(gen() & 255));
    return s;
}

bool isJpeg(const std::string& s) {
    return s.size() > 4 && static_cast<unsigned char>(s[0]) == 0xFF &&
           static_cast<unsigned char>(s[1]) == 0xD8;
}

// How the tool is started.
struct Spawn {
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=value added
    std::string cwd;
    rlim_t fileLimit = RLIM_INFINITY;
    rlim_t memoryLimit = RLIM_INFINITY;
    bool asNobody = false;
    int ignored = 0;  // a signal the tool starts ignoring
    int stdoutFd = -1;
};

// Starts the tool; standard error goes to errPath, standard input is empty.
pid_t start(const Spawn& s, const std::string& errPath) {
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(s.stdoutFd >= 0 ? s.stdoutFd : null, 1);
        dup2(err, 2);
        if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(126);
        const rlimit core{0, 0};
        setrlimit(RLIMIT_CORE, &core);
        if (s.fileLimit != RLIM_INFINITY) {
            const rlimit f{s.fileLimit, s.fileLimit};
            setrlimit(RLIMIT_FSIZE, &f);
        }
        if (s.memoryLimit != RLIM_INFINITY) {
            const rlimit m{s.memoryLimit, s.memoryLimit};
            setrlimit(RLIMIT_AS, &m);
        }
        if (s.ignored) signal(s.ignored, SIG_IGN);
        if (s.asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(125);
        for (const std::string& e : s.env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv{const_cast<char*>(VRJ_TOOL_PATH)};
        for (const std::string& a : s.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VRJ_TOOL_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

// Exit status, or 128 + the signal that ended it.
int finish(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class OutputFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = std::string(VRJ_TEST_TMP_DIR) + "/output_" + name;
        std::system(("rm -rf '" + dir + "'").c_str());
        mkdir(VRJ_TEST_TMP_DIR, 0777);
        mkdir(dir.c_str(), 0777);
    }
    std::string path(const std::string& n) const { return dir + "/" + n; }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        std::ostringstream cmd;
        FILE* p = popen(("ls -A '" + dir + "'").c_str(), "r");
        char line[4096];
        while (p && fgets(line, sizeof line, p)) {
            std::string n(line);
            if (!n.empty() && n.back() == '\n') n.pop_back();
            names.push_back(n);
        }
        if (p) pclose(p);
        return names;
    }
    // Whether pid holds a file of the folder open: named or unnamed.
    bool holds(pid_t pid, const std::string& suffix) const {
        for (int fd = 3; fd < 32; ++fd) {
            char link[4096];
            const std::string proc = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
            const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            const std::string target(link, static_cast<std::size_t>(n));
            if (target.rfind(dir + "/", 0) == 0 && target.find(suffix) != std::string::npos)
                return true;
        }
        return false;
    }
    bool tempExists(pid_t pid) const {
        for (const std::string& n : listing())
            if (n.find(".vrjpeg-") != std::string::npos) return true;
        return holds(pid, "(deleted)");
    }
    std::string dir;
};

// A FIFO input: the tool is past its checks once it waits for the rows.
struct FifoRun {
    int fd = -1;
    pid_t pid = -1;
};

FifoRun startOnFifo(const std::string& fifo, const Spawn& s, const std::string& err) {
    FifoRun r;
    mkfifo(fifo.c_str(), 0644);
    r.pid = start(s, err);
    r.fd = open(fifo.c_str(), O_WRONLY);
    return r;
}

void writeAll(int fd, const std::string& data) {
    for (std::size_t off = 0; off < data.size();) {
        const ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

template <class F>
bool waitFor(F f) {
    for (int i = 0; i < 1000; ++i) {
        if (f()) return true;
        usleep(5000);
    }
    return false;
}

// ---- the hard-link race -----------------------------------------------------------

// out.jpg has a second link; after the checks it is swapped for a symlink to
// another file. The writing goes to the file that was checked (both its
// links would see it), never through the planted link.
TEST_F(OutputFileTest, HardLinkedOutputSwappedForASymlink) {
    const std::string image = ppm(oracle::synth(64, 48, 3, 5));
    write_file(path("out.jpg"), "old");
    ASSERT_EQ(0, link(path("out.jpg").c_str(), path("out2.jpg").c_str()));
    write_file(path("victim.txt"), "victim");
    Spawn s;
    s.args = {"encode", path("in.ppm"), path("out.jpg")};
    FifoRun r = startOnFifo(path("in.ppm"), s, path("err"));
    ASSERT_GE(r.fd, 0);
    // Past the checks: the target is open.
    ASSERT_TRUE(waitFor([&] { return holds(r.pid, "/out.jpg"); }));
    ASSERT_EQ(0, symlink("victim.txt", path("planted").c_str()));
    ASSERT_EQ(0, rename(path("planted").c_str(), path("out.jpg").c_str()));
    writeAll(r.fd, image);
    close(r.fd);
    EXPECT_EQ(0, finish(r.pid)) << read_text(path("err"));
    EXPECT_EQ("victim", read_text(path("victim.txt")));
    EXPECT_TRUE(isJpeg(read_text(path("out2.jpg"))));
    struct stat st;
    ASSERT_EQ(0, lstat(path("out.jpg").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// ---- long names ----------------------------------------------------------------------

// Names up to the folder's limit: new, replaced and hard-linked outputs, with
// unnamed and named temporary files; nothing else is left.
TEST_F(OutputFileTest, NamesUpToTheLimit) {
    write_file(path("in.ppm"), ppm(oracle::synth(16, 16, 3, 2)));
    for (const char* env : {"", "VRJPEG_NAMED_TEMP=1"}) {
        for (std::size_t len : {241u, 250u, 255u}) {
            const std::string name = std::string(len - 4, 'n') + ".jpg";
            SCOPED_TRACE(std::to_string(len) + " " + env);
            Spawn s;
            s.args = {"encode", "in.ppm", name};
            s.cwd = dir;
            if (*env) s.env = {env};
            EXPECT_EQ(0, finish(start(s, path("err")))) << read_text(path("err"));  // new
            EXPECT_EQ(0, finish(start(s, path("err")))) << read_text(path("err"));  // replaced
            ASSERT_EQ(0, link(path(name).c_str(), path("second.jpg").c_str()));
            EXPECT_EQ(0, finish(start(s, path("err")))) << read_text(path("err"));  // in place
            EXPECT_TRUE(isJpeg(read_text(path("second.jpg"))));
            std::vector<std::string> expected = {"err", "in.ppm", name, "second.jpg"};
            std::vector<std::string> got = listing();
            std::sort(expected.begin(), expected.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(expected, got);
            unlink(path(name).c_str());
            unlink(path("second.jpg").c_str());
        }
    }
}

// ---- signals and limits -----------------------------------------------------------------

// Every catchable signal that ends the tool leaves the old output and no
// temporary file, named or not; a signal the tool was started ignoring
// (nohup) stays ignored.
TEST_F(OutputFileTest, EndingSignalsLeaveNothing) {
    const oracle::Image img = oracle::synth(64, 64, 3, 16);
    const std::string image = ppm(img);
    const int signals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM, SIGUSR1,
                           SIGUSR2, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT};
    for (const char* env : {"", "VRJPEG_NAMED_TEMP=1"}) {
        for (int sig : signals) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " " + env);
            write_file(path("out.jpg"), "old");
            Spawn s;
            s.args = {"encode", path("in.ppm"), path("out.jpg")};
            if (*env) s.env = {env};
            FifoRun r = startOnFifo(path("in.ppm"), s, path("err"));
            ASSERT_GE(r.fd, 0);
            writeAll(r.fd, image.substr(0, image.size() / 2));
            EXPECT_TRUE(waitFor([&] { return tempExists(r.pid); }));
            kill(r.pid, sig);
            EXPECT_EQ(128 + sig, finish(r.pid));
            close(r.fd);
            std::vector<std::string> got = listing();
            std::sort(got.begin(), got.end());
            EXPECT_EQ((std::vector<std::string>{"err", "in.ppm", "out.jpg"}), got);
            EXPECT_EQ("old", read_text(path("out.jpg")));
            unlink(path("in.ppm").c_str());
        }
    }
    // Ignored before the start: the run completes.
    Spawn s;
    s.args = {"encode", path("in.ppm"), path("out.jpg")};
    s.ignored = SIGHUP;
    FifoRun r = startOnFifo(path("in.ppm"), s, path("err"));
    writeAll(r.fd, image.substr(0, image.size() / 2));
    EXPECT_TRUE(waitFor([&] { return tempExists(r.pid); }));
    kill(r.pid, SIGHUP);
    writeAll(r.fd, image.substr(image.size() / 2));
    close(r.fd);
    EXPECT_EQ(0, finish(r.pid)) << read_text(path("err"));
    EXPECT_TRUE(isJpeg(read_text(path("out.jpg"))));
}

// Under a file size limit (ulimit -f) the output cannot be completed: the
// tool ends by SIGXFSZ and no partial file stays.
TEST_F(OutputFileTest, FileSizeLimitLeavesNoPartialFile) {
    write_file(path("in.ppm"), noisePpm(1024, 768));
    for (const char* env : {"", "VRJPEG_NAMED_TEMP=1"}) {
        SCOPED_TRACE(env);
        Spawn s;
        s.args = {"encode", "-q", "100", path("in.ppm"), path("out.jpg")};
        if (*env) s.env = {env};
        s.fileLimit = 1000 * 1024;
        EXPECT_EQ(128 + SIGXFSZ, finish(start(s, path("err")))) << read_text(path("err"));
        std::vector<std::string> got = listing();
        std::sort(got.begin(), got.end());
        EXPECT_EQ((std::vector<std::string>{"err", "in.ppm"}), got);
    }
}

// ---- the input changed between the passes ---------------------------------------------

// transform --optimize reads its input twice; rewritten meanwhile, it is
// named as changed (never an internal error), and no output is left.
TEST_F(OutputFileTest, InputChangedBetweenThePasses) {
    write_file(path("a.ppm"), noisePpm(1200, 900));
    write_file(path("b.ppm"), ppm(oracle::synth(1200, 900, 3, 9)));
    for (const char* n : {"a", "b"}) {
        Spawn s;
        s.args = {"encode", "-q", "95", path(std::string(n) + ".ppm"),
                  path(std::string(n) + ".jpg")};
        ASSERT_EQ(0, finish(start(s, path("err")))) << read_text(path("err"));
    }
    const std::string a = read_text(path("a.jpg")), b = read_text(path("b.jpg"));
    int changed = 0;
    for (int attempt = 0; attempt < 40 && changed < 2; ++attempt) {
        write_file(path("in.jpg"), a);
        unlink(path("out.jpg").c_str());
        Spawn s;
        s.args = {"transform", "--optimize", "--threads", "1", path("in.jpg"), path("out.jpg")};
        const pid_t pid = start(s, path("err"));
        usleep(static_cast<useconds_t>(2000 * attempt));
        write_file(path("in.jpg"), attempt % 2 ? b : a.substr(0, a.size() / 2) + b);
        const int rc = finish(pid);
        const std::string err = read_text(path("err"));
        EXPECT_EQ(std::string::npos, err.find("Internal error")) << err;
        if (rc == 1 &&
            err.find(path("in.jpg") + " changed while it was read") != std::string::npos) {
            ++changed;
            EXPECT_NE(0, access(path("out.jpg").c_str(), F_OK));
        } else if (rc == 0) {
            EXPECT_TRUE(isJpeg(read_text(path("out.jpg"))));
        }
    }
    EXPECT_GT(changed, 0);
}

// ---- a read-only folder -------------------------------------------------------------------

// An unprivileged user's writable file in a folder it cannot write: filled
// in place once complete, with a line that says so; a new file there is
// refused.
TEST_F(OutputFileTest, WritableFileInAReadOnlyFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as nobody";
    char tmpl[] = "/tmp/vrjpeg-ro-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string ro = tmpl;
    chmod(ro.c_str(), 0755);
    write_file(ro + "/in.ppm", ppm(oracle::synth(40, 30, 3, 4)));
    write_file(ro + "/out.jpg", "old");
    ASSERT_EQ(0, chown((ro + "/out.jpg").c_str(), 65534, 65534));
    struct stat before;
    ASSERT_EQ(0, stat((ro + "/out.jpg").c_str(), &before));
    Spawn s;
    s.asNobody = true;
    s.args = {"encode", ro + "/in.ppm", ro + "/out.jpg"};
    EXPECT_EQ(0, finish(start(s, path("err"))));
    const std::string err = read_text(path("err"));
    EXPECT_NE(std::string::npos, err.find("written in place once complete")) << err;
    EXPECT_TRUE(isJpeg(read_text(ro + "/out.jpg")));
    struct stat after;
    ASSERT_EQ(0, stat((ro + "/out.jpg").c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    s.args = {"encode", ro + "/in.ppm", ro + "/new.jpg"};
    EXPECT_EQ(1, finish(start(s, path("err"))));
    EXPECT_NE(std::string::npos, read_text(path("err")).find("Permission denied"));
    std::system(("rm -rf '" + ro + "'").c_str());
}

// ---- terminals ----------------------------------------------------------------------------

// Everything the terminal received until the tool ended, and its status.
std::pair<std::string, int> onTerminal(const std::vector<std::string>& args, bool stdoutToo,
                                       std::string* piped) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return {"", -1};
    int pipeFds[2];
    if (pipe(pipeFds) != 0) return {"", -1};
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(slave, 2);
        dup2(stdoutToo ? slave : pipeFds[1], 1);
        close(master);
        close(pipeFds[0]);
        std::vector<char*> argv{const_cast<char*>(VRJ_TOOL_PATH)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VRJ_TOOL_PATH, argv.data());
        _exit(127);
    }
    close(slave);
    close(pipeFds[1]);
    std::string term;
    pollfd fds[2] = {{master, POLLIN, 0}, {pipeFds[0], POLLIN, 0}};
    for (int open = 2; open > 0;) {
        if (poll(fds, 2, 5000) <= 0) break;
        for (pollfd& p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            const ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0) {
                (p.fd == master ? term : *piped).append(buf, static_cast<std::size_t>(n));
            } else {
                close(p.fd);
                p.fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    return {term, finish(pid)};
}

// An image is not written to a terminal (nor the bar into it); with the
// image on a pipe, the bar goes to the terminal and the image stays clean.
TEST_F(OutputFileTest, TerminalOutput) {
    write_file(path("in.ppm"), ppm(oracle::synth(512, 512, 3, 3)));
    std::string piped;
    auto [term, rc] = onTerminal({"encode", path("in.ppm"), "-"}, true, &piped);
    EXPECT_EQ(1, rc);
    EXPECT_NE(std::string::npos, term.find("standard output is a terminal")) << term;
    EXPECT_EQ(std::string::npos, term.find("\xFF\xD8")) << "JPEG bytes on the terminal";
    auto [term2, rc2] = onTerminal({"encode", "--progressive", path("in.ppm"), "-"}, false, &piped);
    EXPECT_EQ(0, rc2) << term2;
    EXPECT_NE(std::string::npos, term2.find("encoding   [")) << term2;  // the bar
    ASSERT_TRUE(isJpeg(piped));
    EXPECT_EQ(0xD9, static_cast<unsigned char>(piped.back()));  // the image alone
    write_file(path("piped.jpg"), piped);
    EXPECT_EQ(0, std::system(("djpeg '" + path("piped.jpg") + "' > /dev/null").c_str()));
}

// ---- memory -----------------------------------------------------------------------------------

// An interlaced PNG header declaring 65535 x 65535 with a few bytes of data
// fails for its missing data within 1 GiB of address space.
TEST_F(OutputFileTest, InterlacedPngHeaderAloneTakesLittleMemory) {
    if (!VRJ_HEAP_COUNTED) GTEST_SKIP() << "the sanitizers reserve more address space than that";
    // Signature, IHDR (65535 x 65535, 8-bit RGB, Adam7), an IDAT of 1000
    // zero bytes, IEND; the checksums as libpng wants them.
    const char* script =
        "import struct,zlib,sys\n"
        "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
        "h=struct.pack('>IIBBBBB',65535,65535,8,2,0,0,1)\n"
        "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',h)+"
        "c(b'IDAT',zlib.compress(bytes(1000)))+c(b'IEND',b''))\n";
    write_file(path("make.py"), script);
    ASSERT_EQ(
        0, std::system(
               ("/usr/bin/python3 '" + path("make.py") + "' > '" + path("il.png") + "'").c_str()));
    Spawn s;
    s.args = {"encode", path("il.png"), path("out.jpg")};
    s.memoryLimit = rlim_t(1) << 30;
    EXPECT_EQ(1, finish(start(s, path("err"))));
    const std::string err = read_text(path("err"));
    EXPECT_NE(std::string::npos, err.find("il.png: Not enough image data")) << err;
}

// A 1-bit gray Adam7 file whose 8 KB inflate to its first pass (8192 rows
// of 1024 bytes): its passes are held as coded, within 256 MiB of address
// space, where rows of 8-bit samples for those rows took 537 MB.
TEST_F(OutputFileTest, InterlacedPngTakesWhatItsDataTakes) {
    if (!VRJ_HEAP_COUNTED) GTEST_SKIP() << "the sanitizers reserve more address space than that";
    Spawn s;
    s.args = {"encode", std::string(VRJ_TEST_REGRESSION_DIR) + "/hostile-interlaced-1bit.png",
              path("out.jpg")};
    s.memoryLimit = rlim_t(256) << 20;
    EXPECT_EQ(1, finish(start(s, path("err"))));
    const std::string err = read_text(path("err"));
    EXPECT_NE(std::string::npos, err.find("1bit.png: Not enough image data")) << err;
}

// A 554-byte PNG whose text chunk declares 654 MB: libpng sized its buffer by
// the declaration before reading, so the file cost that much memory.
TEST_F(OutputFileTest, PngChunkTakesWhatItsDataTakes) {
    if (!VRJ_HEAP_COUNTED) GTEST_SKIP() << "the sanitizers reserve more address space than that";
    Spawn s;
    s.args = {"encode", std::string(VRJ_TEST_REGRESSION_DIR) + "/fuzz-imageio-huge-text-chunk.png",
              path("out.jpg")};
    const pid_t pid = start(s, path("err"));
    int status = 0;
    rusage use{};
    ASSERT_EQ(pid, wait4(pid, &status, 0, &use));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
    EXPECT_LT(use.ru_maxrss, 64 * 1024) << "KB";
    const std::string err = read_text(path("err"));
    EXPECT_NE(std::string::npos, err.find("chunk.png: ")) << err;
}

}  // namespace

#endif
