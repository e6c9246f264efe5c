// vrjpeg's metadata on every path (tools/metadata_edit.cpp), run as a process
// and read back by libjpeg, libpng and exiftool.
#include <gtest/gtest.h>

#ifndef VRJ_TOOL_PATH

// Follows ICC, EXIF, XMP and comment data through the tool's encode and decode commands and checks
// that it arrives unchanged, is dropped on request, or is left out where it cannot apply. Helpers
// build a profile and an EXIF block, write them into a PNG through libpng and read them back, and
// pull segment payloads out of JPEG streams. One long test chains them, with files from earlier
// steps feeding later ones, so the order of its steps matters. Without VRJ_TOOL_PATH only a
// skipped test is built.
TEST(MetadataEditTool, NotBuilt) {
    GTEST_SKIP() << "the vrjpeg tool is not part of this build (VRJ_BUILD_TOOLS=OFF)";
}

#else
#include "tool/tool_fixture.h"

namespace {

using namespace tooltest;

// ---- metadata -------------------------------------------------------------------

// A small ICC profile: the 128-byte header, a tag table with one version 2
// 'desc' tag, padded to size bytes.
Bytes iccProfile(const std::string& description, const char* space, std::size_t size = 0) {
    // Room for the 128-byte header, the tag count and one 12-byte entry; the tag's data follows at
    // 144.
    Bytes p(144, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    std::memcpy(&p[4], "none", 4);
    put32(8, 0x02100000);  // version 2.1
    std::memcpy(&p[12], "mntr", 4);
    // Copies exactly four bytes, so a shorter colour space name needs its padding, as in "RGB "
    // with a space.
    std::memcpy(&p[16], space, 4);
    std::memcpy(&p[20], "XYZ ", 4);
    std::memcpy(&p[36], "acsp", 4);
    put32(68, 0x0000F6D6);  // the D50 illuminant
    put32(72, 0x00010000);
    put32(76, 0x0000D32D);
    put32(128, 1);
    std::memcpy(&p[132], "desc", 4);
    // The count stored in the tag includes the closing zero.
    const std::uint32_t n = static_cast<std::uint32_t>(description.size()) + 1;
    // Signature, reserved bytes and count take 12; behind the text come 8 bytes of Unicode fields,
    // 3 of script fields and a fixed 67-byte script text. "Ink" gives n = 4 and a tag of 94 bytes.
    const std::uint32_t tagSize = 12 + n + 8 + 3 + 67;
    put32(136, 144);
    put32(140, tagSize);
    // Must come before the copies below, which write past the first 144 bytes. The zeros it adds
    // also end the description and leave the Unicode and script parts empty.
    p.resize(144 + tagSize, 0);
    std::memcpy(&p[144], "desc", 4);
    put32(152, n);
    // The padding after this runs until the length is a multiple of 4 and at least size. "Ink"
    // with no size given goes from 144 + 94 = 238 to 240.
    std::memcpy(&p[156], description.data(), description.size());
    while (p.size() % 4 || p.size() < size) p.push_back(0);
    // Written last, since the header holds the total length and that is known only after padding.
    put32(0, static_cast<std::uint32_t>(p.size()));
    return p;
}

// An EXIF TIFF structure (little-endian) whose IFD0 holds the orientation.
Bytes exifTiff(int orientation) {
    // Has no Exif identifier in front: PNG's eXIf chunk takes the bare structure, while an APP1
    // segment needs the six bytes added with withPrefix. The orientation is stored as a single low
    // byte, enough for its values 1 to 8.
    return Bytes{'I',
                 'I',
                 42,
                 0,
                 8,
                 0,
                 0,
                 0,
                 1,
                 0,  // header, IFD0 at 8, one entry
                 0x12,
                 0x01,
                 3,
                 0,
                 1,
                 0,
                 0,
                 0,  // tag 0x0112, SHORT, count 1
                 static_cast<std::uint8_t>(orientation),
                 0,
                 0,
                 0,
                 0,
                 0,
                 0,
                 0};
}

// The creator in this packet is what exiftool is later expected to print, so both must change
// together.
const std::string kXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/"
    "22-rdf-syntax-ns#\"><rdf:Description xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
    "<dc:creator>Ada</dc:creator></rdf:Description></rdf:RDF></x:xmpmeta>";

// The payloads of a JPEG stream's segments with one marker.
std::vector<Bytes> payloads(const Bytes& jpeg, int code) {
    // Skips the two marker bytes and the two length bytes of each matching segment. The result is
    // empty when the marker does not occur, which the strip checks rely on.
    std::vector<Bytes> out;
    for (const oracle::Segment& g : oracle::segments(jpeg))
        if (g.code == code)
            out.emplace_back(jpeg.begin() + static_cast<long>(g.offset) + 4,
                             jpeg.begin() + static_cast<long>(g.end));
    return out;
}

// A PNG with an iCCP profile, an eXIf block and an XMP iTXt chunk.
void writePngWithMetadata(const std::string& path, const oracle::Image& img, const Bytes& icc,
                          const Bytes& exif) {
    FILE* f = fopen(path.c_str(), "wb");
    // A fatal assertion returns from this helper only; the calling test carries on and fails at
    // its next step.
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports an error by jumping back here with a nonzero value, which fails the assertion
    // and leaves the function.
    ASSERT_EQ(0, setjmp(png_jmpbuf(png)));
    png_init_io(png, f);
    png_set_IHDR(png, info, img.width, img.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_iCCP(png, info, "test", 0, icc.data(), static_cast<png_uint_32>(icc.size()));
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()),
                   const_cast<png_bytep>(exif.data()));
    // Clearing the structure leaves its language fields null, as nothing here sets them.
    png_text t{};
    t.compression = PNG_ITXT_COMPRESSION_NONE;
    t.key = const_cast<char*>("XML:com.adobe.xmp");
    t.text = const_cast<char*>(kXmp.c_str());
    t.itxt_length = kXmp.size();
    png_set_text(png, info, &t, 1);
    // Writes the metadata set above ahead of the image rows. The closing png_write_end gets no
    // info structure, so anything set after this call would be lost.
    png_write_info(png, info);
    for (int y = 0; y < img.height; ++y) png_write_row(png, img.row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// An empty member means that the PNG had no such chunk.
struct PngMetadata {
    Bytes icc, exif;
    std::string xmp;
};

PngMetadata readPngMetadata(const std::string& path) {
    PngMetadata m;
    FILE* f = fopen(path.c_str(), "rb");
    // A function that returns a value cannot use the fatal ASSERT macros, hence the check followed
    // by an early return with empty metadata.
    EXPECT_NE(f, nullptr);
    if (!f) return m;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, f);
        // Reads up to the first image data only, so metadata counts as present only if it stands
        // before the pixels.
        png_read_info(png, info);
        png_charp name;
        int comp;
        png_bytep prof;
        png_uint_32 len;
        // The profile stays in libpng's memory, so it is copied before the structures are
        // destroyed; the EXIF block and text below are treated the same way.
        if (png_get_iCCP(png, info, &name, &comp, &prof, &len)) m.icc.assign(prof, prof + len);
        png_bytep exif;
        png_uint_32 elen;
        if (png_get_eXIf_1(png, info, &elen, &exif)) m.exif.assign(exif, exif + elen);
        png_textp text;
        // Starts at zero so that the loop is skipped when the file has no text chunks.
        int n = 0;
        png_get_text(png, info, &text, &n);
        for (int i = 0; i < n; ++i)
            if (std::string(text[i].key) == "XML:com.adobe.xmp")
                m.xmp.assign(text[i].text, text[i].itxt_length);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return m;
}

bool haveExiftool() {
    // The static makes the probe run once per process, however often it is asked.
    static const bool have = run("exiftool", {"-ver"}).rc == 0;
    return have;
}

// Re-encoding a JPEG keeps its ICC profile, EXIF, XMP and comments; PNG's
// iCCP and eXIf map to APP2 and APP1 both ways; --strip drops all of it.
TEST_F(ToolTest, MetadataKeptOnEveryPath) {
    const oracle::Image img = oracle::synth(48, 32, 3, 28);
    // A segment holds at most 65533 bytes after its length field, 14 of them the ICC chunk header,
    // leaving 65519. Two chunks reach 131038, so 150000 bytes need a third.
    const Bytes icc = iccProfile("Test RGB profile", "RGB ", 150000);  // three APP2 chunks
    const Bytes exif = exifTiff(6);
    const Bytes xmp(kXmp.begin(), kXmp.end());

    // A PNG with all three: to JPEG, and the JPEG back to PNG.
    writePngWithMetadata(path("in.png"), img, icc, exif);
    Result enc = tool({"encode", "-q", "90", path("in.png"), path("a.jpg")});
    ASSERT_EQ(0, enc.rc) << enc.err;
    EXPECT_EQ("", enc.err);
    const Bytes a = read_file(path("a.jpg"));
    const std::vector<Bytes> app1 = payloads(a, 0xE1), app2 = payloads(a, 0xE2);
    // Fatal, because the entries are indexed right after; the same goes for the three APP2 chunks.
    ASSERT_EQ(2u, app1.size());
    EXPECT_EQ(withPrefix(std::string("Exif\0\0", 6), exif), app1[0]);
    EXPECT_EQ(withPrefix(std::string("http://ns.adobe.com/xap/1.0/\0", 29), xmp), app1[1]);
    ASSERT_EQ(3u, app2.size());
    Bytes joined;
    for (std::size_t i = 0; i < app2.size(); ++i) {
        // Twelve bytes take in the zero that ends the identifier. The chunk number and the chunk
        // count follow at 12 and 13, and profile data starts at 14.
        ASSERT_EQ(0, std::memcmp(app2[i].data(), "ICC_PROFILE\0", 12));
        // Chunk numbers start at 1, while the index starts at 0.
        EXPECT_EQ(i + 1, app2[i][12]);
        EXPECT_EQ(3, app2[i][13]);
        joined.insert(joined.end(), app2[i].begin() + 14, app2[i].end());
    }
    EXPECT_EQ(icc, joined);
    ASSERT_EQ(0, tool({"decode", path("a.jpg"), path("back.png")}).rc);
    const PngMetadata back = readPngMetadata(path("back.png"));
    EXPECT_EQ(icc, back.icc);
    // Compared with the bare structure, so decoding must have removed the six identifier bytes
    // that the JPEG segment carries.
    EXPECT_EQ(exif, back.exif);
    EXPECT_EQ(kXmp, back.xmp);

    // info: the segments, the profile's size and description, the orientation.
    Result info = tool({"info", path("a.jpg")});
    for (const char* line : {"  ICC profile:      150000 bytes, \"Test RGB profile\"\n",
                             "  EXIF orientation: 6 (rotate 90 degrees clockwise to view)\n",
                             "bytes  ICC profile chunk 3 of 3\n", "bytes  Exif\n", "bytes  XMP\n"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;
    Result json = tool({"info", "--json", path("a.jpg")});
    EXPECT_NE(
        json.out.find("\"icc_profile\":{\"size\":150000,\"description\":\"Test RGB profile\"}"),
        std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"exif_orientation\":6"), std::string::npos);

    // A JPEG with a comment and a custom segment too: encoded again, every
    // segment but JFIF is kept as it was, in order.
    oracle::EncodeOptions e;
    e.quality = 90;
    // Reuses the payloads the tool wrote into a.jpg, so the three ICC chunks already carry their
    // numbers.
    e.markers = {{0xE1, app1[0]},
                 {0xE1, app1[1]},
                 {0xE2, app2[0]},
                 {0xE2, app2[1]},
                 {0xE2, app2[2]},
                 {0xEB, withPrefix(std::string("Custom\0", 7), Bytes(5, 9))},
                 {0xFE, Bytes{'h', 'e', 'l', 'l', 'o'}}};
    write_file(path("b.jpg"), oracle::encode(img, e));
    ASSERT_EQ(0, tool({"encode", path("b.jpg"), path("c.jpg"), "-q", "80"}).rc);
    const Bytes b = read_file(path("b.jpg")), c = read_file(path("c.jpg"));
    // Compares whole lists for each marker, so the number, content and order of segments with the
    // same code must all match.
    for (int code : {0xE1, 0xE2, 0xEB, 0xFE})
        EXPECT_EQ(payloads(b, code), payloads(c, code)) << code;
    // The source has a JFIF segment of its own; copying it along with the new one would give two.
    EXPECT_EQ(1u, payloads(c, 0xE0).size());  // one JFIF, written anew
    if (haveExiftool()) {
        // The # asks exiftool for the bare number 6 instead of its description in words.
        Result x = run("exiftool", {"-s", "-Orientation#", "-ProfileDescription", "-Creator",
                                    "-Comment", path("c.jpg")});
        for (const char* tag :
             {"Orientation                     : 6",
              "ProfileDescription              : Test RGB profile",
              "Creator                         : Ada", "Comment                         : hello"})
            EXPECT_NE(x.out.find(tag), std::string::npos) << tag << "\n" << x.out;
    } else {
        std::cout << "exiftool is not installed: not asked to read the metadata\n";
    }

    // --strip drops all of it, both ways.
    ASSERT_EQ(0, tool({"encode", "--strip", path("b.jpg"), path("s.jpg")}).rc);
    ASSERT_EQ(0, tool({"encode", "-strip", path("in.png"), path("t.jpg")}).rc);
    for (const char* n : {"s.jpg", "t.jpg"}) {
        const Bytes stripped = read_file(path(n));
        for (int code : {0xE1, 0xE2, 0xEB, 0xFE})
            EXPECT_TRUE(payloads(stripped, code).empty()) << n;
    }
    ASSERT_EQ(0, tool({"decode", "--strip", path("a.jpg"), path("s.png")}).rc);
    const PngMetadata none = readPngMetadata(path("s.png"));
    EXPECT_TRUE(none.icc.empty() && none.exif.empty() && none.xmp.empty());

    // A gray image made of it cannot use the RGB profile; EXIF and XMP stay.
    Result gray = tool({"encode", "-grayscale", path("b.jpg"), path("g.jpg")});
    // Leaving out the profile is a warning, not a failure: the exit status stays 0 and the message
    // goes to standard error.
    ASSERT_EQ(0, gray.rc);
    EXPECT_NE(gray.err.find("ICC profile describes RGB samples, not these; not written"),
              std::string::npos)
        << gray.err;
    const Bytes g = read_file(path("g.jpg"));
    EXPECT_TRUE(payloads(g, 0xE2).empty());
    // The EXIF and the XMP segment.
    EXPECT_EQ(2u, payloads(g, 0xE1).size());
    // Nor a CMYK profile an RGB PNG.
    oracle::EncodeOptions ce;
    ce.in = oracle::Space::CMYK;
    ce.jpeg = oracle::Space::CMYK;
    const Bytes cmykIcc = iccProfile("Ink", "CMYK");
    // The profile is only 240 bytes, so a single chunk numbered 1 of 1 holds it.
    ce.markers = {{0xE2, withPrefix(std::string("ICC_PROFILE\0\x01\x01", 14), cmykIcc)}};
    write_file(path("cmyk.jpg"), oracle::encode(oracle::synth(16, 16, 4, 29), ce));
    ASSERT_EQ(0, tool({"decode", path("cmyk.jpg"), path("cmyk.png")}).rc);
    // The PNG has RGB samples, which a CMYK profile does not describe, so it is left out while
    // decoding still succeeds.
    EXPECT_TRUE(readPngMetadata(path("cmyk.png")).icc.empty());
    // The info command still shows the profile, since it reports what the JPEG holds and converts
    // nothing.
    EXPECT_NE(tool({"info", path("cmyk.jpg")})
                  .out.find(std::string("ICC profile:      ") + std::to_string(cmykIcc.size()) +
                            " bytes, \"Ink\""),
              std::string::npos);
}

}  // namespace

#endif
