// Segments handed to the compressor: the list's checks, ICC chunking, the
// Adobe segment, and what libjpeg (jpeg_save_markers) and exiftool read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "oracle/oracle.h"
#include "support/jpeg_builder.h"
#include "support/output_params.h"
#include "support/tool_process.h"

namespace {

// The bytes without a closing NUL. Calls such as text(kXmp).data() point into a temporary that
// dies with the statement, so they rely on the list keeping a copy.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A segment's length field stops at 65535 and counts its own 2 bytes, leaving 65533. The ICC
// prefix takes 14 (a 12-byte name, the chunk number and the chunk count), leaving 65519. Number
// and count are single bytes, hence 255 chunks: 16707345 bytes.
const std::size_t kBig = 255 * 65519;  // the largest profile

// The constructor forms, without and with a segment list.
enum class Form { Quality, Jfif, HostHeader };

// A null list picks the constructor that takes no list, while an empty list still goes through the
// one that does. The tests use this to compare the two.
Bytes encode(const VrJCompressor::OutputParams& p, Form form, const VrJSegmentList* list,
             int banner = 0) {
    const oracle::Image img =
        oracle::synth(static_cast<int>(p.Width), static_cast<int>(p.Height), p.ComponentNumber, 4);
    VrJVectorOStream out;
    const VrJCInfoHeader header(1, 80, VrJCInfoHeader::RU_Unknown, 0, 0);
    std::unique_ptr<VrJCompressor> c;
    switch (form) {
        case Form::Quality:
            c.reset(list ? new VrJCompressor(&out, p, 80, nullptr, banner, *list)
                         : new VrJCompressor(&out, p, 80, nullptr, banner));
            break;
        case Form::Jfif:
            c.reset(list ? new VrJCompressor(&out, p, 80, VrJCInfoHeader::RU_DotsPerInch, 96, 96,
                                             nullptr, banner, *list)
                         : new VrJCompressor(&out, p, 80, VrJCInfoHeader::RU_DotsPerInch, 96, 96,
                                             nullptr, banner));
            break;
        case Form::HostHeader:
            // Must come before the constructor, which is told by its 0 argument not to write SOI
            // itself.
            header.WriteToStream(&out, 0, 0, 0);  // SOI and the tables
            c.reset(list ? new VrJCompressor(&out, p, &header, nullptr, 0, banner, *list)
                         : new VrJCompressor(&out, p, &header, nullptr, 0, banner));
            break;
    }
    for (int y = 0; y < img.height; ++y) c->PutNextImageRow(img.row(y));
    // The compressor is destroyed before the bytes are read, so all it writes is in the result
    // without a separate flush here.
    c.reset();
    return out.Data();
}

// A display profile of n bytes (n >= 256): a header, one 'desc' tag
// (textDescriptionType) and filler up to the size in its size field.
Bytes icc_profile(std::size_t n, const std::string& description) {
    // Zero-filled, so reserved fields and the closing NUL of the description need no writes. With
    // n = 256 the description can have at most 21 characters: 144 + 91 + 21 = 256.
    Bytes p(n, 0);
    // Big-endian, as ICC numbers are: i = 0 stores the top byte.
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    auto put = [&](std::size_t at, const char* s) { std::memcpy(&p[at], s, std::strlen(s)); };
    put32(0, static_cast<std::uint32_t>(n));
    put32(8, 0x02100000);
    put(12, "mntr");
    put(16, "RGB ");
    put(20, "XYZ ");
    put(36, "acsp");
    // The illuminant is in 16.16 fixed point: 0xF6D6 / 65536 = 0.9642, 0x10000 is 1.0 and 0xD32D /
    // 65536 = 0.8249.
    put32(68, 0xF6D6);  // D50 illuminant
    put32(72, 0x10000);
    put32(76, 0xD32D);
    put32(128, 1);  // one tag
    put(132, "desc");
    // 12 bytes for signature, reserved field and length, the text with its NUL, 8 for an empty
    // Unicode part, then 3 + 67 for an empty ScriptCode part. "round trip" gives 101.
    const std::uint32_t descSize =
        static_cast<std::uint32_t>(12 + description.size() + 1 + 8 + 3 + 67);
    // The data starts right after the 128-byte header, the 4-byte tag count and one 12-byte tag
    // entry: 144.
    put32(136, 144);
    put32(140, descSize);
    put(144, "desc");
    put32(152, static_cast<std::uint32_t>(description.size() + 1));
    put(156, description.c_str());
    // i * 7 runs through all 256 byte values before it repeats, and 65519 is not a multiple of
    // 256. Full chunks therefore differ from their neighbours, and a swapped or lost one shows up
    // in the comparison.
    for (std::size_t i = 144 + descSize; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7);
    return p;
}

// Big-endian TIFF: Make, Orientation, and an ImageDescription of descLength
// characters, the strings after IFD0.
Bytes exif_tiff(int orientation, std::size_t descLength) {
    // Byte order, the number 42, IFD0 at offset 8, then its count of 3 entries. The entries below
    // must stay in ascending tag order, as TIFF requires.
    Bytes t = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3};
    auto u16 = [&](std::uint32_t v) {
        t.push_back(static_cast<std::uint8_t>(v >> 8));
        t.push_back(static_cast<std::uint8_t>(v));
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v >> 16);
        u16(v & 0xFFFF);
    };
    // 8 header bytes, 2 for the count, 3 entries of 12 and 4 for the next-IFD offset: 50. "VrCam"
    // with its NUL takes 6 bytes there, so the description starts at 56.
    const std::uint32_t strings = 10 + 3 * 12 + 4;
    u16(0x010E);  // ImageDescription
    u16(2);
    // The count includes the NUL. TIFF stores values of up to 4 bytes in the entry itself, so the
    // offset written next is right only for descLength of 4 or more.
    u32(static_cast<std::uint32_t>(descLength + 1));
    u32(strings + 6);
    u16(0x010F);  // Make
    u16(2);
    u32(6);
    u32(strings);
    u16(0x0112);  // Orientation
    u16(3);
    u32(1);
    // A SHORT sits in the first two bytes of the 4-byte value field in big-endian files; the zero
    // after it fills the rest.
    u16(static_cast<std::uint32_t>(orientation));
    u16(0);
    u32(0);
    for (char ch : std::string("VrCam")) t.push_back(static_cast<std::uint8_t>(ch));
    t.push_back(0);
    t.insert(t.end(), descLength, 'd');
    t.push_back(0);
    return t;
}

// ExiftoolReadsThemBack expects the title in this packet word for word, so the two must change
// together.
const std::string kXmp =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
    "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt><rdf:li "
    "xml:lang='x-default'>vrjpeg title</rdf:li></rdf:Alt></dc:title></rdf:Description>"
    "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

// Reassembles ICC chunks from what libjpeg read, independently of the library.
Bytes icc_from(const std::vector<oracle::Marker>& markers) {
    // Indexed by the chunk number, which is one byte. Numbers start at 1, so slot 0 is not read.
    std::vector<Bytes> bySeq(256);
    int count = 0;
    for (const oracle::Marker& m : markers) {
        // Comparing 12 bytes takes in the NUL after the 11 letters. The size check comes first, so
        // bytes 12 and 13 exist when they are read.
        if (m.code != 0xE2 || m.data.size() < 14 || std::memcmp(m.data.data(), "ICC_PROFILE", 12))
            continue;
        count = m.data[13];
        bySeq[m.data[12]] = Bytes(m.data.begin() + 14, m.data.end());
    }
    Bytes p;
    // A missing chunk adds nothing, so the result comes out short and the caller's comparison
    // fails.
    for (int i = 1; i <= count; ++i) p.insert(p.end(), bySeq[i].begin(), bySeq[i].end());
    return p;
}

// The stream ends with this function, so callers ask the returned header only for what it has
// already read.
VrJDInfoHeader read_back(const Bytes& jpeg) {
    VrJMemIStream s(jpeg.data(), jpeg.size());
    return VrJDInfoHeader(&s, 1, 1);
}

}  // namespace

TEST(SegmentList, Checks) {
    VrJSegmentList list;
    const Bytes big(kBig, 1);
    // The count is compared too, because a refused profile must not leave some of its chunks in
    // the list.
    auto refusedAsParams = [&](const std::function<void()>& f) {
        const int before = list.Count();
        ExpectRaise<VrJExcept_BadCompressParams>(f, "Bad compression parameters");
        EXPECT_EQ(list.Count(), before);
    };
    // The values just outside APP0 to APP15, three other marker codes, and 0x1E0, which would pass
    // for APP0 if only its low byte were looked at.
    for (int marker : {0xDF, 0xF0, 0xD8, 0xDB, 0xFF, 0x1E0})
        refusedAsParams([&] { list.Add(marker, big.data(), 1); });
    // Each length here is one above its limit. The limits are 65533 less the prefix: 6 bytes for
    // EXIF give 65527, 29 for XMP give 65504.
    refusedAsParams([&] { list.Add(0xE3, big.data(), 65534); });
    refusedAsParams([&] { list.AddExif(big.data(), 65528); });
    refusedAsParams([&] { list.AddXmp(big.data(), 65505); });
    refusedAsParams([&] { list.AddIccProfile(big.data(), 0); });
    // One byte more than big holds, so the length has to be refused before the data is read.
    refusedAsParams([&] { list.AddIccProfile(big.data(), 255ul * 65519 + 1); });
    // A null pointer with a length is a different error from a bad size. With length 0 it is
    // accepted, as the empty comment below shows.
    ExpectRaise<VrJExcept_BadParams>([&] { list.Add(0xE1, nullptr, 1); }, msg::BadParams);
    ExpectRaise<VrJExcept_BadParams>([&] { list.AddIccProfile(nullptr, 9); }, msg::BadParams);
    EXPECT_EQ(list.Count(), 0);

    // The largest of each fit.
    list.Add(0xE3, big.data(), 65533);
    list.Add(0xFE, nullptr, 0);
    list.AddExif(big.data(), 65527);
    list.AddXmp(big.data(), 65504);
    list.AddIccProfile(big.data(), 255ul * 65519);
    ASSERT_EQ(list.Count(), 4 + 255);
    // With its prefix each segment is filled to the limit: 6 + 65527, 29 + 65504 and 14 + 65519
    // are all 65533. Index 1 is the empty comment.
    for (int i = 0; i < list.Count(); ++i) EXPECT_EQ(list.Segment(i).Length, i == 1 ? 0u : 65533u);
    ExpectRaise<VrJExcept_BadParams>([&] { list.Segment(list.Count()); }, msg::BadParams);

    VrJSegmentList copy(list);
    // Self-assignment must keep the contents; the count and data checks below would fail if it
    // cleared them.
    copy = copy;
    VrJSegmentList assigned;
    assigned = list;
    // Emptying the source shows that the two copies do not depend on it, and the differing Data
    // pointers that they do not share storage either.
    list = VrJSegmentList();
    EXPECT_EQ(list.Count(), 0);
    ASSERT_EQ(assigned.Count(), copy.Count());
    EXPECT_EQ(std::memcmp(assigned.Segment(2).Data, "Exif\0\0", 6), 0);
    EXPECT_NE(assigned.Segment(2).Data, copy.Segment(2).Data);
}

// Chunking at and around the 65519-byte boundaries, up to a 1 MB profile:
// the chunk layout, and the profile the decoder header and libjpeg's
// markers give back.
TEST(SegmentList, IccChunksRoundTrip) {
    const std::size_t sizes[] = {256,       65518,         65519,         65520,
                                 2 * 65519, 2 * 65519 + 1, 3 * 65519 - 1, 1 << 20};
    for (std::size_t n : sizes) {
        SCOPED_TRACE(n);
        const Bytes p = icc_profile(n, "round trip");
        VrJSegmentList list;
        list.AddIccProfile(p.data(), static_cast<unsigned long>(n));
        // Division rounded up: 65519 bytes give 1 chunk, 65520 give 2. The largest size, 1048576,
        // gives 17, the last with only 272 bytes.
        const std::size_t chunks = (n + 65518) / 65519;
        ASSERT_EQ(static_cast<std::size_t>(list.Count()), chunks);
        for (int i = 0; i < list.Count(); ++i) {
            const VrJSegment s = list.Segment(i);
            EXPECT_EQ(s.Marker, 0xE2);
            EXPECT_EQ(std::memcmp(s.Data, "ICC_PROFILE", 12), 0);
            EXPECT_EQ(s.Data[12], i + 1);
            EXPECT_EQ(s.Data[13], chunks);
            // Subtracting the full chunks, not taking a remainder, gives 65519 and not 0 when n is
            // an exact multiple.
            const std::size_t expect = i + 1 < list.Count() ? 65519 : n - 65519 * (chunks - 1);
            EXPECT_EQ(s.Length, 14 + expect);
        }
        const Bytes jpeg =
            encode(vrjtest::output_params(16, 16, 1, VrJCS_Gray), Form::Quality, &list);
        const VrJDInfoHeader h = read_back(jpeg);
        // An assertion, since the profile pointer and length are used next.
        ASSERT_EQ(h.IccProfileStatus(), VrJDInfoHeader::ICC_Complete);
        EXPECT_EQ(Bytes(h.IccProfile(), h.IccProfile() + h.IccProfileLength()), p);
        EXPECT_EQ(icc_from(oracle::read_markers(jpeg)), p);
    }
}

// No list, or an empty one: the same bytes as before. A list: its segments
// after the header's own, byte for byte as libjpeg reads them, and the
// image itself unchanged.
TEST(SegmentList, WrittenAfterTheHeader) {
    VrJSegmentList list;
    // exif_tiff is called twice, for the pointer and for the size; equal arguments give equal
    // blocks, here 97 bytes.
    list.AddExif(exif_tiff(3, 40).data(), static_cast<unsigned long>(exif_tiff(3, 40).size()));
    list.AddXmp(text(kXmp).data(), static_cast<unsigned long>(kXmp.size()));
    list.Add(0xED, text("Photoshop 3.0").data(), 13);
    list.Add(0xFE, text("a comment").data(), 9);
    list.Add(0xEF, nullptr, 0);
    const VrJSegmentList empty;
    for (Form form : {Form::Quality, Form::Jfif, Form::HostHeader}) {
        for (int banner : {0, 1}) {
            SCOPED_TRACE(static_cast<int>(form) * 10 + banner);
            const auto p = vrjtest::output_params(33, 17, 3, VrJCS_RGB);
            const Bytes plain = encode(p, form, nullptr, banner);
            EXPECT_EQ(encode(p, form, &empty, banner), plain);
            const Bytes with = encode(p, form, &list, banner);
            const std::vector<oracle::Marker> seen = oracle::read_markers(with);
            // Segments the compressor writes by itself: the JFIF header and the banner comment.
            // The Jfif form with a banner has 2, so the list's first segment is seen[2].
            const std::size_t own = (form == Form::Jfif) + banner;
            ASSERT_EQ(seen.size(), own + list.Count());
            for (int i = 0; i < list.Count(); ++i) {
                const VrJSegment s = list.Segment(i);
                EXPECT_EQ(seen[own + i].code, s.Marker);
                EXPECT_EQ(seen[own + i].data, Bytes(s.Data, s.Data + s.Length));
            }
            // Segments go before the frame header, and with the compressor's
            // own header before its tables too, as EXIF wants them near SOI.
            int sof = 0, dqt = 0;
            for (const oracle::Segment& s : oracle::segments(with)) {
                if (s.code == 0xC0) sof = 1;
                if (s.code == 0xDB) dqt = 1;
                if ((s.code >= 0xE0 && s.code <= 0xEF) || s.code == 0xFE) {
                    EXPECT_EQ(sof, 0);
                    // In the host-header form the tables are in the stream before the compressor
                    // exists, so the list can only come after them.
                    if (form != Form::HostHeader) {
                        EXPECT_EQ(dqt, 0);
                    }
                }
            }
            std::size_t added = 0;
            // Each segment costs its data plus 2 marker and 2 length bytes, so the empty one adds
            // 4. The exact total shows that nothing else in the file grew.
            for (int i = 0; i < list.Count(); ++i) added += 4 + list.Segment(i).Length;
            EXPECT_EQ(with.size(), plain.size() + added);
            EXPECT_EQ(oracle::decode(with).img.pixels, oracle::decode(plain).img.pixels);
            const VrJDInfoHeader h = read_back(with);
            EXPECT_EQ(h.ExifOrientation(), 3);
            EXPECT_EQ(std::string(h.Xmp(), h.Xmp() + h.XmpLength()), kXmp);
        }
    }
}

// The Adobe segment: transform 0 for CMYK (libjpeg then reads CMYK), 1 for
// YCbCr made from RGB.
TEST(SegmentList, AdobeSegment) {
    struct Case {
        VrJColorSpace cs;
        int comps;
        int transform;
        oracle::Space libjpegSpace;
        VrJColorSpace ours;
    };
    const Case cases[] = {
        {VrJCS_CMYK, 4, 0, oracle::Space::CMYK, VrJCS_CMYK},
        {VrJCS_RGB, 3, 1, oracle::Space::YCbCr, VrJCS_YCbCr},
        {VrJCS_Gray, 1, 0, oracle::Space::Gray, VrJCS_Gray},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.comps);
        VrJSegmentList list;
        // The same flag for each color space: the compressor picks the transform value itself from
        // the image it is given.
        list.SetAdobe(1);
        EXPECT_EQ(list.Adobe(), 1);
        const Bytes jpeg =
            encode(vrjtest::output_params(24, 16, c.comps, c.cs), Form::Quality, &list);
        const std::vector<oracle::Marker> seen = oracle::read_markers(jpeg);
        // The Quality form writes no JFIF header and the banner is off, so the Adobe segment is
        // the only one read.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].code, 0xEE);
        // After the name come version 100 and two flag fields of two bytes each, then the
        // transform as the twelfth and last byte.
        const Bytes expect = {'A', 'd', 'o', 'b', 'e', 0,
                              100, 0,   0,   0,   0,   static_cast<std::uint8_t>(c.transform)};
        EXPECT_EQ(seen[0].data, expect);
        EXPECT_EQ(oracle::read_coefficients(jpeg).space, c.libjpegSpace);
        const VrJDInfoHeader h = read_back(jpeg);
        EXPECT_EQ(h.IsAdobe(), 1);
        EXPECT_EQ(h.AdobeTransform(), c.transform);
        EXPECT_EQ(h.ColorSpace(), c.ours);
    }
    // CMYK samples are stored as given: libjpeg reads back the host's values.
    const auto p = vrjtest::output_params(16, 8, 4, VrJCS_CMYK);
    VrJSegmentList adobe;
    adobe.SetAdobe(1);
    // Both files go through the same decoder, so samples inverted only when the Adobe segment is
    // present would show as a difference.
    EXPECT_EQ(oracle::decode(encode(p, Form::Quality, &adobe)).img.pixels,
              oracle::decode(encode(p, Form::Quality, nullptr)).img.pixels);
}

// exiftool reads the EXIF, XMP and ICC data we write with the same values.
TEST(SegmentList, ExiftoolReadsThemBack) {
    const std::string& dir = toolproc::dir("compressor_segments");
    if (!toolproc::installed(dir, "exiftool", {"-ver"}))
        GTEST_SKIP() << "exiftool not installed (Debian libimage-exiftool-perl)";
    // 57 bytes of structure and strings plus 60000 make 60057, still within the 65527 that one
    // EXIF segment holds.
    const Bytes tiff = exif_tiff(6, 60000);                        // a long EXIF block
    const Bytes icc = icc_profile(200000, "vrjpeg test profile");  // four chunks
    VrJSegmentList list;
    list.AddExif(tiff.data(), static_cast<unsigned long>(tiff.size()));
    list.AddXmp(text(kXmp).data(), static_cast<unsigned long>(kXmp.size()));
    list.AddIccProfile(icc.data(), static_cast<unsigned long>(icc.size()));
    const Bytes jpeg = encode(vrjtest::output_params(40, 30, 3, VrJCS_RGB), Form::Jfif, &list);
    const std::string path = dir + "/segments_exiftool.jpg";
    ASSERT_TRUE(toolproc::write_file(path, jpeg));

    // args is taken by value, so adding the path, which goes last, leaves the caller's list alone.
    auto exiftool = [&](std::vector<std::string> args) {
        args.push_back(path);
        return toolproc::run(dir, "exiftool", args).out;
    };
    // The # asks for the stored number in place of the descriptive text, and -s3 prints the value
    // without its tag name.
    EXPECT_EQ(exiftool({"-s3", "-Orientation#"}), "6\n");
    EXPECT_EQ(exiftool({"-s3", "-Make"}), "VrCam\n");
    EXPECT_EQ(exiftool({"-s3", "-ImageDescription"}), std::string(60000, 'd') + "\n");
    EXPECT_EQ(exiftool({"-s3", "-XMP:Title"}), "vrjpeg title\n");
    EXPECT_EQ(exiftool({"-s3", "-ProfileDescription"}), "vrjpeg test profile\n");
    EXPECT_EQ(exiftool({"-s3", "-ProfileClass"}), "Display Device Profile\n");
    // With -b the data comes out raw and without an added newline, so the profile joined from its
    // chunks is compared byte for byte.
    EXPECT_EQ(exiftool({"-b", "-ICC_Profile"}), std::string(icc.begin(), icc.end()));
    EXPECT_EQ(exiftool({"-b", "-XMP"}), kXmp);
    EXPECT_EQ(exiftool({"-b", "-EXIF"}), std::string(tiff.begin(), tiff.end()));
    EXPECT_EQ(exiftool({"-s3", "-Warning"}), "");
    // Failed expectations above do not end the test, so the file is removed after them as well.
    std::remove(path.c_str());
}
