// The exception tree, the message table and the library's load-time set-up.
#include <cstdint>
#include <new>

#include "common/internal.h"

namespace {

// The library's string table: message ids and texts.
const VrRcStrEntry kMessages[] = {
    {1, "Bad input JPEG stream"},
    {2, "Bad input JPEG stream: premature end of file"},
    {3, "Bad input JPEG stream: premature end of scan"},
    {4, "Bad input JPEG stream: Huffman decoding error"},
    {5, "Bad input JPEG stream: error in Huffman table specification"},
    {6, "Bad input JPEG stream: error in scan specification"},
    {7, "Bad input JPEG stream: unexpected marker"},
    {8, "Bad input JPEG stream: no image in stream"},
    {100, "Internal error"},
    {101, "Internal error: bad procedure parameters"},
    {102, "Internal error: can't unget byte"},
    {200, "Not supported JPEG fomat"},
    {201, "Not supported JPEG format: not supported SOFn marker"},
    {202, "Not supported JPEG format: not supported marker"},
    {203, "Not supported JPEG format: precision 8-bit is only supported"},
    {204, "Not supported JPEG format: not supported JFIF version"},
    {205, "Not supported JPEG format: fractional subsampling not supported"},
    {206, "Not supported JPEG format: arithmetical coding not supported"},
    {207, "Not supported JPEG format: lossless mode not supported"},
    {300, "Bad compression parameters"},
};

// The global message loader. Built on first use, so an exception raised while
// another source file is still being initialised finds it ready.
VrRcStr& loader() {
    static VrRcStr* instance = [] {
        static VrRcStr rc(0);
        rc.SetResourceTable(kMessages, sizeof kMessages / sizeof kMessages[0]);
        return &rc;
    }();
    return *instance;
}

// Load-time work: the message loader, made once while the library is loaded
// rather than on the first image (the kernel table is chosen then too, in
// dsp/kernel_table.cpp).
struct LoadTimeSetup {
    LoadTimeSetup() { loader(); }
} g_loadTimeSetup;

}  // namespace

const char* vrj_message(int id) { return loader()(id); }

const char* VrJVersion() { return VRJ_VERSION_STRING; }

void* vrj_alloc(std::size_t count, std::size_t size) {
    // The handler throws; should a replacement return, still never hand out
    // null or a block smaller than asked for.
    if (size != 0 && count > SIZE_MAX / size) {
        vr_standard_new_handler(0);
        throw std::bad_alloc();
    }
    void* p = VrOperatorNew(count * size, nullptr);
    if (!p) {
        vr_standard_new_handler(0);
        throw std::bad_alloc();
    }
    return p;
}

// --- VrJExcept ---------------------------------------------------------------

VrJExcept::VrJExcept() {}

VrJExcept::VrJExcept(const char* text, const char* file, int line) {
    m_text.settext(text);
    setwhere(file, line);
}

VrJExcept::VrJExcept(const VrJExcept& other) : VrExcept(other) {}

VrJExcept& VrJExcept::operator=(const VrJExcept& other) {
    VrExcept::operator=(other);
    return *this;
}

VrJExcept::~VrJExcept() {}

// Each class: its message id, the public (file, line) constructor that loads
// the text, the protected one for deriving classes, copies, and raise.
#define VRJ_DEFINE_EXCEPT(Name, Base, Id)                                                \
    Name::Name(const char* file, int line) : Base(vrj_message(Id), file, line) {}        \
    Name::Name(const char* text, const char* file, int line) : Base(text, file, line) {} \
    Name::Name(const Name& other) : Base(other) {}                                       \
    Name& Name::operator=(const Name& other) {                                           \
        Base::operator=(other);                                                          \
        return *this;                                                                    \
    }                                                                                    \
    Name::~Name() {}                                                                     \
    void Name::raise(const char* file, int line) { throw Name(file, line); }

VRJ_DEFINE_EXCEPT(VrJExcept_BadJPEGStream, VrJExcept, 1)
VRJ_DEFINE_EXCEPT(VrJExcept_EOF, VrJExcept_BadJPEGStream, 2)
VRJ_DEFINE_EXCEPT(VrJExcept_EndOfScan, VrJExcept_BadJPEGStream, 3)
VRJ_DEFINE_EXCEPT(VrJExcept_HuffErr, VrJExcept_BadJPEGStream, 4)
VRJ_DEFINE_EXCEPT(VrJExcept_BadHuffTbl, VrJExcept_BadJPEGStream, 5)
VRJ_DEFINE_EXCEPT(VrJExcept_BadScan, VrJExcept_BadJPEGStream, 6)
VRJ_DEFINE_EXCEPT(VrJExcept_BadMarker, VrJExcept_BadJPEGStream, 7)
VRJ_DEFINE_EXCEPT(VrJExcept_NoImage, VrJExcept_BadJPEGStream, 8)
VRJ_DEFINE_EXCEPT(VrJExcept_Internal, VrJExcept, 100)
VRJ_DEFINE_EXCEPT(VrJExcept_BadParams, VrJExcept_Internal, 101)
VRJ_DEFINE_EXCEPT(VrJExcept_CantUnget, VrJExcept_Internal, 102)
VRJ_DEFINE_EXCEPT(VrJExcept_NI, VrJExcept, 200)
VRJ_DEFINE_EXCEPT(VrJExcept_SOFNI, VrJExcept_NI, 201)
VRJ_DEFINE_EXCEPT(VrJExcept_MarkerNI, VrJExcept_NI, 202)
VRJ_DEFINE_EXCEPT(VrJExcept_PrecNot8NI, VrJExcept_NI, 203)
VRJ_DEFINE_EXCEPT(VrJExcept_JFIFVerNI, VrJExcept_NI, 204)
VRJ_DEFINE_EXCEPT(VrJExcept_FractSubSmplNI, VrJExcept_NI, 205)
VRJ_DEFINE_EXCEPT(VrJExcept_ArithmNI, VrJExcept_NI, 206)
VRJ_DEFINE_EXCEPT(VrJExcept_LossLessNI, VrJExcept_NI, 207)
VRJ_DEFINE_EXCEPT(VrJExcept_BadCompressParams, VrJExcept, 300)

#undef VRJ_DEFINE_EXCEPT
