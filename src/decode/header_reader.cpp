// The decoder header parser (markers up to the first SOS or EOI), and the
// metadata segments it keeps.
#include <memory>

#include "common/metadata.h"
#include "common/stream_window.h"
#include "decode/tolerance.h"

namespace {

// Passes over the rest of a segment whose length field is next.
void skip_segment(VrJIStream* stream) {
    const unsigned short length = stream->GetWord();
    unsigned short remaining = static_cast<unsigned short>(length - 2);  // modulo 65536
    while (remaining--) stream->GetByte();
}

void skip_bytes(VrJIStream* stream, unsigned remaining) {
    while (remaining--) stream->GetByte();
}

// The payload of an APPn or COM segment, read through this, is also copied
// into a store when one is given; otherwise it is only passed over. The
// bytes are read and refused in the same order either way, so keeping a
// segment never changes what a stream raises.
class PayloadReader {
public:
    PayloadReader(VrJIStream* stream, VrJSegmentStore* keep, int marker)
        : m_stream(stream), m_keep(keep) {
        if (m_keep) m_keep->Begin(marker);
    }
    // An open segment is dropped unless Done was reached.
    ~PayloadReader() {
        if (m_keep) m_keep->Abandon();
    }
    PayloadReader(const PayloadReader&) = delete;
    PayloadReader& operator=(const PayloadReader&) = delete;

    unsigned char GetByte() {
        const unsigned char b = m_stream->GetByte();
        if (m_keep) m_keep->Append(&b, 1);
        return b;
    }
    unsigned short GetWord() {
        const unsigned hi = GetByte();
        return static_cast<unsigned short>((hi << 8) | GetByte());
    }
    void Skip(unsigned remaining) {
        if (m_keep) {
            m_keep->AppendFrom(m_stream, remaining);
            return;
        }
        while (remaining--) m_stream->GetByte();
    }
    void Done() {
        if (m_keep) m_keep->Commit();
        m_keep = nullptr;
    }

private:
    VrJIStream* m_stream;
    VrJSegmentStore* m_keep;
};

// Reads the length of an APPn segment and its 5-byte identifier. A segment
// shorter than minimum or with another identifier is passed over; true when
// the identifier matched, remaining then counting the bytes after it.
bool read_app_id(VrJIStream* stream, PayloadReader& payload, const unsigned char (&ident)[5],
                 unsigned short minimum, unsigned short* remaining) {
    *remaining = static_cast<unsigned short>(stream->GetWord() - 2);
    if (*remaining < minimum) {
        payload.Skip(*remaining);
        return false;
    }
    int match = 1;
    for (int i = 0; i < 5; ++i)
        if (payload.GetByte() != ident[i]) match = 0;
    *remaining = static_cast<unsigned short>(*remaining - 5);
    if (!match) payload.Skip(*remaining);
    return match != 0;
}

template <class T>
void release(T*& p) {
    delete p;
    p = nullptr;
}

// Copies a table into a slot, reusing the slot's table when there is one; a
// missing source leaves the slot as it is.
template <class T>
void copy_table(T*& dst, const T* src) {
    if (!src) return;
    if (dst)
        *dst = *src;
    else
        dst = new T(*src);
}

// A DQT or DHT segment: entries are read until the length is used up exactly;
// an entry that runs past the segment is refused rather than stored with the
// next segment's bytes as table data. read_entry reads one entry, giving its
// id and the four slots of its class.
template <class T, class ReadEntry>
void read_table_segment(VrJIStream* stream, unsigned minEntry, ReadEntry read_entry) {
    const unsigned length = stream->GetWord();
    if (length < 2) VRJ_RAISE(VrJExcept_BadJPEGStream);
    unsigned remaining = length - 2;
    while (remaining != 0) {
        if (remaining < minEntry) VRJ_RAISE(VrJExcept_BadJPEGStream);
        int id = 0;
        T** slots = nullptr;
        std::unique_ptr<T> tbl(read_entry(&id, slots));
        const unsigned used = static_cast<unsigned>(tbl->GetLength());
        if (id > 3 || used > remaining) VRJ_RAISE(VrJExcept_BadJPEGStream);
        delete slots[id];
        slots[id] = tbl.release();
        remaining -= used;
    }
}

// Smallest table entries: P byte plus 64 values, P byte plus 16 counts.
const unsigned kMinQuantEntry = 65;
const unsigned kMinHuffEntry = 17;

// T.81 B.2.2 and B.2.5: a frame of height 0 takes its line count from a DNL
// segment right after its first scan. Called within such a SOF, with
// sofRemaining bytes of it unread: looks through a copy of the stream past
// the table segments, the first SOS and its entropy-coded data, and tells
// whether the marker ending them is DNL. Anything that stops the search
// (no copy, a foreign marker, the end of the data) counts as no DNL.
bool dnl_follows(VrJIStream* stream, unsigned sofRemaining) {
    try {
        std::unique_ptr<VrJIStream> copy(stream->Clone());
        if (!copy) return false;
        skip_bytes(copy.get(), sofRemaining);
        int code;
        for (;;) {
            code = next_marker(copy.get());
            if (code == 0xDA) break;
            const bool segment = code == 0xC4 || code == 0xDB || code == 0xDD || code == 0xCC ||
                                 code == 0xFE || (code >= 0xE0 && code <= 0xEF);
            if (!segment) return false;
            skip_segment(copy.get());
        }
        skip_segment(copy.get());
        do {
            code = next_marker(copy.get());
        } while (code >= 0xD0 && code <= 0xD7);
        return code == 0xDC;
    } catch (...) {
        return false;
    }
}

}  // namespace

VrJDInfoHeader::VrJDInfoHeader()
    : m_restart(0),
      m_colorSpace(VrJCS_Unknown),
      m_jfif(0),
      m_adobe(0),
      m_adobeTransform(0),
      m_image(0),
      m_settled(0),
      m_units(RU_Unknown),
      m_resX(0),
      m_resY(0),
      m_compType(VrJCT_Baseline),
      m_huffman(0),
      m_width(0),
      m_height(0),
      m_compCount(0),
      m_keep(0),
      m_segments(nullptr),
      m_strays(nullptr) {
    for (int i = 0; i < 4; ++i) {
        m_dc[i] = nullptr;
        m_ac[i] = nullptr;
        m_quant[i] = nullptr;
    }
    for (int i = 0; i < 8; ++i) m_comps[i] = VrJCompInfo{0, 0, 0, 0};
}

// Once the delegated constructor is done, a throw from the body runs the
// destructor, which releases the tables read so far.
VrJDInfoHeader::VrJDInfoHeader(VrJIStream* stream, int withSOI) : VrJDInfoHeader() {
    OverrideFromStream(stream, withSOI);
}

VrJDInfoHeader::VrJDInfoHeader(VrJIStream* stream, int withSOI, int keepSegments)
    : VrJDInfoHeader() {
    SetKeepSegments(keepSegments);
    OverrideFromStream(stream, withSOI);
}

VrJDInfoHeader::VrJDInfoHeader(const VrJDInfoHeader& other) : VrJDInfoHeader() { *this = other; }

VrJDInfoHeader& VrJDInfoHeader::operator=(const VrJDInfoHeader& other) {
    if (this == &other) return *this;
    for (int i = 0; i < 4; ++i) {
        if (!other.m_dc[i]) release(m_dc[i]);
        if (!other.m_ac[i]) release(m_ac[i]);
        if (!other.m_quant[i]) release(m_quant[i]);
        copy_table(m_dc[i], other.m_dc[i]);
        copy_table(m_ac[i], other.m_ac[i]);
        copy_table(m_quant[i], other.m_quant[i]);
    }
    copy_frame(other);
    m_settled = other.m_settled;
    m_restart = other.m_restart;
    m_keep = other.m_keep;
    VrJProblemLog* strays = other.m_strays ? new VrJProblemLog(*other.m_strays) : nullptr;
    delete m_strays;
    m_strays = strays;
    return *this;
}

void VrJDInfoHeader::copy_frame(const VrJDInfoHeader& other) {
    m_colorSpace = other.m_colorSpace;
    m_jfif = other.m_jfif;
    m_units = other.m_units;
    m_resX = other.m_resX;
    m_resY = other.m_resY;
    m_adobe = other.m_adobe;
    m_adobeTransform = other.m_adobeTransform;
    m_image = other.m_image;
    m_compType = other.m_compType;
    m_huffman = other.m_huffman;
    m_width = other.m_width;
    m_height = other.m_height;
    m_compCount = other.m_compCount;
    for (int i = 0; i < 8; ++i) m_comps[i] = other.m_comps[i];
    if (this == &other) return;
    VrJSegmentStore* segments = other.m_segments ? new VrJSegmentStore(*other.m_segments) : nullptr;
    delete m_segments;
    m_segments = segments;
}

VrJDInfoHeader::~VrJDInfoHeader() {
    release_tables();
    delete m_segments;
    delete m_strays;
}

void VrJDInfoHeader::release_tables() {
    for (int i = 0; i < 4; ++i) {
        release(m_dc[i]);
        release(m_ac[i]);
        release(m_quant[i]);
    }
}

void VrJDInfoHeader::OverrideFromStream(VrJIStream* stream, int withSOI) {
    if (!stream) VRJ_RAISE(VrJExcept_BadParams);
    if (withSOI) {
        if (stream->GetByte() != 0xFF || stream->GetByte() != 0xD8) VRJ_RAISE(VrJExcept_BadMarker);
        m_restart = 0;
    }
    process_until_sos_or_eoi(stream);
    if (m_settled) return;
    if (!m_image) {
        // A stream without frame (tables only) says nothing about the image.
        m_jfif = 0;
        m_adobe = 0;
        m_units = RU_Unknown;
        m_colorSpace = VrJCS_Unknown;
        if (m_segments) m_segments->Clear();
        return;
    }
    settle();
}

void VrJDInfoHeader::settle() {
    m_settled = 1;
    deduce_color_space();
    if (m_segments) m_segments->Analyse();
}

bool VrJDInfoHeader::settle_cut_stream() {
    if (m_settled) return true;
    if (!m_image) return false;
    settle();
    return true;
}

int VrJDInfoHeader::SegmentCount() const { return m_segments ? m_segments->Count() : 0; }

VrJSegment VrJDInfoHeader::Segment(int i) const {
    if (i < 0 || i >= SegmentCount()) VRJ_RAISE(VrJExcept_BadParams);
    return m_segments->At(i);
}

VrJDInfoHeader::IccStatus VrJDInfoHeader::IccProfileStatus() const {
    return m_segments ? m_segments->IccStatus() : ICC_None;
}

const unsigned char* VrJDInfoHeader::IccProfile() const {
    return m_segments ? m_segments->Icc() : nullptr;
}

unsigned long VrJDInfoHeader::IccProfileLength() const {
    return m_segments ? static_cast<unsigned long>(m_segments->IccLength()) : 0;
}

const unsigned char* VrJDInfoHeader::Exif() const {
    return m_segments ? m_segments->Exif().Data : nullptr;
}

unsigned long VrJDInfoHeader::ExifLength() const {
    return m_segments ? m_segments->Exif().Length : 0;
}

int VrJDInfoHeader::ExifOrientation() const { return m_segments ? m_segments->Orientation() : 0; }

const unsigned char* VrJDInfoHeader::Xmp() const {
    return m_segments ? m_segments->Xmp().Data : nullptr;
}

unsigned long VrJDInfoHeader::XmpLength() const {
    return m_segments ? m_segments->Xmp().Length : 0;
}

void VrJDInfoHeader::OverrideFromHeader(const VrJDInfoHeader& other) {
    if (other.m_settled) {
        if (m_settled) VRJ_RAISE(VrJExcept_BadJPEGStream);
        copy_frame(other);
    }
    if (this != &other) {
        for (int i = 0; i < 4; ++i) {
            copy_table(m_dc[i], other.m_dc[i]);
            copy_table(m_ac[i], other.m_ac[i]);
            copy_table(m_quant[i], other.m_quant[i]);
        }
    }
    m_restart = other.m_restart;
}

void VrJDInfoHeader::process_until_sos_or_eoi(VrJIStream* stream) {
    for (;;) {
        const unsigned long at = VrJIStreamWindow::Offset(*stream);
        unsigned long skipped;
        const int code = vrj_next_marker(stream, &skipped);
        if (skipped) {
            // Passed over, as they always were; recorded for a decompressor.
            if (!m_strays) m_strays = new VrJProblemLog;
            vrj_record_problem(m_strays, VrJPK_ExtraneousBytes, at, -1);
        }
        switch (code) {
            case 0xC0:
            case 0xC1:
            case 0xC2:
            case 0xC9:
            case 0xCA:
                // The frame fields stay untouched when a second SOF is refused.
                if (m_image) VRJ_RAISE(VrJExcept_BadMarker);
                m_compType = code == 0xC2 || code == 0xCA ? VrJCT_Progressive
                             : code == 0xC0               ? VrJCT_Baseline
                                                          : VrJCT_Extended;
                m_huffman = code < 0xC8 ? 1 : 0;
                get_sof(stream);
                break;
            case 0xC3:
            case 0xC5:
            case 0xC6:
            case 0xC7:
            case 0xCB:
            case 0xCD:
            case 0xCE:
            case 0xCF:
                if (m_image) VRJ_RAISE(VrJExcept_BadMarker);
                VRJ_RAISE(VrJExcept_SOFNI);
            case 0xC4:
                get_dht(stream);
                break;
            case 0xDB:
                get_dqt(stream);
                break;
            case 0xDD:
                get_dri(stream);
                break;
            case 0xE0:
                get_app0(stream);
                break;
            case 0xEE:
                get_app14(stream);
                break;
            case 0xCC:
                skip_segment(stream);
                break;
            case 0xE1:
            case 0xE2:
            case 0xE3:
            case 0xE4:
            case 0xE5:
            case 0xE6:
            case 0xE7:
            case 0xE8:
            case 0xE9:
            case 0xEA:
            case 0xEB:
            case 0xEC:
            case 0xED:
            case 0xEF:
            case 0xFE:
                get_app(stream, code);
                break;
            case 0xDA:
                get_sos(stream);
                return;
            case 0xD9:
                get_eoi(stream);
                return;
            case 0xDC:
            case 0xDE:
            case 0xDF:
                VRJ_RAISE(VrJExcept_MarkerNI);
            default:  // TEM, RSTn, SOI and unknown codes
                VRJ_RAISE(VrJExcept_BadMarker);
        }
    }
}

void VrJDInfoHeader::get_sof(VrJIStream* stream) {
    if (m_image) VRJ_RAISE(VrJExcept_BadMarker);
    const unsigned length = stream->GetWord();
    if (stream->GetByte() != 8) VRJ_RAISE(VrJExcept_PrecNot8NI);
    m_height = stream->GetWord();
    m_width = stream->GetWord();
    const int count = stream->GetByte();
    // Height 0 with DNL is valid JPEG this library does not support; without
    // DNL it is a broken frame.
    if (m_height == 0 && m_width != 0 && count != 0 && length >= 8 &&
        dnl_follows(stream, length - 8))
        VRJ_RAISE(VrJExcept_MarkerNI);
    if (m_width == 0 || m_height == 0 || count == 0) VRJ_RAISE(VrJExcept_BadJPEGStream);
    if (count > 8) VRJ_RAISE(VrJExcept_NI);
    if (length != 8u + 3u * static_cast<unsigned>(count)) VRJ_RAISE(VrJExcept_BadJPEGStream);
    m_compCount = count;
    for (int i = 0; i < count; ++i) {
        VrJCompInfo& c = m_comps[i];
        c.Id = stream->GetByte();
        const int hv = stream->GetByte();
        c.H = hv >> 4;
        c.V = hv & 15;
        c.Tq = stream->GetByte();
        // Factor 0 would leave the component without blocks and make the
        // geometry divide by zero.
        if (c.H < 1 || c.H > 4 || c.V < 1 || c.V > 4) VRJ_RAISE(VrJExcept_BadJPEGStream);
        if (c.Tq > 3) VRJ_RAISE(VrJExcept_BadJPEGStream);
    }
    m_image = 1;
}

void VrJDInfoHeader::get_dht(VrJIStream* stream) {
    read_table_segment<VrJHuffTbl>(stream, kMinHuffEntry, [&](int* id, VrJHuffTbl**& slots) {
        int ac = 0;
        VrJHuffTbl* tbl = new VrJHuffTbl(stream, id, &ac);
        slots = ac ? m_ac : m_dc;
        return tbl;
    });
}

void VrJDInfoHeader::get_dqt(VrJIStream* stream) {
    read_table_segment<VrJQuantTbl>(stream, kMinQuantEntry, [&](int* id, VrJQuantTbl**& slots) {
        slots = m_quant;
        return new VrJQuantTbl(stream, id);
    });
}

void VrJDInfoHeader::get_dri(VrJIStream* stream) {
    if (stream->GetWord() != 4) VRJ_RAISE(VrJExcept_BadJPEGStream);
    m_restart = stream->GetWord();
}

// Segments are kept until the header settles: those between scans are
// passed over as they always were.
VrJSegmentStore* VrJDInfoHeader::kept_store() {
    if (m_settled || !m_keep) return nullptr;
    if (!m_segments) m_segments = new VrJSegmentStore;
    return m_segments;
}

// Only the first JFIF segment sets the fields; a later APP0 (a JFXX
// thumbnail, for one) is kept like any other segment.
void VrJDInfoHeader::get_app0(VrJIStream* stream) {
    if (m_jfif) {
        get_app(stream, 0xE0);
        return;
    }
    static const unsigned char kJfif[5] = {0x4A, 0x46, 0x49, 0x46, 0x00};
    PayloadReader payload(stream, kept_store(), 0xE0);
    unsigned short remaining;
    if (!read_app_id(stream, payload, kJfif, 14, &remaining)) {
        payload.Done();
        return;
    }
    if (payload.GetByte() != 1) VRJ_RAISE(VrJExcept_JFIFVerNI);
    payload.GetByte();  // minor version: any
    switch (payload.GetByte()) {
        case 0:
            m_units = RU_AspectRatio;
            break;
        case 1:
            m_units = RU_DotsPerInch;
            break;
        case 2:
            m_units = RU_DotsPerCm;
            break;
        default:
            break;
    }
    m_resX = payload.GetWord();
    m_resY = payload.GetWord();
    payload.GetByte();  // thumbnail width
    payload.GetByte();  // thumbnail height
    m_jfif = 1;
    payload.Skip(static_cast<unsigned short>(remaining - 9));
    payload.Done();
}

// Likewise only the first Adobe segment sets the Adobe fields.
void VrJDInfoHeader::get_app14(VrJIStream* stream) {
    if (m_adobe) {
        get_app(stream, 0xEE);
        return;
    }
    static const unsigned char kAdobe[5] = {0x41, 0x64, 0x6F, 0x62, 0x65};
    PayloadReader payload(stream, kept_store(), 0xEE);
    unsigned short remaining;
    if (!read_app_id(stream, payload, kAdobe, 12, &remaining)) {
        payload.Done();
        return;
    }
    payload.Skip(6);  // version, flags0, flags1
    m_adobeTransform = payload.GetByte();
    m_adobe = 1;
    payload.Skip(static_cast<unsigned short>(remaining - 7));
    payload.Done();
}

// Any other APPn or COM segment.
void VrJDInfoHeader::get_app(VrJIStream* stream, int code) {
    VrJSegmentStore* keep = kept_store();
    if (!keep) {
        skip_segment(stream);
        return;
    }
    PayloadReader payload(stream, keep, code);
    payload.Skip(static_cast<unsigned short>(stream->GetWord() - 2));  // modulo 65536
    payload.Done();
}

void VrJDInfoHeader::get_sos(VrJIStream* stream) {
    if (!m_image) VRJ_RAISE(VrJExcept_BadMarker);
    stream->UngetMarker(0xDA);
}

void VrJDInfoHeader::get_eoi(VrJIStream* stream) { stream->UngetMarker(0xD9); }

void VrJDInfoHeader::deduce_color_space() {
    switch (m_compCount) {
        case 1:
            m_colorSpace = VrJCS_Gray;
            break;
        case 3:
            if (m_jfif)
                m_colorSpace = VrJCS_YCbCr;
            else if (m_adobe)
                m_colorSpace = m_adobeTransform == 0 ? VrJCS_RGB : VrJCS_YCbCr;
            else if (m_comps[0].Id == 1 && m_comps[1].Id == 2 && m_comps[2].Id == 3)
                m_colorSpace = VrJCS_YCbCr;
            else if (m_comps[0].Id == 0x52 && m_comps[1].Id == 0x47 && m_comps[2].Id == 0x42)
                m_colorSpace = VrJCS_RGB;
            else
                m_colorSpace = VrJCS_YCbCr;
            break;
        case 4:
            m_colorSpace = m_adobe && m_adobeTransform != 0 ? VrJCS_YCCK : VrJCS_CMYK;
            break;
        default:
            break;  // no rule for 2 and 5 to 8 components
    }
}
