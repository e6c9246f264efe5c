// vrjio: the buffered byte streams, the marker search and the memory stream.
#include "vrjint.h"

#include <cstring>

namespace {

// The result is never null, so the constructors can derive their pointers from it unchecked. It
// must be released with VrOperatorDelete, as the destructors do.
unsigned char* alloc_buffer(std::size_t size) {
    return static_cast<unsigned char*>(vrj_alloc(size, 1));
}

}  // namespace

// --- VrJIStream --------------------------------------------------------------

VrJIStream::VrJIStream()
    : m_buf(alloc_buffer(BufferSize)),
      m_pos(m_buf),
      m_end(m_buf),
      m_bufEnd(m_buf + BufferSize),
      m_reserve(m_buf + UngetReserve) {}

// The copy gets its own buffer, and the pointers are rebuilt as offsets into it, so the two
// streams then consume their buffered bytes independently.
VrJIStream::VrJIStream(const VrJIStream& other)
    : m_buf(alloc_buffer(BufferSize)),
      m_pos(m_buf + (other.m_pos - other.m_buf)),
      m_end(m_buf + (other.m_end - other.m_buf)),
      m_bufEnd(m_buf + BufferSize),
      m_reserve(m_buf + UngetReserve) {
    // Only the unread bytes are copied. Those before m_pos have no defined content here, which is
    // harmless because UngetByte writes a position before it can be read.
    std::memcpy(m_pos, other.m_pos, static_cast<std::size_t>(other.m_end - other.m_pos));
}

VrJIStream::~VrJIStream() { VrOperatorDelete(m_buf); }

const VrJIStream& VrJIStream::operator=(const VrJIStream& other) {
    if (this != &other) {
        // Both buffers have the same size, so the offsets of the other stream fit and the existing
        // buffer is reused.
        m_pos = m_buf + (other.m_pos - other.m_buf);
        m_end = m_buf + (other.m_end - other.m_buf);
        std::memcpy(m_pos, other.m_pos, static_cast<std::size_t>(other.m_end - other.m_pos));
    }
    return *this;
}

void* VrJIStream::operator new(std::size_t size) { return vrj_alloc(size, 1); }

void VrJIStream::operator delete(void* p) { VrOperatorDelete(p); }

// Called only when no unread byte is left. Once four bytes have been held,
// new data go to buffer + 4, so a few bytes can always be pushed back.
int VrJIStream::fill() {
    // While fewer than m_reserve's offset has been held, data go to m_end instead: after a first
    // read of 2 bytes, the next one starts at offset 2 and leaves two positions for pushing back.
    unsigned char* where = m_reserve < m_end ? m_reserve : m_end;
    m_pos = where;
    const unsigned long room = static_cast<unsigned long>(m_bufEnd - where);
    long n = do_read(where, room);
    // A source that claims more than it was offered is not believed.
    if (n < 0) n = 0;
    if (static_cast<unsigned long>(n) > room) n = static_cast<long>(room);
    m_end = where + n;
    return static_cast<int>(n);
}

void VrJIStream::raise_eof() { VrJExcept_EOF::raise("h/vrjpeg.h", __LINE__); }

unsigned long VrJIStream::Read(unsigned char* dest, unsigned long count) {
    unsigned long done = 0;
    while (done < count) {
        // A source that yields nothing ends the loop, so the caller sees the end of data as a
        // count shorter than requested, not as an exception.
        if (m_pos >= m_end && fill() < 1) break;
        unsigned long take = static_cast<unsigned long>(m_end - m_pos);
        if (take > count - done) take = count - done;
        std::memcpy(dest + done, m_pos, take);
        m_pos += take;
        done += take;
    }
    return done;
}

void VrJIStream::UngetByte(unsigned char b) {
    if (m_pos <= m_buf) VRJ_RAISE(VrJExcept_CantUnget);
    *--m_pos = b;
}

// Pushed back in reverse, so that 0xFF is read first and the code second. This needs two free
// positions before m_pos.
void VrJIStream::UngetMarker(int code) {
    UngetByte(static_cast<unsigned char>(code));
    UngetByte(0xFF);
}

unsigned long VrJIStream::Seek(long offset, ORIGIN origin) {
    // Buffered and pushed-back bytes belong to the old position and are dropped. With m_end at the
    // start, the next fill() writes from the start of the buffer again.
    m_pos = m_end = m_buf;
    return do_seek(offset, origin);
}

// Returns the code after a run of 0xFF bytes and consumes it; 0xFF 0x00 is stuffed data and is
// skipped. For 12 FF 00 FF FF D9 the result is 0xD9.
int next_marker(VrJIStream* stream) {
    for (;;) {
        while (stream->GetByte() != 0xFF) {
        }
        unsigned char c = stream->GetByte();
        while (c == 0xFF) c = stream->GetByte();
        if (c != 0x00) return c;
    }
}

// --- VrJOStream --------------------------------------------------------------

VrJOStream::VrJOStream()
    : m_buf(alloc_buffer(BufferSize)), m_pos(m_buf), m_bufEnd(m_buf + BufferSize) {}

VrJOStream::~VrJOStream() { VrOperatorDelete(m_buf); }

void* VrJOStream::operator new(std::size_t size) { return vrj_alloc(size, 1); }

void VrJOStream::operator delete(void* p) { VrOperatorDelete(p); }

void VrJOStream::PutMarker(int code) {
    PutByte(0xFF);
    PutByte(static_cast<unsigned char>(code));
}

void VrJOStream::Write(const unsigned char* data, unsigned long count) {
    while (count > 0) {
        // Flushing happens before a copy, not after, so data that exactly fill the buffer stay
        // there until the next write or flush.
        if (m_pos >= m_bufEnd) flush_buffer();
        unsigned long room = static_cast<unsigned long>(m_bufEnd - m_pos);
        if (room > count) room = count;
        std::memcpy(m_pos, data, room);
        m_pos += room;
        data += room;
        count -= room;
    }
}

// Runs also when nothing is buffered: the sink then sees a count of 0.
void VrJOStream::flush_buffer() const {
    const_cast<VrJOStream*>(this)->do_write(m_buf, static_cast<unsigned long>(m_pos - m_buf));
    m_pos = m_buf;
}

void VrJOStream::Flush() {
    flush_buffer();
    do_flush();
}

void VrJOStream::Copy(VrJOStream* dest) const {
    // do_copy sees only what has reached the sink, so the buffered tail must be handed over first.
    flush_buffer();
    do_copy(dest);
}

// --- VrJMemOStream -------------------------------------------------------------

VrJMemOStream::VrJMemOStream() : m_data(nullptr), m_size(0), m_capacity(0) {}

VrJMemOStream::~VrJMemOStream() { VrOperatorDelete(m_data); }

long VrJMemOStream::do_write(const unsigned char* data, unsigned long count) {
    if (count == 0) return 0;
    // The margin of 4096 keeps both the sum and the rounding up below from wrapping around.
    if (count > SIZE_MAX - m_size - 4096) vr_standard_new_handler(0);
    const std::size_t need = m_size + count;
    if (need > m_capacity) {
        // Capacity stays a multiple of 4096 but at least doubles, so a scan of
        // n bytes costs O(n) copying rather than O(n^2 / 4096).
        std::size_t cap = (need + 4095) & ~static_cast<std::size_t>(4095);
        // With capacity 8192 and need 8193, rounding gives 12288 and doubling raises it to 16384.
        // The first test keeps the doubling from overflowing.
        if (m_capacity <= SIZE_MAX / 2 && cap < 2 * m_capacity) cap = 2 * m_capacity;
        unsigned char* fresh = static_cast<unsigned char*>(VrOperatorNew(cap, nullptr));
        if (!fresh) vr_standard_new_handler(0);
        // The old block is freed only after this copy. At size 0 there may be no old block, and
        // memcpy must not get a null pointer.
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
