// Tests of the base layer, the exception tree and its messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/internal.h"

namespace {

// Checks the exception classes, the string lookup, the allocator and the version string. A table
// pairs raise functions with their ids and texts, and one parameterised test raises each row and
// checks message, location and family. The other tests stand alone: they check which handlers
// catch an exception, that copies outlive their source, and what a lookup returns for an unknown
// id.
struct ExceptCase {
    const char* name;
    void (*raise)(const char*, int);
    int id;
    const char* text;
};

// The id drives the family check: 1 to 8 are stream errors, 100 to 102 internal ones, 200 to 207
// unsupported formats. A row with an id outside these ranges, such as 300, must derive from none
// of the three family bases.
const ExceptCase kExcepts[] = {
    {"BadJPEGStream", VrJExcept_BadJPEGStream::raise, 1, "Bad input JPEG stream"},
    {"EOF", VrJExcept_EOF::raise, 2, "Bad input JPEG stream: premature end of file"},
    {"EndOfScan", VrJExcept_EndOfScan::raise, 3, "Bad input JPEG stream: premature end of scan"},
    {"HuffErr", VrJExcept_HuffErr::raise, 4, "Bad input JPEG stream: Huffman decoding error"},
    {"BadHuffTbl", VrJExcept_BadHuffTbl::raise, 5,
     "Bad input JPEG stream: error in Huffman table specification"},
    {"BadScan", VrJExcept_BadScan::raise, 6, "Bad input JPEG stream: error in scan specification"},
    {"BadMarker", VrJExcept_BadMarker::raise, 7, "Bad input JPEG stream: unexpected marker"},
    {"NoImage", VrJExcept_NoImage::raise, 8, "Bad input JPEG stream: no image in stream"},
    {"Internal", VrJExcept_Internal::raise, 100, "Internal error"},
    {"BadParams", VrJExcept_BadParams::raise, 101, "Internal error: bad procedure parameters"},
    {"CantUnget", VrJExcept_CantUnget::raise, 102, "Internal error: can't unget byte"},
    {"NI", VrJExcept_NI::raise, 200, "Not supported JPEG fomat"},
    {"SOFNI", VrJExcept_SOFNI::raise, 201, "Not supported JPEG format: not supported SOFn marker"},
    {"MarkerNI", VrJExcept_MarkerNI::raise, 202, "Not supported JPEG format: not supported marker"},
    {"PrecNot8NI", VrJExcept_PrecNot8NI::raise, 203,
     "Not supported JPEG format: precision 8-bit is only supported"},
    {"JFIFVerNI", VrJExcept_JFIFVerNI::raise, 204,
     "Not supported JPEG format: not supported JFIF version"},
    {"FractSubSmplNI", VrJExcept_FractSubSmplNI::raise, 205,
     "Not supported JPEG format: fractional subsampling not supported"},
    {"ArithmNI", VrJExcept_ArithmNI::raise, 206,
     "Not supported JPEG format: arithmetical coding not supported"},
    {"LossLessNI", VrJExcept_LossLessNI::raise, 207,
     "Not supported JPEG format: lossless mode not supported"},
    {"BadCompressParams", VrJExcept_BadCompressParams::raise, 300, "Bad compression parameters"},
};

class ExceptTest : public ::testing::TestWithParam<ExceptCase> {};

// Each class carries its own text, names the raise site, and sits in exactly
// the family its id says.
TEST_P(ExceptTest, TextLocationAndFamily) {
    const ExceptCase& c = GetParam();
    EXPECT_STREQ(vrj_message(c.id), c.text);
    try {
        c.raise("src/somewhere.cpp", 1234);
        // Reached only if raise comes back. An exception outside VrJExcept would pass the catch
        // below and fail the test as well.
        FAIL() << "raise returned";
    } catch (const VrJExcept& e) {
        EXPECT_STREQ(e.what(), c.text);
        EXPECT_STREQ(e.where(), "src/somewhere.cpp:1234");
        const bool stream = dynamic_cast<const VrJExcept_BadJPEGStream*>(&e) != nullptr;
        const bool internal = dynamic_cast<const VrJExcept_Internal*>(&e) != nullptr;
        const bool ni = dynamic_cast<const VrJExcept_NI*>(&e) != nullptr;
        // Both directions are tested: id 102 expects false, true, false, and id 300 expects false
        // three times, so a class placed in a second family fails too.
        EXPECT_EQ(stream, c.id >= 1 && c.id <= 8);
        EXPECT_EQ(internal, c.id >= 100 && c.id <= 102);
        EXPECT_EQ(ni, c.id >= 200 && c.id <= 207);
    }
}

INSTANTIATE_TEST_SUITE_P(AllClasses, ExceptTest, ::testing::ValuesIn(kExcepts),
                         [](const ::testing::TestParamInfo<ExceptCase>& i) {
                             // gtest accepts only letters, digits and underscores in these names
                             // and needs them to be unique, which binds the name column of the
                             // table.
                             return std::string(i.param.name);
                         });

// Tells whether a catch for Handler would take a CantUnget. The catch-all turns a miss into false;
// without it the exception would leave the test.
template <class Handler>
bool cant_unget_caught_as() {
    try {
        VRJ_RAISE(VrJExcept_CantUnget);
    } catch (const Handler&) {
        return true;
    } catch (...) {
    }
    return false;
}

TEST(Except, CantUngetIsCaughtByItsAncestorsOnly) {
    EXPECT_TRUE(cant_unget_caught_as<VrJExcept_CantUnget>());
    EXPECT_TRUE(cant_unget_caught_as<VrJExcept_Internal>());
    EXPECT_TRUE(cant_unget_caught_as<VrJExcept>());
    EXPECT_TRUE(cant_unget_caught_as<VrExcept>());
    EXPECT_TRUE(cant_unget_caught_as<std::exception>());
    EXPECT_FALSE(cant_unget_caught_as<VrJExcept_BadJPEGStream>());
    EXPECT_FALSE(cant_unget_caught_as<VrJExcept_NI>());
}

TEST(Except, RaiseSiteNamesThisFileAndLine) {
    // The 2 is the distance to the VRJ_RAISE line, so a line added between them breaks the check.
    const int line = __LINE__ + 2;
    try {
        VRJ_RAISE(VrJExcept_SOFNI);
    } catch (const VrExcept& e) {
        EXPECT_STREQ(e.what(), "Not supported JPEG format: not supported SOFn marker");
        EXPECT_EQ(std::string(e.where()), "tests/common/base_test.cpp:" + std::to_string(line));
    }
}

TEST(Except, CopiesOwnTheirTexts) {
    std::unique_ptr<VrJExcept_EOF> original(new VrJExcept_EOF("a.cpp", 7));
    VrJExcept_EOF copy(*original);
    VrJExcept_EOF assigned("b.cpp", 9);
    assigned = *original;
    // With the source gone, a text merely borrowed from it would dangle in copy and assigned.
    original.reset();
    EXPECT_STREQ(copy.what(), "Bad input JPEG stream: premature end of file");
    EXPECT_STREQ(copy.where(), "a.cpp:7");
    EXPECT_STREQ(assigned.what(), "Bad input JPEG stream: premature end of file");
    EXPECT_STREQ(assigned.where(), "a.cpp:7");

    // The public base constructor copies the caller's text at once.
    char text[] = "custom text";
    VrJExcept custom(text, "c.cpp", 3);
    // Both texts have 11 characters, so the new one fits the 12-byte array.
    std::strcpy(text, "overwritten");
    EXPECT_STREQ(custom.what(), "custom text");
    EXPECT_STREQ(custom.where(), "c.cpp:3");
}

TEST(Base, RangeExcept) {
    VrRangeExcept e;
    VrRangeExcept copy(e);
    EXPECT_STREQ(copy.what(), "Index out of range");
    const VrExcept& base = copy;
    EXPECT_STREQ(base.where(), "");
}

TEST(Base, RcStrLooksUpItsTable) {
    static const VrRcStrEntry table[] = {{5, "five"}, {9, "nine"}};
    VrRcStr rc(0);
    // Before a table is set, and later for id 6 between two entries, the result is an empty string
    // and not null, so it can be printed unchecked.
    EXPECT_STREQ(rc(5), "");
    rc.SetResourceTable(table, 2);
    EXPECT_STREQ(rc(5), "five");
    EXPECT_STREQ(rc(9), "nine");
    EXPECT_STREQ(rc(6), "");
    EXPECT_STREQ(vrj_message(3000), "");
}

TEST(Base, Allocator) {
    // Even a size of 0 has to give distinct non-null pointers, as C++ asks of operator new.
    void* a = VrOperatorNew(0, nullptr);
    void* b = VrOperatorNew(0, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_NE(a, b);
    VrOperatorDelete(a);
    VrOperatorDelete(b);
    VrOperatorDelete(nullptr);

    EXPECT_THROW(vr_standard_new_handler(0), std::bad_alloc);
    // The product overflows size_t; the test wants the exception and not a block of the wrapped
    // size.
    EXPECT_THROW(vrj_alloc(SIZE_MAX / 2, 3), std::bad_alloc);
    void* p = vrj_alloc(16, 4);
    // 16 times 4 is 64 bytes; filling them all lets a memory checker notice a block that is too
    // short.
    std::memset(p, 0xAB, 64);
    VrOperatorDelete(p);
}

TEST(Base, Version) {
    int major = -1, minor = -1, patch = -1;
    char tail = 0;
    // The final %c catches trailing text: 1.2.3 converts three fields, while 1.2.3b converts four
    // and fails.
    EXPECT_EQ(std::sscanf(VrJVersion(), "%d.%d.%d%c", &major, &minor, &patch, &tail), 3)
        << VrJVersion();
    EXPECT_GE(major, 0);
}

}  // namespace
