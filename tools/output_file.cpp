// output_file: atomic replacement, in-place writes and the cleanup of unfinished output.
#include "output_file.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "imageio.h"

namespace tool {

namespace {

// The temporary file of the output in progress while it has a name, removed
// by the signal handler so that an interrupted run leaves nothing behind.
char g_tempPath[PATH_MAX + 64];
volatile std::sig_atomic_t g_tempActive = 0;

const int kCleanupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE, SIGALRM, SIGUSR1,
                               SIGUSR2, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF, SIGABRT};
struct sigaction g_previous[NSIG];

extern "C" void onSignal(int sig) {
    if (g_tempActive) ::unlink(g_tempPath);
    // What the signal did before (its default: the process ends with it).
    ::sigaction(sig, &g_previous[sig], nullptr);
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

// A short name in dir for the temporary file (whatever the target's name
// length, it fits the folder's name limit).
std::string shortTempName(const std::string& dir) {
    static std::mt19937 gen(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name = dir + ".vrjpeg-";
    for (int i = 0; i < 8; ++i) name += kChars[gen() % (sizeof kChars - 1)];
    return name;
}

void setTempName(const std::string& name) {
    std::memcpy(g_tempPath, name.c_str(), name.size() + 1);
    g_tempActive = 1;
}

bool copyAll(int from, int to) {
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(from, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(to, buf.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                return false;
            }
            done += w;
        }
    }
}

}  // namespace

void installSignalCleanup() {
    for (int sig : kCleanupSignals) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;  // e.g. nohup
        g_previous[sig] = old;
        struct sigaction act {};
        act.sa_handler = onSignal;
        sigemptyset(&act.sa_mask);
        ::sigaction(sig, &act, nullptr);
    }
}

OutputFile::OutputFile(const std::string& path) : m_name(path) {
    if (path == "-") {
        m_kind = Kind::Stdout;
        m_exists = ::fstat(STDOUT_FILENO, &m_st) == 0;
        if (::isatty(STDOUT_FILENO))
            throw Error(
                "standard output is a terminal: an image is not written to it "
                "(redirect it to a file or a pipe)");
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
        // Opened now (which also says whether the user may write it:
        // renaming over a file the user may not write would replace it
        // anyway), and written through this descriptor only, so a link
        // planted at the path later changes nothing.
        int fd;
        do {
            fd =
                ::open(m_target.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) fail(errno);
        struct stat now;
        if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != m_st.st_dev ||
            now.st_ino != m_st.st_ino) {
            ::close(fd);
            throw Error(m_name + ": changed while it was checked");
        }
        m_st = now;
        m_targetFd = fd;
        m_kind = m_st.st_nlink > 1 ? Kind::CopyBack : Kind::Replace;
    } else {
        m_kind = Kind::InPlace;
    }
}

OutputFile::~OutputFile() {
    if (m_file && m_file != stdout) std::fclose(m_file);
    if (!m_temp.empty()) discard();
    if (m_targetFd >= 0) ::close(m_targetFd);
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
    const std::string dir = dirOf(m_target);
    if (dir.size() + 32 >= sizeof g_tempPath) fail(ENAMETOOLONG);
    // Unnamed: nothing is left behind whatever ends the process.
    // VRJPEG_NAMED_TEMP (for the tests) takes the form of filesystems that
    // have no unnamed files.
    static const bool named = std::getenv("VRJPEG_NAMED_TEMP") != nullptr;
    int fd = -1;
    errno = EOPNOTSUPP;
    if (!named) fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        // No unnamed files here: a short name from the start.
        for (int tries = 0; fd < 0 && tries < 100; ++tries) {
            const std::string name = shortTempName(dir);
            fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                m_temp = name;
                setTempName(name);
            } else if (errno != EEXIST) {
                break;
            }
        }
    }
    if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS) && m_targetFd >= 0) {
        // The file is writable where its folder is not: as cjpeg does, it
        // is filled in place, but only once the new content is complete.
        const int e = errno;
        m_file = std::tmpfile();
        if (!m_file)
            throw Error(m_name + ": cannot make a temporary file for the new content: " +
                        std::strerror(errno));
        m_kind = Kind::CopyBack;
        m_notice = m_name + ": its folder takes no new file (" + std::strerror(e) +
                   "); written in place once complete";
        return;
    }
    if (fd < 0) fail(errno);
    // Private so far: give it the mode the target has, or the one a new
    // file gets.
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
    m_file = ::fdopen(fd, "w+b");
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
        if (::isatty(fd)) {
            ::close(fd);
            throw Error(m_name + ": is a terminal: an image is not written to it");
        }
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
    if (m_kind == Kind::Replace) {
        linkAndRename();
        return;
    }
    std::FILE* f = m_file;
    m_file = nullptr;
    if (std::fclose(f) != 0) fail(errno);
}

// The complete temporary file gets its name (a short one, only now when it
// was made unnamed) and is renamed over the target.
void OutputFile::linkAndRename() {
    const int fd = ::fileno(m_file);
    if (m_temp.empty()) {
        const std::string dir = dirOf(m_target);
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        for (int tries = 0; m_temp.empty() && tries < 100; ++tries) {
            const std::string name = shortTempName(dir);
            if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                (errno == ENOENT && ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0)) {
                setTempName(name);  // a signal from now on removes it
                m_temp = name;
                continue;
            }
            if (errno != EEXIST) {
                // No /proc and no right to link a descriptor: copy into a
                // file named from the start.
                int named = -1;
                for (int t = 0; named < 0 && t < 100; ++t) {
                    const std::string other = shortTempName(dir);
                    named = ::open(other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                    if (named >= 0) {
                        setTempName(other);
                        m_temp = other;
                    } else if (errno != EEXIST) {
                        fail(errno);
                    }
                }
                if (named < 0) fail(EEXIST);
                struct stat st;
                const bool ok = ::fstat(fd, &st) == 0 && ::fchmod(named, st.st_mode & 07777) == 0 &&
                                ::lseek(fd, 0, SEEK_SET) == 0 && copyAll(fd, named);
                const int e = errno;
                if (::close(named) != 0 || !ok) fail(ok ? errno : e);
                break;
            }
        }
        if (m_temp.empty()) fail(EEXIST);
    }
    std::FILE* f = m_file;
    m_file = nullptr;
    if (std::fclose(f) != 0) fail(errno);
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) fail(errno);
    g_tempActive = 0;
    m_temp.clear();
}

// The new content is complete in the temporary file; only now is the target
// (the descriptor opened at the checks) truncated and filled.
void OutputFile::copyBack() {
    const int in = ::fileno(m_file);
    if (::lseek(in, 0, SEEK_SET) != 0) fail(errno);
    if (::ftruncate(m_targetFd, 0) != 0 || ::lseek(m_targetFd, 0, SEEK_SET) != 0) fail(errno);
    if (!copyAll(in, m_targetFd)) fail(errno);
    if (::close(m_targetFd) != 0) {
        m_targetFd = -1;
        fail(errno);
    }
    m_targetFd = -1;
    std::fclose(m_file);
    m_file = nullptr;
    if (!m_temp.empty()) discard();
}

void OutputFile::discard() {
    g_tempActive = 0;
    ::unlink(m_temp.c_str());
    m_temp.clear();
}

void OutputFile::fail(int err) const { throw Error(m_name + ": " + std::strerror(err)); }

}  // namespace tool
