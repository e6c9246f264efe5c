// The buffered input and output streams, the marker search and the memory stream.
#include <cstring>

#include "common/internal.h"
#include "common/stream_window.h"

namespace {

unsigned char* alloc_buffer() {
    return static_cast<unsigned char*>(vrj_alloc(1, VrJIStream::BufferSize));
}

}  // namespace

// --- VrJIStream --------------------------------------------------------------

VrJIStream::VrJIStream()
    : m_buf(alloc_buffer()),
      m_pos(m_buf),
      m_end(m_buf),
      m_bufEnd(m_buf + BufferSize),
      m_delivered(0) {}

VrJIStream::VrJIStream(const VrJIStream& other)
    : m_buf(alloc_buffer()),
      m_pos(m_buf + (other.m_pos - other.m_buf)),
      m_end(m_buf + (other.m_end - other.m_buf)),
      m_bufEnd(m_buf + BufferSize),
      m_delivered(other.m_delivered) {
    std::memcpy(m_pos, other.m_pos, static_cast<std::size_t>(other.m_end - other.m_pos));
}

VrJIStream::~VrJIStream() { VrOperatorDelete(m_buf); }

const VrJIStream& VrJIStream::operator=(const VrJIStream& other) {
    if (this != &other) {
        m_pos = m_buf + (other.m_pos - other.m_buf);
        m_end = m_buf + (other.m_end - other.m_buf);
        m_delivered = other.m_delivered;
        std::memcpy(m_pos, other.m_pos, static_cast<std::size_t>(other.m_end - other.m_pos));
    }
    return *this;
}

// Called only when no unread byte is left. New data go to the unget reserve
// once that much has been held, so a refill always leaves room for pushing
// back the last bytes read (the entropy decoders push back 0xFF and a code).
int VrJIStream::fill() {
    unsigned char* const reserve = m_buf + UngetReserve;
    unsigned char* where = m_end < reserve ? m_end : reserve;
    // Empty while the source reads: should it throw, the bytes already
    // consumed do not reappear as unread.
    m_pos = m_end = where;
    const unsigned long room = static_cast<unsigned long>(m_bufEnd - where);
    long n = do_read(where, room);
    // A source that reports more than it was offered would move the data end
    // past the buffer; a negative count means nothing was read.
    if (n < 0) n = 0;
    if (static_cast<unsigned long>(n) > room) n = static_cast<long>(room);
    m_end = where + n;
    m_delivered += static_cast<unsigned long>(n);
    return static_cast<int>(n);
}

void VrJIStream::raise_eof() { VRJ_RAISE(VrJExcept_EOF); }

unsigned long VrJIStream::Read(unsigned char* dest, unsigned long count) {
    unsigned long done = 0;
    while (done < count) {
        if (m_pos >= m_end && fill() < 1) break;
        unsigned long avail = static_cast<unsigned long>(m_end - m_pos);
        if (avail > count - done) avail = count - done;
        std::memcpy(dest + done, m_pos, avail);
        m_pos += avail;
        done += avail;
    }
    return done;
}

void VrJIStream::UngetByte(unsigned char b) {
    if (m_pos <= m_buf) VRJ_RAISE(VrJExcept_CantUnget);
    *--m_pos = b;
}

void VrJIStream::UngetMarker(int code) {
    UngetByte(static_cast<unsigned char>(code));
    UngetByte(0xFF);
}

unsigned long VrJIStream::Seek(long offset, ORIGIN origin) {
    m_pos = m_end = m_buf;
    m_delivered = do_seek(offset, origin);  // the source's position
    return m_delivered;
}

void* VrJIStream::operator new(std::size_t size) { return vrj_alloc(1, size); }

void VrJIStream::operator delete(void* p) { VrOperatorDelete(p); }

// T.81 B.1.1.2: a marker is 0xFF followed by a code other than 0x00 (a stuffed
// zero) and 0xFF (a fill byte).
int next_marker(VrJIStream* stream) {
    unsigned long skipped;
    return vrj_next_marker(stream, &skipped);
}

int vrj_next_marker(VrJIStream* stream, unsigned long* skipped) {
    unsigned long n = 0;  // bytes passed that are not the marker's fill bytes
    for (;;) {
        // The buffered bytes are searched at once; GetByte refills (and
        // raises at the end).
        for (;;) {
            const unsigned char* pos = VrJIStreamWindow::Pos(*stream);
            const std::size_t avail =
                static_cast<std::size_t>(VrJIStreamWindow::End(*stream) - pos);
            const void* ff = avail ? std::memchr(pos, 0xFF, avail) : nullptr;
            if (ff) {
                const std::size_t before =
                    static_cast<std::size_t>(static_cast<const unsigned char*>(ff) - pos);
                n += static_cast<unsigned long>(before);
                VrJIStreamWindow::Advance(*stream, before + 1);
                break;
            }
            n += static_cast<unsigned long>(avail);
            VrJIStreamWindow::Advance(*stream, avail);
            if (stream->GetByte() == 0xFF) break;
            ++n;
        }
        unsigned long fill = 1;
        unsigned char code;
        while ((code = stream->GetByte()) == 0xFF) ++fill;
        if (code != 0x00) {
            *skipped = n;
            return code;
        }
        n += fill + 1;  // a stuffed zero, with the 0xFF bytes before it
    }
}

// --- VrJOStream --------------------------------------------------------------

VrJOStream::VrJOStream() : m_buf(alloc_buffer()), m_pos(m_buf), m_bufEnd(m_buf + BufferSize) {}

VrJOStream::~VrJOStream() { VrOperatorDelete(m_buf); }

void VrJOStream::PutMarker(int code) {
    PutByte(0xFF);
    PutByte(static_cast<unsigned char>(code));
}

void VrJOStream::Write(const unsigned char* data, unsigned long count) {
    while (count > 0) {
        unsigned long room = static_cast<unsigned long>(m_bufEnd - m_pos);
        if (room == 0) {
            flush_buffer();
            room = BufferSize;
        }
        const unsigned long n = count < room ? count : room;
        std::memcpy(m_pos, data, n);
        m_pos += n;
        data += n;
        count -= n;
    }
}

// Runs also with nothing buffered: the sink sees a 0-byte write then.
void VrJOStream::flush_buffer() const {
    const unsigned long n = static_cast<unsigned long>(m_pos - m_buf);
    // The hook is non-const; Copy is const only towards the bytes received.
    const long taken = const_cast<VrJOStream*>(this)->do_write(m_buf, n);
    m_pos = m_buf;
    // A sink that takes fewer bytes than offered, or reports failure with a
    // negative count, has lost data: the stream would otherwise end short
    // and the writer report success. It is the sink running out, the mirror
    // of a source that does.
    if (taken < 0 || static_cast<unsigned long>(taken) < n) VRJ_RAISE(VrJExcept_EOF);
}

void VrJOStream::Flush() {
    flush_buffer();
    do_flush();
}

void VrJOStream::Copy(VrJOStream* dest) const {
    flush_buffer();
    do_copy(dest);
}

void* VrJOStream::operator new(std::size_t size) { return vrj_alloc(1, size); }

void VrJOStream::operator delete(void* p) { VrOperatorDelete(p); }

// --- VrJMemOStream -----------------------------------------------------------

VrJMemOStream::VrJMemOStream() : m_data(nullptr), m_size(0), m_capacity(0) {}

VrJMemOStream::~VrJMemOStream() { VrOperatorDelete(m_data); }

long VrJMemOStream::do_write(const unsigned char* data, unsigned long count) {
    if (count == 0) return 0;
    if (count > SIZE_MAX - m_size) vr_standard_new_handler(0);
    const std::size_t need = m_size + count;
    if (need > m_capacity) {
        // Capacity in whole 4096-byte pages; at least doubled, so a long scan
        // is copied O(log n) times rather than once per page.
        const std::size_t page = 4096;
        if (need > SIZE_MAX - (page - 1)) vr_standard_new_handler(0);
        std::size_t cap = (need + page - 1) / page * page;
        if (m_capacity <= SIZE_MAX / 2 && cap < 2 * m_capacity) cap = 2 * m_capacity;
        unsigned char* fresh = static_cast<unsigned char*>(vrj_alloc(1, cap));
        if (m_size) std::memcpy(fresh, m_data, m_size);
        VrOperatorDelete(m_data);
        m_data = fresh;
        m_capacity = cap;
    }
    std::memcpy(m_data + m_size, data, count);
    m_size += count;
    return static_cast<long>(count);
}

void VrJMemOStream::do_flush() {}

void VrJMemOStream::do_copy(VrJOStream* dest) const {
    if (m_size) dest->Write(m_data, static_cast<unsigned long>(m_size));
}
