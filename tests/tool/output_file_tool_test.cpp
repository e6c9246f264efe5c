// The output paths of vrjpeg (tools/output_file.cpp), run as a process: every
// kind of file, owners and modes kept, the input refused as output, and an
// interrupted run leaving nothing.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

TEST(OutputFileTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- output files -----------------------------------------------------------

struct stat statOf(const std::string& p, bool follow = true) {
    struct stat st {};
    EXPECT_EQ(0, follow ? stat(p.c_str(), &st) : lstat(p.c_str(), &st)) << p;
    return st;
}

// Collects everything written into a FIFO or a listening socket, on a thread.
// If the tool never connects, finish() connects itself so the thread ends.
class Drain {
public:
    Drain(const std::string& path, bool socket) : m_path(path), m_socket(socket) {
        if (socket) {
            m_listen = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un a = address();
            EXPECT_EQ(0, bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a));
            EXPECT_EQ(0, listen(m_listen, 1));
        } else {
            EXPECT_EQ(0, mkfifo(path.c_str(), 0644));
        }
        m_thread = std::thread([this] {
            int fd = m_socket ? accept(m_listen, nullptr, nullptr) : open(m_path.c_str(), O_RDONLY);
            char buf[65536];
            for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
                m_data.append(buf, static_cast<std::size_t>(n));
            if (fd >= 0) close(fd);
        });
    }
    ~Drain() {
        if (m_listen >= 0) close(m_listen);
    }
    Bytes finish() {
        // Unblocks a reader still waiting for a writer.
        int fd = -1;
        if (m_socket) {
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            sockaddr_un a = address();
            connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            fd = open(m_path.c_str(), O_WRONLY | O_NONBLOCK);
        }
        if (fd >= 0) close(fd);
        m_thread.join();
        return Bytes(m_data.begin(), m_data.end());
    }

private:
    sockaddr_un address() const {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", m_path.c_str());
        return a;
    }
    std::string m_path;
    bool m_socket;
    int m_listen = -1;
    std::thread m_thread;
    std::string m_data;
};

// Whatever OUT names, the tool writes the new image there and changes nothing
// else: regular files replaced whole (mode kept), hard links kept, symlinks
// followed, devices, FIFOs and sockets written in place.
TEST_F(ToolTest, OutputOfEveryKind) {
    write_file(path("in.ppm"), pnm(oracle::synth(48, 32, 3, 14)));
    const mode_t mask = umask(0);
    umask(mask);
    struct Case {
        const char* name;
        std::function<void(const std::string& out)> make;
        // out, the tool's result, and what the case's drain (if any) received.
        std::function<void(const std::string& out, const Bytes& drained)> check;
        int drain = 0;  // 1: a FIFO, 2: a socket
    };
    struct stat before {};
    int oldFd = -1;
    const Case cases[] = {
        {"new file", [](const std::string&) {},
         [&](const std::string& out, const Bytes&) {
             EXPECT_EQ(0666 & ~mask, statOf(out).st_mode & 07777);
             EXPECT_TRUE(decodesAsJpeg(read_file(out)));
         }},
        {"existing file keeps its mode",
         [&](const std::string& out) {
             write_file(out, std::string("old"));
             chmod(out.c_str(), 0640);
             oldFd = open(out.c_str(), O_RDONLY);
             before = statOf(out);
         },
         [&](const std::string& out, const Bytes&) {
             struct stat after = statOf(out);
             EXPECT_EQ(0640u, after.st_mode & 07777);
             // Replaced whole: the old file still holds the old bytes.
             EXPECT_NE(before.st_ino, after.st_ino);
             char old[8] = {};
             EXPECT_EQ(3, pread(oldFd, old, sizeof old, 0));
             EXPECT_STREQ("old", old);
             close(oldFd);
             EXPECT_TRUE(decodesAsJpeg(read_file(out)));
         }},
        {"hard link",
         [&](const std::string& out) {
             write_file(out, std::string("old"));
             chmod(out.c_str(), 0604);
             ASSERT_EQ(0, link(out.c_str(), path("other-name").c_str()));
             before = statOf(out);
         },
         [&](const std::string& out, const Bytes&) {
             struct stat after = statOf(out);
             EXPECT_EQ(before.st_ino, after.st_ino);
             EXPECT_EQ(2u, after.st_nlink);
             EXPECT_EQ(0604u, after.st_mode & 07777);
             EXPECT_EQ(read_file(out), read_file(path("other-name")));
             EXPECT_TRUE(decodesAsJpeg(read_file(path("other-name"))));
             unlink(path("other-name").c_str());
         }},
        {"symlink",
         [&](const std::string& out) {
             write_file(path("real.jpg"), std::string("old"));
             ASSERT_EQ(0, symlink("real.jpg", out.c_str()));
         },
         [&](const std::string& out, const Bytes&) {
             EXPECT_TRUE(S_ISLNK(statOf(out, false).st_mode));
             EXPECT_TRUE(decodesAsJpeg(read_file(path("real.jpg"))));
             unlink(path("real.jpg").c_str());
         }},
        {"dangling symlink",
         [&](const std::string& out) { ASSERT_EQ(0, symlink("made.jpg", out.c_str())); },
         [&](const std::string& out, const Bytes&) {
             EXPECT_TRUE(S_ISLNK(statOf(out, false).st_mode));
             EXPECT_TRUE(decodesAsJpeg(read_file(path("made.jpg"))));
             unlink(path("made.jpg").c_str());
         }},
        {"device node",
         [&](const std::string& out) {
             // A copy of the null device, made here.
             if (mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                 GTEST_SKIP() << "mknod: " << std::strerror(errno);
         },
         [&](const std::string& out, const Bytes&) {
             struct stat st = statOf(out);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
             EXPECT_EQ(makedev(1, 3), st.st_rdev);
         }},
        {"FIFO", [](const std::string&) {},
         [&](const std::string& out, const Bytes& drained) {
             EXPECT_TRUE(S_ISFIFO(statOf(out).st_mode));
             EXPECT_TRUE(decodesAsJpeg(drained));
         },
         1},
        {"socket", [](const std::string&) {},
         [&](const std::string& out, const Bytes& drained) {
             EXPECT_TRUE(S_ISSOCK(statOf(out).st_mode));
             EXPECT_TRUE(decodesAsJpeg(drained));
         },
         2},
    };
    const std::vector<std::string> files = listing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = path("out.jpg");
        unlink(out.c_str());
        c.make(out);
        if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) continue;
        std::unique_ptr<Drain> drain;
        if (c.drain) drain = std::make_unique<Drain>(out, c.drain == 2);
        Result r = tool({"encode", path("in.ppm"), out});
        EXPECT_EQ(0, r.rc) << r.err;
        EXPECT_EQ("", r.err);
        c.check(out, drain ? drain->finish() : Bytes());
        drain.reset();
        unlink(out.c_str());
        EXPECT_EQ(files, listing()) << "no temporary file is left";
    }
    // Decoding writes into special files the same way.
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), path("a.jpg")}).rc);
    Drain fifo(path("a.ppm"), false);
    Result r = tool({"decode", path("a.jpg"), path("a.ppm")});
    EXPECT_EQ(0, r.rc) << r.err;
    EXPECT_EQ(0u, asString(fifo.finish()).rfind("P6\n48 32\n255\n", 0));
    if (mknod(path("null.png").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        EXPECT_EQ(0, tool({"decode", path("a.jpg"), path("null.png")}).rc);
        EXPECT_TRUE(S_ISCHR(statOf(path("null.png")).st_mode));
    }
}

// Replacing a file keeps its owner where the user may set it; a file the user
// may not write is refused, not replaced behind its back.
TEST_F(ToolTest, OwnerKeptAndReadOnlyFileRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to own files for another user";
    write_file(path("in.ppm"), pnm(oracle::synth(16, 16, 3, 23)));
    write_file(path("theirs.jpg"), std::string("old"));
    ASSERT_EQ(0, chown(path("theirs.jpg").c_str(), 65534, 65534));
    ASSERT_EQ(0, chmod(path("theirs.jpg").c_str(), 0664));
    ASSERT_EQ(0, tool({"encode", path("in.ppm"), path("theirs.jpg")}).rc);
    struct stat st = statOf(path("theirs.jpg"));
    EXPECT_EQ(65534u, st.st_uid);
    EXPECT_EQ(65534u, st.st_gid);
    EXPECT_EQ(0664u, st.st_mode & 07777);

    // As another user, in a folder open to all: a read-only file stays.
    chmod(dir.c_str(), 0777);
    write_file(path("ro.jpg"), std::string("old"));
    chmod(path("ro.jpg").c_str(), 0444);
    Result r = run("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", VRJ_TOOL_PATH,
                               "encode", path("in.ppm"), path("ro.jpg")});
    if (r.rc == 127) GTEST_SKIP() << "setpriv is missing";
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ("vrjpeg: " + path("ro.jpg") + ": Permission denied\n", r.err);
    EXPECT_EQ("old", read_text(path("ro.jpg")));
    EXPECT_EQ((std::vector<std::string>{"in.ppm", "ro.jpg", "theirs.jpg"}), listing());
}

// An OUT that is the input itself, by any name, is refused before anything is
// read; the input stays as it was.
TEST_F(ToolTest, OutputThatIsTheInputIsRefused) {
    const std::string ppm = pnm(oracle::synth(16, 16, 3, 15));
    write_file(path("a.ppm"), ppm);
    ASSERT_EQ(0, symlink("a.ppm", path("soft.ppm").c_str()));
    ASSERT_EQ(0, link(path("a.ppm").c_str(), path("hard.ppm").c_str()));
    ASSERT_EQ(0, tool({"encode", path("a.ppm"), path("a.jpg")}).rc);
    ASSERT_EQ(0, link(path("a.jpg").c_str(), path("a.pam").c_str()));
    const Bytes jpeg = read_file(path("a.jpg"));
    struct Case {
        std::vector<std::string> args;
        std::string stdinFile;
        std::string out;
    } cases[] = {
        {{"encode", "a.ppm", "a.ppm"}, "", "a.ppm"},
        {{"encode", "a.ppm", "soft.ppm"}, "", "soft.ppm"},
        {{"encode", "soft.ppm", "hard.ppm"}, "", "hard.ppm"},
        {{"encode", "-", "a.ppm"}, "a.ppm", "a.ppm"},
        {{"encode", "-outfile", "a.ppm"}, "a.ppm", "a.ppm"},
        {{"decode", "a.jpg", "a.pam"}, "", "a.pam"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        Result r =
            run(VRJ_TOOL_PATH, c.args, "", dir, c.stdinFile.empty() ? "" : path(c.stdinFile));
        EXPECT_EQ(1, r.rc);
        EXPECT_EQ("vrjpeg: " + c.out + ": is the input file itself; write to another file\n",
                  r.err);
        EXPECT_EQ(ppm, asString(read_file(path("a.ppm"))));
        EXPECT_EQ(jpeg, read_file(path("a.jpg")));
    }
}

// Interrupted, the tool removes its unfinished output; the old file stays.
TEST_F(ToolTest, InterruptedRunLeavesNothing) {
    const oracle::Image img = oracle::synth(64, 64, 3, 16);
    const std::string ppm = pnm(img);
    const std::string fifo = path("in.ppm");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    write_file(path("out.jpg"), std::string("old"));
    pid_t pid = fork();
    if (pid == 0) {
        execl(VRJ_TOOL_PATH, VRJ_TOOL_PATH, "encode", fifo.c_str(), path("out.jpg").c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int fd = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The header and half the rows: the tool has its temporary file by then.
    const std::size_t half = ppm.size() - img.pixels.size() / 2;
    ASSERT_EQ(static_cast<ssize_t>(half), write(fd, ppm.data(), half));
    // The temporary file: named, or unnamed (O_TMPFILE) and seen among the
    // tool's descriptors as a deleted file of the folder.
    bool tempSeen = false;
    for (int i = 0; i < 500 && !tempSeen; ++i) {
        for (const std::string& n : listing())
            tempSeen = tempSeen || n.find(".vrjpeg-") != std::string::npos;
        for (int fdn = 3; fdn < 16 && !tempSeen; ++fdn) {
            char link[4096];
            const std::string proc = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fdn);
            const ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
            if (n <= 0) continue;
            const std::string target(link, static_cast<std::size_t>(n));
            tempSeen =
                target.rfind(dir + "/", 0) == 0 && target.find("(deleted)") != std::string::npos;
        }
        if (!tempSeen) usleep(10000);
    }
    EXPECT_TRUE(tempSeen);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    close(fd);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ((std::vector<std::string>{"in.ppm", "out.jpg"}), listing());
    EXPECT_EQ("old", asString(read_file(path("out.jpg"))));
}

}  // namespace

#endif
