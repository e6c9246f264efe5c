// tool_process: helpers of the tests that run the vrjpeg tool and its peers
// (exiftool, ImageMagick, djpeg) as processes, in a folder of their own.
#ifndef VRJ_TESTS_SUPPORT_TOOL_PROCESS_H
#define VRJ_TESTS_SUPPORT_TOOL_PROCESS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

// Whether a peer program runs at all.
inline bool installed(const std::string& work, const std::string& prog,
                      const std::vector<std::string>& probe) {
    return run(work, prog, probe).rc != 127;
}

}  // namespace toolproc

#endif
