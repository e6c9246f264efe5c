// tool_process: helpers of the tests that run the vrjpeg tool and its peers
// (exiftool, ImageMagick, djpeg) as processes, in a folder of their own.
#ifndef VRJ_TESTS_SUPPORT_TOOL_PROCESS_H
#define VRJ_TESTS_SUPPORT_TOOL_PROCESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace toolproc {

using Bytes = std::vector<std::uint8_t>;

// A folder under the tests' temporary folder for one executable and run,
// removed when the process ends.
inline const std::string& dir(const char* prefix) {
    static const std::string d =
        std::string(VRJ_TEST_TMP_DIR) + "/" + prefix + "_" + std::to_string(getpid());
    static const int made = mkdir(d.c_str(), 0777);
    (void)made;
    static const struct Remove {
        ~Remove() { std::filesystem::remove_all(d); }
    } remove;
    (void)remove;
    return d;
}

// False when the file could not be written whole.
inline bool write_file(const std::string& p, const Bytes& data) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    f.close();
    return !f.fail();
}

inline bool write_file(const std::string& p, const std::string& data) {
    return write_file(p, Bytes(data.begin(), data.end()));
}

inline Bytes read_file(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string read_text(const std::string& p) {
    const Bytes b = read_file(p);
    return std::string(b.begin(), b.end());
}

inline bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

struct Result {
    int rc = -1;  // 127: the program is not installed
    std::string out, err;
};

// prog with args in the folder work, standard input from the file in;
// standard output and error collected through files there.
inline Result run(const std::string& work, const std::string& prog,
                  const std::vector<std::string>& args, const std::string& in = "/dev/null") {
    const std::string out = work + "/.stdout", err = work + "/.stderr";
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
    const Bytes o = read_file(out), e = read_file(err);
    r.out.assign(o.begin(), o.end());
    r.err.assign(e.begin(), e.end());
    return r;
}

// prog with args; stdin gets input (or, with stdinFile, that file),
// stdout and stderr are collected through pipes (so neither is a terminal,
// nor a file). A signal's death gives 128 plus its number.
inline Result run_piped(const std::string& prog, const std::vector<std::string>& args,
                        const std::string& input = "", const std::string& cwd = "",
                        const std::string& stdinFile = "") {
    int in[2], out[2], err[2];
    EXPECT_EQ(0, pipe(in));
    EXPECT_EQ(0, pipe(out));
    EXPECT_EQ(0, pipe(err));
    pid_t pid = fork();
    if (pid == 0) {
        int fileIn = stdinFile.empty() ? -1 : open(stdinFile.c_str(), O_RDONLY);
        dup2(fileIn >= 0 ? fileIn : in[0], 0);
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

// Whether a peer program runs at all.
inline bool installed(const std::string& work, const std::string& prog,
                      const std::vector<std::string>& probe) {
    return run(work, prog, probe).rc != 127;
}

}  // namespace toolproc

#endif
