// Huffman tables: standard and progressive tables, DHT entries, optimal
// tables from symbol counts, and the encoder and decoder lookup tables.
#include <cstring>

#include "common/internal.h"

namespace {

// Counts for lengths 1 to 16 as stored in the table (entry 0 unused).
#define VRJ_COUNTS(...) \
    { 0, __VA_ARGS__ }

// --- ITU-T T.81 Annex K.3 ---------------------------------------------------

const int kLumDCCounts[17] = VRJ_COUNTS(0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0);
const unsigned char kLumDCValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

const int kChromDCCounts[17] = VRJ_COUNTS(0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0);
const unsigned char kChromDCValues[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

const int kLumACCounts[17] = VRJ_COUNTS(0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D);
const unsigned char kLumACValues[] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52,
    0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6,
    0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3,
    0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8,
    0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

const int kChromACCounts[17] = VRJ_COUNTS(0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77);
const unsigned char kChromACValues[] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33,
    0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1, 0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18,
    0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9A, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4,
    0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA,
    0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};

// --- The library's progressive tables -----------------------------------------

const int kLumPrgDCCounts[17] = VRJ_COUNTS(0, 2, 3, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0);
const unsigned char kLumPrgDCValues[] = {0x00, 0x02, 0x01, 0x03, 0x04, 0x05,
                                         0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

const int kChromPrgDCCounts[17] = VRJ_COUNTS(1, 1, 1, 1, 1, 1, 1, 0, 3, 1, 1, 0, 0, 0, 0, 0);
const unsigned char kChromPrgDCValues[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                           0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B};

const int kLumPrgRefineCounts[17] = VRJ_COUNTS(1, 0, 2, 2, 2, 2, 1, 4, 2, 3, 1, 1, 0, 1, 1, 9);
const unsigned char kLumPrgRefineValues[] = {
    0x01, 0x00, 0x11, 0x21, 0x31, 0x41, 0x51, 0x61, 0x71, 0x81, 0x10, 0x91, 0xA1, 0xB1, 0xC1, 0xD1,
    0x20, 0xE1, 0xF0, 0xF1, 0x30, 0x40, 0x50, 0x60, 0x80, 0x90, 0x70, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};

const int kChromPrgRefineCounts[17] = VRJ_COUNTS(1, 1, 1, 0, 3, 0, 2, 2, 2, 1, 4, 3, 0, 1, 0, 11);
const unsigned char kChromPrgRefineValues[] = {
    0x01, 0x00, 0x11, 0x10, 0x21, 0x31, 0x20, 0x41, 0x51, 0x61, 0x30, 0x71, 0x40, 0x81, 0x91, 0xA1,
    0xF0, 0xB1, 0xC1, 0xD1, 0xE1, 0x50, 0xF1, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};

// The AC first-scan tables list their frequent symbols one by one and the long
// tail as runs of consecutive values: {first, last} pairs.
struct ValueRun {
    unsigned char first, last;
};

const int kLumPrgFirstCounts[17] = VRJ_COUNTS(0, 1, 3, 2, 4, 3, 5, 5, 5, 6, 3, 1, 0, 1, 2, 135);
const unsigned char kLumPrgFirstHead[] = {
    0x01, 0x00, 0x02, 0x11, 0x03, 0x21, 0x04, 0x10, 0x12, 0x31, 0x13, 0x22, 0x41, 0x05, 0x20, 0x32,
    0x51, 0x61, 0x14, 0x30, 0x33, 0x71, 0x81, 0x23, 0x40, 0x42, 0x91, 0xA1, 0x34, 0x50, 0x52, 0x62,
    0x72, 0xB1, 0x15, 0x24, 0x82, 0xC1, 0x35, 0x43, 0x60, 0x92, 0xD1, 0xE1, 0x25, 0x73, 0xA2, 0xF0,
    0x06, 0x44, 0x53, 0x63, 0x83, 0xF1, 0x70, 0x93, 0xB2, 0x80, 0x90, 0x16, 0x36, 0x45, 0xA0, 0xC2};
const ValueRun kLumPrgFirstTail[] = {{0x07, 0x0A}, {0x17, 0x1A}, {0x26, 0x2A}, {0x37, 0x3A},
                                     {0x46, 0x4A}, {0x54, 0x5A}, {0x64, 0x6A}, {0x74, 0x7A},
                                     {0x84, 0x8A}, {0x94, 0x9A}, {0xA3, 0xAA}, {0xB0, 0xB0},
                                     {0xB3, 0xBA}, {0xC0, 0xC0}, {0xC3, 0xCA}, {0xD0, 0xD0},
                                     {0xD2, 0xDA}, {0xE0, 0xE0}, {0xE2, 0xEA}, {0xF2, 0xFA}};

const int kChromPrgFirstCounts[17] = VRJ_COUNTS(0, 2, 2, 0, 6, 1, 3, 4, 2, 1, 1, 0, 0, 1, 2, 151);
const unsigned char kChromPrgFirstHead[] = {
    0x00, 0x01, 0x02, 0x11, 0x03, 0x10, 0x12, 0x20, 0x21, 0x31, 0x30, 0x13, 0x40, 0x41, 0x04,
    0x22, 0x32, 0x51, 0x50, 0x61, 0x42, 0x14, 0x33, 0x71, 0x23, 0x52, 0x60, 0x05, 0x43, 0x70,
    0x81, 0x15, 0x80, 0x91, 0xE1, 0xF0, 0x62, 0xA1, 0x06, 0x07, 0x08, 0x09, 0xB1, 0x0A};
const ValueRun kChromPrgFirstTail[] = {{0x16, 0x1A}, {0x24, 0x2A}, {0x34, 0x3A}, {0x44, 0x4A},
                                       {0x53, 0x5A}, {0x63, 0x6A}, {0x72, 0x7A}, {0x82, 0x8A},
                                       {0x90, 0x90}, {0x92, 0x9A}, {0xA0, 0xA0}, {0xA2, 0xAA},
                                       {0xB0, 0xB0}, {0xB2, 0xBA}, {0xC0, 0xCA}, {0xD0, 0xDA},
                                       {0xE0, 0xE0}, {0xE2, 0xEA}, {0xF1, 0xFA}};

#undef VRJ_COUNTS

template <std::size_t H, std::size_t T>
void expand_values(unsigned char (&out)[256], const unsigned char (&head)[H],
                   const ValueRun (&tail)[T]) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < H; ++i) out[n++] = head[i];
    for (std::size_t i = 0; i < T; ++i)
        for (unsigned v = tail[i].first; v <= tail[i].last; ++v)
            out[n++] = static_cast<unsigned char>(v);
}

// Whether counts[1..16] describe a prefix code with at most `limit` codes: the
// last code of length L (T.81 Figure C.2) must still fit in L bits. Anything
// else would give codes too long for their length and fast-table fills past
// the table's end.
bool counts_valid(const int* counts, int limit) {
    long code = 0;
    long total = 0;
    for (int len = 1; len <= 16; ++len) {
        const int c = counts[len];
        if (c < 0) return false;
        total += c;
        if (total > limit) return false;
        code += c;
        if (code > (1L << len)) return false;
        code <<= 1;
    }
    return true;
}

}  // namespace

// --- Construction ---------------------------------------------------------------

void VrJHuffTbl::init(const int* counts, const unsigned char* values) {
    if (!counts_valid(counts, 256)) VRJ_RAISE(VrJExcept_BadHuffTbl);
    int n = 0;
    for (int len = 0; len <= 16; ++len) m_counts[len] = counts[len];
    for (int len = 1; len <= 16; ++len) n += counts[len];
    std::memcpy(m_values, values, static_cast<std::size_t>(n));
    std::memset(m_values + n, 0, sizeof m_values - static_cast<std::size_t>(n));
    m_length = 17 + n;
}

VrJHuffTbl::VrJHuffTbl(const int* counts, const unsigned char* values) { init(counts, values); }

VrJHuffTbl::VrJHuffTbl(int chrominance, int ac) {
    if (ac)
        init(chrominance ? kChromACCounts : kLumACCounts,
             chrominance ? kChromACValues : kLumACValues);
    else
        init(chrominance ? kChromDCCounts : kLumDCCounts,
             chrominance ? kChromDCValues : kLumDCValues);
}

VrJHuffTbl::VrJHuffTbl(int chrominance, PrgTblType type) {
    unsigned char values[256] = {};
    switch (type) {
        case PrgDC:
            init(chrominance ? kChromPrgDCCounts : kLumPrgDCCounts,
                 chrominance ? kChromPrgDCValues : kLumPrgDCValues);
            return;
        case PrgACFirst:
            if (chrominance) {
                expand_values(values, kChromPrgFirstHead, kChromPrgFirstTail);
                init(kChromPrgFirstCounts, values);
            } else {
                expand_values(values, kLumPrgFirstHead, kLumPrgFirstTail);
                init(kLumPrgFirstCounts, values);
            }
            return;
        case PrgACRefine:
            init(chrominance ? kChromPrgRefineCounts : kLumPrgRefineCounts,
                 chrominance ? kChromPrgRefineValues : kLumPrgRefineValues);
            return;
    }
    // Not one of the three kinds: an empty table rather than stale memory.
    static const int kNone[17] = {0};
    init(kNone, values);
}

// A DHT entry: Tc/Th byte, 16 counts, the values (T.81 B.2.4.2).
VrJHuffTbl::VrJHuffTbl(VrJIStream* stream, int* id, int* ac) {
    const unsigned char p = stream->GetByte();
    *ac = (p & 16) ? 1 : 0;
    *id = p & 15;
    m_counts[0] = 0;
    int n = 0;
    for (int len = 1; len <= 16; ++len) {
        m_counts[len] = stream->GetByte();
        n += m_counts[len];
    }
    if (n > 255 || !counts_valid(m_counts, 255)) VRJ_RAISE(VrJExcept_BadHuffTbl);
    for (int i = 0; i < n; ++i) m_values[i] = stream->GetByte();
    std::memset(m_values + n, 0, sizeof m_values - static_cast<std::size_t>(n));
    m_length = 17 + n;
}

// T.81 Annex K.2: Huffman's construction with a reserved code point (symbol
// 256, count 1) so that no real code is all 1-bits, then the lengths above 16
// folded back (Figure K.3).
VrJHuffTbl::VrJHuffTbl(const unsigned long* freq) {
    // Counts saturate at 32 bits and add up in 64, so merged counts never wrap
    // to 0 (a wrapped node would drop out of the tree and leave codes that no
    // longer form a prefix code).
    std::uint64_t f[257];
    int codesize[257];
    int others[257];
    for (int i = 0; i < 256; ++i) f[i] = freq[i] > 0xFFFFFFFFul ? 0xFFFFFFFFull : freq[i];
    f[256] = 1;
    for (int i = 0; i < 257; ++i) {
        codesize[i] = 0;
        others[i] = -1;
    }

    for (;;) {
        // Smallest non-zero count; ties go to the larger symbol number.
        int c1 = -1, c2 = -1;
        std::uint64_t v = 0;
        for (int i = 256; i >= 0; --i)
            if (f[i] && (c1 < 0 || f[i] < v)) {
                v = f[i];
                c1 = i;
            }
        for (int i = 256; i >= 0; --i)
            if (i != c1 && f[i] && (c2 < 0 || f[i] < v)) {
                v = f[i];
                c2 = i;
            }
        if (c2 < 0) break;

        f[c1] += f[c2];
        f[c2] = 0;
        ++codesize[c1];
        while (others[c1] >= 0) {
            c1 = others[c1];
            ++codesize[c1];
        }
        others[c1] = c2;
        ++codesize[c2];
        while (others[c2] >= 0) {
            c2 = others[c2];
            ++codesize[c2];
        }
    }

    int bits[33] = {0};
    for (int i = 0; i <= 256; ++i) {
        if (!codesize[i]) continue;
        if (codesize[i] > 32) VRJ_RAISE(VrJExcept_Internal);
        ++bits[codesize[i]];
    }

    // Figure K.3: a pair at length i becomes one code of length i - 1 and
    // splits a shorter code j into two of length j + 1.
    for (int i = 32; i > 16; --i) {
        while (bits[i] > 0) {
            int j = i - 2;
            while (j > 0 && bits[j] == 0) --j;
            if (j <= 0) VRJ_RAISE(VrJExcept_Internal);
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    // Drop the reserved code point: the longest code.
    int i = 16;
    while (i > 0 && bits[i] == 0) --i;
    if (i > 0) --bits[i];

    unsigned char values[256];
    int n = 0;
    for (int len = 1; len <= 32; ++len)
        for (int s = 0; s < 256; ++s)
            if (codesize[s] == len) values[n++] = static_cast<unsigned char>(s);
    bits[0] = 0;
    init(bits, values);
}

// --- Writing and comparing ----------------------------------------------------------

void VrJHuffTbl::WriteToStream(VrJOStream* stream, int id, int ac) const {
    stream->PutByte(static_cast<unsigned char>((ac ? 16 : 0) | id));
    for (int len = 1; len <= 16; ++len) stream->PutByte(static_cast<unsigned char>(m_counts[len]));
    stream->Write(m_values, static_cast<unsigned long>(m_length - 17));
}

int operator==(const VrJHuffTbl& a, const VrJHuffTbl& b) {
    const int* ca = a.Counts();
    const int* cb = b.Counts();
    int n = 0;
    for (int len = 1; len <= 16; ++len) {
        if (ca[len] != cb[len]) return 0;
        n += ca[len];
    }
    return std::memcmp(a.Values(), b.Values(), static_cast<std::size_t>(n)) == 0 ? 1 : 0;
}

// --- Lookup tables --------------------------------------------------------------------

// T.81 Figures C.1 and C.2: the size of every code in list order (0 after the
// last), and the codes, counting up within a length and doubling between.
void VrJHuffTbl::BuildIntermediateTbls(int* sizes, unsigned short* codes, int* count) const {
    // Every constructor keeps the total at 256 or below; the bound is only a
    // second line of defence for the fixed-size lists.
    int k = 0;
    for (int len = 1; len <= 16; ++len)
        for (int i = 0; i < m_counts[len] && k < 256; ++i) sizes[k++] = len;
    sizes[k] = 0;
    if (count) *count = k;

    unsigned code = 0;
    int si = sizes[0];
    k = 0;
    while (sizes[k]) {
        while (sizes[k] == si) codes[k++] = static_cast<unsigned short>(code++);
        code <<= 1;
        ++si;
    }
}

void VrJHuffTbl::BuildEncoderTbls(unsigned short* code, int* size) const {
    int sizes[257];
    unsigned short codes[256];
    int n;
    BuildIntermediateTbls(sizes, codes, &n);
    for (int k = 0; k < n; ++k) {
        code[m_values[k]] = codes[k];
        size[m_values[k]] = sizes[k];
    }
}

void VrJHuffTbl::BuildDecoderTbls(unsigned char* values, long* valoffset, long* maxcode,
                                  VrJFastTblEntry* fast) const {
    int sizes[257];
    unsigned short codes[256];
    int n;
    std::memcpy(values, m_values, 256);
    BuildIntermediateTbls(sizes, codes, &n);

    int p = 0;
    for (int len = 1; len <= 16; ++len) {
        if (m_counts[len] == 0) {
            maxcode[len] = -1;
            continue;
        }
        valoffset[len] = static_cast<long>(codes[p]) - p;
        p += m_counts[len];
        maxcode[len] = codes[p - 1];
    }
    maxcode[17] = 0x7FFFFFFFL;

    // Codes of up to 8 bits: every 8-bit index that starts with the code.
    for (int i = 0; i < 256; ++i) fast[i].Length = 0;
    for (int k = 0; k < n && sizes[k] <= 8; ++k) {
        const int len = sizes[k];
        // Only a code that fits its length stays inside the 256 entries.
        if (codes[k] >> len) break;
        const int first = codes[k] << (8 - len);
        const int last = first + (1 << (8 - len));
        for (int i = first; i < last; ++i) {
            fast[i].Symbol = m_values[k];
            fast[i].Length = len;
        }
    }
}

void* VrJHuffTbl::operator new(std::size_t size) { return vrj_alloc(1, size); }

void VrJHuffTbl::operator delete(void* p) { VrOperatorDelete(p); }

// --- Process-wide tables ----------------------------------------------------------------

// Built before every ordinary static initialiser of the library and of the
// host, so that code run at load time in any source file finds them ready.
// The pointer arrays are address constants and need no initialisation at all.
#define VRJ_EARLY __attribute__((init_priority(200)))

namespace {
const VrJHuffTbl kStdLumDC VRJ_EARLY = VrJHuffTbl(0, 0);
const VrJHuffTbl kStdLumAC VRJ_EARLY = VrJHuffTbl(0, 1);
const VrJHuffTbl kStdChromDC VRJ_EARLY = VrJHuffTbl(1, 0);
const VrJHuffTbl kStdChromAC VRJ_EARLY = VrJHuffTbl(1, 1);
const VrJHuffTbl kLumPrgDC VRJ_EARLY = VrJHuffTbl(0, VrJHuffTbl::PrgDC);
const VrJHuffTbl kChromPrgDC VRJ_EARLY = VrJHuffTbl(1, VrJHuffTbl::PrgDC);
const VrJHuffTbl kLumPrgFirst VRJ_EARLY = VrJHuffTbl(0, VrJHuffTbl::PrgACFirst);
const VrJHuffTbl kChromPrgFirst VRJ_EARLY = VrJHuffTbl(1, VrJHuffTbl::PrgACFirst);
const VrJHuffTbl kLumPrgRefine VRJ_EARLY = VrJHuffTbl(0, VrJHuffTbl::PrgACRefine);
const VrJHuffTbl kChromPrgRefine VRJ_EARLY = VrJHuffTbl(1, VrJHuffTbl::PrgACRefine);
}  // namespace

#undef VRJ_EARLY

const VrJHuffTbl* const StdDCTbls[4] = {&kStdLumDC, &kStdChromDC, nullptr, nullptr};
const VrJHuffTbl* const StdACTbls[4] = {&kStdLumAC, &kStdChromAC, nullptr, nullptr};
const VrJHuffTbl* const PrgDCTbls[4] = {&kLumPrgDC, &kChromPrgDC, nullptr, nullptr};
const VrJHuffTbl* const PrgACFirstTbls[4] = {&kLumPrgFirst, &kChromPrgFirst, nullptr, nullptr};
const VrJHuffTbl* const PrgACRefineTbls[4] = {&kLumPrgRefine, &kChromPrgRefine, nullptr, nullptr};
