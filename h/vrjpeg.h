// vrjpeg: the public interface of the vrjpeg40 JPEG codec.
//
// A host derives VrJIStream / VrJOStream for its byte source and sink, then
// reads an image row by row with VrJDecompressor or writes one with
// VrJCompressor. Failures are exceptions, never return codes. A host can
// receive: a VrJExcept subclass (the tree below) for the library's own
// failures; std::bad_alloc when memory runs out; VrRangeExcept (a VrExcept)
// from the info arrays' operator[] with an index out of range; and, unchanged,
// whatever its own stream hooks and progress indicator throw (the ready-made
// file streams of vrjstreams.h throw std::system_error). Every one of them
// derives from std::exception.
#ifndef VRJPEG_H
#define VRJPEG_H

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "vrbase.h"

#define VRJ_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Enumerations
// ---------------------------------------------------------------------------

enum VrJColorSpace {
    VrJCS_Unknown = 0,
    VrJCS_Gray = 1,
    VrJCS_RGB = 2,
    VrJCS_YCbCr = 3,
    VrJCS_CMYK = 4,
    VrJCS_YCCK = 5
};

enum VrJCompressionType {
    VrJCT_Baseline = 0,
    VrJCT_Extended = 1,
    VrJCT_Progressive = 2,
    VrJCT_Lossless = 3
};

// ---------------------------------------------------------------------------
// Exceptions. what() is the fixed message of the class, where() the raising
// source file and line. Families: 1-8 bad input, 100-102 misuse or broken
// invariant, 200-207 valid but unsupported JPEG, 300 unusable parameters.
// ---------------------------------------------------------------------------

class VRJ_API VrJExcept : public VrExcept {
public:
    VrJExcept(const char* text, const char* file, int line);
    VrJExcept(const VrJExcept& other);
    VrJExcept& operator=(const VrJExcept& other);
    ~VrJExcept() override;

protected:
    VrJExcept();
};

#define VRJ_DECLARE_EXCEPT(Name, Base)                              \
    class VRJ_API Name : public Base {                              \
    public:                                                         \
        Name(const char* file, int line);                           \
        Name(const Name& other);                                    \
        Name& operator=(const Name& other);                         \
        ~Name() override;                                           \
        [[noreturn]] static void raise(const char* file, int line); \
                                                                    \
    protected:                                                      \
        Name(const char* text, const char* file, int line);         \
    };

VRJ_DECLARE_EXCEPT(VrJExcept_BadJPEGStream, VrJExcept)
VRJ_DECLARE_EXCEPT(VrJExcept_EOF, VrJExcept_BadJPEGStream)
VRJ_DECLARE_EXCEPT(VrJExcept_EndOfScan, VrJExcept_BadJPEGStream)
VRJ_DECLARE_EXCEPT(VrJExcept_HuffErr, VrJExcept_BadJPEGStream)
VRJ_DECLARE_EXCEPT(VrJExcept_BadHuffTbl, VrJExcept_BadJPEGStream)
VRJ_DECLARE_EXCEPT(VrJExcept_BadScan, VrJExcept_BadJPEGStream)
VRJ_DECLARE_EXCEPT(VrJExcept_BadMarker, VrJExcept_BadJPEGStream)
VRJ_DECLARE_EXCEPT(VrJExcept_NoImage, VrJExcept_BadJPEGStream)
VRJ_DECLARE_EXCEPT(VrJExcept_Internal, VrJExcept)
VRJ_DECLARE_EXCEPT(VrJExcept_BadParams, VrJExcept_Internal)
VRJ_DECLARE_EXCEPT(VrJExcept_CantUnget, VrJExcept_Internal)
VRJ_DECLARE_EXCEPT(VrJExcept_NI, VrJExcept)
VRJ_DECLARE_EXCEPT(VrJExcept_SOFNI, VrJExcept_NI)
VRJ_DECLARE_EXCEPT(VrJExcept_MarkerNI, VrJExcept_NI)
VRJ_DECLARE_EXCEPT(VrJExcept_PrecNot8NI, VrJExcept_NI)
VRJ_DECLARE_EXCEPT(VrJExcept_JFIFVerNI, VrJExcept_NI)
VRJ_DECLARE_EXCEPT(VrJExcept_FractSubSmplNI, VrJExcept_NI)
VRJ_DECLARE_EXCEPT(VrJExcept_ArithmNI, VrJExcept_NI)
VRJ_DECLARE_EXCEPT(VrJExcept_LossLessNI, VrJExcept_NI)
VRJ_DECLARE_EXCEPT(VrJExcept_BadCompressParams, VrJExcept)

#undef VRJ_DECLARE_EXCEPT

// The version of the library the host runs against, "major.minor.patch".
VRJ_API const char* VrJVersion();

// ---------------------------------------------------------------------------
// Byte streams. The base classes own a 1024-byte buffer; derived classes move
// whole chunks through the do_ hooks.
// ---------------------------------------------------------------------------

class VRJ_API VrJIStream {
public:
    enum ORIGIN { ORIGIN_Begin, ORIGIN_Current, ORIGIN_End };
    enum { BufferSize = 1024, UngetReserve = 4 };

    VrJIStream();
    VrJIStream(const VrJIStream& other);
    virtual ~VrJIStream();
    const VrJIStream& operator=(const VrJIStream& other);

    // A new independent stream (allocated with new) yielding the same bytes
    // from the current position on; the caller owns it. The decoders take one
    // per scan; a null result makes the decompressor raise VrJExcept_BadParams.
    // With InpParams::Threads above 1 a decompressor takes more (per scan,
    // one for each of its decoders and one for a marker scan) and reads them
    // on its worker threads: each clone by one thread at a time, several
    // clones at once. Clone itself is called on the host's thread.
    virtual VrJIStream* Clone() = 0;

    // Next byte; VrJExcept_EOF when the source is exhausted.
    unsigned char GetByte() {
        if (m_pos >= m_end && fill() < 1) raise_eof();
        return *m_pos++;
    }
    // Big-endian 16-bit word.
    unsigned short GetWord() {
        unsigned hi = GetByte();
        return static_cast<unsigned short>((hi << 8) | GetByte());
    }
    // Copies up to count bytes; returns how many. Never raises at end of data.
    unsigned long Read(unsigned char* dest, unsigned long count);
    // Pushes one byte back; VrJExcept_CantUnget when there is no room.
    void UngetByte(unsigned char b);
    // Pushes back 0xFF and code, so they are read in that order.
    void UngetMarker(int code);
    // Drops the buffered bytes and repositions the source.
    unsigned long Seek(long offset, ORIGIN origin);

    static void* operator new(std::size_t size);
    static void operator delete(void* p);

protected:
    // The hooks may throw exceptions of their own; they pass through the
    // library unchanged. do_read stores up to max bytes and returns how many:
    // 0 (or a negative count) when the source has no more.
    virtual unsigned long do_seek(long offset, ORIGIN origin) = 0;
    virtual long do_read(unsigned char* dest, unsigned long max) = 0;

private:
    friend struct VrJIStreamWindow;  // the library's decoders read the buffer directly

    int fill();
    [[noreturn]] static void raise_eof();

    unsigned char* m_buf;
    unsigned char* m_pos;
    unsigned char* m_end;
    unsigned char* m_bufEnd;
    // Bytes the source has delivered to this stream (a copy counts from the
    // original's start): where the problems of a decoder lie. In the place
    // and size of the pointer it replaced, so the layout hosts built with
    // stays the same.
    unsigned long m_delivered;
};

// Finds the next marker: skips bytes up to 0xFF, fill bytes and stuffed
// zeros, and returns the marker code (0x01 to 0xFE). VrJExcept_EOF at end.
VRJ_API int next_marker(VrJIStream* stream);

class VRJ_API VrJOStream {
public:
    enum { BufferSize = 1024 };

    VrJOStream();
    virtual ~VrJOStream();  // pending buffered bytes are dropped
    VrJOStream(const VrJOStream&) = delete;
    VrJOStream& operator=(const VrJOStream&) = delete;

    void PutByte(unsigned char b) {
        if (m_pos >= m_bufEnd) flush_buffer();
        *m_pos++ = b;
    }
    void PutWord(unsigned short w) {
        PutByte(static_cast<unsigned char>(w >> 8));
        PutByte(static_cast<unsigned char>(w));
    }
    void PutMarker(int code);
    void Write(const unsigned char* data, unsigned long count);
    // Hands the buffer to the sink, then makes it final (do_flush).
    void Flush();
    // Hands the buffer to the sink, then copies everything received to dest.
    void Copy(VrJOStream* dest) const;

    static void* operator new(std::size_t size);
    static void operator delete(void* p);

protected:
    // do_write takes all count bytes and returns count. A sink that cannot
    // may throw its own exception, which passes through the library
    // unchanged; a negative or smaller count instead makes the stream drop
    // the chunk and raise VrJExcept_EOF, so a failed write never goes unseen.
    virtual long do_write(const unsigned char* data, unsigned long count) = 0;
    virtual void do_flush() = 0;
    virtual void do_copy(VrJOStream* dest) const = 0;

private:
    void flush_buffer() const;

    unsigned char* m_buf;
    mutable unsigned char* m_pos;
    unsigned char* m_bufEnd;
};

// ---------------------------------------------------------------------------
// Component and scan records
// ---------------------------------------------------------------------------

struct VrJCompInfo {
    int Id;  // component identifier, 0 to 255
    int H;   // horizontal sampling factor, 1 to 4
    int V;   // vertical sampling factor, 1 to 4
    int Tq;  // quantization table selector, 0 to 3
};

// An owned block of rows x columns elements with up to 32 row pointers.
template <class T>
class VrJRowArray {
public:
    enum { MaxRows = 32 };
    VrJRowArray() : m_block(nullptr), m_rowCount(0) {}
    ~VrJRowArray() { VrOperatorDelete(m_block); }
    VrJRowArray(const VrJRowArray&) = delete;
    VrJRowArray& operator=(const VrJRowArray&) = delete;

    // Contents are not initialised. Internal if a block is held already,
    // BadParams above 32 rows.
    void allocate(unsigned rows, unsigned long columns) {
        if (m_block) VrJExcept_Internal::raise("h/vrjpeg.h", __LINE__);
        if (rows > MaxRows) VrJExcept_BadParams::raise("h/vrjpeg.h", __LINE__);
        const std::size_t total = static_cast<std::size_t>(rows) * columns;
        if (columns != 0 && total / columns != rows) vr_standard_new_handler(0);
        if (total > static_cast<std::size_t>(-1) / sizeof(T)) vr_standard_new_handler(0);
        m_block = static_cast<T*>(VrOperatorNew(total * sizeof(T), nullptr));
        if (!m_block) vr_standard_new_handler(0);
        for (unsigned i = 0; i < rows; ++i) m_rows[i] = m_block + i * columns;
        m_rowCount = rows;
    }
    // Internal for a row that was not allocated: a slot past the count holds
    // no pointer.
    T* operator[](unsigned i) const {
        if (i >= m_rowCount) VrJExcept_Internal::raise("h/vrjpeg.h", __LINE__);
        return m_rows[i];
    }
    T* const* Rows() const { return m_rows; }
    T* Ptr() const { return m_block; }
    unsigned RowCount() const { return m_rowCount; }

private:
    T* m_block;
    unsigned m_rowCount;
    T* m_rows[MaxRows];
};

struct VRJ_API VrJCompInfoEx : public VrJCompInfo {
    int BlocksInMCU;            // H x V
    int FirstBlock;             // first block of this component inside the MCU
    int CompWidth;              // ceil(H x width / largest H)
    int CompHeight;             // ceil(V x height / largest V)
    int WidthInBlocks;          // ceil(CompWidth / 8)
    int HeightInBlocks;         // ceil(CompHeight / 8)
    VrJRowArray<int> IndexTbl;  // resampling offsets, MCU height x MCU width
    int QTbl[64];               // prepared (de)quantization table

    VrJCompInfoEx() {}
    explicit VrJCompInfoEx(const VrJCompInfo& info) : VrJCompInfo(info) {}
    VrJCompInfoEx(const VrJCompInfoEx&) = delete;
    VrJCompInfoEx& operator=(const VrJCompInfoEx&) = delete;
    // Copies the four frame fields only.
    const VrJCompInfoEx& operator=(const VrJCompInfo& info) {
        Id = info.Id;
        H = info.H;
        V = info.V;
        Tq = info.Tq;
        return *this;
    }
};

struct VrJScanInfo {
    struct CompInfo {
        int Index;  // position of the component in the frame
        int Id;     // component identifier
        int Td;     // DC Huffman table id
        int Ta;     // AC Huffman table id
    };
    int CompNumber;  // 1 to 4
    CompInfo Comp[4];
    int Ss, Se, Ah, Al;
};

// Owner of one block of 16-bit coefficient storage, allocated once.
class VRJ_API VrJDCTBlockBuffer {
public:
    VrJDCTBlockBuffer() : m_ptr(nullptr) {}
    ~VrJDCTBlockBuffer() { VrOperatorDelete(m_ptr); }
    VrJDCTBlockBuffer(const VrJDCTBlockBuffer&) = delete;
    VrJDCTBlockBuffer& operator=(const VrJDCTBlockBuffer&) = delete;

    // count blocks of 64 values, not initialised. Internal when already held.
    void allocate(unsigned long count) {
        if (m_ptr) VrJExcept_Internal::raise("h/vrjpeg.h", __LINE__);
        const std::size_t limit = static_cast<std::size_t>(-1) / (64 * sizeof(short));
        if (count > limit) vr_standard_new_handler(0);
        m_ptr = static_cast<short*>(
            VrOperatorNew(static_cast<std::size_t>(count) * 64 * sizeof(short), nullptr));
        if (!m_ptr) vr_standard_new_handler(0);
    }
    short* Ptr() const { return m_ptr; }

private:
    short* m_ptr;
};

// ---------------------------------------------------------------------------
// Quantization tables: 64 values in natural order, precision 8 or 16.
// ---------------------------------------------------------------------------

// The base tables a quality scales (Options::QuantTables). The example
// tables are the default; the others are perceptually tuned tables,
// always written with 8-bit values (clamped to 255). An int underneath, so
// that any value a host stores reaches the check.
enum VrJQuantTableSet : int {
    VrJQT_Example = 0,   // the example luminance and chrominance tables
    VrJQT_Flat = 1,      // 16 everywhere, both tables
    VrJQT_Robidoux = 2,  // N. Robidoux's luma table (after Klein, Silverstein and Carney)
    VrJQT_Csf = 3,       // from Mannos and Sakrison's contrast sensitivity at 60 pixels/degree
    VrJQT_Count = 4
};

class VRJ_API VrJQuantTbl {
public:
    // Reads one DQT table entry; stores its id (low nibble, unchecked) in *id.
    VrJQuantTbl(VrJIStream* stream, int* id);
    // 64 values in natural order; precision 16 if forced or a value > 255.
    VrJQuantTbl(const unsigned short* values, int force16);
    // Copies the values; the precision is computed again (or forced to 16).
    VrJQuantTbl(const VrJQuantTbl& other, int force16 = 0);
    // The standard table (luminance or chrominance) scaled by quality.
    VrJQuantTbl(int quality, int chrominance, int fixPrecision, int precision);
    // The table of a set scaled by quality in the same way (the example set:
    // as the constructor above); VrJExcept_BadParams for a set out of range.
    VrJQuantTbl(int quality, int chrominance, int fixPrecision, int precision,
                VrJQuantTableSet set);
    VrJQuantTbl& operator=(const VrJQuantTbl& other);

    int GetPrecision() const { return m_precision; }
    const unsigned short& operator[](int i) const { return m_values[i]; }
    // Bytes of the entry in a DQT segment: 129 or 65.
    int GetLength() const { return m_precision == 16 ? 129 : 65; }
    void WriteToStream(VrJOStream* stream, int id) const;

    static void* operator new(std::size_t size);
    static void operator delete(void* p);

private:
    static int get_precision(const unsigned short* values);

    unsigned short m_values[64];
    int m_precision;
};

// ---------------------------------------------------------------------------
// Huffman tables in the form of the standard: BITS and HUFFVAL.
// ---------------------------------------------------------------------------

struct VrJFastTblEntry {
    unsigned char Symbol;
    int Length;  // 1 to 8, or 0 when no code of at most 8 bits is a prefix
};

class VRJ_API VrJHuffTbl {
public:
    enum PrgTblType { PrgDC = 0, PrgACFirst = 1, PrgACRefine = 2 };

    // counts[1..16] codes per length (entry 0 unused), values in code order.
    // BadHuffTbl when the counts describe more codes than the lengths allow.
    VrJHuffTbl(const int* counts, const unsigned char* values);
    // A standard table (T.81 Annex K.3).
    VrJHuffTbl(int chrominance, int ac);
    // One of the library's progressive tables.
    VrJHuffTbl(int chrominance, PrgTblType type);
    // Reads one DHT table entry; stores id and class in *id and *ac.
    VrJHuffTbl(VrJIStream* stream, int* id, int* ac);
    // The optimal table for 256 symbol counts (T.81 Annex K.2).
    explicit VrJHuffTbl(const unsigned long* freq);

    // Bytes of the entry in a DHT segment: 17 + number of values.
    int GetLength() const { return m_length; }
    void WriteToStream(VrJOStream* stream, int id, int ac) const;
    // code[s], size[s] for every symbol s of the table; others untouched.
    void BuildEncoderTbls(unsigned short* code, int* size) const;
    // values[256], valoffset[17], maxcode[18], fast[256].
    void BuildDecoderTbls(unsigned char* values, long* valoffset, long* maxcode,
                          VrJFastTblEntry* fast) const;

    const int* Counts() const { return m_counts; }
    const unsigned char* Values() const { return m_values; }

    static void* operator new(std::size_t size);
    static void operator delete(void* p);

private:
    void init(const int* counts, const unsigned char* values);
    void BuildIntermediateTbls(int* sizes, unsigned short* codes, int* count) const;

    int m_counts[17];
    unsigned char m_values[256];
    int m_length;
};

VRJ_API int operator==(const VrJHuffTbl& a, const VrJHuffTbl& b);

VRJ_API extern const VrJHuffTbl* const StdDCTbls[4];
VRJ_API extern const VrJHuffTbl* const StdACTbls[4];
VRJ_API extern const VrJHuffTbl* const PrgDCTbls[4];
VRJ_API extern const VrJHuffTbl* const PrgACFirstTbls[4];
VRJ_API extern const VrJHuffTbl* const PrgACRefineTbls[4];

// ---------------------------------------------------------------------------
// Metadata segments (APPn and COM) read by the decoder header or handed to
// the compressor.
// ---------------------------------------------------------------------------

// One segment: its marker code and its payload (the bytes after the length
// field). Data stays valid while its owner lives and is not changed.
struct VrJSegment {
    int Marker;                 // 0xE0 to 0xEF (APP0 to APP15) or 0xFE (COM)
    const unsigned char* Data;  // Length bytes (may be null when Length is 0)
    unsigned long Length;       // 0 to 65533
};

class VrJSegmentStore;  // internal: segment payloads and their index
struct VrJProblemLog;   // below: what a decompressor met

// Segments for the compressor to write after SOI, [JFIF] and [banner] and
// before its own quantization tables (after a host header's tables), in the
// order added, then the Adobe segment when asked for. Everything is checked
// when added: a payload too long for one segment, or a marker other than
// APPn or COM, is VrJExcept_BadCompressParams, null data with a length
// VrJExcept_BadParams; a refused call adds nothing.
class VRJ_API VrJSegmentList {
public:
    VrJSegmentList();
    VrJSegmentList(const VrJSegmentList& other);
    VrJSegmentList& operator=(const VrJSegmentList& other);
    ~VrJSegmentList();

    // One segment with a copy of its payload (at most 65533 bytes).
    void Add(int marker, const unsigned char* data, unsigned long length);
    // An ICC profile as ICC_PROFILE APP2 chunks of up to 65519 bytes each
    // (1 to 16,707,345 bytes, so at most 255 chunks).
    void AddIccProfile(const unsigned char* profile, unsigned long length);
    // An EXIF block (the TIFF structure, from its II or MM on) as APP1
    // "Exif\0\0"; at most 65527 bytes.
    void AddExif(const unsigned char* tiff, unsigned long length);
    // An XMP packet (UTF-8) as APP1 after the XMP namespace; at most 65504
    // bytes (larger packets need extended XMP segments, which Add can write).
    void AddXmp(const unsigned char* packet, unsigned long length);

    int Count() const;
    // Segment i, 0 to Count() - 1; VrJExcept_BadParams outside.
    VrJSegment Segment(int i) const;

    // Non-zero: the compressor also writes an Adobe APP14 segment, whose
    // transform says how it codes the components (1 for YCbCr made from RGB
    // or YCbCr rows, 0 for everything else, e.g. CMYK). Readers then take
    // 4-component samples the Adobe way, with 0 as full ink: the library
    // stores the host's samples unchanged, so they must be in that form.
    void SetAdobe(int adobe) { m_adobe = adobe ? 1 : 0; }
    int Adobe() const { return m_adobe; }

private:
    VrJSegmentStore* m_store;
    int m_adobe;
};

// ---------------------------------------------------------------------------
// Quantized coefficients a band (one MCU row) at a time: what the
// decompressor's coefficient mode and the transformer deliver, and what the
// compressor's coefficient input takes.
// ---------------------------------------------------------------------------

struct VrJCoefBand {
    struct Component {
        // Rows rows of BlocksPerRow blocks, row after row; each block 64
        // quantized values in natural order (entry 8 v + u: vertical
        // frequency v, horizontal frequency u).
        short* Blocks;
        int BlocksPerRow;   // whole MCUs: MCUs per row x H
        int Rows;           // V, also in the last band
        int WidthInBlocks;  // the component's own blocks of a row; the rest are MCU padding
        int ValidRows;      // rows of this band inside the component; the rest are padding
        const unsigned short* Quant;  // the 64 quantization values, natural order
    };
    unsigned long Index;  // the band's MCU row, from 0
    int ComponentNumber;
    Component Comp[8];
};

// ---------------------------------------------------------------------------
// Decoder header: everything the markers say before the first scan.
// ---------------------------------------------------------------------------

class VRJ_API VrJDInfoHeader {
public:
    enum ResolutionUnits {
        RU_Unknown = 0,
        RU_AspectRatio = 1,
        RU_DotsPerInch = 2,
        RU_DotsPerCm = 3
    };

    VrJDInfoHeader();
    // Parses stream up to its first SOS or EOI (withSOI: SOI required first).
    // VrJExcept_BadParams for a null stream, here and in OverrideFromStream.
    VrJDInfoHeader(VrJIStream* stream, int withSOI);
    // The same, keeping the metadata segments when keepSegments is non-zero.
    // This is how a host keeps the segments of a header it parses itself; a
    // decompressor that parses its own header keeps them through
    // InpParams::KeepSegments.
    VrJDInfoHeader(VrJIStream* stream, int withSOI, int keepSegments);
    VrJDInfoHeader(const VrJDInfoHeader& other);
    VrJDInfoHeader& operator=(const VrJDInfoHeader& other);
    ~VrJDInfoHeader();

    // Adds what one more stream carries (tables replace tables of the same id).
    void OverrideFromStream(VrJIStream* stream, int withSOI);
    // Merges other's frame (if this header has none) and tables into this one.
    void OverrideFromHeader(const VrJDInfoHeader& other);

    const VrJHuffTbl* HuffTable(int id, int ac) const { return ac ? m_ac[id] : m_dc[id]; }
    const VrJQuantTbl* QuantTable(int id) const { return m_quant[id]; }
    unsigned short RestartInterval() const { return m_restart; }
    VrJColorSpace ColorSpace() const { return m_colorSpace; }
    int IsJFIF() const { return m_jfif; }
    ResolutionUnits ResUnits() const { return m_units; }
    unsigned short ResX() const { return m_resX; }
    unsigned short ResY() const { return m_resY; }
    int HasImage() const { return m_image; }
    VrJCompressionType CompType() const { return m_compType; }
    int IsHierarchical() const { return 0; }
    int IsHuffmanEntropyEncoded() const { return m_huffman; }
    int Precision() const { return 8; }
    unsigned long Width() const { return m_width; }
    unsigned long Height() const { return m_height; }
    int ComponentNumber() const { return m_compCount; }
    const VrJCompInfo& CompInfo(int i) const { return m_comps[i]; }
    // The Adobe APP14 data: whether one was read, and its transform byte.
    int IsAdobe() const { return m_adobe; }
    int AdobeTransform() const { return m_adobeTransform; }

    // Non-zero: the APPn and COM segments read before the first scan are
    // kept, in file order (the first JFIF APP0 and the first Adobe APP14
    // also set the fields above; later ones are only kept). Off by default,
    // so a header holds no more than its tables; when on, the memory held
    // grows with the segment bytes the stream really has. A stream without
    // frame keeps none. Copies take it. Kept for compatibility: it works
    // only before OverrideFromStream on a default-constructed header; the
    // constructor's keepSegments says the same at once.
    void SetKeepSegments(int keep) { m_keep = keep ? 1 : 0; }
    int KeepsSegments() const { return m_keep; }
    int SegmentCount() const;
    // Segment i, 0 to SegmentCount() - 1; VrJExcept_BadParams outside.
    VrJSegment Segment(int i) const;

    enum IccStatus {
        ICC_None = 0,      // no ICC_PROFILE chunk
        ICC_Complete = 1,  // chunks 1 to n of n, the profile's size field matching
        ICC_Broken = 2     // a chunk missing, repeated or out of range, or a bad profile
    };
    // The ICC profile assembled from its APP2 chunks; null unless complete.
    IccStatus IccProfileStatus() const;
    const unsigned char* IccProfile() const;
    unsigned long IccProfileLength() const;
    // The EXIF block of the first APP1 "Exif\0\0" segment (the TIFF
    // structure after that prefix); null without one.
    const unsigned char* Exif() const;
    unsigned long ExifLength() const;
    // The orientation tag of the EXIF IFD0, 1 to 8; 0 when absent or invalid.
    int ExifOrientation() const;
    // The packet of the first XMP APP1 segment (after its namespace); null
    // without one.
    const unsigned char* Xmp() const;
    unsigned long XmpLength() const;

private:
    friend struct VrJDecompressorState;  // settles a header whose stream was cut, takes m_strays

    // Settles a header whose stream ended inside the markers; false when
    // it holds no frame, so there is no image to patch.
    bool settle_cut_stream();
    void settle();
    VrJSegmentStore* kept_store();  // where segments go now, null once settled
    void release_tables();
    void copy_frame(const VrJDInfoHeader& other);  // all but the settled flag and restart
    void process_until_sos_or_eoi(VrJIStream* stream);
    void get_sof(VrJIStream* stream);
    void get_dht(VrJIStream* stream);
    void get_dqt(VrJIStream* stream);
    void get_dri(VrJIStream* stream);
    void get_sos(VrJIStream* stream);
    void get_app0(VrJIStream* stream);
    void get_app14(VrJIStream* stream);
    void get_app(VrJIStream* stream, int code);
    void get_eoi(VrJIStream* stream);
    void deduce_color_space();

    VrJHuffTbl* m_dc[4];
    VrJHuffTbl* m_ac[4];
    VrJQuantTbl* m_quant[4];
    unsigned short m_restart;
    VrJColorSpace m_colorSpace;
    int m_jfif;
    int m_adobe;
    int m_adobeTransform;
    int m_image;
    int m_settled;
    ResolutionUnits m_units;
    unsigned short m_resX, m_resY;
    VrJCompressionType m_compType;
    int m_huffman;
    std::uint32_t m_width, m_height;
    int m_compCount;
    VrJCompInfo m_comps[8];
    int m_keep;
    VrJSegmentStore* m_segments;  // null until a segment is kept
    // Bytes other than fill bytes that the marker search passed over, one
    // record each, until a decompressor takes them; null while there are none.
    VrJProblemLog* m_strays;
};

// ---------------------------------------------------------------------------
// Encoder header: the quantization tables from a quality and the JFIF density.
// ---------------------------------------------------------------------------

class VRJ_API VrJCInfoHeader {
public:
    enum ResolutionUnits {
        RU_Unknown = 0,
        RU_AspectRatio = 1,
        RU_DotsPerInch = 2,
        RU_DotsPerCm = 3
    };

    VrJCInfoHeader(int baseline, int quality, ResolutionUnits units, unsigned short xDensity,
                   unsigned short yDensity);
    // The same with the tables of a set.
    VrJCInfoHeader(int baseline, int quality, ResolutionUnits units, unsigned short xDensity,
                   unsigned short yDensity, VrJQuantTableSet set);
    // Copies of given tables by slot (null where there is none), no JFIF
    // density; WriteToStream writes a DQT segment for each.
    explicit VrJCInfoHeader(const VrJQuantTbl* const* tables);
    VrJCInfoHeader(const VrJCInfoHeader& other);
    VrJCInfoHeader& operator=(const VrJCInfoHeader& other);
    ~VrJCInfoHeader();

    const VrJQuantTbl* QuantTable(int i) const { return m_quant[i]; }
    // SOI, [APP0], [COM banner], a DQT per table held (0 and 1 from a quality), [EOI].
    void WriteToStream(VrJOStream* stream, int app0, int eoi, int banner) const;

private:
    // The compressor writes a host's segments between these two parts.
    friend void vrj_write_head(VrJOStream* stream, const VrJCInfoHeader& header, int app0,
                               int banner);
    friend void vrj_write_quant_tables(VrJOStream* stream, const VrJCInfoHeader& header);
    void write_app0(VrJOStream* stream) const;
    void write_dqt(VrJOStream* stream, int slot) const;

    VrJQuantTbl* m_quant[4];
    ResolutionUnits m_units;
    unsigned short m_xDensity, m_yDensity;
};

// Writes the fixed 67-byte COM banner segment (marker, length, text).
VRJ_API void VrJWriteBanner(VrJOStream* stream);

// ---------------------------------------------------------------------------
// Entropy coder interfaces (the concrete classes are internal).
// ---------------------------------------------------------------------------

class VRJ_API VrJEnthropyDecoder {
public:
    VrJEnthropyDecoder() {}
    VrJEnthropyDecoder(const VrJEnthropyDecoder&) {}
    VrJEnthropyDecoder& operator=(const VrJEnthropyDecoder&) { return *this; }
    virtual ~VrJEnthropyDecoder();
    // Adds the scan's share of the next MCU row to band.
    virtual void DecodeMCURow(short* band) = 0;

    static void* operator new(std::size_t size);
    static void operator delete(void* p);
};

class VRJ_API VrJEnthropyEncoder {
public:
    VrJEnthropyEncoder() {}
    VrJEnthropyEncoder(const VrJEnthropyEncoder&) {}
    VrJEnthropyEncoder& operator=(const VrJEnthropyEncoder&) { return *this; }
    virtual ~VrJEnthropyEncoder();
    // Given tables (by id) switch to output mode.
    virtual void SetTbls(const VrJHuffTbl* const* dc, const VrJHuffTbl* const* ac) = 0;
    // Tables built from the counted statistics; switches to output mode.
    virtual void BuildOptimalTbls() = 0;
    // DHT segments for the tables of one class that differ from written[id].
    virtual void WriteTbls(VrJHuffTbl** written, int ac) = 0;
    virtual void WriteScanHeader() = 0;
    virtual void EncodeMCURow(const short* band) = 0;
    virtual void FinishScan() = 0;

    static void* operator new(std::size_t size);
    static void operator delete(void* p);
};

// ---------------------------------------------------------------------------
// Decompressor
// ---------------------------------------------------------------------------

struct VrJDecompressorState;  // internal: the decompressor's state and steps

// Kinds of damage a decompressor records (see VrJDecompressor::Problem).
enum VrJProblemKind {
    VrJPK_None = 0,
    // Bytes other than fill bytes where a marker should follow at once: after
    // a marker segment, after a scan's last MCU, before a restart marker.
    VrJPK_ExtraneousBytes,
    // A scan's data goes on past its last MCU into further restart intervals.
    VrJPK_DataAfterScan,
    VrJPK_BadHuffmanCode,  // a code that is not in the scan's table
    // A run carried past the block's last coefficient (in a progressive AC
    // scan, past the last of its band).
    VrJPK_ACRunOverflow,
    // Where a restart marker is due: another marker, or the end of the data.
    VrJPK_RestartMissing,
    // Where a restart marker is due: one with another number, further away
    // than the decoder would resume at (it searches on).
    VrJPK_RestartOutOfOrder,
    // Decoding resumed at a later restart marker than the one due (one to
    // three further on): the intervals in between are lost.
    VrJPK_RestartResync,
    VrJPK_PrematureEnd,  // the data ended (a marker or the end of the stream) inside the image
    VrJPK_BadData        // other damage: scan parameters out of range, coefficients never sent
};
// A short fixed text for a kind, e.g. "extraneous bytes before a marker".
VRJ_API const char* VrJProblemKindName(VrJProblemKind kind);

// One recorded problem.
struct VrJProblem {
    VrJProblemKind Kind;
    unsigned long Offset;  // byte offset in the stream where it was seen (see Problem)
    int Scan;              // the scan, from 0; -1 for the markers around the scans
};

// What a decompressor met (read through its ProblemCount, Problem and the
// first problem's calls): every problem counted, the first MaxRecords kept.
struct VrJProblemLog {
    enum { MaxRecords = 64 };
    int Count;
    const char* FirstClass;  // static texts
    const char* FirstText;
    int StreamEnded;  // the stream ended before the markers did
    int Kept;         // records held: min(Count, MaxRecords)
    VrJProblem Records[MaxRecords];
    VrJProblemLog() : Count(0), FirstClass(nullptr), FirstText(nullptr), StreamEnded(0), Kept(0) {}
};

class VRJ_API VrJDecompressor {
public:
    struct InpParams {
        // A colour space that does not fit, or a value outside the
        // enumeration, is refused with VrJExcept_BadParams where its flag is
        // set, and ignored where it is not.
        int OverrideColorSpace;  // non-zero: InColorSpace replaces the deduced one
        VrJColorSpace InColorSpace;
        int ConvertColorSpace;        // non-zero: deliver OutColorSpace
        VrJColorSpace OutColorSpace;  // RGB from YCbCr, CMYK from YCCK
        // Above 0: a stream with more scans is refused with VrJExcept_BadScan
        // by the constructor, before any row is decoded. Every band reads
        // every scan again, so decoding costs scans x image area; a limit
        // bounds the work a small hostile file can ask for. 0: no limit;
        // negative: VrJExcept_BadParams.
        int MaxScans;
        // Decoding options; at their defaults (ScaleDenom 1, or 0, the others
        // 0) the rows are as without them.
        // ExtendedConversion non-zero: ConvertColorSpace also gives gray from
        // YCbCr or YCCK (the luma alone) and RGB from gray, CMYK or YCCK
        // (Adobe's inverted samples: R = C x K / 255 on the stored values).
        int ExtendedConversion;
        int ScaleDenom;        // 2, 4 or 8: rows of 1/ScaleDenom of the size, rounded up
        int SmoothUpsampling;  // non-zero: 2x1 and 2x2 chroma through a triangle filter
        // Non-zero: accurate decoding, every stage rounded to nearest: the
        // 32-bit accurate inverse DCT, and with it the YCbCr and YCCK
        // conversions (the exact formula with 16-bit constants) and, with
        // SmoothUpsampling, triangles whose halves round both ways.
        int AccurateIdct;
        // Non-zero: the header the decompressor parses keeps the metadata
        // segments (see VrJDInfoHeader::SegmentCount); a header the host
        // passes in keeps what its own constructor was told.
        int KeepSegments;
        // Non-zero: a stream that is cut short or damaged decodes as far as
        // it goes instead of raising. Whatever is missing decodes as zero
        // coefficients: the rest of a scan that ends early (also a stream cut
        // inside the markers once the frame is read), the rest of a restart
        // interval whose data is corrupt (decoding resumes at the next
        // restart marker), coefficients that no scan sends and refinements
        // that never came. ProblemCount says whether anything was patched.
        // Faults of the markers themselves still raise as in strict mode.
        int Tolerant;
        // Threads the decompressor may use: 0 or 1, the host's alone; N > 1,
        // up to N (at most 64) in a pool the decompressor owns and joins.
        // The rows, the problems and any exception and the row it comes at
        // are exactly those of one thread (a host stream's own exception may
        // come at a neighbouring band: the workers read ahead). Memory: a few
        // bands more. Negative: VrJExcept_BadParams.
        int Threads;
        // Threads above 1: the MiB that the bands decoded ahead may take
        // together (each its coefficients, and without decoding options its
        // rows too). Where they would take more, fewer go ahead, down to one
        // (what one thread holds, as much parallel work as that leaves), so
        // a header declaring huge bands cannot multiply its memory by the
        // threads. 0: the default, 48 (a 5640 x 3172 4:2:0 photograph needs
        // 18 at 16 threads); negative: VrJExcept_BadParams.
        int ThreadMemory;
        // Non-zero, at a reduced size (ScaleDenom 2, 4 or 8, or ScaleEighths 4,
        // 2 or 1): each sample of a 4 x 4 or 2 x 2 transform is the mean of the full-size accurate
        // samples over its area (every coefficient counts, as in libjpeg's scaled output) rather
        // than the reduced transform of the lowest coefficients.
        int ScaledMeans;
        // 1 to 16, in place of ScaleDenom: rows of ScaleEighths / 8 of the size,
        // rounded up, each block through the ScaleEighths-point inverse DCT of
        // its lowest coefficients (above 8, of all 64 with zeros above them);
        // 8, 4, 2 and 1 as ScaleDenom 1, 2, 4 and 8. 0: by ScaleDenom; other
        // values: VrJExcept_BadParams.
        int ScaleEighths;
        InpParams()
            : OverrideColorSpace(0),
              InColorSpace(VrJCS_Unknown),
              ConvertColorSpace(0),
              OutColorSpace(VrJCS_Unknown),
              MaxScans(0),
              ExtendedConversion(0),
              ScaleDenom(1),
              SmoothUpsampling(0),
              AccurateIdct(0),
              KeepSegments(0),
              Tolerant(0),
              Threads(1),
              ThreadMemory(0),
              ScaledMeans(0),
              ScaleEighths(0) {}
    };

    struct DecoderInfo {
        VrJEnthropyDecoder* Decoder;
        DecoderInfo() : Decoder(nullptr) {}
    };

    // One entry per scan; owns the decoders.
    class VRJ_API DecoderInfoArray {
    public:
        DecoderInfoArray();
        ~DecoderInfoArray();
        DecoderInfoArray(const DecoderInfoArray&) = delete;
        DecoderInfoArray& operator=(const DecoderInfoArray&) = delete;
        void Add(const DecoderInfo& info);
        DecoderInfo& operator[](int i);  // VrRangeExcept when i >= count
        int GetCount() const { return m_count; }

    private:
        VrMemAlloc* m_alloc;
        DecoderInfo* m_items;
        int m_capacity;
        int m_count;
        int m_step;
    };

    // Both constructors raise VrJExcept_BadParams for a null stream or header.
    VrJDecompressor(VrJIStream* stream, const InpParams& params, int withSOI);
    // For a stream whose tables came earlier: header is updated in place.
    VrJDecompressor(VrJIStream* stream, const InpParams& params, VrJDInfoHeader* header,
                    int withSOI);
    ~VrJDecompressor();
    VrJDecompressor(const VrJDecompressor&) = delete;
    VrJDecompressor& operator=(const VrJDecompressor&) = delete;

    const VrJDInfoHeader& GetInfoHeader() const;
    // The next row of interleaved samples; valid until the next band is
    // decoded. After a failure (the library's, std::bad_alloc or the stream's
    // own) every later call raises that exception again.
    const unsigned char* GetNextImageRow();

    // Samples per output pixel.
    int OutputComponents() const;
    // Pixels per delivered row and rows delivered: the image size, or with
    // ScaleDenom the size divided by it and rounded up (ScaleEighths: that
    // many eighths of it, rounded up).
    unsigned long OutputWidth() const;
    unsigned long OutputHeight() const;

    // The problems met so far, in both modes: 0 when the image is complete.
    // The count grows as the markers are read (at construction) and as rows
    // are decoded. In strict mode a fault that stops decoding raises instead;
    // what decodes as if intact in strict mode (bytes where a marker should
    // follow, a run past the last coefficient, scan parameters a sequential
    // frame does not use) is recorded and decoded as before.
    // FirstProblem and FirstProblemClass: the message and the exception class
    // name (e.g. "VrJExcept_EOF") of the first problem, the class being the
    // one strict mode raises for it (VrJExcept_BadJPEGStream for those it
    // decodes); null while there is none. Kept for compatibility:
    // FirstProblemKind says the same as a typed value.
    int ProblemCount() const;
    const char* FirstProblem() const;
    const char* FirstProblemClass() const;
    // Problem i, 0 <= i < ProblemCount(), in the order met (the markers', at
    // construction, before the scans' data). Only the first
    // VrJProblemLog::MaxRecords (64) are kept, in a fixed space, whatever
    // the damage: past them the record's Kind is VrJPK_None. Offset: the byte's
    // position in the stream, counted from the start of what the stream's
    // source delivers (for a file stream, the file's first byte); for a
    // fault inside a scan's data, where the reader stood (up to 8 bytes
    // past the damage). Scans the decoding options leave unread (gray or
    // scaled rows) report nothing. Outside the range: VrJExcept_BadParams.
    // FirstProblemKind: the first one's kind, VrJPK_None while there is none.
    VrJProblem Problem(int i) const;
    VrJProblemKind FirstProblemKind() const;
    // Records held: ProblemCount() up to VrJProblemLog::MaxRecords.
    int KeptProblemCount() const;

    // Coefficient mode, instead of rows: the quantized coefficients of the
    // next band, component by component, with their quantization values;
    // valid until the next call. Padding blocks hold what the stream codes
    // there (zero where no scan codes them). A single component has 1 x 1
    // sampling whatever the frame says; the decoding options do not apply
    // (every scan is decoded in full). The first call chooses the mode:
    // GetNextImageRow is BadParams after it, as this call is once a row was
    // taken, and past the last band. The blocks are read only: in tolerant
    // mode the bands after every scan's data point into zeros that cannot
    // be written, which the compressor codes without reading.
    const VrJCoefBand& GetNextCoefficientBand();
    // Bands in the image: its MCU rows.
    unsigned long CoefficientBandCount() const;
    // The 64 quantization values (natural order) component i was decoded with.
    const unsigned short* QuantValues(int i) const;

private:
    friend struct VrJDecompressorProbe;  // internal test access, defined by the tests only

    // Every field and step (decode/decompressor_state.h): the layout hosts
    // compile against stays this one pointer.
    std::unique_ptr<VrJDecompressorState> m_state;
};

// ---------------------------------------------------------------------------
// Compressor
// ---------------------------------------------------------------------------

struct VrJCompressorState;  // internal: everything a compressor holds

class VRJ_API VrJCompressor {
public:
    struct CompSampling {
        int H;
        int V;
    };

    struct OutputParams {
        int Precision;                   // only 8
        unsigned long Width;             // 1 to 65535
        unsigned long Height;            // 1 to 65535
        int ComponentNumber;             // samples per input pixel, 1 to 8
        VrJColorSpace ColorSpace;        // of the input rows
        VrJCompressionType CompType;     // baseline, extended or progressive
        int HuffmanCoding;               // must be non-zero
        int OptimizeTables;              // non-zero: optimal Huffman tables per scan
        unsigned short RestartInterval;  // MCUs, 0 for none
        const CompSampling* Sampling;    // per component, or null for defaults
        const int* CompIds;              // per component (unknown colour space), or null
    };

    // Told the progress of the optimization pass, from inside PutNextImageRow.
    class VRJ_API OptimizationPassProgressIndicator {
    public:
        OptimizationPassProgressIndicator() {}
        OptimizationPassProgressIndicator(const OptimizationPassProgressIndicator&) {}
        OptimizationPassProgressIndicator& operator=(const OptimizationPassProgressIndicator&) {
            return *this;
        }
        virtual ~OptimizationPassProgressIndicator();
        virtual void Show(int show) = 0;
        virtual void SetRange(int count) = 0;
        virtual void SetPos(int count) = 0;
        virtual void SetMessage(const char* text) = 0;  // never called by the library
        void Hide() { Show(0); }
    };

    // Everything a compressor takes beside OutputParams, with defaults: the
    // constructor that takes it does what each of the others does.
    struct Options {
        // Where the quantization tables come from: the example tables scaled
        // to Quality (1 to 100), unless Header or coefficient input gives them.
        int Quality = 75;
        // The tables Quality scales (own tables only).
        VrJQuantTableSet QuantTables = VrJQT_Example;
        // Non-zero: a JFIF segment with this density after SOI (own tables only).
        int Jfif = 1;
        VrJCInfoHeader::ResolutionUnits Units = VrJCInfoHeader::RU_AspectRatio;
        unsigned short XDensity = 1;
        unsigned short YDensity = 1;
        // The host's header instead of Quality: its tables are used, and the
        // host has written them (with its own SOI when WithSOI is 0).
        const VrJCInfoHeader* Header = nullptr;
        int WithSOI = 1;  // with Header or coefficient input: SOI is written first
        int Banner = 0;   // non-zero: the library's COM banner
        // Segments (and an Adobe segment, if asked) written before the tables.
        const VrJSegmentList* Segments = nullptr;
        OptimizationPassProgressIndicator* Progress = nullptr;
        int Threads = 1;           // as SetThreads
        int AccurateEncoding = 0;  // as SetAccurateEncoding
        // Coefficient input (see the constructor that takes comps): non-null
        // CoefComps and CoefTables select it; TwoPasses as there.
        const VrJCompInfo* CoefComps = nullptr;
        const VrJQuantTbl* const* CoefTables = nullptr;
        int TwoPasses = 0;
        // The host's scan script instead of the library's, for rows and
        // coefficients: ScanCount entries (1 to 64), each naming its
        // components by Comp[i].Index, in frame order (Id is taken from the
        // frame), with their Huffman table slots Td and Ta (0 to 3; 0 or 1
        // in a baseline frame). A sequential frame takes scans of the whole
        // band (Ss 0, Se 63, Ah = Al = 0) that name every component once; a
        // progressive frame takes progressive scans that send each
        // component's DC, never send a coefficient twice and refine one bit
        // at a time (what the script never sends decodes as 0). At most ten
        // blocks per MCU in a scan of several components. Anything else:
        // VrJExcept_BadCompressParams. SetScanSearch replaces the script.
        const VrJScanInfo* Scans = nullptr;
        int ScanCount = 0;
        // The host's Huffman tables by slot (four DC, four AC; null where
        // unused) instead of the standard ones, when OptimizeTables is 0:
        // each scan codes with the tables its slots name and writes them
        // before it, as it would the standard ones. A slot a scan names that
        // is null, a table that repeats a symbol, uses the code of all 1-bits
        // or (DC) has a symbol above 15: VrJExcept_BadHuffTbl. A symbol to
        // code that has no code in its table: VrJExcept_Internal, from the
        // call that meets it. The trellis's rates stay the standard tables'.
        const VrJHuffTbl* const* DcTables = nullptr;
        const VrJHuffTbl* const* AcTables = nullptr;
    };

    struct CompInfo : public VrJCompInfoEx {
        int Td;
        int Ta;
        CompInfo() : Td(0), Ta(0) {}
    };

    struct EncoderInfo {
        VrJEnthropyEncoder* Encoder;
        VrJOStream* Stream;
        EncoderInfo() : Encoder(nullptr), Stream(nullptr) {}
    };

    // One entry per scan; owns the encoders and their memory streams.
    class VRJ_API EncoderInfoArray {
    public:
        EncoderInfoArray();
        ~EncoderInfoArray();
        EncoderInfoArray(const EncoderInfoArray&) = delete;
        EncoderInfoArray& operator=(const EncoderInfoArray&) = delete;
        void Add(const EncoderInfo& info);
        // Deletes every encoder and stream.
        void Clear();
        EncoderInfo& operator[](int i);  // VrRangeExcept when i >= count
        int GetCount() const { return m_count; }

    private:
        VrMemAlloc* m_alloc;
        EncoderInfo* m_items;
        int m_capacity;
        int m_count;
        int m_step;
    };

    // Every constructor raises VrJExcept_BadParams for a null stream.
    // The one form: everything beside OutputParams in Options. The forms
    // below it say the same in positional arguments; the three that take
    // segments and the two of coefficient input are kept for compatibility.
    VrJCompressor(VrJOStream* stream, const OutputParams& params, const Options& options);
    // Uses the host's header; writes SOI and the banner on request, no tables.
    VrJCompressor(VrJOStream* stream, const OutputParams& params, const VrJCInfoHeader* header,
                  OptimizationPassProgressIndicator* progress, int withSOI, int withBanner);
    // Own header from quality: SOI, [banner], DQT; no JFIF segment.
    VrJCompressor(VrJOStream* stream, const OutputParams& params, int quality,
                  OptimizationPassProgressIndicator* progress, int withBanner);
    // As above with a JFIF segment carrying the density.
    VrJCompressor(VrJOStream* stream, const OutputParams& params, int quality,
                  VrJCInfoHeader::ResolutionUnits units, unsigned short xDensity,
                  unsigned short yDensity, OptimizationPassProgressIndicator* progress,
                  int withBanner);
    // The three forms above, each also writing segments (and an Adobe
    // segment, if asked): the own-header forms between the banner and the
    // DQT segments, the host-header form after the banner.
    VrJCompressor(VrJOStream* stream, const OutputParams& params, const VrJCInfoHeader* header,
                  OptimizationPassProgressIndicator* progress, int withSOI, int withBanner,
                  const VrJSegmentList& segments);
    VrJCompressor(VrJOStream* stream, const OutputParams& params, int quality,
                  OptimizationPassProgressIndicator* progress, int withBanner,
                  const VrJSegmentList& segments);
    VrJCompressor(VrJOStream* stream, const OutputParams& params, int quality,
                  VrJCInfoHeader::ResolutionUnits units, unsigned short xDensity,
                  unsigned short yDensity, OptimizationPassProgressIndicator* progress,
                  int withBanner, const VrJSegmentList& segments);
    // Coefficient input, for lossless transcoding: quantized coefficients
    // instead of rows. params gives the size, the colour space (it picks the
    // progressive scan script and each component's Huffman tables; YCCK is
    // taken too), the scan mode, the optimization and the restart interval;
    // Sampling and CompIds are not read: comps[i] gives component i's
    // identifier, sampling factors and table slot, tables[0..3] the
    // quantization tables by slot (null where unused; a baseline frame takes
    // 8-bit tables only). Writes SOI when withSOI (a host adding segments
    // writes SOI and them first), a DQT segment per table in use, the frame
    // header and DRI. With the optimization pass the whole image's
    // coefficients are held, as for rows, unless twoPasses is non-zero: then
    // the host hands every band twice, the same both times (see
    // CoefficientPasses), the first pass counting the symbols for the
    // tables and the second coding them, and one band is held; each scan's
    // coded data waits in memory until the end, as without optimization
    // (the runs of a band of such zeros as one record each).
    VrJCompressor(VrJOStream* stream, const OutputParams& params, const VrJCompInfo* comps,
                  const VrJQuantTbl* const* tables, OptimizationPassProgressIndicator* progress,
                  int withSOI, int twoPasses = 0);
    // The same, also writing segments (and an Adobe segment, if asked, its
    // transform 2 for YCCK) right after SOI, ahead of the tables, so that a
    // JFIF APP0 among them stays first.
    VrJCompressor(VrJOStream* stream, const OutputParams& params, const VrJCompInfo* comps,
                  const VrJQuantTbl* const* tables, OptimizationPassProgressIndicator* progress,
                  int withSOI, int twoPasses, const VrJSegmentList& segments);
    ~VrJCompressor();
    VrJCompressor(const VrJCompressor&) = delete;
    VrJCompressor& operator=(const VrJCompressor&) = delete;

    // Takes the next row (width x components bytes); the last row ends the
    // stream. VrJExcept_BadParams for a null row or one after the last. After
    // any exception (the library's, std::bad_alloc, or the host stream's own)
    // the compressor stays failed: every later call raises that exception again.
    void PutNextImageRow(const unsigned char* row);
    // Coefficient input: the next band, in the layout the frame gives
    // (Comp[i].Blocks: V rows of MCUs per row x H blocks; no other field is
    // read). Padding blocks are not read: they are coded without AC and
    // with the DC of the block before them, the cheapest content. The
    // last band ends the stream. BadCompressParams for a value no JPEG of
    // 8-bit samples holds (DC outside -1024..1023, AC outside -1023..1023;
    // SetClampCoefficients clamps what the output cannot code instead);
    // BadParams for rows of this constructor's forms, or the reverse. A
    // failure stays, as for rows.
    void PutNextCoefficientBand(const VrJCoefBand& band);
    // Coefficient input: how often every band is to be handed over, 1 or 2.
    int CoefficientPasses() const;
    // Up to threads threads (0 or 1, the default: the host's alone; at most
    // 64) in a pool the compressor owns and joins; the output bytes are
    // exactly those of one thread. With more than one, 2 x threads + 2
    // bands are in flight, and the first scan of a sequential frame reaches
    // the stream as its bands are coded rather than at the end; the stream
    // is called from the host's thread only. Only before the first row or
    // band; afterwards, or negative: VrJExcept_BadParams.
    void SetThreads(int threads);
    int Threads() const;
    // Non-zero: accurate encoding (colour conversion, forward DCT and
    // quantization rounded to nearest); 0, the default, keeps the output
    // bytes of the plain path. The converted samples keep 4 fractional bits
    // into the transform, subsampled chroma is the rounded mean. Coefficient
    // input is not affected. Only before the first row or band; afterwards:
    // VrJExcept_BadParams.
    void SetAccurateEncoding(int on);
    int AccurateEncoding() const;
    // With accurate encoding, non-zero rounds each pixel's Y, Cb and Cr to
    // whole levels (still carried with 4 fractional bits; subsampled chroma
    // the exact mean of the pixels' levels), as a decoder's are before it
    // makes RGB. Pixels decoded from a JPEG, as most that are encoded again
    // are, then give back the levels they came from: 0.4 to 1.7 dB more at
    // q95 to q98 on photographs, 1 to 21 dB at the source's own tables; the
    // finer default is up to 0.1 dB better on images that never were JPEGs.
    // Only before the first row; afterwards: VrJExcept_BadParams.
    void SetWholeLevels(int on);
    // Non-zero: without the optimization pass, the first scan's bytes go to
    // the stream as each band is coded instead of at the end (as with
    // threads; the same bytes), so that a host writing them on holds no
    // coded data of a one-scan frame. Only before the first row or band;
    // afterwards: VrJExcept_BadParams.
    void SetStreamFirstScan(int on);
    // Coefficient input: non-zero clamps the values that the output's
    // entropy coding cannot hold (only damaged data has them) to the nearest
    // it can, instead of BadCompressParams: a DC whose difference to the DC
    // coded before it (in its scan's order, after the scan's point
    // transform) needs more than 11 bits, an AC outside -1023..1023. Every
    // other value is written as given, also a DC outside -1024..1023. Only
    // before the first band; afterwards: VrJExcept_BadParams.
    void SetClampCoefficients(int on);
    int ClampCoefficients() const;
    // The values clamped so far in the current pass over the bands.
    unsigned long ClampedCoefficients() const;
    // Smaller files at the same quality; each 0 by default (the output
    // bytes of the plain path), only before the first row or band, else
    // VrJExcept_BadParams (also for a value out of range).
    // SetTrellis(1): each block's AC values chosen to minimise the error in
    // quantizer steps plus a rate weight times their bits under the Huffman
    // table in use (the standard one; with optimal tables, a first pass
    // picks the tables the values are chosen for). Rows only: coefficient
    // input keeps its values.
    void SetTrellis(int on);
    // SetDeringing(1): samples at 0 or 255 in a luma block may overshoot
    // (the decoder clamps them back), so hard edges ring less. Rows only.
    void SetDeringing(int on);
    // SetScanSearch(1), progressive frames with optimal tables: several scan
    // scripts are coded and the smallest is written. Rows and coefficients.
    void SetScanSearch(int on);

private:
    friend struct VrJCompressorProbe;  // internal test access, defined by the tests only

    std::unique_ptr<VrJCompressorState> m_state;
};

// ---------------------------------------------------------------------------
// Transformer: lossless rotations, mirrors, transposition, crop and gray on
// quantized coefficients, from a decompressor's coefficient mode to a
// compressor's coefficient input. The output is block for block what the
// same transform of the decoded image gives: blocks move, mirrored blocks
// change the sign of their odd frequencies on the mirrored axis, and
// transposed blocks (and their quantization tables) are transposed.
// ---------------------------------------------------------------------------

struct VrJTransformPlan;  // internal: geometry, buffers and the source in use

class VRJ_API VrJTransformer {
public:
    // The eight orientations of an image.
    enum Orientation {
        OR_None = 0,
        OR_FlipHorizontal = 1,  // left-right mirror
        OR_FlipVertical = 2,    // top-bottom mirror
        OR_Rotate90 = 3,        // clockwise
        OR_Rotate180 = 4,
        OR_Rotate270 = 5,   // clockwise, that is 90 counter-clockwise
        OR_Transpose = 6,   // across the top-left to bottom-right diagonal
        OR_Transverse = 7,  // across the top-right to bottom-left diagonal
        // The names without a prefix, kept for compatibility.
        None = OR_None,
        FlipHorizontal = OR_FlipHorizontal,
        FlipVertical = OR_FlipVertical,
        Rotate90 = OR_Rotate90,
        Rotate180 = OR_Rotate180,
        Rotate270 = OR_Rotate270,
        Transpose = OR_Transpose,
        Transverse = OR_Transverse
    };
    // The orientation that first, then second give together.
    static Orientation Compose(Orientation first, Orientation second);

    struct Params {
        Orientation Transform;
        // Non-zero: only the region CropWidth x CropHeight at (CropX, CropY)
        // of the transformed image is kept. X and Y move back to the MCU grid
        // and the region grows by as much; it must lie inside the transformed
        // image, and what of it falls on dropped edge blocks is cut off.
        int Crop;
        unsigned long CropX, CropY, CropWidth, CropHeight;
        // Non-zero: the first component only, the luma of YCbCr (or gray).
        int Grayscale;
        // Non-zero: BadParams where edge blocks would be dropped.
        int Perfect;
        Params()
            : Transform(None),
              Crop(0),
              CropX(0),
              CropY(0),
              CropWidth(0),
              CropHeight(0),
              Grayscale(0),
              Perfect(0) {}
    };

    // source: a decompressor of which no row or band was taken; it stays the
    // caller's and must outlive the transformer. A mirror moves whole MCUs,
    // so where the image is not a whole number of MCUs on the mirrored axis
    // of the transformed image, the partial MCU column (or row) is dropped
    // (its pixels cannot move whole); with Perfect that is BadParams instead. A
    // crop region outside the image, gray from anything but YCbCr with full
    // luma or gray, and an image that would be left empty are BadParams.
    // Memory: one band of each side, except for the orientations that turn
    // the image upside down or transpose it (FlipVertical, Rotate90,
    // Rotate180, Rotate270, Transpose, Transverse): their first band needs
    // the source's last, so they hold the whole image's coefficients (of the
    // output region only), bounded by the same size check as the
    // compressor's optimization pass; see HoldsWholeImage.
    VrJTransformer(VrJDecompressor* source, const Params& params);
    ~VrJTransformer();
    VrJTransformer(const VrJTransformer&) = delete;
    VrJTransformer& operator=(const VrJTransformer&) = delete;

    // The output frame: size, components (identifier, sampling factors,
    // table slot), quantization tables by slot (null where unused) and the
    // colour space (gray after Grayscale, else the source's).
    unsigned long Width() const;
    unsigned long Height() const;
    int ComponentNumber() const;
    const VrJCompInfo& CompInfo(int i) const;
    const VrJQuantTbl* const* QuantTables() const;
    VrJColorSpace ColorSpace() const;
    // Non-zero when edge blocks are dropped.
    int DropsEdges() const;
    int HoldsWholeImage() const;
    // Bands of the output: its MCU rows (BandCount, the same, is kept for
    // compatibility).
    unsigned long CoefficientBandCount() const { return BandCount(); }
    unsigned long BandCount() const;
    // The next band of the output, in the compressor's coefficient layout;
    // valid until the next call. Padding blocks are zero, or what the source
    // has there where the output is the source's band. Read only, as the
    // source's (bands of the source's zeros stay there). BadParams past the
    // last band; the source's exceptions pass through.
    const VrJCoefBand& GetNextCoefficientBand();
    // Starts the output again at band 0, for a compressor that takes the
    // bands twice. A transformer holding the whole image serves it again
    // from memory and source may be null; otherwise source is a fresh
    // decompressor of the same stream (no row or band taken), read from now
    // on; another frame is BadParams.
    void Rewind(VrJDecompressor* source);
    // The former name of Rewind, kept for compatibility.
    void Restart(VrJDecompressor* source);

private:
    VrJTransformPlan* m_plan;
};

#endif
