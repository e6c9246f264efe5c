// jpeginfo: the marker walk that lists the scans, and the info command's report.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>

#include "imageio.h"
#include "tool.h"
#include "vrjstreams.h"

namespace tool {

namespace {

// Reports what a JPEG file in memory contains and whether it can be decoded. printInfo() combines
// three views of the same bytes: listScans() walks the markers with a Walker, the library parses
// the header, and checkData() decodes the whole image to collect its problems. If the library
// refuses the header, undecodable() looks for a reason in the walked frame, and standInStream()
// builds a small stream from the segments so that their metadata can still be read. The results
// are then printed as one JSON line or as text, and the reason, empty for a decodable file, is
// returned.
class Walker {
public:
    explicit Walker(const std::vector<std::uint8_t>& d) : m_d(d) {}
    // byte(), word() and at() do not check bounds themselves, so callers ask has() or compare with
    // size() first.
    bool has(std::size_t n) const { return m_pos + n <= m_d.size(); }
    std::uint8_t byte() { return m_d[m_pos++]; }
    // JPEG stores 16-bit numbers with the high byte first: the bytes 0x01 0x2C give 300.
    unsigned word() {
        unsigned hi = m_d[m_pos];
        unsigned lo = m_d[m_pos + 1];
        m_pos += 2;
        return (hi << 8) | lo;
    }
    std::size_t pos() const { return m_pos; }
    void seek(std::size_t p) { m_pos = p; }
    std::size_t size() const { return m_d.size(); }
    std::uint8_t at(std::size_t p) const { return m_d[p]; }

private:
    // Held by reference, so the vector has to outlive the Walker and keep its size.
    const std::vector<std::uint8_t>& m_d;
    std::size_t m_pos = 0;
};

// Moves past an entropy-coded segment: to the first marker that is neither
// a stuffed zero nor a restart marker (T.81 B.1.1.5).
void skipEntropyData(Walker& w) {
    std::size_t p = w.pos();
    // Looks at pairs of bytes, so a lone 0xFF at the very end is not taken for a marker.
    while (p + 1 < w.size()) {
        if (w.at(p) == 0xFF) {
            std::uint8_t next = w.at(p + 1);
            if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
                // After 0xFF 0xFF only one byte is passed, because the second 0xFF may itself
                // begin a marker: in FF FF D9 the walk stops at FF D9. Stuffed zeros and restart
                // markers are passed whole.
                p += next == 0xFF ? 1 : 2;
                continue;
            }
            w.seek(p);
            return;
        }
        ++p;
    }
    // No marker follows, so the caller's next has() test fails and its list ends without an EOI.
    w.seek(w.size());
}

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

const char* compressionName(VrJCompressionType t) {
    // printInfo() puts this name into the JSON without escaping, as it does with the units, coding
    // and colour space names, so none of them may hold a quote or a backslash.
    switch (t) {
        case VrJCT_Baseline:
            return "baseline";
        case VrJCT_Extended:
            return "extended";
        case VrJCT_Progressive:
            return "progressive";
        case VrJCT_Lossless:
            return "lossless";
    }
    return "unknown";
}

const char* unitsName(VrJDInfoHeader::ResolutionUnits u) {
    switch (u) {
        case VrJDInfoHeader::RU_AspectRatio:
            return "aspect";
        case VrJDInfoHeader::RU_DotsPerInch:
            return "dpi";
        case VrJDInfoHeader::RU_DotsPerCm:
            return "dpcm";
        case VrJDInfoHeader::RU_Unknown:
            break;
    }
    return "unknown";
}

const char* adobeTransformName(int t) {
    switch (t) {
        case 0:
            return "none";
        case 1:
            return "YCbCr";
        case 2:
            return "YCCK";
    }
    return "unknown";
}

std::string markerName(int code) {
    // Expects 0xFE or an APPn code, the only ones listScans() puts among the segments. 0xED gives
    // 237 - 224, so APP13.
    return code == 0xFE ? "COM" : "APP" + std::to_string(code - 0xE0);
}

bool startsWith(const std::uint8_t* p, std::size_t n, const char* id, std::size_t idLen) {
    // The length is compared first, so memcmp never reads past a short payload.
    return n >= idLen && std::memcmp(p, id, idLen) == 0;
}

// What a segment holds, told by the identifier its payload starts with.
std::string segmentKind(int code, const std::uint8_t* p, std::size_t n) {
    static const char kXmp[] = "http://ns.adobe.com/xap/1.0/";
    static const char kXmpExt[] = "http://ns.adobe.com/xmp/extension/";
    if (code == 0xFE) return "comment";
    // The length of 5 takes in the literal's terminating zero, so the identifier has to end there.
    // The same holds for the 6 of Exif, which ends in two zeros, and for sizeof on the two XMP
    // names.
    if (code == 0xE0 && startsWith(p, n, "JFIF", 5)) return "JFIF";
    if (code == 0xE0 && startsWith(p, n, "JFXX", 5)) return "JFXX thumbnail";
    if (code == 0xE1 && startsWith(p, n, "Exif\0", 6)) return "Exif";
    if (code == 0xE1 && startsWith(p, n, kXmp, sizeof kXmp)) return "XMP";
    if (code == 0xE1 && startsWith(p, n, kXmpExt, sizeof kXmpExt)) return "XMP extension";
    // The identifier takes bytes 0 to 11; byte 12 is the chunk's number and byte 13 the number of
    // chunks, hence the demand for 14 bytes before either is read.
    if (code == 0xE2 && startsWith(p, n, "ICC_PROFILE", 12) && n >= 14)
        return "ICC profile chunk " + std::to_string(p[12]) + " of " + std::to_string(p[13]);
    if (code == 0xED && startsWith(p, n, "Photoshop 3.0", 14)) return "Photoshop";
    // Five letters without a zero: in an Adobe segment the version number follows the name
    // directly.
    if (code == 0xEE && startsWith(p, n, "Adobe", 5)) return "Adobe";
    // Else the identifier, if it is one: printable up to a zero byte.
    std::string id;
    for (std::size_t i = 0; i < n && i < 32 && p[i]; ++i) {
        if (p[i] < 0x20 || p[i] > 0x7E) return "";
        id += static_cast<char>(p[i]);
    }
    // An identifier that fills the whole payload has no zero after it and is not reported: five
    // printable bytes with n at 5 give an empty string. A payload that begins with a zero gives an
    // empty string as well.
    return id.size() < n ? id : "";
}

// A comment for one line of text: control bytes shown as '.'.
std::string commentText(const std::uint8_t* p, std::size_t n, std::size_t most) {
    std::string t;
    // The limit counts payload bytes, and the dots come on top: 70 bytes with a limit of 60 give
    // 63 characters.
    for (std::size_t i = 0; i < n && i < most; ++i)
        t += p[i] < 0x20 || p[i] == 0x7F ? '.' : static_cast<char>(p[i]);
    if (n > most) t += "...";
    return t;
}

// The text of an ICC profile's description tag ('desc' of type 'desc' in
// version 2 profiles, 'mluc' in version 4); empty when there is none.
std::string iccDescription(const std::uint8_t* p, std::size_t n) {
    // Reads a big-endian number relative to the profile's start and gives 0 when it would reach
    // past the end, so a cut profile leads to empty results and not to a read out of bounds.
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return at + 4 <= n
                   ? (std::uint32_t(p[at]) << 24) | (p[at + 1] << 16) | (p[at + 2] << 8) | p[at + 3]
                   : 0;
    };
    // The profile header takes 128 bytes and the tag count 4 more, so the tag table begins at 132.
    if (n < 132) return "";
    const std::uint32_t count = u32(128);
    // The count comes from the file, so it is capped here, and the loop also ends at the first
    // entry that does not fit into the profile.
    for (std::uint32_t i = 0; i < count && i < 1024; ++i) {
        // Each entry has 12 bytes: signature, offset and size. Entry 2 starts at 132 + 24 = 156.
        const std::size_t entry = 132 + 12 * static_cast<std::size_t>(i);
        if (entry + 12 > n) break;
        if (std::memcmp(p + entry, "desc", 4) != 0) continue;
        const std::size_t off = u32(entry + 4), size = u32(entry + 8);
        // Comparing off with n first keeps n - off from wrapping around, and comparing size with
        // the difference avoids a sum that could overflow. Both text forms read at least 12 bytes
        // of the tag.
        if (off > n || size > n - off || size < 12) return "";
        const std::uint8_t* t = p + off;
        std::string text;
        if (std::memcmp(t, "desc", 4) == 0) {
            // The type and a reserved field take 8 bytes and the length 4, so the text starts at
            // byte 12. It ends at its length or at a zero byte, whichever comes first.
            const std::size_t len = u32(off + 8);
            if (len > size - 12) return "";
            for (std::size_t k = 0; k < len && t[12 + k]; ++k) text += static_cast<char>(t[12 + k]);
        } else if (std::memcmp(t, "mluc", 4) == 0 && size >= 28) {
            // The first record: 2-byte language, 2-byte country, length, offset.
            const std::size_t len = u32(off + 20), at = u32(off + 24);
            // The record's offset counts from the start of the tag, not of the profile, so it is
            // checked against the tag's size.
            if (at > size || len > size - at) return "";
            // The text is UTF-16 with the high byte first and is turned into UTF-8 here. An odd
            // last byte is ignored, since k + 1 has to lie inside the length.
            for (std::size_t k = 0; k + 1 < len; k += 2) {
                unsigned c = (t[at + k] << 8) | t[at + k + 1];
                if (c == 0) break;  // some writers end the text with a zero
                if (c < 0x80) {
                    text += static_cast<char>(c);
                } else if (c < 0x800) {
                    // Two bytes of UTF-8: 0x00E9 gives 0xC0 | 3 and 0x80 | 0x29, so C3 A9.
                    text += static_cast<char>(0xC0 | (c >> 6));
                    text += static_cast<char>(0x80 | (c & 63));
                } else if (c < 0xD800 || c > 0xDFFF) {
                    // Three bytes of UTF-8: 0x20AC gives E2 82 AC.
                    text += static_cast<char>(0xE0 | (c >> 12));
                    text += static_cast<char>(0x80 | ((c >> 6) & 63));
                    text += static_cast<char>(0x80 | (c & 63));
                } else {
                    // Each half is handled alone, so one character outside that plane shows as two
                    // question marks.
                    text += '?';  // surrogate halves: outside the plain plane, not shown
                }
            }
        }
        // The first description tag decides, even if its type is neither of the two and the text
        // stays empty.
        return text;
    }
    return "";
}

// What an EXIF orientation value asks of a viewer (EXIF tag 0x0112).
const char* orientationName(int o) {
    static const char* const names[] = {"",
                                        "upright",
                                        "mirrored left to right",
                                        "rotate 180 degrees to view",
                                        "mirrored top to bottom",
                                        "mirrored along the main diagonal",
                                        "rotate 90 degrees clockwise to view",
                                        "mirrored along the other diagonal",
                                        "rotate 90 degrees counter-clockwise to view"};
    // Values run from 1 to 8 and index the table directly, which is why its entry 0 is an empty
    // filler.
    return o >= 1 && o <= 8 ? names[o] : "";
}

// The coding a frame marker names, for a frame the library does not read.
const char* frameCompressionName(int code) {
    switch (code) {
        case 0xC0:
            // The codes 0xC9 to 0xCB are the arithmetic-coded counterparts of 0xC1 to 0xC3 and
            // share their names; printInfo() reports the entropy coding separately. 0 means that
            // the walk found no frame.
            return "baseline";
        case 0xC1:
        case 0xC9:
            return "extended";
        case 0xC2:
        case 0xCA:
            return "progressive";
        case 0xC3:
        case 0xCB:
            return "lossless";
        case 0:
            return "unknown";
    }
    return "hierarchical";
}

// Why the library cannot decode a file whose header it refused, said by its
// frame: what the library does not decode, or a file cut short before its
// first scan. Empty for faults of the markers themselves.
std::string undecodable(const FrameHeader& f, const VrJExcept& e) {
    // The type of the exception separates a file that ended too early from one whose contents were
    // refused.
    const bool cut = dynamic_cast<const VrJExcept_EOF*>(&e) != nullptr;
    if (f.code == 0) return cut ? "the file ends before its frame header" : "";
    const int kind = f.code & 3;  // 3: lossless
    // Picks out 0xC5 to 0xC7 and 0xCD to 0xCF. It has to come before the lossless test, because
    // 0xC7 and 0xCF also have both low bits set.
    if (f.code >= 0xC5 && f.code != 0xC9 && f.code != 0xCA && f.code != 0xCB)
        return "hierarchical coding is not supported";
    if (kind == 3) return "lossless coding is not supported";
    // Only 0xC9 and 0xCA can arrive here, since the tests above have taken the other codes from
    // 0xC9 up.
    if (f.code >= 0xC9) return "arithmetic coding is not supported";
    if (f.precision != 8)
        return std::to_string(f.precision) + "-bit samples are not supported (8-bit only)";
    // The frame is of a kind the library reads, so only an early end is explained here. For
    // anything else the empty result makes printInfo() rethrow the library's exception.
    return cut ? "no scan data: the file ends before its first scan" : "";
}

// SOI, the segments and (with tables) the DQT and DRI segments of a file in
// their order, a made-up 1x1 gray frame and EOI: what the library's header
// reads for the metadata of a file whose own frame it refuses.
std::vector<std::uint8_t> standInStream(const std::vector<std::uint8_t>& data,
                                        const ScanList& scans, bool tables) {
    std::vector<SegmentRef> parts = scans.segments;
    if (tables) parts.insert(parts.end(), scans.tables.begin(), scans.tables.end());
    // The tables were appended after the segments, so sorting by offset brings back the order of
    // the file.
    std::sort(parts.begin(), parts.end(),
              [](const SegmentRef& a, const SegmentRef& b) { return a.offset < b.offset; });
    std::vector<std::uint8_t> out = {0xFF, 0xD8};
    // Copies each part whole, from its 0xFF byte through its payload. listScans() kept only
    // segments that lie fully inside the data, so the ranges are valid for that same data.
    for (const SegmentRef& g : parts)
        out.insert(out.end(), data.begin() + static_cast<long>(g.offset),
                   data.begin() + static_cast<long>(g.payload + g.length));
    // The frame's length field is 11: 8 bytes of fixed fields, the length included, and 3 for its
    // single component.
    static const std::uint8_t kFrame[] = {0xFF, 0xC0, 0, 11,   8, 0,    1,   0,
                                          1,    1,    1, 0x11, 0, 0xFF, 0xD9};
    out.insert(out.end(), std::begin(kFrame), std::end(kFrame));
    return out;
}

// What decoding the file meets: its problems, or the error that stopped it.
struct DataCheck {
    int count = 0;                 // problems met
    std::vector<VrJProblem> kept;  // the first ones, as the decompressor keeps them
    std::string error;             // non-empty: decoding stopped there
};

// As decode reads the file: tolerantly, at most 100 scans, every row (once
// the data of every scan has ended, the library makes no more bands, so a
// tiny file that declares a huge frame costs little).
DataCheck checkData(const std::vector<std::uint8_t>& data) {
    DataCheck c;
    try {
        // The stream is given a pointer to the caller's bytes, so data has to stay unchanged until
        // the decompressor is gone.
        VrJMemIStream stream(data.data(), data.size());
        VrJDecompressor::InpParams p;
        p.Tolerant = 1;
        p.MaxScans = 100;
        VrJDecompressor dec(&stream, p, 1);
        // The rows themselves are thrown away; asking for them is what drives the decoding and
        // brings up the problems.
        for (unsigned long y = 0; y < dec.OutputHeight(); ++y) dec.GetNextImageRow();
        c.count = dec.ProblemCount();
        for (int i = 0; i < dec.KeptProblemCount(); ++i) c.kept.push_back(dec.Problem(i));
    } catch (const std::exception& e) {
        // The failure becomes part of the report and does not end it. If the decompressor throws,
        // count is still 0 and kept empty, so callers have to look at error as well as at count.
        c.error = e.what();
    }
    return c;
}

// The attribute lets the compiler check the arguments against the format string, as it does for
// printf.
void put(std::FILE* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void put(std::FILE* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out, fmt, ap);
    va_end(ap);
}

}  // namespace

// Returns what was found up to the point where the walk had to stop, so a cut or damaged file
// gives a shorter list and no exception. Only an EOI marker sets complete.
ScanList listScans(const std::vector<std::uint8_t>& data) {
    ScanList list;
    Walker w(data);
    if (!w.has(2) || w.byte() != 0xFF || w.byte() != 0xD8) return list;
    for (;;) {
        // Bytes that are not markers are passed over, as the decoder does.
        while (w.has(1) && w.at(w.pos()) != 0xFF) w.byte();
        while (w.has(2) && w.at(w.pos() + 1) == 0xFF) w.byte();
        // Here the position is at 0xFF with a byte after it that is not 0xFF, or the data is used
        // up.
        if (!w.has(2)) return list;
        w.byte();
        std::uint8_t code = w.byte();
        if (code == 0xD9) {
            list.complete = true;
            return list;
        }
        // These codes have no length field. Reading one after them would take the following bytes
        // for a length and lose the walk's place.
        if (code == 0x00 || code == 0x01 || (code >= 0xD0 && code <= 0xD8)) continue;
        if (!w.has(2)) return list;
        // start is the position of the length field, and the length counts itself, so the next
        // marker is looked for at start + len. For an APP0 right after SOI with length 16, start
        // is 4, the marker's offset 2, the payload at 6 with 14 bytes, and the walk goes on at 20.
        std::size_t start = w.pos();
        unsigned len = w.word();
        // Lets the code below, and the later users of the stored offsets, read the segment without
        // further checks against the end of the data.
        if (len < 2 || start + len > w.size()) return list;
        // 0xC4 (Huffman tables), 0xC8 (reserved) and 0xCC (arithmetic conditioning) lie in the
        // same range but start no frame.
        if (code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC) {
            // Only the first frame is kept. Its fixed fields need 8 bytes: length 2, precision 1,
            // height 2, width 2 and component count 1.
            if (list.frame.code == 0 && len >= 8) {
                FrameHeader& f = list.frame;
                f.code = code;
                f.precision = w.byte();
                f.height = w.word();
                f.width = w.word();
                const unsigned n = w.byte();
                // The count is not trusted beyond the segment's length: with len at 17 there is
                // room for three components, so a count of 4 still reads three.
                for (unsigned i = 0; i < n && 8 + 3 * (i + 1) <= len; ++i) {
                    VrJCompInfo c{};
                    c.Id = w.byte();
                    // Both sampling factors share one byte, the horizontal one in the high half:
                    // 0x21 means 2x1.
                    const unsigned hv = w.byte();
                    c.H = static_cast<int>(hv >> 4);
                    c.V = static_cast<int>(hv & 15);
                    c.Tq = w.byte();
                    f.comps.push_back(c);
                }
            }
            // Goes to the segment's end whatever was read, which also covers a second frame and
            // component entries left unread.
            w.seek(start + len);
        } else if (code == 0xDA) {
            ScanHeader s;
            unsigned n = len >= 3 ? w.byte() : 0;
            // Length 2, count 1, two bytes per component and three closing bytes make 6 + 2n, so
            // 12 for three components. The exact match also guarantees that the reads below stay
            // inside the segment.
            if (len != 6 + 2 * n) return list;
            for (unsigned i = 0; i < n; ++i) {
                s.compIds.push_back(w.byte());
                w.byte();  // table selectors
            }
            s.ss = w.byte();
            s.se = w.byte();
            unsigned a = w.byte();
            s.ah = static_cast<int>(a >> 4);
            s.al = static_cast<int>(a & 15);
            list.scans.push_back(s);
            w.seek(start + len);
            // The coded data after a scan header has no length of its own, so its end has to be
            // searched for.
            skipEntropyData(w);
        } else {
            if ((code >= 0xE0 && code <= 0xEF) || code == 0xFE)
                list.segments.push_back({code, start - 2, start + 2, len - 2u});
            // Tables after the first scan are left out, so the list describes the state before any
            // image data.
            if ((code == 0xDB || code == 0xDD) && list.scans.empty())
                list.tables.push_back({code, start - 2, start + 2, len - 2u});
            w.seek(start + len);
        }
    }
}

const char* colorSpaceName(VrJColorSpace space) {
    switch (space) {
        case VrJCS_Gray:
            return "grayscale";
        case VrJCS_RGB:
            return "RGB";
        case VrJCS_YCbCr:
            return "YCbCr";
        case VrJCS_CMYK:
            return "CMYK";
        case VrJCS_YCCK:
            return "YCCK";
        case VrJCS_Unknown:
            break;
    }
    return "unknown";
}

// Returns why the file cannot be decoded, or an empty string if nothing speaks against it. Damage
// met in checkData() appears in the report but not in this result. If no report can be made, it
// throws before anything is printed.
std::string printInfo(std::FILE* out, const std::string& name,
                      const std::vector<std::uint8_t>& data, bool json) {
    // Comes first, because both the reason for a refusal and the rebuilt header rely on the walk.
    ScanList scans = listScans(data);
    std::string reason;
    std::unique_ptr<VrJDInfoHeader> real, standIn;
    try {
        VrJMemIStream stream(data.data(), data.size());
        real = std::make_unique<VrJDInfoHeader>(&stream, 1, 1);  // ICC profile and EXIF kept
    } catch (const VrJExcept& e) {
        reason = undecodable(scans.frame, e);
        // Without a known reason the markers themselves are at fault, and the library's own
        // exception goes to the caller.
        if (reason.empty()) throw;
        // The segments and tables go into a header the library reads.
        for (bool tables : {true, false}) {
            // The first try includes the quantization and restart segments. If the library refuses
            // them too, the second goes without, so the other metadata is still shown; if that
            // fails as well, its exception goes out.
            const std::vector<std::uint8_t> bytes = standInStream(data, scans, tables);
            VrJMemIStream stream(bytes.data(), bytes.size());
            try {
                standIn = std::make_unique<VrJDInfoHeader>(&stream, 1, 1);
                break;
            } catch (const VrJExcept&) {
                if (!tables) throw;
            }
        }
    }
    if (real && !real->HasImage()) throw Error(name + ": the stream holds tables but no image");
    if (real && !real->IsHuffmanEntropyEncoded())
        reason = "arithmetic coding is not supported";
    else if (real && scans.scans.empty())
        reason = "no scan data: the file ends before its first scan";
    // Exactly one of the two headers exists here. Both pointers belong to the function's scope, so
    // the reference stays valid to the end.
    const VrJDInfoHeader& h = real ? *real : *standIn;
    // The frame as the library read it, or as the walk found it.
    FrameHeader frame;
    if (real) {
        // The library's compression type and entropy coding are used for a header it accepted, so
        // the marker code is not needed; it is consulted only in the other case.
        frame.code = 0;
        frame.precision = h.Precision();
        frame.width = static_cast<unsigned>(h.Width());
        frame.height = static_cast<unsigned>(h.Height());
        for (int i = 0; i < h.ComponentNumber(); ++i) frame.comps.push_back(h.CompInfo(i));
    } else {
        frame = scans.frame;
    }
    const char* compression =
        real ? compressionName(h.CompType()) : frameCompressionName(frame.code);
    // The rebuilt header would report the gray of its invented frame, so the colour space is not
    // taken from it.
    const char* space = real ? colorSpaceName(h.ColorSpace()) : "unknown";
    const VrJDInfoHeader::IccStatus icc = h.IccProfileStatus();
    const std::string iccText = icc == VrJDInfoHeader::ICC_Complete
                                    ? iccDescription(h.IccProfile(), h.IccProfileLength())
                                    : "";
    const int orientation = h.ExifOrientation();
    const char* entropy = real ? (h.IsHuffmanEntropyEncoded() ? "huffman" : "arithmetic")
                          : frame.code >= 0xC9 ? "arithmetic"
                          : frame.code != 0    ? "huffman"
                                               : "unknown";
    // Run even if a reason is already known; the decoder's own message then appears beside it as
    // the decoding error.
    const DataCheck check = checkData(data);
    // Needs all three: the walk reached EOI, decoding met no problem, and it did not stop. The
    // error has to be tested separately, because a decoder that threw leaves the count at 0.
    const bool complete = scans.complete && check.count == 0 && check.error.empty();

    if (json) {
        // The object is written piece by piece, so each later field brings its own leading comma
        // and an optional one can be left out without breaking the syntax.
        put(out, "{\"file\":%s,\"decodable\":%s", jsonString(name).c_str(),
            reason.empty() ? "true" : "false");
        if (!reason.empty()) put(out, ",\"reason\":%s", jsonString(reason).c_str());
        put(out, ",\"width\":%u,\"height\":%u,\"precision\":%d", frame.width, frame.height,
            frame.precision);
        put(out, ",\"compression\":\"%s\",\"entropy_coding\":\"%s\",\"color_space\":\"%s\"",
            compression, entropy, space);
        put(out, ",\"components\":[");
        for (std::size_t i = 0; i < frame.comps.size(); ++i) {
            const VrJCompInfo& c = frame.comps[i];
            put(out, "%s{\"id\":%d,\"h\":%d,\"v\":%d,\"quant_table\":%d}", i ? "," : "", c.Id, c.H,
                c.V, c.Tq);
        }
        put(out, "]");
        if (h.IsJFIF())
            put(out, ",\"jfif\":{\"units\":\"%s\",\"x_density\":%u,\"y_density\":%u}",
                unitsName(h.ResUnits()), h.ResX(), h.ResY());
        else
            put(out, ",\"jfif\":null");
        if (h.IsAdobe())
            put(out, ",\"adobe\":{\"transform\":%d}", h.AdobeTransform());
        else
            put(out, ",\"adobe\":null");
        put(out, ",\"segments\":[");
        for (std::size_t i = 0; i < scans.segments.size(); ++i) {
            const SegmentRef& g = scans.segments[i];
            const std::uint8_t* p = data.data() + g.payload;
            put(out, "%s{\"marker\":\"%s\",\"offset\":%zu,\"length\":%zu,\"kind\":%s", i ? "," : "",
                markerName(g.code).c_str(), g.offset, g.length,
                jsonString(segmentKind(g.code, p, g.length)).c_str());
            // The JSON carries the whole comment, while the text report cuts it after 60 bytes.
            if (g.code == 0xFE)
                put(out, ",\"text\":%s",
                    jsonString(std::string(reinterpret_cast<const char*>(p), g.length)).c_str());
            put(out, "}");
        }
        put(out, "]");
        if (icc == VrJDInfoHeader::ICC_Complete)
            put(out, ",\"icc_profile\":{\"size\":%lu,\"description\":%s}", h.IccProfileLength(),
                jsonString(iccText).c_str());
        else
            put(out, ",\"icc_profile\":%s",
                icc == VrJDInfoHeader::ICC_Broken ? "\"broken\"" : "null");
        // An orientation of 0 stands for none, and valid values start at 1, so null cannot hide a
        // real one.
        if (orientation)
            put(out, ",\"exif_orientation\":%d", orientation);
        else
            put(out, ",\"exif_orientation\":null");
        put(out, ",\"restart_interval\":%u,\"scans\":[", h.RestartInterval());
        for (std::size_t i = 0; i < scans.scans.size(); ++i) {
            const ScanHeader& s = scans.scans[i];
            put(out, "%s{\"components\":[", i ? "," : "");
            for (std::size_t k = 0; k < s.compIds.size(); ++k)
                put(out, "%s%d", k ? "," : "", s.compIds[k]);
            put(out, "],\"ss\":%d,\"se\":%d,\"ah\":%d,\"al\":%d}", s.ss, s.se, s.ah, s.al);
        }
        put(out, "],\"complete\":%s,\"problem_count\":%d,\"problems\":[",
            complete ? "true" : "false", check.count);
        for (std::size_t i = 0; i < check.kept.size(); ++i) {
            const VrJProblem& q = check.kept[i];
            // The scan index is written as the library counts it, from 0 and negative for a
            // problem outside any scan. The text report adds 1.
            put(out, "%s{\"kind\":%s,\"offset\":%lu,\"scan\":%d}", i ? "," : "",
                jsonString(VrJProblemKindName(q.Kind)).c_str(), q.Offset, q.Scan);
        }
        put(out, "]");
        if (!check.error.empty()) put(out, ",\"decode_error\":%s", jsonString(check.error).c_str());
        put(out, ",\"quantization_tables\":[");
        // Table numbers may have gaps, so the number cannot decide about the comma: with only
        // tables 1 and 3 defined, 1 has to come without one.
        bool first = true;
        for (int id = 0; id < 4; ++id) {
            const VrJQuantTbl* q = h.QuantTable(id);
            if (!q) continue;
            put(out, "%s{\"id\":%d,\"precision\":%d,\"values\":[", first ? "" : ",", id,
                q->GetPrecision());
            for (int k = 0; k < 64; ++k) put(out, "%s%u", k ? "," : "", (*q)[k]);
            put(out, "]}");
            first = false;
        }
        put(out, "]}\n");
        return reason;
    }

    put(out, "%s:\n", name.c_str());
    if (!reason.empty()) put(out, "  cannot decode:    %s\n", reason.c_str());
    // A precision of 0 is left only when the walk found no frame, so width and height would mean
    // nothing.
    if (frame.precision)
        put(out, "  size:             %u x %u, %d-bit samples\n", frame.width, frame.height,
            frame.precision);
    else
        put(out, "  size:             unknown (no frame header)\n");
    put(out, "  compression:      %s, %s coding\n", compression, entropy);
    put(out, "  color space:      %s\n", space);
    put(out, "  components:       %zu\n", frame.comps.size());
    for (std::size_t i = 0; i < frame.comps.size(); ++i) {
        const VrJCompInfo& c = frame.comps[i];
        put(out, "    id %3d: sampling %dx%d, quantization table %d\n", c.Id, c.H, c.V, c.Tq);
    }
    if (h.IsJFIF())
        put(out, "  JFIF:             density %u x %u %s\n", h.ResX(), h.ResY(),
            unitsName(h.ResUnits()));
    else
        put(out, "  JFIF:             none\n");
    if (h.IsAdobe())
        put(out, "  Adobe:            transform %d (%s)\n", h.AdobeTransform(),
            adobeTransformName(h.AdobeTransform()));
    else
        put(out, "  Adobe:            none\n");
    put(out, "  segments:         %zu\n", scans.segments.size());
    for (const SegmentRef& g : scans.segments) {
        const std::uint8_t* p = data.data() + g.payload;
        std::string kind = segmentKind(g.code, p, g.length);
        // Comments come from the file and may hold line breaks or escape codes; commentText()
        // keeps them to one line of the report.
        if (g.code == 0xFE) kind += " \"" + commentText(p, g.length, 60) + "\"";
        put(out, "    %-5s at %8zu: %6zu bytes  %s\n", markerName(g.code).c_str(), g.offset,
            g.length, kind.c_str());
    }
    if (icc == VrJDInfoHeader::ICC_Complete)
        put(out, "  ICC profile:      %lu bytes, \"%s\"\n", h.IccProfileLength(),
            commentText(reinterpret_cast<const std::uint8_t*>(iccText.data()), iccText.size(), 80)
                .c_str());
    else
        put(out, "  ICC profile:      %s\n",
            icc == VrJDInfoHeader::ICC_Broken ? "broken (a chunk missing, repeated or out of range)"
                                              : "none");
    if (orientation)
        put(out, "  EXIF orientation: %d (%s)\n", orientation, orientationName(orientation));
    else
        put(out, "  EXIF orientation: none\n");
    if (h.RestartInterval())
        put(out, "  restart interval: %u MCUs\n", h.RestartInterval());
    else
        put(out, "  restart interval: none\n");
    put(out, "  scans:            %zu%s\n", scans.scans.size(),
        scans.complete ? "" : " (the stream ends before EOI)");
    for (std::size_t i = 0; i < scans.scans.size(); ++i) {
        const ScanHeader& s = scans.scans[i];
        std::string ids;
        for (std::size_t k = 0; k < s.compIds.size(); ++k)
            ids += (k ? "," : "") + std::to_string(s.compIds[k]);
        put(out, "    scan %2zu: components %-8s Ss %2d  Se %2d  Ah %d  Al %d\n", i + 1,
            ids.c_str(), s.ss, s.se, s.ah, s.al);
    }
    // "none" needs both an empty error and a count of 0. The problems that were kept follow below,
    // the first on the line with the label.
    if (!check.error.empty())
        put(out, "  damage:           decoding stops: %s\n", check.error.c_str());
    else if (check.count == 0)
        put(out, "  damage:           none\n");
    for (std::size_t i = 0; i < check.kept.size(); ++i) {
        const VrJProblem& q = check.kept[i];
        // Scans count from 0 in the library and from 1 in the list above, so index 0 is shown as
        // scan 1. A negative index belongs to no scan and is left out.
        std::string where = q.Scan < 0 ? "" : ", scan " + std::to_string(q.Scan + 1);
        put(out, "  %s %s at byte %lu%s\n",
            i ? "                 " : "damage:          ", VrJProblemKindName(q.Kind), q.Offset,
            where.c_str());
    }
    // The decompressor counts more problems than it keeps: with 50 met and 16 kept, the line says
    // "and 34 more".
    if (check.count > static_cast<int>(check.kept.size()))
        put(out, "                    and %d more\n",
            check.count - static_cast<int>(check.kept.size()));
    for (int id = 0; id < 4; ++id) {
        const VrJQuantTbl* q = h.QuantTable(id);
        if (!q) continue;
        put(out, "  quantization table %d (%d-bit, natural order):\n", id, q->GetPrecision());
        for (int r = 0; r < 8; ++r) {
            put(out, "   ");
            // Eight values to a line, row by row: row 1, column 2 is value 10.
            for (int c = 0; c < 8; ++c) put(out, " %5u", (*q)[r * 8 + c]);
            put(out, "\n");
        }
    }
    return reason;
}

}  // namespace tool
