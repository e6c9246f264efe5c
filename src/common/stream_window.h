// The library's own view of an input stream's buffer: the unread bytes, their
// position and how many bytes before them can be pushed back. For the entropy
// decoders' bulk refill, the marker search and the problem records; hosts see
// only the public interface.
#ifndef VRJ_COMMON_STREAM_WINDOW_H
#define VRJ_COMMON_STREAM_WINDOW_H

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
    // The position of the next byte to read, counted from the source's
    // start (for a clone, its original's); bytes pushed back count as unread.
    static unsigned long Offset(const VrJIStream& s) {
        return s.m_delivered - static_cast<unsigned long>(s.m_end - s.m_pos);
    }
};

// next_marker, also telling how many bytes it passed over that were not
// the marker's fill bytes (0xFF): 0 where the marker came at once.
int vrj_next_marker(VrJIStream* stream, unsigned long* skipped);

#endif
