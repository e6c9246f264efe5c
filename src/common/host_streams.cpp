// Ready-made host streams over memory, byte vectors and files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "vrjstreams.h"

namespace {

[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The new offset for a seek request, or -1 when it would leave [0, size].
long long seek_target(long long current, long long size, long offset, VrJIStream::ORIGIN origin) {
    long long base = 0;
    switch (origin) {
        case VrJIStream::ORIGIN_Begin:
            base = 0;
            break;
        case VrJIStream::ORIGIN_Current:
            base = current;
            break;
        case VrJIStream::ORIGIN_End:
            base = size;
            break;
    }
    if ((offset > 0 && base > LLONG_MAX - offset) || base + offset < 0) return -1;
    return base + offset;
}

}  // namespace

// --- VrJMemIStream -----------------------------------------------------------

VrJMemIStream::VrJMemIStream(const unsigned char* data, std::size_t size)
    : m_data(data), m_size(size), m_offset(0) {
    // The first read would copy from the null pointer.
    if (!data && size != 0) VrJExcept_BadParams::raise(__FILE__, __LINE__);
}

VrJMemIStream::VrJMemIStream(const VrJMemIStream& other)
    : VrJIStream(other), m_data(other.m_data), m_size(other.m_size), m_offset(other.m_offset) {}

VrJMemIStream::~VrJMemIStream() {}

VrJIStream* VrJMemIStream::Clone() { return new VrJMemIStream(*this); }

unsigned long VrJMemIStream::do_seek(long offset, ORIGIN origin) {
    long long target = seek_target(static_cast<long long>(m_offset), static_cast<long long>(m_size),
                                   offset, origin);
    if (target < 0) target = 0;
    if (static_cast<unsigned long long>(target) > m_size) target = static_cast<long long>(m_size);
    m_offset = static_cast<std::size_t>(target);
    return static_cast<unsigned long>(m_offset);
}

long VrJMemIStream::do_read(unsigned char* dest, unsigned long max) {
    std::size_t n = m_size - m_offset;
    if (n > max) n = max;
    if (n) std::memcpy(dest, m_data + m_offset, n);
    m_offset += n;
    return static_cast<long>(n);
}

// --- VrJFileIStream ----------------------------------------------------------

// One open descriptor shared by a stream and its clones; closed with the last.
struct VrJFileIStream::Handle {
    int fd;
    explicit Handle(int d) : fd(d) {}
    ~Handle() { ::close(fd); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Hands fd to a shared handle; closes it should the handle not be made.
void VrJFileIStream::adopt(int fd) {
    try {
        m_handle = std::make_shared<Handle>(fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
}

VrJFileIStream::VrJFileIStream(const char* path) : m_offset(0) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw_errno(path);
    adopt(fd);
}

VrJFileIStream::VrJFileIStream(int fd) : m_offset(0) {
    // Ownership passes at once, so the descriptor is closed on every path.
    adopt(fd);
    // Clones read with pread at their own offsets, which needs a seekable file.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) throw_errno("VrJFileIStream");
    m_offset = static_cast<long long>(at);
}

VrJFileIStream::VrJFileIStream(const VrJFileIStream& other)
    : VrJIStream(other), m_handle(other.m_handle), m_offset(other.m_offset) {}

VrJFileIStream::~VrJFileIStream() {}

VrJIStream* VrJFileIStream::Clone() { return new VrJFileIStream(*this); }

unsigned long VrJFileIStream::do_seek(long offset, ORIGIN origin) {
    long long size = 0;
    if (origin == ORIGIN_End) {
        struct stat st;
        if (::fstat(m_handle->fd, &st) != 0) throw_errno("VrJFileIStream");
        size = static_cast<long long>(st.st_size);
    }
    const long long target = seek_target(m_offset, size, offset, origin);
    if (target < 0) throw std::system_error(EINVAL, std::generic_category(), "VrJFileIStream");
    m_offset = target;
    return static_cast<unsigned long>(m_offset);
}

long VrJFileIStream::do_read(unsigned char* dest, unsigned long max) {
    for (;;) {
        const ssize_t n = ::pread(m_handle->fd, dest, max, static_cast<off_t>(m_offset));
        if (n >= 0) {
            m_offset += n;
            return static_cast<long>(n);
        }
        if (errno != EINTR) throw_errno("VrJFileIStream");
    }
}

// --- VrJVectorOStream --------------------------------------------------------

VrJVectorOStream::VrJVectorOStream() {}

VrJVectorOStream::~VrJVectorOStream() {}

long VrJVectorOStream::do_write(const unsigned char* data, unsigned long count) {
    m_data.insert(m_data.end(), data, data + count);
    return static_cast<long>(count);
}

void VrJVectorOStream::do_flush() {}

void VrJVectorOStream::do_copy(VrJOStream* dest) const {
    if (!m_data.empty()) dest->Write(m_data.data(), static_cast<unsigned long>(m_data.size()));
}

// --- VrJFileOStream ----------------------------------------------------------

VrJFileOStream::VrJFileOStream(const char* path) : m_fd(-1), m_own(true), m_start(0), m_written(0) {
    do {
        // Read access too: do_copy reads the written bytes back.
        m_fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) throw_errno(path);
}

VrJFileOStream::VrJFileOStream(int fd, bool own) : m_fd(fd), m_own(own), m_start(-1), m_written(0) {
    // Pipes and terminals have no offset; only do_copy needs one.
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) m_start = static_cast<long long>(at);
}

VrJFileOStream::~VrJFileOStream() {
    if (m_own && m_fd >= 0) ::close(m_fd);
}

long VrJFileOStream::do_write(const unsigned char* data, unsigned long count) {
    unsigned long left = count;
    while (left > 0) {
        const ssize_t n = ::write(m_fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("VrJFileOStream");
        }
        // A device that takes nothing would spin here forever.
        if (n == 0) throw std::system_error(EIO, std::generic_category(), "VrJFileOStream");
        data += n;
        left -= static_cast<unsigned long>(n);
        m_written += static_cast<unsigned long long>(n);
    }
    return static_cast<long>(count);
}

// Every byte handed over has gone to the descriptor with write(); there is no
// buffer of our own left to drain.
void VrJFileOStream::do_flush() {}

void VrJFileOStream::do_copy(VrJOStream* dest) const {
    if (m_start < 0) throw std::system_error(ESPIPE, std::generic_category(), "VrJFileOStream");
    unsigned char chunk[16384];
    unsigned long long done = 0;
    while (done < m_written) {
        unsigned long long want = m_written - done;
        if (want > sizeof chunk) want = sizeof chunk;
        const ssize_t n = ::pread(m_fd, chunk, static_cast<std::size_t>(want),
                                  static_cast<off_t>(m_start + static_cast<long long>(done)));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("VrJFileOStream");
        }
        // The file was truncated behind our back: the bytes are gone.
        if (n == 0) throw std::system_error(EIO, std::generic_category(), "VrJFileOStream");
        dest->Write(chunk, static_cast<unsigned long>(n));
        done += static_cast<unsigned long long>(n);
    }
}
