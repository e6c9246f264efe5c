// The metadata segments the decoder header keeps: order and bytes, the ICC
// profile from its chunks, the EXIF block and orientation, XMP, copies, and
// camera files (second APP0 and APP14) made by libjpeg.
#include <malloc.h>

#include <cstring>
#include <string>

#include "oracle/oracle.h"
#include "support/heap_counted.h"
#include "support/jpeg_builder.h"

namespace {

// The single component of the gray frames; its leading 1 is the number the sos calls in these
// tests name again as {1, 0, 0}.
const std::vector<std::array<int, 4>> kGray{{1, 1, 1, 0}};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes a by value, so the caller's bytes stay as they were and the grown copy is returned.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A gray 8x8 image after the given segments.
Bytes image_after(const std::function<void(JB&)>& segments) {
    JB j;
    j.soi();
    // The segments go in right after SOI, ahead of the tables and the frame, so a header parse
    // meets them before SOF. The two zero bytes of scan data decode to mid-gray, which is why
    // tests that read a row expect 128.
    segments(j);
    j.tables().sof0(8, 8, kGray).sos({{1, 0, 0}}).zeros(2).eoi();
    return j.b;
}

// The stream is local and b is often a temporary, so what the returned header hands out must be
// its own copy, not a pointer into the input.
VrJDInfoHeader keep_header(const Bytes& b) {
    VrJMemIStream s(b.data(), b.size());
    return VrJDInfoHeader(&s, 1, 1);
}

Bytes payload(const VrJSegment& s) { return Bytes(s.Data, s.Data + s.Length); }

// A profile of n bytes (n >= 128) with a valid header: its size and "acsp".
Bytes profile(std::size_t n, std::uint8_t seed = 1) {
    // Since 31 is odd, the fill runs through 256 distinct values before repeating. Chunks cut at
    // offsets that are no multiple of 256, such as 400 and 900, therefore start at different
    // values and show up when joined in the wrong order. The size is big-endian: n = 300 gives 0,
    // 0, 1, 44.
    Bytes p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 31 + seed);
    p[0] = static_cast<std::uint8_t>(n >> 24);
    p[1] = static_cast<std::uint8_t>(n >> 16);
    p[2] = static_cast<std::uint8_t>(n >> 8);
    p[3] = static_cast<std::uint8_t>(n);
    std::memcpy(&p[36], "acsp", 4);
    return p;
}

Bytes icc_chunk(int seq, int count, const Bytes& part) {
    // The zero is appended by hand because a string built from a literal drops the terminator.
    // Identifier and zero take 12 bytes and the two numbers 2 more, so a part of up to 65533 - 14
    // = 65519 bytes fits one segment.
    Bytes c = text(std::string("ICC_PROFILE") + '\0');
    c.push_back(static_cast<std::uint8_t>(seq));
    c.push_back(static_cast<std::uint8_t>(count));
    return cat(c, part);
}

// A TIFF block with IFD0 holding the given entries (tag, type, count, value).
Bytes tiff(bool little, const std::vector<std::array<std::uint32_t, 4>>& entries,
           std::uint32_t ifd = 8) {
    // ifd must be at least 8, the size of the header; anything beyond that is padded with zeros.
    // The result has ifd + 2 + 12 * entries + 4 bytes, so one entry at the default offset makes
    // 26.
    Bytes t;
    auto u16 = [&](std::uint32_t v) {
        if (little) {
            t.push_back(static_cast<std::uint8_t>(v));
            t.push_back(static_cast<std::uint8_t>(v >> 8));
        } else {
            t.push_back(static_cast<std::uint8_t>(v >> 8));
            t.push_back(static_cast<std::uint8_t>(v));
        }
    };
    // The order of the two halves has to follow the byte order too: 0x41424300 goes out as 00 43
    // 42 41 in a little-endian block and as 41 42 43 00 in a big-endian one.
    auto u32 = [&](std::uint32_t v) {
        if (little) {
            u16(v & 0xFFFF);
            u16(v >> 16);
        } else {
            u16(v >> 16);
            u16(v & 0xFFFF);
        }
    };
    t.push_back(little ? 'I' : 'M');
    t.push_back(little ? 'I' : 'M');
    u16(42);
    u32(ifd);
    while (t.size() < ifd) t.push_back(0);
    u16(static_cast<std::uint32_t>(entries.size()));
    for (const auto& e : entries) {
        u16(e[0]);
        u16(e[1]);
        u32(e[2]);
        // Values shorter than four bytes sit at the start of the value field in both byte orders.
        // A big-endian SHORT 6 must be 00 06 00 00; writing it with u32 would give 00 00 00 06,
        // which reads back as 0.
        if (e[1] == 3 || e[1] == 8) {  // SHORT, SSHORT
            u16(e[3]);
            u16(0);
        } else if (e[1] == 1 || e[1] == 6) {  // BYTE, SBYTE
            t.push_back(static_cast<std::uint8_t>(e[3]));
            for (int i = 0; i < 3; ++i) t.push_back(0);
        } else {
            u32(e[3]);
        }
    }
    u32(0);  // no next IFD
    return t;
}

// The block with its IFD0 offset field (little-endian) replaced.
Bytes ifd_at(Bytes t, std::uint32_t offset) {
    // Bytes 4 to 7 hold the offset, after the two order letters and the magic. They are written
    // low byte first, so the block must come from tiff(true, ...).
    for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<std::uint8_t>(offset >> (8 * i));
    return t;
}

// These six bytes are not part of what Exif() returns; the tests compare it with the bare TIFF
// block.
Bytes exif_payload(const Bytes& t) { return cat(Bytes{'E', 'x', 'i', 'f', 0, 0}, t); }

const std::string kXmpId = std::string("http://ns.adobe.com/xap/1.0/") + '\0';

}  // namespace

TEST(Metadata, SegmentsKeptInFileOrderByteForByte) {
    // The list mixes awkward payloads: a thumbnail holding FF D8 FF D9, which must be passed over
    // by length and not taken for markers, an empty one, and one of 65533 bytes. That is the
    // longest possible, since the 16-bit length counts its own two bytes. The two Adobe segments
    // differ only in the last byte, 1 and 2, so the test can tell which one was used.
    const std::vector<std::pair<int, Bytes>> segs = {
        {0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 1, 0, 72, 0, 72, 0, 0}},
        {0xE0, cat(text(std::string("JFXX") + '\0'), Bytes{0x10, 0xFF, 0xD8, 0xFF, 0xD9})},
        {0xE1, exif_payload(tiff(true, {{0x0112, 3, 1, 6}}))},
        {0xE1, cat(text(kXmpId), text("<x:xmpmeta/>"))},
        {0xE2, icc_chunk(1, 1, profile(300))},
        {0xED, text("Photoshop 3.0")},
        {0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1}},
        {0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 2}},
        {0xFE, text("a comment")},
        {0xEF, {}},
        {0xE7, Bytes(65533, 0x5A)},
    };
    const Bytes file = image_after([&](JB& j) {
        for (const auto& s : segs) j.seg(s.first, s.second);
    });
    const VrJDInfoHeader h = keep_header(file);
    // A fatal check, because the loop indexes segs with the header's count and would run past the
    // list if that were larger.
    ASSERT_EQ(h.SegmentCount(), static_cast<int>(segs.size()));
    for (int i = 0; i < h.SegmentCount(); ++i) {
        EXPECT_EQ(h.Segment(i).Marker, segs[i].first) << i;
        EXPECT_EQ(payload(h.Segment(i)), segs[i].second) << i;
    }
    // The first JFIF and Adobe segments set the fields.
    EXPECT_EQ(h.IsJFIF(), 1);
    EXPECT_EQ(h.ResX(), 72);
    EXPECT_EQ(h.AdobeTransform(), 1);
    EXPECT_EQ(h.ExifOrientation(), 6);
    EXPECT_EQ(h.IccProfileStatus(), VrJDInfoHeader::ICC_Complete);
    // The 14 bytes in front of the part are gone: the profile is the bare 300 bytes.
    EXPECT_EQ(Bytes(h.IccProfile(), h.IccProfile() + h.IccProfileLength()), profile(300));
    EXPECT_EQ(Bytes(h.Xmp(), h.Xmp() + h.XmpLength()), text("<x:xmpmeta/>"));
    EXPECT_EQ(Bytes(h.Exif(), h.Exif() + h.ExifLength()), tiff(true, {{0x0112, 3, 1, 6}}));
    // Valid indexes run from 0 to SegmentCount() - 1; the count itself and negative numbers raise.
    ExpectRaise<VrJExcept_BadParams>([&] { h.Segment(h.SegmentCount()); }, msg::BadParams);
    ExpectRaise<VrJExcept_BadParams>([&] { h.Segment(-1); }, msg::BadParams);

    // Off by default: the same stream keeps nothing but sets the same fields.
    VrJMemIStream s(file.data(), file.size());
    // A fresh stream over the same bytes is needed, as the first parse consumed its own.
    const VrJDInfoHeader plain(&s, 1);
    EXPECT_EQ(plain.SegmentCount(), 0);
    EXPECT_EQ(plain.IccProfileStatus(), VrJDInfoHeader::ICC_None);
    EXPECT_EQ(plain.Exif(), nullptr);
    // The orientation is read from the kept EXIF block, so it is 0 here although the file says 6.
    // The JFIF and Adobe fields below do not depend on keeping.
    EXPECT_EQ(plain.ExifOrientation(), 0);
    EXPECT_EQ(plain.AdobeTransform(), 1);
    EXPECT_EQ(plain.ResX(), 72);
}

// Valid camera files: a JFXX thumbnail after the JFIF segment, a second
// APP14 and a second JFIF segment were refused as unexpected markers; now
// the first of each decides, in both modes.
TEST(Metadata, SecondApp0AndApp14AreAccepted) {
    const Bytes file = image_after([](JB& j) {
        j.jfif(1, 2, 1, 300, 300)
            .seg(0xE0, {'J', 'F', 'X', 'X', 0, 0x10, 0xFF, 0xD8, 0xFF, 0xD9})
            .jfif(1, 1, 2, 5, 5)
            .jfif(2, 0, 0, 9, 9)  // not even a version the parser takes
            .adobe(0)
            .adobe(2);
    });
    // Each later segment carries other values, 5 and 9 for the resolution and 2 for the transform,
    // so a header that let the last one win would fail below.
    for (int keep : {0, 1}) {
        VrJMemIStream s(file.data(), file.size());
        VrJDInfoHeader h(&s, 1, keep);
        EXPECT_EQ(h.IsJFIF(), 1);
        EXPECT_EQ(h.ResUnits(), VrJDInfoHeader::RU_DotsPerInch);
        EXPECT_EQ(h.ResX(), 300);
        EXPECT_EQ(h.IsAdobe(), 1);
        EXPECT_EQ(h.AdobeTransform(), 0);
        // Three JFIF, one JFXX and two Adobe segments make six; those that do not set the fields
        // are kept as well.
        EXPECT_EQ(h.SegmentCount(), keep ? 6 : 0);
        VrJMemIStream d(file.data(), file.size());
        VrJDecompressor dec(&d, VrJDecompressor::InpParams(), 1);
        EXPECT_EQ(dec.GetNextImageRow()[0], 128);
    }
}

TEST(Metadata, IccProfileFromChunks) {
    // The parts are 400, 500 and 100 bytes long.
    const Bytes p = profile(1000);
    const Bytes a(p.begin(), p.begin() + 400), b(p.begin() + 400, p.begin() + 900),
        c(p.begin() + 900, p.end());
    struct Case {
        const char* name;
        std::vector<Bytes> chunks;
        VrJDInfoHeader::IccStatus status;
    };
    const Bytes small = profile(200);
    Bytes badSize = small;
    // The low size byte 200 becomes 201, one more than the bytes present.
    badSize[3] ^= 1;
    Bytes noAcsp = small;
    noAcsp[36] = 'x';
    // In "repeated" three chunks arrive and each claims a count of 3, so comparing the totals is
    // not enough: number 3 is absent. "no numbers" ends after the 12 identifier bytes. An APP2
    // segment with another identifier gives ICC_None, not ICC_Broken, since no profile was begun.
    const Case cases[] = {
        {"in order",
         {icc_chunk(1, 3, a), icc_chunk(2, 3, b), icc_chunk(3, 3, c)},
         VrJDInfoHeader::ICC_Complete},
        {"any order",
         {icc_chunk(3, 3, c), icc_chunk(1, 3, a), icc_chunk(2, 3, b)},
         VrJDInfoHeader::ICC_Complete},
        {"missing", {icc_chunk(1, 3, a), icc_chunk(3, 3, c)}, VrJDInfoHeader::ICC_Broken},
        {"repeated",
         {icc_chunk(1, 3, a), icc_chunk(1, 3, a), icc_chunk(2, 3, b)},
         VrJDInfoHeader::ICC_Broken},
        {"sequence 0", {icc_chunk(0, 1, p)}, VrJDInfoHeader::ICC_Broken},
        {"past count", {icc_chunk(1, 2, a), icc_chunk(3, 2, b)}, VrJDInfoHeader::ICC_Broken},
        {"counts differ", {icc_chunk(1, 2, a), icc_chunk(2, 3, b)}, VrJDInfoHeader::ICC_Broken},
        {"count 0", {icc_chunk(1, 0, p)}, VrJDInfoHeader::ICC_Broken},
        {"no numbers", {text(std::string("ICC_PROFILE") + '\0')}, VrJDInfoHeader::ICC_Broken},
        {"size field", {icc_chunk(1, 1, badSize)}, VrJDInfoHeader::ICC_Broken},
        {"no acsp", {icc_chunk(1, 1, noAcsp)}, VrJDInfoHeader::ICC_Broken},
        {"too short",
         {icc_chunk(1, 1, Bytes(p.begin(), p.begin() + 100))},
         VrJDInfoHeader::ICC_Broken},
        {"other APP2", {text("FPXR")}, VrJDInfoHeader::ICC_None},
    };
    for (const Case& k : cases) {
        const Bytes file = image_after([&](JB& j) {
            for (const Bytes& ch : k.chunks) j.seg(0xE2, ch);
        });
        const VrJDInfoHeader h = keep_header(file);
        EXPECT_EQ(h.IccProfileStatus(), k.status) << k.name;
        if (k.status == VrJDInfoHeader::ICC_Complete) {
            // Any case listed as complete is compared with p, so a new one must be built from the
            // whole of p.
            EXPECT_EQ(Bytes(h.IccProfile(), h.IccProfile() + h.IccProfileLength()), p) << k.name;
        } else {
            // A broken profile is reported by the status alone; callers get a null pointer and
            // length 0, never partial bytes.
            EXPECT_EQ(h.IccProfile(), nullptr) << k.name;
            EXPECT_EQ(h.IccProfileLength(), 0u) << k.name;
        }
        // A broken profile never fails the decode.
        VrJMemIStream s(file.data(), file.size());
        VrJDecompressor::InpParams params;
        // Here the decoder parses the header itself, so keeping is requested through its
        // parameters and not through the header constructor.
        params.KeepSegments = 1;
        VrJDecompressor d(&s, params, 1);
        EXPECT_EQ(d.GetInfoHeader().IccProfileStatus(), k.status) << k.name;
        EXPECT_EQ(d.GetNextImageRow()[0], 128) << k.name;
    }
}

TEST(Metadata, ExifOrientation) {
    struct Case {
        const char* name;
        Bytes tiff;
        int orientation;
    };
    // Orientation is the second entry, so the reader has to step over a foreign one of 12 bytes to
    // reach it.
    const Bytes le6 = tiff(true, {{0x010F, 2, 4, 0x41424300}, {0x0112, 3, 1, 6}});
    Bytes cutEntries = le6;
    // The cut leaves 28 bytes: the second entry starts at 22 and keeps its tag, its type and half
    // its count, but not its value.
    cutEntries.resize(8 + 2 + 12 + 6);  // the orientation entry runs past the end
    Bytes manyEntries = tiff(false, {{0x0112, 3, 1, 3}});
    // Byte 9 is the low byte of the big-endian entry count. The claimed 255 entries must not stop
    // the reader from using the one that is whole, so the case still expects 3.
    manyEntries[9] = 0xFF;  // 255 entries claimed, one there
    manyEntries.resize(8 + 2 + 12);
    Bytes badMagic = tiff(true, {{0x0112, 3, 1, 6}});
    badMagic[2] = 43;
    // Expected 0 means no usable orientation, whatever the reason. The negative SLONG and SSHORT
    // values must end up there too and not be taken for large numbers. The offset 0xFFFFFFF0 lies
    // so near the 32-bit limit that adding 16 wraps to 0, so a bounds check by plain 32-bit
    // addition could let it through.
    std::vector<Case> cases = {
        {"little endian", le6, 6},
        {"big endian", tiff(false, {{0x0100, 4, 1, 640}, {0x0112, 3, 1, 8}}), 8},
        {"IFD further on", tiff(false, {{0x0112, 3, 1, 3}}, 40), 3},
        {"no tag", tiff(true, {{0x0100, 4, 1, 640}}), 0},
        {"value 0", tiff(true, {{0x0112, 3, 1, 0}}), 0},
        {"value 9", tiff(true, {{0x0112, 3, 1, 9}}), 0},
        // Every integer type with one value is read; other types and counts are not.
        {"type LONG", tiff(true, {{0x0112, 4, 1, 6}}), 6},
        {"type LONG, big endian", tiff(false, {{0x0112, 4, 1, 8}}), 8},
        {"type SLONG", tiff(false, {{0x0112, 9, 1, 3}}), 3},
        {"type SLONG -1", tiff(true, {{0x0112, 9, 1, 0xFFFFFFFFu}}), 0},
        {"type SSHORT", tiff(false, {{0x0112, 8, 1, 5}}), 5},
        {"type SSHORT -2", tiff(true, {{0x0112, 8, 1, 0xFFFE}}), 0},
        {"type BYTE", tiff(true, {{0x0112, 1, 1, 7}}), 7},
        {"type SBYTE", tiff(false, {{0x0112, 6, 1, 2}}), 2},
        {"type RATIONAL", tiff(true, {{0x0112, 5, 1, 6}}), 0},
        {"type ASCII", tiff(true, {{0x0112, 2, 1, 0x36}}), 0},
        {"count 2", tiff(true, {{0x0112, 3, 2, 6}}), 0},
        {"LONG, count 2", tiff(true, {{0x0112, 4, 2, 6}}), 0},
        {"entries cut", cutEntries, 0},
        {"count past the end", manyEntries, 3},
        {"count and no entry", Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0xFF, 0xFF}, 0},
        {"IFD offset past the end", ifd_at(tiff(true, {{0x0112, 3, 1, 6}}), 0xFFFFFFF0u), 0},
        {"IFD offset at the last byte", ifd_at(tiff(true, {{0x0112, 3, 1, 6}}), 21), 0},
        {"IFD offset 4", ifd_at(tiff(true, {{0x0112, 3, 1, 6}}), 4), 0},
        {"byte order", Bytes{'I', 'M', 42, 0, 8, 0, 0, 0, 0, 0}, 0},
        {"magic", badMagic, 0},
        {"header only", Bytes{'M', 'M', 0, 42}, 0},
        {"empty", Bytes{}, 0},
    };
    // The byte order alternates, big-endian for odd v and little-endian for even v. Values 0 and 9
    // in the table above mark the two ends of the range.
    for (int v = 1; v <= 8; ++v)
        cases.push_back({"each value", tiff(v % 2 == 0, {{0x0112, 3, 1, std::uint32_t(v)}}), v});
    for (const Case& k : cases) {
        const Bytes& t = k.tiff;
        const VrJDInfoHeader h = keep_header(image_after([&](JB& j) {
            j.seg(0xE1, text("Exif"));  // too short to be EXIF
            j.seg(0xE1, exif_payload(t));
            // Its 5 would appear if the header went on to a later block when the first gives no
            // orientation, so it guards all the cases that expect 0.
            j.seg(0xE1, exif_payload(tiff(true, {{0x0112, 3, 1, 5}})));  // not the first
        }));
        EXPECT_EQ(h.ExifOrientation(), k.orientation) << k.name;
        // The block is kept even when nothing can be read from it. For the empty case the pointer
        // must still not be null, with length 0.
        ASSERT_NE(h.Exif(), nullptr) << k.name;
        EXPECT_EQ(Bytes(h.Exif(), h.Exif() + h.ExifLength()), t) << k.name;
    }
}

// Copies own their segments; segments between scans and those of a stream
// without frame are not kept.
TEST(Metadata, CopiesAndWhatIsNotKept) {
    const Bytes file = image_after(
        [](JB& j) { j.seg(0xE2, icc_chunk(1, 1, profile(500))).seg(0xFE, text("kept")); });
    // Declared outside the inner block so that it outlives both headers it descends from.
    VrJDInfoHeader copy;
    {
        const VrJDInfoHeader h = keep_header(file);
        VrJDInfoHeader constructed(h);
        // This passes through the copy constructor and then the assignment. If either shared its
        // storage, the reads after the block would touch freed memory.
        copy = constructed;
        EXPECT_NE(copy.Segment(1).Data, h.Segment(1).Data);
        EXPECT_NE(copy.IccProfile(), h.IccProfile());
    }
    ASSERT_EQ(copy.SegmentCount(), 2);
    EXPECT_EQ(payload(copy.Segment(1)), text("kept"));
    // The keep setting travels with the copy, not only the segments.
    EXPECT_EQ(copy.KeepsSegments(), 1);
    EXPECT_EQ(Bytes(copy.IccProfile(), copy.IccProfile() + copy.IccProfileLength()), profile(500));
    // Assigning an empty header must drop what was held before, the profile included.
    copy = VrJDInfoHeader();
    EXPECT_EQ(copy.SegmentCount(), 0);
    EXPECT_EQ(copy.IccProfile(), nullptr);

    // A tables-only stream first (its segments dropped), then the image; a
    // COM segment between the scans of a progressive file is not kept.
    JB tables;
    tables.soi().seg(0xFE, text("tables")).tables().eoi();
    JB image;
    image.soi().seg(0xFE, text("image")).sof(0xC2, 8, 8, kGray);
    image.sos({{1, 0, 0}}, 0, 0).zeros(1).seg(0xFE, text("between"));
    image.sos({{1, 0, 0}}, 1, 63).zeros(1).eoi();
    VrJDInfoHeader h;
    // Must be set before the first read, because it decides what the parse stores.
    h.SetKeepSegments(1);
    VrJMemIStream ts(tables.b.data(), tables.b.size());
    h.OverrideFromStream(&ts, 1);
    EXPECT_EQ(h.SegmentCount(), 0);
    VrJMemIStream is(image.b.data(), image.b.size());
    // The image stream has no tables of its own; they come from the earlier stream through h. The
    // decoder fills this same header, which is why h can be checked afterwards.
    VrJDecompressor d(&is, VrJDecompressor::InpParams(), &h, 1);
    // The rows are read first, so that the COM segment between the scans has been passed before
    // the count is checked.
    for (int y = 0; y < 8; ++y) d.GetNextImageRow();
    ASSERT_EQ(h.SegmentCount(), 1);
    EXPECT_EQ(payload(h.Segment(0)), text("image"));

    // The merged header takes the frame's segments with the frame.
    VrJDInfoHeader merged;
    // merged was never told to keep segments, yet it receives those of h.
    merged.OverrideFromHeader(h);
    ASSERT_EQ(merged.SegmentCount(), 1);
    EXPECT_EQ(payload(merged.Segment(0)), text("image"));
}

// A segment cut short raises what it always did and leaves nothing half
// kept; a length field promising more than the stream holds allocates only
// what arrived.
TEST(Metadata, CutSegments) {
    JB j;
    // A length of 65535 promises 65533 payload bytes and only three follow, so the stream ends
    // inside the APP1 segment.
    j.soi().seg(0xFE, text("whole")).marker(0xE1).word(65535).raw({1, 2, 3});
    for (int keep : {0, 1}) {
        VrJDInfoHeader h;
        h.SetKeepSegments(keep);
        VrJMemIStream s(j.b.data(), j.b.size());
        // Reading into an existing header lets the test look at it after the exception; a throwing
        // constructor would leave no object.
        ExpectRaise<VrJExcept_EOF>([&] { h.OverrideFromStream(&s, 1); }, msg::Eof);
        // With keeping on, the complete COM segment counts and the cut one does not: 1. With it
        // off the count is 0.
        EXPECT_EQ(h.SegmentCount(), keep);
    }
    JB jfif;  // a JFIF segment of a version not supported, cut: the version is refused first
    // The length promises 14 payload bytes and six arrive, the last being major version 2. A
    // parser that fetched the whole payload before looking at it would raise VrJExcept_EOF
    // instead.
    jfif.soi().marker(0xE0).word(16).raw({'J', 'F', 'I', 'F', 0, 2});
    VrJMemIStream s(jfif.b.data(), jfif.b.size());
    ExpectRaise<VrJExcept_JFIFVerNI>([&] { VrJDInfoHeader h(&s, 1, 1); }, msg::JFIFVer);
}

TEST(Metadata, HeapFollowsTheSegmentBytes) {
    if (!VRJ_HEAP_COUNTED) GTEST_SKIP() << "heap figures are taken in the release build";
    // 1 MB in 64 KB segments.
    const Bytes file = image_after([](JB& j) {
        for (int i = 0; i < 16; ++i) j.seg(0xE5, Bytes(65533, static_cast<std::uint8_t>(i)));
    });
    auto in_use = [] {
        // Blocks served by mmap are counted apart from the arena, so both figures are needed for a
        // total that does not depend on how large each allocation is.
        const struct mallinfo2 mi = mallinfo2();
        return mi.uordblks + mi.hblkhd;
    };
    // Taken after the file is built, so its own megabyte drops out of the difference.
    const std::size_t before = in_use();
    {
        const VrJDInfoHeader h = keep_header(file);
        const std::size_t held = in_use() - before;
        // The payloads, trimmed, plus the index and allocator overhead.
        EXPECT_GE(held, 16u * 65533);
        // The slack of 16 KB is smaller than one payload, so a single segment held twice would
        // already exceed the limit.
        EXPECT_LE(held, 16u * 65533 + 16 * 1024);
    }
    // The allocator may hold on to a little after the header is gone, hence the margin of one 4 KB
    // page.
    EXPECT_LE(in_use(), before + 4096);
}

// A libjpeg-made file as cameras write them: JFIF, a JFXX thumbnail, a long
// EXIF block, XMP, a profile in three chunks, two APP14 segments. It decodes
// to the rows of the same image without them.
TEST(Metadata, CameraFileFromLibjpeg) {
    const oracle::Image img = oracle::synth(40, 24, 3, 9);
    oracle::EncodeOptions o;
    o.write_jfif = 1;
    // Encoded before the markers are added to the options, so the two files differ in nothing but
    // those segments.
    const Bytes bare = oracle::encode(img, o);
    Bytes exifTiff = tiff(false, {{0x0112, 3, 1, 6}});
    exifTiff.resize(60000, 0x11);
    // Two chunks filled to the limit of 65519 bytes and a third of 7.
    const Bytes icc = profile(2 * 65519 + 7);
    const Bytes thumb = {'J', 'F', 'X', 'X', 0, 0x10, 0xFF, 0xD8, 0xFF, 0xD9};
    // The chunks are stored in the order 2, 1, 3, so they must be joined by number. The second
    // Adobe segment names transform 0; if it decided, the samples would not be taken as YCbCr and
    // the rows would differ from those of the bare file.
    o.markers = {{0xE0, thumb},
                 {0xE1, exif_payload(exifTiff)},
                 {0xE1, cat(text(kXmpId), text("<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"))},
                 {0xE2, icc_chunk(2, 3, Bytes(icc.begin() + 65519, icc.begin() + 2 * 65519))},
                 {0xE2, icc_chunk(1, 3, Bytes(icc.begin(), icc.begin() + 65519))},
                 {0xE2, icc_chunk(3, 3, Bytes(icc.begin() + 2 * 65519, icc.end()))},
                 {0xEE, {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 1}},
                 {0xEE, {'A', 'd', 'o', 'b', 'e', 0, 101, 0, 0, 0, 0, 0}}};
    const Bytes camera = oracle::encode(img, o);
    auto rows = [&](const Bytes& b, bool keep) {
        VrJMemIStream s(b.data(), b.size());
        VrJDecompressor::InpParams p;
        p.KeepSegments = keep;
        VrJDecompressor d(&s, p, 1);
        Bytes out;
        for (int y = 0; y < 24; ++y) {
            const unsigned char* r = d.GetNextImageRow();
            out.insert(out.end(), r, r + 40 * 3);
        }
        const VrJDInfoHeader& h = d.GetInfoHeader();
        // Run only with keeping on, which is requested for the camera file alone; the bare file
        // has none of these segments.
        if (keep) {
            EXPECT_EQ(h.IsJFIF(), 1);
            EXPECT_EQ(h.AdobeTransform(), 1);
            EXPECT_EQ(h.ColorSpace(), VrJCS_YCbCr);
            EXPECT_EQ(h.ExifOrientation(), 6);
            EXPECT_EQ(h.ExifLength(), 60000u);
            EXPECT_EQ(h.IccProfileStatus(), VrJDInfoHeader::ICC_Complete);
            EXPECT_EQ(h.IccProfileLength(), 2u * 65519 + 7);
            EXPECT_EQ(std::memcmp(h.IccProfile(), icc.data(), icc.size()), 0);
            EXPECT_EQ(h.XmpLength(), 37u);
        }
        return out;
    };
    const Bytes expect = rows(bare, false);
    EXPECT_EQ(rows(camera, false), expect);
    EXPECT_EQ(rows(camera, true), expect);
    // What libjpeg reads is what was kept.
    const std::vector<oracle::Marker> seen = oracle::read_markers(camera);
    VrJMemIStream s(camera.data(), camera.size());
    const VrJDInfoHeader h(&s, 1, 1);
    // Fatal for the same reason as in the first test: seen is indexed with the header's count.
    ASSERT_EQ(h.SegmentCount(), static_cast<int>(seen.size()));
    for (int i = 0; i < h.SegmentCount(); ++i) {
        EXPECT_EQ(h.Segment(i).Marker, seen[i].code);
        EXPECT_EQ(payload(h.Segment(i)), seen[i].data);
    }
}
