// The library's own view of an input stream's buffer: the unread bytes, and
// how many bytes before them can be pushed back. For the entropy decoders'
// bulk refill and the marker search; hosts see only the public interface.
#ifndef VRJSTREAMWINDOW_H
#define VRJSTREAMWINDOW_H

#include "vrjpeg.h"

struct VrJIStreamWindow {
    static const unsigned char* Pos(const VrJIStream& s) { return s.m_pos; }
    static const unsigned char* End(const VrJIStream& s) { return s.m_end; }
    // Consumes n (at most End - Pos) bytes.
    static void Advance(VrJIStream& s, std::size_t n) { s.m_pos += n; }
    // Bytes that UngetByte can take.
    static std::size_t Room(const VrJIStream& s) {
        return static_cast<std::size_t>(s.m_pos - s.m_buf);
    }
};

#endif
