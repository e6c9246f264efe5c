// Damage: the problem log, and for tolerant decoding the stream that ends in a marker.
#ifndef VRJ_DECODE_TOLERANCE_H
#define VRJ_DECODE_TOLERANCE_H

#include "common/internal.h"

// Counts a problem of kind at offset, in scan (-1: the markers), keeping its
// record while there is room. The first problem also sets the log's class
// name and message: e's when given, else those of VrJExcept_BadJPEGStream
// (what strict mode decodes as if intact is corrupt data all the same).
void vrj_record_problem(VrJProblemLog* log, VrJProblemKind kind, unsigned long offset, int scan,
                        const VrJExcept* e = nullptr);
// A fault raised as e: recorded with the kind it stands for.
void vrj_note_problem(VrJProblemLog* log, const VrJExcept& e, unsigned long offset, int scan);
VrJProblemKind vrj_problem_kind(const VrJExcept& e);
// Appends the problems of from to log, as if recorded there one by one.
void vrj_merge_problems(VrJProblemLog* log, const VrJProblemLog& from);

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
