// Metadata segments: the segment store, ICC profile assembly, the EXIF
// orientation, and the segment list a host hands to the compressor.
#include "common/metadata.h"

#include <climits>
#include <cstring>

// Keeps each metadata payload in its own block, reads the ICC profile and EXIF orientation out of
// them, and builds the same kind of segments from a host's data. A segment goes through Begin,
// then Append or AppendFrom, then Commit; until that last step it sits in the slot just past the
// counted ones, where Count does not include it. Analyse works on the closed segments and stores
// its results beside them, and TruncateTo forgets those results whatever it drops. VrJSegmentList
// owns one store and checks the host's arguments before anything reaches it.
const unsigned char vrj_icc_id[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
const unsigned char vrj_exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
const unsigned char vrj_xmp_id[29] = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.',
                                      'a', 'd', 'o', 'b', 'e', '.', 'c', 'o', 'm', '/',
                                      'x', 'a', 'p', '/', '1', '.', '0', '/', 0};

namespace {

// The length is tested first, so memcmp never reads past a short payload or through the null Data
// of an empty one.
bool starts_with(const VrJSegment& s, const unsigned char* id, std::size_t n) {
    return s.Length >= n && std::memcmp(s.Data, id, n) == 0;
}

// The largest profile: 255 chunks of 65519 bytes.
const unsigned long kMaxIcc = kVrJIccMaxChunks * kVrJIccChunk;

// Bytes read from a stream at a time while a payload is kept: the store
// grows by what arrived, not by what the length field promised.
const std::size_t kReadPiece = 4096;

}  // namespace

// --- VrJSegmentStore -----------------------------------------------------------

VrJSegmentStore::VrJSegmentStore()
    : m_entries(nullptr),
      m_count(0),
      m_entryCapacity(0),
      m_open(false),
      m_iccStatus(VrJDInfoHeader::ICC_None),
      m_icc(nullptr),
      m_iccLength(0),
      m_exifIndex(-1),
      m_xmpIndex(-1),
      m_orientation(0) {}

// The copy holds only closed segments; should an allocation throw, the
// destructor of the fully delegated constructor frees what was copied.
VrJSegmentStore::VrJSegmentStore(const VrJSegmentStore& other) : VrJSegmentStore() {
    if (other.m_count) {
        m_entries =
            static_cast<Entry*>(vrj_alloc(static_cast<std::size_t>(other.m_count), sizeof(Entry)));
        m_entryCapacity = other.m_count;
        for (int i = 0; i < other.m_count; ++i) {
            const Entry& e = other.m_entries[i];
            // Capacity equals Length, as Commit leaves it for a closed segment.
            Entry copy{e.Marker, nullptr, e.Length, e.Length};
            if (e.Length) {
                copy.Data = static_cast<unsigned char*>(vrj_alloc(e.Length, 1));
                std::memcpy(copy.Data, e.Data, e.Length);
            }
            // The count rises only once the payload is copied, so a throw in a later round leaves
            // exactly the finished entries for the destructor to free.
            m_entries[m_count++] = copy;
        }
    }
    if (other.m_icc) {
        m_icc = static_cast<unsigned char*>(vrj_alloc(other.m_iccLength, 1));
        std::memcpy(m_icc, other.m_icc, other.m_iccLength);
        m_iccLength = other.m_iccLength;
    }
    m_iccStatus = other.m_iccStatus;
    // Indices stay valid in the copy because the entries keep their order.
    m_exifIndex = other.m_exifIndex;
    m_xmpIndex = other.m_xmpIndex;
    m_orientation = other.m_orientation;
}

VrJSegmentStore::~VrJSegmentStore() {
    // Besides the closed segments this frees an open one and the assembled profile, so only the
    // entry array is left.
    TruncateTo(0);
    VrOperatorDelete(m_entries);
}

void* VrJSegmentStore::operator new(std::size_t size) { return vrj_alloc(1, size); }

void VrJSegmentStore::operator delete(void* p) { VrOperatorDelete(p); }

// The result borrows the store's block: it stays usable while the segment is kept, even when the
// entry array is reallocated. The index is not checked here; callers keep it within the count.
VrJSegment VrJSegmentStore::At(int i) const {
    const Entry& e = m_entries[i];
    return VrJSegment{e.Marker, e.Data, static_cast<unsigned long>(e.Length)};
}

// A non-negative index comes from Analyse, which sets it only after starts_with matched the whole
// identifier, so the subtraction below cannot wrap.
VrJSegment VrJSegmentStore::after_id(int index, std::size_t idLength) const {
    if (index < 0) return VrJSegment{0, nullptr, 0};
    VrJSegment s = At(index);
    s.Data += idLength;
    s.Length -= static_cast<unsigned long>(idLength);
    return s;
}

// Room for extra more bytes in the open segment's block.
void VrJSegmentStore::reserve_bytes(std::size_t extra) {
    Entry& e = m_entries[m_count];
    // Length never exceeds Capacity, so the difference cannot wrap.
    if (extra <= e.Capacity - e.Length) return;
    if (extra > SIZE_MAX - e.Length) vr_standard_new_handler(0);
    std::size_t cap = e.Length + extra;
    // Doubling keeps repeated appends cheap. With 8192 bytes held and full, 4096 more need 12288,
    // which becomes 16384; a first append to an empty segment gets exactly what it asks for. The
    // SIZE_MAX / 2 test keeps the doubling from overflowing.
    if (e.Capacity <= SIZE_MAX / 2 && cap < 2 * e.Capacity) cap = 2 * e.Capacity;
    // Allocated before the entry is touched, so a throw leaves the open segment as it was.
    unsigned char* fresh = static_cast<unsigned char*>(vrj_alloc(cap, 1));
    if (e.Length) std::memcpy(fresh, e.Data, e.Length);
    VrOperatorDelete(e.Data);
    e.Data = fresh;
    e.Capacity = cap;
}

void VrJSegmentStore::Begin(int marker) {
    if (m_open) VRJ_RAISE(VrJExcept_Internal);
    // Every segment took at least four bytes of a stream or a host call.
    if (m_count == INT_MAX) vr_standard_new_handler(0);
    if (m_count == m_entryCapacity) {
        // Capacity goes 8, 16, 32 and so on, and is capped at INT_MAX where doubling would
        // overflow an int.
        const int cap = m_entryCapacity < 8             ? 8
                        : m_entryCapacity > INT_MAX / 2 ? INT_MAX
                                                        : 2 * m_entryCapacity;
        Entry* fresh = static_cast<Entry*>(vrj_alloc(static_cast<std::size_t>(cap), sizeof(Entry)));
        // A shallow copy is enough: ownership of the payload blocks moves with the pointers, and
        // only the old array is freed.
        if (m_count) std::memcpy(fresh, m_entries, sizeof(Entry) * m_count);
        VrOperatorDelete(m_entries);
        m_entries = fresh;
        m_entryCapacity = cap;
    }
    // Written past the counted entries; m_count stays put until Commit, so Count and Analyse do
    // not see a half-filled segment.
    m_entries[m_count] = Entry{marker, nullptr, 0, 0};
    m_open = true;
}

void VrJSegmentStore::Append(const unsigned char* data, std::size_t n) {
    if (!m_open) VRJ_RAISE(VrJExcept_Internal);
    // Lets callers pass null for an empty part, and keeps memcpy away from null pointers, since an
    // empty segment has no block.
    if (n == 0) return;
    reserve_bytes(n);
    Entry& e = m_entries[m_count];
    std::memcpy(e.Data + e.Length, data, n);
    e.Length += n;
}

void VrJSegmentStore::AppendFrom(VrJIStream* stream, std::size_t n) {
    if (!m_open) VRJ_RAISE(VrJExcept_Internal);
    while (n > 0) {
        // For n = 10000 the pieces are 4096, 4096 and 1808 bytes, each given room just before it
        // is read.
        const std::size_t piece = n < kReadPiece ? n : kReadPiece;
        reserve_bytes(piece);
        Entry& e = m_entries[m_count];
        const std::size_t got = stream->Read(e.Data + e.Length, piece);
        // Counted before the shortfall is raised, so the bytes that did arrive belong to the
        // segment, which is still open for the caller to commit or abandon.
        e.Length += got;
        if (got < piece) VRJ_RAISE(VrJExcept_EOF);
        n -= piece;
    }
}

void VrJSegmentStore::Commit() {
    if (!m_open) VRJ_RAISE(VrJExcept_Internal);
    Entry& e = m_entries[m_count];
    if (e.Capacity > e.Length) {
        // Trimmed, so a closed segment holds exactly its payload.
        unsigned char* exact = nullptr;
        // A stream that ended before its first byte leaves capacity but no length; Data then goes
        // back to null, the form of an empty segment.
        if (e.Length) {
            exact = static_cast<unsigned char*>(vrj_alloc(e.Length, 1));
            std::memcpy(exact, e.Data, e.Length);
        }
        VrOperatorDelete(e.Data);
        e.Data = exact;
        e.Capacity = e.Length;
    }
    ++m_count;
    m_open = false;
}

void VrJSegmentStore::Abandon() {
    if (!m_open) return;
    VrOperatorDelete(m_entries[m_count].Data);
    m_open = false;
}

// A count at or above the present one drops no closed segment but still abandons an open one and
// clears the analysis; Analyse relies on this.
void VrJSegmentStore::TruncateTo(int count) {
    Abandon();
    while (m_count > count && m_count > 0) VrOperatorDelete(m_entries[--m_count].Data);
    VrOperatorDelete(m_icc);
    m_icc = nullptr;
    m_iccLength = 0;
    m_iccStatus = VrJDInfoHeader::ICC_None;
    m_exifIndex = m_xmpIndex = -1;
    m_orientation = 0;
}

void VrJSegmentStore::Analyse() {
    TruncateTo(m_count);  // forgets an earlier analysis
    for (int i = 0; i < m_count; ++i) {
        const VrJSegment s = At(i);
        // EXIF and XMP share marker 0xE1 (APP1), so only the identifier tells them apart. The
        // first of each kind wins and later ones are ignored.
        if (s.Marker != 0xE1) continue;
        if (m_exifIndex < 0 && starts_with(s, vrj_exif_id, sizeof vrj_exif_id)) m_exifIndex = i;
        if (m_xmpIndex < 0 && starts_with(s, vrj_xmp_id, sizeof vrj_xmp_id)) m_xmpIndex = i;
    }
    if (m_exifIndex >= 0) {
        const VrJSegment e = Exif();
        m_orientation = vrj_exif_orientation(e.Data, e.Length);
    }
    // Overwrites both members without freeing, which is right only because TruncateTo above has
    // already released the earlier profile.
    m_iccStatus = vrj_assemble_icc(*this, &m_icc, &m_iccLength);
}

// --- What the segments carry -------------------------------------------------------

// EXIF 2.3 section 4.6.2: a TIFF header (byte order, 42, IFD0 offset), then
// IFD0: a count and 12-byte entries (tag, type, count, value or offset).
// Every offset is checked against the block before it is followed.
int vrj_exif_orientation(const unsigned char* tiff, std::size_t length) {
    if (!tiff || length < 8) return 0;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return 0;
    auto u16 = [&](std::size_t at) -> unsigned {
        return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        const std::uint32_t a = u16(at), b = u16(at + 2);
        return little ? b << 16 | a : a << 16 | b;
    };
    if (u16(2) != 42) return 0;
    const std::uint32_t ifd = u32(4);
    if (ifd < 8 || ifd > length - 2) return 0;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t at = ifd + 2 + 12 * static_cast<std::size_t>(i);
        if (at + 12 > length) return 0;  // runs past the block (also one shorter than an entry)
        if (u16(at) != 0x0112) continue;
        // One value of any integer type, held at the start of the value
        // field. Writers should use SHORT; some use LONG or a signed type.
        if (u32(at + 4) != 1) return 0;
        long v;
        switch (u16(at + 2)) {
            case 1:  // BYTE
                v = tiff[at + 8];
                break;
            case 6:  // SBYTE
                v = static_cast<signed char>(tiff[at + 8]);
                break;
            case 3:  // SHORT
                v = u16(at + 8);
                break;
            case 8:  // SSHORT
                v = static_cast<std::int16_t>(u16(at + 8));
                break;
            case 4:  // LONG
                v = static_cast<long>(u32(at + 8));
                break;
            case 9:  // SLONG
                v = static_cast<std::int32_t>(u32(at + 8));
                break;
            default:
                return 0;
        }
        return v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
    }
    return 0;
}

// ICC.1 Annex B.4: chunk payloads are "ICC_PROFILE\0", the 1-based sequence
// number, the chunk count, then the profile bytes; chunks go together by
// sequence number, whatever their order in the file.
VrJDInfoHeader::IccStatus vrj_assemble_icc(const VrJSegmentStore& segments, unsigned char** profile,
                                           std::size_t* length) {
    *profile = nullptr;
    *length = 0;
    // Maps a sequence number to its segment index, -1 while not seen. Numbers are one byte and
    // start at 1, so slot 0 stays unused.
    int bySeq[256];
    for (int& i : bySeq) i = -1;
    int total = 0, found = 0;
    std::size_t bytes = 0;
    bool broken = false;
    for (int i = 0; i < segments.Count(); ++i) {
        const VrJSegment s = segments.At(i);
        if (s.Marker != 0xE2 || !starts_with(s, vrj_icc_id, sizeof vrj_icc_id)) continue;
        // Malformed chunks count as found too, so a file that has only those reports ICC_Broken
        // rather than ICC_None.
        ++found;
        if (s.Length < 14) {
            broken = true;
            continue;
        }
        const int seq = s.Data[12], count = s.Data[13];
        // The first chunk long enough to carry numbers sets the total, and every later one has to
        // agree with it.
        if (total == 0) total = count;
        if (count == 0 || count != total || seq == 0 || seq > count || bySeq[seq] >= 0) {
            broken = true;
            continue;
        }
        bySeq[seq] = i;
        bytes += s.Length - 14;
    }
    if (found == 0) return VrJDInfoHeader::ICC_None;
    // Unbroken chunks have distinct numbers from 1 to total, so when found equals total each slot
    // in that range is filled and the copy loop below never meets a -1.
    if (broken || found != total) return VrJDInfoHeader::ICC_Broken;
    // The header: its size field, then "acsp" at byte 36, in 128 bytes.
    if (bytes < 128) return VrJDInfoHeader::ICC_Broken;
    // The outputs are still null and 0 here, so a throwing allocation leaves the caller with no
    // profile.
    unsigned char* p = static_cast<unsigned char*>(vrj_alloc(bytes, 1));
    std::size_t at = 0;
    for (int seq = 1; seq <= total; ++seq) {
        const VrJSegment s = segments.At(bySeq[seq]);
        std::memcpy(p + at, s.Data + 14, s.Length - 14);
        at += s.Length - 14;
    }
    // The profile's own size field is big-endian and must match the assembled bytes exactly;
    // padding after the profile makes it broken.
    const std::uint32_t size =
        static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (size != bytes || std::memcmp(p + 36, "acsp", 4) != 0) {
        VrOperatorDelete(p);
        return VrJDInfoHeader::ICC_Broken;
    }
    *profile = p;
    *length = bytes;
    return VrJDInfoHeader::ICC_Complete;
}

// --- VrJSegmentList ------------------------------------------------------------------

namespace {

// Null data is accepted with a zero length. The limit is tested first, so an overlong length
// raises VrJExcept_BadCompressParams even when data is null.
void check_payload(const unsigned char* data, unsigned long length, unsigned long limit) {
    if (length > limit) VRJ_RAISE(VrJExcept_BadCompressParams);
    if (!data && length) VRJ_RAISE(VrJExcept_BadParams);
}

// Adds one segment of up to three parts; nothing is left of it should an
// allocation fail.
void add_segment(VrJSegmentStore* store, int marker, const unsigned char* a, std::size_t na,
                 const unsigned char* b = nullptr, std::size_t nb = 0,
                 const unsigned char* c = nullptr, std::size_t nc = 0) {
    store->Begin(marker);
    try {
        store->Append(a, na);
        // Parts left out arrive as null and 0, which Append ignores.
        store->Append(b, nb);
        store->Append(c, nc);
    } catch (...) {
        store->Abandon();
        throw;
    }
    store->Commit();
}

}  // namespace

VrJSegmentList::VrJSegmentList() : m_store(new VrJSegmentStore), m_adobe(0) {}

VrJSegmentList::VrJSegmentList(const VrJSegmentList& other)
    : m_store(new VrJSegmentStore(*other.m_store)), m_adobe(other.m_adobe) {}

VrJSegmentList& VrJSegmentList::operator=(const VrJSegmentList& other) {
    if (this != &other) {
        // The copy is made before the old store is deleted, so a failed allocation leaves this
        // list unchanged.
        VrJSegmentStore* fresh = new VrJSegmentStore(*other.m_store);
        delete m_store;
        m_store = fresh;
        m_adobe = other.m_adobe;
    }
    return *this;
}

VrJSegmentList::~VrJSegmentList() { delete m_store; }

void VrJSegmentList::Add(int marker, const unsigned char* data, unsigned long length) {
    // Only the JPEG application markers APP0 to APP15 and the comment marker COM are accepted.
    if (!((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE))
        VRJ_RAISE(VrJExcept_BadCompressParams);
    check_payload(data, length, kVrJMaxPayload);
    add_segment(m_store, marker, data, length);
}

void VrJSegmentList::AddIccProfile(const unsigned char* profile, unsigned long length) {
    // Without this an empty profile would come to zero chunks and be dropped silently.
    if (length == 0) VRJ_RAISE(VrJExcept_BadCompressParams);
    check_payload(profile, length, kMaxIcc);
    // Rounds up: 65519 bytes make one chunk, 65520 make two. The limit checked above keeps the
    // result at 255 or less, so both numbers fit in a byte.
    const unsigned long chunks = (length + kVrJIccChunk - 1) / kVrJIccChunk;
    const int before = m_store->Count();
    try {
        for (unsigned long i = 0; i < chunks; ++i) {
            const unsigned long at = i * kVrJIccChunk;
            const unsigned long n = length - at < kVrJIccChunk ? length - at : kVrJIccChunk;
            const unsigned char numbers[2] = {static_cast<unsigned char>(i + 1),
                                              static_cast<unsigned char>(chunks)};
            // A full chunk is 12 + 2 + 65519 = 65533 bytes, exactly the largest payload.
            add_segment(m_store, 0xE2, vrj_icc_id, sizeof vrj_icc_id, numbers, 2, profile + at, n);
        }
    } catch (...) {
        // Removes the chunks already committed, so the list gets the whole profile or none of it.
        m_store->TruncateTo(before);
        throw;
    }
}

void VrJSegmentList::AddExif(const unsigned char* tiff, unsigned long length) {
    // The identifier shares the payload, leaving 65533 - 6 = 65527 bytes for the TIFF data.
    check_payload(tiff, length, kVrJMaxPayload - sizeof vrj_exif_id);
    add_segment(m_store, 0xE1, vrj_exif_id, sizeof vrj_exif_id, tiff, length);
}

void VrJSegmentList::AddXmp(const unsigned char* packet, unsigned long length) {
    // The 29-byte identifier leaves 65504 bytes for the packet.
    check_payload(packet, length, kVrJMaxPayload - sizeof vrj_xmp_id);
    add_segment(m_store, 0xE1, vrj_xmp_id, sizeof vrj_xmp_id, packet, length);
}

int VrJSegmentList::Count() const { return m_store->Count(); }

VrJSegment VrJSegmentList::Segment(int i) const {
    // The host's index is checked here because At does not check it.
    if (i < 0 || i >= m_store->Count()) VRJ_RAISE(VrJExcept_BadParams);
    return m_store->At(i);
}
