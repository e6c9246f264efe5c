// metadata_edit: EXIF orientation and size edits, extended XMP assembly.
#include "metadata_edit.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tool {

namespace {

const std::size_t kNone = static_cast<std::size_t>(-1);

// A TIFF structure: byte order, 42, the offset of IFD0; IFDs are a count and
// 12-byte entries (tag, type, count, value or its offset), then the offset
// of the next IFD. Nothing is read before it is checked against n.
class Tiff {
public:
    Tiff(std::uint8_t* t, std::size_t n) : m_t(t), m_n(n) {
        if (!t || n < 8) return;
        if (t[0] == 'I' && t[1] == 'I')
            m_little = true;
        else if (t[0] != 'M' || t[1] != 'M')
            return;
        m_ok = u16(2) == 42;
    }
    bool ok() const { return m_ok; }
    std::size_t ifd0() const { return m_ok ? checkedIfd(u32(4)) : kNone; }

    // The entry of tag in the IFD at ifd; kNone without one.
    std::size_t find(std::size_t ifd, unsigned tag) const {
        if (ifd == kNone) return kNone;
        const unsigned count = u16(ifd);
        for (unsigned i = 0; i < count; ++i) {
            const std::size_t e = ifd + 2 + 12 * static_cast<std::size_t>(i);
            if (e + 12 > m_n) return kNone;
            if (u16(e) == tag) return e;
        }
        return kNone;
    }
    // The IFD an entry points to (a LONG with one value), checked.
    std::size_t pointedIfd(std::size_t e) const {
        if (e == kNone || u16(e + 2) != 4 || u32(e + 4) != 1) return kNone;
        return checkedIfd(u32(e + 8));
    }

    unsigned type(std::size_t e) const { return u16(e + 2); }
    std::uint32_t count(std::size_t e) const { return u32(e + 4); }
    // An integer value held in the entry itself; false for other types.
    bool intValue(std::size_t e, long* v) const {
        if (count(e) != 1) return false;
        switch (type(e)) {
            case 1:  // BYTE
                *v = m_t[e + 8];
                return true;
            case 6:  // SBYTE
                *v = static_cast<signed char>(m_t[e + 8]);
                return true;
            case 3:  // SHORT
                *v = u16(e + 8);
                return true;
            case 8:  // SSHORT
                *v = static_cast<std::int16_t>(u16(e + 8));
                return true;
            case 4:  // LONG
                *v = static_cast<long>(u32(e + 8));
                return true;
            case 9:  // SLONG
                *v = static_cast<std::int32_t>(u32(e + 8));
                return true;
        }
        return false;
    }
    // Stores v in an integer entry of one value; false when it does not fit.
    bool setIntValue(std::size_t e, unsigned long v) {
        if (count(e) != 1) return false;
        switch (type(e)) {
            case 1:
            case 6:
                if (v > (type(e) == 1 ? 255u : 127u)) return false;
                m_t[e + 8] = static_cast<std::uint8_t>(v);
                return true;
            case 3:
            case 8:
                if (v > (type(e) == 3 ? 65535u : 32767u)) return false;
                put16(e + 8, static_cast<unsigned>(v));
                return true;
            case 4:
            case 9:
                if (v > (type(e) == 4 ? 0xFFFFFFFFul : 0x7FFFFFFFul)) return false;
                put32(e + 8, static_cast<std::uint32_t>(v));
                return true;
        }
        return false;
    }
    // Takes entry e out of the IFD at ifd: the entries after it and the
    // next-IFD offset move up; the 12 bytes freed at the end become zero.
    void remove(std::size_t ifd, std::size_t e) {
        const unsigned count = u16(ifd);
        std::size_t end = ifd + 2 + 12 * static_cast<std::size_t>(count);
        // A count claiming more entries than there are: the whole ones move.
        if (end > m_n) end = m_n - (m_n - ifd - 2) % 12;
        // The next-IFD offset moves too when it is there.
        const std::size_t tail = end + 4 <= m_n ? end + 4 : end;
        std::memmove(m_t + e, m_t + e + 12, tail - e - 12);
        std::memset(m_t + tail - 12, 0, 12);
        put16(ifd, count - 1);
    }

private:
    unsigned u16(std::size_t o) const {
        return m_little ? m_t[o] | m_t[o + 1] << 8 : m_t[o] << 8 | m_t[o + 1];
    }
    std::uint32_t u32(std::size_t o) const {
        const std::uint32_t a = u16(o), b = u16(o + 2);
        return m_little ? b << 16 | a : a << 16 | b;
    }
    void put16(std::size_t o, unsigned v) {
        m_t[o + (m_little ? 0 : 1)] = static_cast<std::uint8_t>(v);
        m_t[o + (m_little ? 1 : 0)] = static_cast<std::uint8_t>(v >> 8);
    }
    void put32(std::size_t o, std::uint32_t v) {
        put16(o + (m_little ? 0 : 2), v & 0xFFFF);
        put16(o + (m_little ? 2 : 0), v >> 16);
    }
    std::size_t checkedIfd(std::uint32_t at) const {
        return at >= 8 && m_n >= 2 && at <= m_n - 2 ? at : kNone;
    }

    std::uint8_t* m_t;
    std::size_t m_n;
    bool m_little = false;
    bool m_ok = false;
};

const unsigned kOrientation = 0x0112;

}  // namespace

int exifOrientation(const std::uint8_t* tiff, std::size_t n) {
    // Only read here, so the cast does not let anything be written.
    Tiff t(const_cast<std::uint8_t*>(tiff), n);
    const std::size_t e = t.find(t.ifd0(), kOrientation);
    if (e == kNone) return 0;
    long v = 0;
    return t.intValue(e, &v) && v >= 1 && v <= 8 ? static_cast<int>(v) : -1;
}

bool setExifOrientation(std::uint8_t* tiff, std::size_t n, int value) {
    Tiff t(tiff, n);
    const std::size_t ifd = t.ifd0();
    const std::size_t e = t.find(ifd, kOrientation);
    if (e == kNone) return false;
    if (value == 0) {
        t.remove(ifd, e);
        return true;
    }
    return t.setIntValue(e, static_cast<unsigned long>(value));
}

int setExifImageSize(std::uint8_t* tiff, std::size_t n, unsigned long width, unsigned long height) {
    Tiff t(tiff, n);
    const std::size_t ifd0 = t.ifd0();
    const std::size_t exif = t.pointedIfd(t.find(ifd0, 0x8769));
    const struct {
        std::size_t ifd;
        unsigned tag;
        unsigned long value;
    } fields[] = {{ifd0, 0x0100, width},
                  {ifd0, 0x0101, height},
                  {exif, 0xA002, width},
                  {exif, 0xA003, height}};
    int changed = 0;
    for (const auto& f : fields) {
        const std::size_t e = t.find(f.ifd, f.tag);
        long old = 0;
        if (e == kNone || (t.type(e) != 3 && t.type(e) != 4) || !t.intValue(e, &old)) continue;
        if (static_cast<unsigned long>(old) != f.value && t.setIntValue(e, f.value)) ++changed;
    }
    return changed;
}

namespace {

const char kXmpExt[] = "http://ns.adobe.com/xmp/extension/";  // with its zero: 35 bytes

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

bool isNameChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           c == ':';
}

// The GUID main names for its extension, and the span of the property that
// names it (attribute or element form); empty when there is none.
std::string extensionGuid(const std::string& main, std::size_t* from, std::size_t* to) {
    const std::string key = "HasExtendedXMP";
    const std::size_t k = main.find(key);
    if (k == std::string::npos) return "";
    std::size_t start = k;
    while (start > 0 && isNameChar(main[start - 1])) --start;
    const std::string name = main.substr(start, k + key.size() - start);
    std::size_t p = k + key.size();
    std::string guid;
    if (main.compare(p, 2, "=\"") == 0 || main.compare(p, 2, "='") == 0) {
        const char quote = main[p + 1];
        const std::size_t end = main.find(quote, p + 2);
        if (end == std::string::npos) return "";
        guid = main.substr(p + 2, end - p - 2);
        // The attribute and the blank before it.
        while (start > 0 && std::isspace(static_cast<unsigned char>(main[start - 1]))) --start;
        *from = start;
        *to = end + 1;
    } else if (p < main.size() && main[p] == '>' && start > 0 && main[start - 1] == '<') {
        const std::string close = "</" + name + ">";
        const std::size_t end = main.find(close, p);
        if (end == std::string::npos) return "";
        guid = main.substr(p + 1, end - p - 1);
        *from = start - 1;
        *to = end + close.size();
    }
    if (guid.size() != 32) return "";
    return guid;
}

}  // namespace

std::string mergeExtendedXmp(const std::string& main,
                             const std::vector<std::pair<int, std::vector<std::uint8_t>>>& segments,
                             std::string* problem) {
    std::size_t from = 0, to = 0;
    const std::string guid = extensionGuid(main, &from, &to);
    if (guid.empty()) return main;
    // The chunks of this GUID: 35 bytes of namespace, 32 of GUID, the full
    // length and the chunk's offset in it (4 bytes each), then the chunk.
    struct Chunk {
        std::uint32_t offset;
        const std::uint8_t* data;
        std::size_t size;
    };
    std::vector<Chunk> chunks;
    std::uint32_t full = 0;
    std::size_t bytes = 0;
    bool agree = true;
    for (const auto& [marker, p] : segments) {
        if (marker != 0xE1 || p.size() < 75 || std::memcmp(p.data(), kXmpExt, 35) != 0 ||
            std::memcmp(p.data() + 35, guid.data(), 32) != 0)
            continue;
        const std::uint32_t length = be32(p.data() + 67);
        if (chunks.empty()) full = length;
        agree = agree && length == full;
        chunks.push_back({be32(p.data() + 71), p.data() + 75, p.size() - 75});
        bytes += p.size() - 75;
    }
    *problem = "";
    if (chunks.empty()) {
        *problem = "its extended XMP is missing";
        return main;
    }
    // Together the chunks must cover the full length once: only then is a
    // buffer of that length made, so its size follows the bytes there are.
    std::sort(chunks.begin(), chunks.end(),
              [](const Chunk& a, const Chunk& b) { return a.offset < b.offset; });
    std::uint64_t next = 0;
    for (const Chunk& c : chunks) {
        agree = agree && c.offset == next;
        next += c.size;
    }
    if (!agree || next != full || bytes != full) {
        *problem = "its extended XMP is incomplete";
        return main;
    }
    std::string ext;
    ext.reserve(full);
    for (const Chunk& c : chunks) ext.append(reinterpret_cast<const char*>(c.data), c.size);

    // The extension's descriptions go where main's end.
    const std::size_t open = ext.find("<rdf:RDF");
    const std::size_t body = open == std::string::npos ? open : ext.find('>', open);
    const std::size_t bodyEnd = ext.rfind("</rdf:RDF>");
    const std::size_t mainEnd = main.rfind("</rdf:RDF>");
    if (body == std::string::npos || bodyEnd == std::string::npos || bodyEnd < body ||
        mainEnd == std::string::npos || mainEnd < to) {
        *problem = "its extended XMP is not understood";
        return main;
    }
    std::string merged = main.substr(0, from);
    merged.append(main, to, mainEnd - to);
    merged.append(ext, body + 1, bodyEnd - body - 1);
    merged.append(main, mainEnd, std::string::npos);
    return merged;
}

}  // namespace tool
