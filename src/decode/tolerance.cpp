// Damage: the problem log, and for tolerant decoding the stream that ends in a marker.
#include "decode/tolerance.h"

#include "decode/decompressor_state.h"

namespace {

// Logs decoding problems and gives a cut-off stream a proper end. A raised fault passes through
// vrj_note_problem, which picks its kind, to vrj_record_problem, which counts it and keeps its
// record while there is room; the first one also fixes the log's class name and message.
// vrj_merge_problems joins logs filled separately, and the decompressor's accessors at the end
// read the result. The padded stream works apart from the log.
struct ExceptName {
    const char* name;
    int id;
};

// The most derived class first, so each exception finds its own entry.
template <class E>
bool is(const VrJExcept& e) {
    // The cast also succeeds for classes derived from E, so a base class tested too early would
    // claim its subclasses' exceptions.
    return dynamic_cast<const E*>(&e) != nullptr;
}

ExceptName name_of(const VrJExcept& e) {
// #Class makes the name a string literal, so the log can keep the bare pointer after the exception
// is gone.
#define VRJ_NAME(Class, Id) \
    if (is<Class>(e)) return ExceptName{#Class, Id};
    VRJ_NAME(VrJExcept_EOF, 2)
    VRJ_NAME(VrJExcept_EndOfScan, 3)
    VRJ_NAME(VrJExcept_HuffErr, 4)
    VRJ_NAME(VrJExcept_BadHuffTbl, 5)
    VRJ_NAME(VrJExcept_BadScan, 6)
    VRJ_NAME(VrJExcept_BadMarker, 7)
    VRJ_NAME(VrJExcept_NoImage, 8)
    VRJ_NAME(VrJExcept_BadJPEGStream, 1)
    VRJ_NAME(VrJExcept_BadParams, 101)
    VRJ_NAME(VrJExcept_CantUnget, 102)
    VRJ_NAME(VrJExcept_Internal, 100)
    VRJ_NAME(VrJExcept_SOFNI, 201)
    VRJ_NAME(VrJExcept_MarkerNI, 202)
    VRJ_NAME(VrJExcept_PrecNot8NI, 203)
    VRJ_NAME(VrJExcept_JFIFVerNI, 204)
    VRJ_NAME(VrJExcept_FractSubSmplNI, 205)
    VRJ_NAME(VrJExcept_ArithmNI, 206)
    VRJ_NAME(VrJExcept_LossLessNI, 207)
    VRJ_NAME(VrJExcept_NI, 200)
    VRJ_NAME(VrJExcept_BadCompressParams, 300)
#undef VRJ_NAME
    return ExceptName{"VrJExcept", 0};
}

}  // namespace

void vrj_record_problem(VrJProblemLog* log, VrJProblemKind kind, unsigned long offset, int scan,
                        const VrJExcept* e) {
    // Count still being 0 marks the first problem, so this must come before the increment below.
    if (log->Count == 0) {
        const ExceptName n = e ? name_of(*e) : ExceptName{"VrJExcept_BadJPEGStream", 1};
        log->FirstClass = n.name;
        // The message table's text lives as long as the library.
        log->FirstText = n.id ? vrj_message(n.id) : "";
    }
    // Counted past the records kept; at INT_MAX the count stays (it takes
    // as many restart intervals or segments to get there).
    if (log->Count < 0x7FFFFFFF) ++log->Count;
    // Once the records are full the earliest ones stay, and Count runs ahead of Kept.
    if (log->Kept < VrJProblemLog::MaxRecords) log->Records[log->Kept++] = {kind, offset, scan};
}

VrJProblemKind vrj_problem_kind(const VrJExcept& e) {
    if (is<VrJExcept_HuffErr>(e)) return VrJPK_BadHuffmanCode;
    // Both ways of running out of data, at a marker or at the stream's end, count as one kind.
    if (is<VrJExcept_EndOfScan>(e) || is<VrJExcept_EOF>(e)) return VrJPK_PrematureEnd;
    return VrJPK_BadData;
}

void vrj_note_problem(VrJProblemLog* log, const VrJExcept& e, unsigned long offset, int scan) {
    vrj_record_problem(log, vrj_problem_kind(e), offset, scan, &e);
}

void vrj_merge_problems(VrJProblemLog* log, const VrJProblemLog& from) {
    // An empty log has no first class or text worth copying, so it must not reach the assignments
    // below.
    if (from.Count == 0) return;
    if (log->Count == 0) {
        log->FirstClass = from.FirstClass;
        log->FirstText = from.FirstText;
    }
    // Compares with the room left, as the plain sum could overflow: at 0x7FFFFFFE with 5 more, the
    // room is 1 and the count stops at 0x7FFFFFFF.
    log->Count = from.Count > 0x7FFFFFFF - log->Count ? 0x7FFFFFFF : log->Count + from.Count;
    // If from counted more than it kept, its records are full and fill log's too, so none is
    // missed that recording one by one would have kept.
    for (int i = 0; i < from.Kept && log->Kept < VrJProblemLog::MaxRecords; ++i)
        log->Records[log->Kept++] = from.Records[i];
}

const char* VrJProblemKindName(VrJProblemKind kind) {
    switch (kind) {
        case VrJPK_None:
            return "no problem";
        case VrJPK_ExtraneousBytes:
            return "extraneous bytes before a marker";
        case VrJPK_DataAfterScan:
            return "data left after the end of a scan";
        case VrJPK_BadHuffmanCode:
            return "a Huffman code not in the table";
        case VrJPK_ACRunOverflow:
            return "an AC run past coefficient 63";
        case VrJPK_RestartMissing:
            return "a missing restart marker";
        case VrJPK_RestartOutOfOrder:
            return "a restart marker out of order";
        case VrJPK_RestartResync:
            return "a restart marker found by resynchronising";
        case VrJPK_PrematureEnd:
            return "premature end of data";
        case VrJPK_BadData:
            return "corrupt data";
    }
    return "unknown problem";
}

// --- VrJEndPaddedStream --------------------------------------------------------------

VrJEndPaddedStream::VrJEndPaddedStream(VrJIStream* source) : m_source(source), m_padLeft(2) {}

VrJEndPaddedStream::~VrJEndPaddedStream() { delete m_source; }

VrJIStream* VrJEndPaddedStream::Clone() { VRJ_RAISE(VrJExcept_Internal); }

unsigned long VrJEndPaddedStream::do_seek(long, ORIGIN) { VRJ_RAISE(VrJExcept_Internal); }

// A count below max is taken as the source's end, so the source must fill every request until
// then. The marker may be split over two calls: with max 10 and 9 bytes left, this call ends in FF
// and the next yields D9 alone.
long VrJEndPaddedStream::do_read(unsigned char* dest, unsigned long max) {
    unsigned long n = m_source->Read(dest, max);
    static const unsigned char kEoi[2] = {0xFF, 0xD9};
    while (n < max && m_padLeft > 0) {
        // m_padLeft 2 picks FF and 1 picks D9; it is never raised again, so later reads return 0.
        dest[n++] = kEoi[2 - m_padLeft];
        --m_padLeft;
    }
    return static_cast<long>(n);
}

// --- The problems of a decompressor ---------------------------------------------------

VrJProblem VrJDecompressorState::Problem(int i) const {
    // The range is that of Count, not Kept: with 5 counted and 3 kept, 0 to 2 give records, 3 and
    // 4 the placeholder below, and 5 raises.
    if (i < 0 || i >= m_problems.Count) VRJ_RAISE(VrJExcept_BadParams);
    if (i >= m_problems.Kept) return VrJProblem{VrJPK_None, 0, -1};
    return m_problems.Records[i];
}

VrJProblemKind VrJDecompressorState::FirstProblemKind() const {
    return m_problems.Kept ? m_problems.Records[0].Kind : VrJPK_None;
}
