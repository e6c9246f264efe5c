// Tolerant decoding: the problem log and the stream that ends in a marker.
#ifndef VRJTOLERANCE_H
#define VRJTOLERANCE_H

#include "common/internal.h"

// Counts a problem; the first one's class name and message are kept.
void vrj_note_problem(VrJProblemLog* log, const VrJExcept& e);

// A stream clone that, once its source is exhausted, yields an EOI marker
// (once) before its end. A scan cut short then ends at a marker like any
// other scan: the bit reader stops there, every bit before it still counts,
// and the decoder sees the end of its data as an end of scan rather than an
// end-of-file exception from the middle of a refill.
class VrJEndPaddedStream : public VrJIStream {
public:
    explicit VrJEndPaddedStream(VrJIStream* source);  // takes ownership
    ~VrJEndPaddedStream() override;
    VrJEndPaddedStream(const VrJEndPaddedStream&) = delete;
    VrJEndPaddedStream& operator=(const VrJEndPaddedStream&) = delete;
    VrJIStream* Clone() override;  // not needed: Internal

protected:
    unsigned long do_seek(long offset, ORIGIN origin) override;  // Internal
    long do_read(unsigned char* dest, unsigned long max) override;

private:
    VrJIStream* m_source;
    int m_padLeft;  // bytes of the EOI marker still to yield
};

#endif
