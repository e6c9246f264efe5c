// Metadata segments: the store behind the decoder header and the segment
// list, and what is read out of the segments (ICC profile, EXIF, XMP).
#ifndef VRJ_COMMON_METADATA_H
#define VRJ_COMMON_METADATA_H

#include "common/internal.h"

// Identifiers at the start of the payloads (metadata facts: ICC.1 Annex B.4,
// EXIF 2.3 section 4.5.4, XMP part three, section 1.1.3).
extern const unsigned char vrj_icc_id[12];   // "ICC_PROFILE\0"
extern const unsigned char vrj_exif_id[6];   // "Exif\0\0"
extern const unsigned char vrj_xmp_id[29];   // "http://ns.adobe.com/xap/1.0/\0"
const unsigned long kVrJMaxPayload = 65533;  // a length field counts itself
const unsigned long kVrJIccChunk = kVrJMaxPayload - 14;
const unsigned long kVrJIccMaxChunks = 255;

// The segments, each payload in a block of its own. A block grows from the
// bytes actually appended (at most doubling) and is trimmed to its payload
// when the segment closes, so the memory held follows the data a stream
// really had, never a length field, and a closed segment holds no slack.
class VrJSegmentStore {
public:
    VrJSegmentStore();
    VrJSegmentStore(const VrJSegmentStore& other);
    VrJSegmentStore& operator=(const VrJSegmentStore& other) = delete;
    ~VrJSegmentStore();

    static void* operator new(std::size_t size);
    static void operator delete(void* p);

    int Count() const { return m_count; }
    VrJSegment At(int i) const;

    // Opens a segment at the end; Append adds to it until Commit closes it.
    // Abandon drops an open segment (and does nothing when none is open).
    void Begin(int marker);
    void Append(const unsigned char* data, std::size_t n);
    // Appends n bytes read from stream; VrJExcept_EOF when it has fewer.
    void AppendFrom(VrJIStream* stream, std::size_t n);
    void Commit();
    void Abandon();
    // Drops the segments from count on (and the analysis).
    void TruncateTo(int count);
    void Clear() { TruncateTo(0); }

    // What the segments carry, worked out once they are all read.
    void Analyse();
    VrJDInfoHeader::IccStatus IccStatus() const { return m_iccStatus; }
    const unsigned char* Icc() const { return m_icc; }
    std::size_t IccLength() const { return m_iccLength; }
    // The payload of the first segment of its kind past its identifier
    // ({0, null, 0} without one).
    VrJSegment Exif() const { return after_id(m_exifIndex, sizeof vrj_exif_id); }
    VrJSegment Xmp() const { return after_id(m_xmpIndex, sizeof vrj_xmp_id); }
    int Orientation() const { return m_orientation; }

private:
    struct Entry {
        int Marker;
        unsigned char* Data;  // null while empty
        std::size_t Length, Capacity;
    };
    void reserve_bytes(std::size_t extra);
    VrJSegment after_id(int index, std::size_t idLength) const;

    Entry* m_entries;
    int m_count, m_entryCapacity;
    bool m_open;
    // Analysis
    VrJDInfoHeader::IccStatus m_iccStatus;
    unsigned char* m_icc;
    std::size_t m_iccLength;
    int m_exifIndex, m_xmpIndex;  // -1 when absent
    int m_orientation;
};

// The orientation tag (0x0112) of the IFD0 of a TIFF structure, 1 to 8; 0
// when the structure, the tag or its value is not usable.
int vrj_exif_orientation(const unsigned char* tiff, std::size_t length);

// Assembles the ICC profile of the ICC_PROFILE chunks among segments into
// a block of the base allocator (*profile, *length; null when not complete).
VrJDInfoHeader::IccStatus vrj_assemble_icc(const VrJSegmentStore& segments, unsigned char** profile,
                                           std::size_t* length);

// The compressor's own header, split where a host's segments go: SOI,
// [JFIF APP0], [COM banner] ahead of them, the DQT segments after.
void vrj_write_head(VrJOStream* stream, const VrJCInfoHeader& header, int app0, int banner);
void vrj_write_quant_tables(VrJOStream* stream, const VrJCInfoHeader& header);

#endif
