// Tolerant decoding: the problem log and the stream that ends in a marker.
#include "decode/tolerance.h"

namespace {

struct ExceptName {
    const char* name;
    int id;
};

// The most derived class first, so each exception finds its own entry.
template <class E>
bool is(const VrJExcept& e) {
    return dynamic_cast<const E*>(&e) != nullptr;
}

ExceptName name_of(const VrJExcept& e) {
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

void vrj_note_problem(VrJProblemLog* log, const VrJExcept& e) {
    if (log->Count++ > 0) return;
    const ExceptName n = name_of(e);
    log->FirstClass = n.name;
    // The message table's text lives as long as the library.
    log->FirstText = n.id ? vrj_message(n.id) : "";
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

long VrJEndPaddedStream::do_read(unsigned char* dest, unsigned long max) {
    unsigned long n = m_source->Read(dest, max);
    static const unsigned char kEoi[2] = {0xFF, 0xD9};
    while (n < max && m_padLeft > 0) {
        dest[n++] = kEoi[2 - m_padLeft];
        --m_padLeft;
    }
    return static_cast<long>(n);
}

// --- The problems of a decompressor ---------------------------------------------------

VrJProblem VrJDecompressor::Problem(int i) const {
    if (i < 0 || i >= m_problems.Count) VRJ_RAISE(VrJExcept_BadParams);
    return VrJProblem{VrJPK_BadData, 0, -1};
}

VrJProblemKind VrJDecompressor::FirstProblemKind() const {
    return m_problems.Count ? VrJPK_BadData : VrJPK_None;
}
