// output_file: atomic replacement, in-place writes and the cleanup of unfinished output.
#include "output_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <vector>

#include "imageio.h"

namespace tool {

namespace {

// The temporary file of the output in progress, removed by the signal
// handler so that an interrupted run leaves nothing behind.
char g_tempPath[PATH_MAX + 64];
volatile std::sig_atomic_t g_tempActive = 0;

extern "C" void onSignal(int sig) {
    if (g_tempActive) ::unlink(g_tempPath);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

std::string dirOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Follows symlinks to the path that is really written; a dangling link
// resolves to the path it names, which is then created.
std::string resolveLinks(const std::string& name, std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        if (hops == 40) throw Error(name + ": " + std::strerror(ELOOP));
        std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) throw Error(name + ": " + std::strerror(errno));
        if (static_cast<std::size_t>(n) >= buf.size()) throw Error(name + ": link changed");
        std::string target(buf.data(), static_cast<std::size_t>(n));
        path = target[0] == '/' ? target : dirOf(path) + target;
    }
}

}  // namespace

void installSignalCleanup() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, onSignal);
}

OutputFile::OutputFile(const std::string& path) : m_name(path) {
    if (path == "-") {
        m_kind = Kind::Stdout;
        m_exists = ::fstat(STDOUT_FILENO, &m_st) == 0;
        return;
    }
    if (path.empty()) throw Error("the output file name is empty");
    m_target = resolveLinks(path, path);
    if (::stat(m_target.c_str(), &m_st) == 0) {
        m_exists = true;
    } else if (errno != ENOENT) {
        fail(errno);
    }
    if (!m_exists) {
        m_kind = Kind::Replace;
    } else if (S_ISDIR(m_st.st_mode)) {
        fail(EISDIR);
    } else if (S_ISREG(m_st.st_mode)) {
        // Renaming over a file the user may not write would replace it anyway.
        if (::access(m_target.c_str(), W_OK) != 0) fail(errno);
        m_kind = m_st.st_nlink > 1 ? Kind::CopyBack : Kind::Replace;
    } else {
        m_kind = Kind::InPlace;
    }
}

OutputFile::~OutputFile() {
    if (m_file && m_file != stdout) std::fclose(m_file);
    if (!m_temp.empty()) discard();
}

bool OutputFile::isFile(const struct stat& st) const {
    // Terminals and sockets carry both directions: one as both input and
    // output overwrites nothing.
    if (S_ISCHR(m_st.st_mode) || S_ISSOCK(m_st.st_mode)) return false;
    return m_exists && m_st.st_dev == st.st_dev && m_st.st_ino == st.st_ino;
}

std::FILE* OutputFile::open() {
    switch (m_kind) {
        case Kind::Stdout:
            m_file = stdout;
            break;
        case Kind::Replace:
        case Kind::CopyBack:
            openTemp();
            break;
        case Kind::InPlace:
            openInPlace();
            break;
    }
    return m_file;
}

void OutputFile::openTemp() {
    std::string target = m_target;
    std::size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temp = dirOf(target) + "." + base + ".vrjpeg-XXXXXX";
    if (temp.size() >= sizeof g_tempPath) fail(ENAMETOOLONG);
    std::vector<char> buf(temp.begin(), temp.end());
    buf.push_back('\0');
    int fd = ::mkstemp(buf.data());
    if (fd < 0) {
        // The file itself may be writable where its folder is not.
        if (m_exists)
            throw Error(m_name +
                        ": cannot make the temporary file that replaces it in its folder: " +
                        std::strerror(errno));
        fail(errno);
    }
    m_temp = buf.data();
    std::memcpy(g_tempPath, buf.data(), buf.size());
    g_tempActive = 1;
    // mkstemp makes the file private: give it the mode the target has, or
    // the one a new file gets.
    mode_t mode;
    if (m_exists) {
        mode = m_st.st_mode & 07777;
        if ((m_st.st_uid != ::geteuid() || m_st.st_gid != ::getegid()) &&
            ::fchown(fd, m_st.st_uid, m_st.st_gid) != 0)
            mode &= 01777;  // set-id bits only for the owner they were meant for
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    if (m_kind == Kind::CopyBack) mode = 0600;  // only its content is kept
    (void)::fchmod(fd, mode);
    m_file = ::fdopen(fd, m_kind == Kind::CopyBack ? "w+b" : "wb");
    if (!m_file) {
        int e = errno;
        ::close(fd);
        fail(e);
    }
}

void OutputFile::openInPlace() {
    int fd;
    if (S_ISSOCK(m_st.st_mode)) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) fail(errno);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (m_target.size() >= sizeof addr.sun_path) {
            ::close(fd);
            fail(ENAMETOOLONG);
        }
        std::memcpy(addr.sun_path, m_target.c_str(), m_target.size() + 1);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            int e = errno;
            ::close(fd);
            fail(e);
        }
    } else {
        do {
            fd = ::open(m_target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) fail(errno);
    }
    m_file = ::fdopen(fd, "wb");
    if (!m_file) {
        int e = errno;
        ::close(fd);
        fail(e);
    }
}

void OutputFile::commit() {
    if (std::fflush(m_file) != 0) fail(errno);
    if (m_kind == Kind::Stdout) return;
    if (m_kind == Kind::CopyBack) {
        copyBack();
        return;
    }
    std::FILE* f = m_file;
    m_file = nullptr;
    if (std::fclose(f) != 0) fail(errno);
    if (m_kind == Kind::Replace) {
        if (::rename(m_temp.c_str(), m_target.c_str()) != 0) fail(errno);
        g_tempActive = 0;
        m_temp.clear();
    }
}

// The new content is complete in the temporary file; only now is the
// multiply-linked target truncated and filled.
void OutputFile::copyBack() {
    int in = ::fileno(m_file);
    if (::lseek(in, 0, SEEK_SET) != 0) fail(errno);
    int out;
    do {
        out = ::open(m_target.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
    } while (out < 0 && errno == EINTR);
    if (out < 0) fail(errno);
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(out);
            fail(e);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                int e = w < 0 ? errno : EIO;
                ::close(out);
                fail(e);
            }
            done += w;
        }
    }
    if (::close(out) != 0) fail(errno);
    std::fclose(m_file);
    m_file = nullptr;
    discard();
}

void OutputFile::discard() {
    g_tempActive = 0;
    ::unlink(m_temp.c_str());
    m_temp.clear();
}

void OutputFile::fail(int err) const { throw Error(m_name + ": " + std::strerror(err)); }

}  // namespace tool
