// vrjstreams: ready-made memory and file streams for hosts.
#include "vrjstreams.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace {

// Implements the storage ends of the streams: reads come from memory or a file descriptor, writes
// go to a vector or a descriptor, and the classes do this in their do_ hooks. Each input object
// keeps its own offset, so clones made through the copy constructors share the bytes or the
// descriptor and still read independently. Output is appended in order, and do_copy replays it
// into another stream through Write. Failed system calls become std::system_error built from
// errno, so this helper has to run before another call can change errno.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

// --- VrJMemIStream -------------------------------------------------------------

VrJMemIStream::VrJMemIStream(const unsigned char* data, std::size_t size)
    : m_data(data), m_size(size), m_offset(0) {}

VrJMemIStream::VrJMemIStream(const VrJMemIStream& other)
    : VrJIStream(other), m_data(other.m_data), m_size(other.m_size), m_offset(other.m_offset) {}

VrJMemIStream::~VrJMemIStream() {}

VrJIStream* VrJMemIStream::Clone() { return new VrJMemIStream(*this); }

unsigned long VrJMemIStream::do_seek(long offset, ORIGIN origin) {
    long long base = origin == ORIGIN_Begin ? 0
                   : origin == ORIGIN_End   ? static_cast<long long>(m_size)
                                            : static_cast<long long>(m_offset);
    // The sum is taken in signed long long so that a target before the start shows as negative:
    // with size 100, offset -30 from the end gives 70, and -130 gives -30, which becomes 0.
    long long to = base + offset;
    if (to < 0) to = 0;
    // Keeps m_offset at or below m_size; beyond it, the subtraction in do_read would wrap to a
    // huge count.
    if (to > static_cast<long long>(m_size)) to = static_cast<long long>(m_size);
    m_offset = static_cast<std::size_t>(to);
    return static_cast<unsigned long>(m_offset);
}

long VrJMemIStream::do_read(unsigned char* dest, unsigned long max) {
    std::size_t n = m_size - m_offset;
    if (n > max) n = max;
    if (n) std::memcpy(dest, m_data + m_offset, n);
    m_offset += n;
    return static_cast<long>(n);
}

// --- VrJFileIStream ------------------------------------------------------------

struct VrJFileIStream::Handle {
    int fd;
    explicit Handle(int f) : fd(f) {}
    // Runs when the last stream sharing the handle goes, so a clone can still read after its
    // original is destroyed.
    ~Handle() {
        if (fd >= 0) ::close(fd);
    }
};

VrJFileIStream::VrJFileIStream(const char* path) : m_offset(0) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(path);
    m_handle = std::make_shared<Handle>(fd);
}

// Takes the descriptor over: the handle closes it with the last copy. Reading starts at the
// descriptor's present position, or at 0 when lseek fails.
VrJFileIStream::VrJFileIStream(int fd) : m_handle(std::make_shared<Handle>(fd)), m_offset(0) {
    off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at > 0) m_offset = at;
}

VrJFileIStream::VrJFileIStream(const VrJFileIStream& other)
    : VrJIStream(other), m_handle(other.m_handle), m_offset(other.m_offset) {}

VrJFileIStream::~VrJFileIStream() {}

VrJIStream* VrJFileIStream::Clone() { return new VrJFileIStream(*this); }

unsigned long VrJFileIStream::do_seek(long offset, ORIGIN origin) {
    long long base = 0;
    if (origin == ORIGIN_Current) base = m_offset;
    if (origin == ORIGIN_End) {
        // Moving the shared descriptor disturbs no clone, since do_read passes its own offset to
        // pread.
        off_t end = ::lseek(m_handle->fd, 0, SEEK_END);
        if (end < 0) throw_errno("seek");
        base = end;
    }
    long long to = base + offset;
    // Only the lower side is clamped; at an offset past the end of a regular file, pread returns
    // 0.
    m_offset = to < 0 ? 0 : to;
    return static_cast<unsigned long>(m_offset);
}

long VrJFileIStream::do_read(unsigned char* dest, unsigned long max) {
    for (;;) {
        ssize_t n = ::pread(m_handle->fd, dest, max, static_cast<off_t>(m_offset));
        if (n >= 0) {
            m_offset += n;
            return static_cast<long>(n);
        }
        if (errno != EINTR) throw_errno("read");
    }
}

// --- VrJVectorOStream ----------------------------------------------------------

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

// --- VrJFileOStream ------------------------------------------------------------

VrJFileOStream::VrJFileOStream(const char* path) : m_own(true), m_written(0) {
    // Opened for reading too, because do_copy reads the bytes back, and truncated so that they
    // start at offset 0, where do_copy begins.
    m_fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (m_fd < 0) throw_errno(path);
}

VrJFileOStream::VrJFileOStream(int fd, bool own) : m_fd(fd), m_own(own), m_written(0) {}

VrJFileOStream::~VrJFileOStream() {
    if (m_own && m_fd >= 0) ::close(m_fd);
}

long VrJFileOStream::do_write(const unsigned char* data, unsigned long count) {
    unsigned long done = 0;
    while (done < count) {
        // write may take fewer bytes than asked: if 4096 of 5000 go out, the next round sends 904
        // from data + 4096.
        ssize_t n = ::write(m_fd, data + done, count - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write");
        }
        done += static_cast<unsigned long>(n);
    }
    m_written += done;
    return static_cast<long>(done);
}

void VrJFileOStream::do_flush() {}

void VrJFileOStream::do_copy(VrJOStream* dest) const {
    unsigned char buf[16384];
    unsigned long long at = 0;
    while (at < m_written) {
        // pread leaves the write position alone, so writing can go on after a copy.
        ssize_t n = ::pread(m_fd, buf, sizeof buf, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read back");
        }
        // Ends the loop if the file has become shorter than m_written.
        if (n == 0) break;
        dest->Write(buf, static_cast<unsigned long>(n));
        at += static_cast<unsigned long long>(n);
    }
}
