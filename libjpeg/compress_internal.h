// compress_internal: the compression side's object state and the helpers its files share.
#ifndef VRJ_LIBJPEG_COMPRESS_INTERNAL_H
#define VRJ_LIBJPEG_COMPRESS_INTERNAL_H

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dropin_internal.h"
#include "vrjpeg.h"

// The bytes the codec wrote and the destination manager has not taken yet.
// The codec writes here from inside dropin_run; a plain frame hands them on
// (dropin_compress_drain), so a destination that longjmps never crosses the
// codec's stack.
class DropinPendingStream : public VrJOStream {
public:
    DropinPendingStream() {}
    ~DropinPendingStream() override { std::free(m_data); }
    const unsigned char* Data() const { return m_data + m_done; }
    std::size_t Size() const { return m_size - m_done; }
    void Consume(std::size_t n) {
        m_done += n;
        if (m_done == m_size) m_done = m_size = 0;
    }
    void Clear() { m_done = m_size = 0; }

protected:
    long do_write(const unsigned char* data, unsigned long count) override;
    void do_flush() override {}
    void do_copy(VrJOStream* dest) const override;

private:
    unsigned char* m_data = nullptr;
    std::size_t m_size = 0, m_done = 0, m_cap = 0;
};

// How client rows become the codec's rows.
enum DropinRowForm {
    ROWS_DIRECT = 0,   // the client's rows are the codec's
    ROWS_REORDER = 1,  // RGB from another order or pixel size
    ROWS_LUMA = 2,     // gray from RGB through the codec's whole-level colour conversion
    ROWS_FIRST = 3     // gray: the first sample of each pixel (Y of YCbCr)
};

// One compressor object's state, hung off cinfo->master.
struct jpeg_comp_master {
    // Made anew for every image: a codec that failed may have left bytes in
    // the stream's own buffer.
    std::unique_ptr<DropinPendingStream> out;
    std::unique_ptr<VrJCompressor> codec;
    std::unique_ptr<VrJCInfoHeader> header;
    VrJSegmentList segments;  // only the Adobe flag; markers go straight to out
    // Frame plan, fixed by jpeg_start_compress or jpeg_write_coefficients.
    VrJCompressor::OutputParams params{};
    VrJCompressor::CompSampling sampling[MAX_COMPONENTS]{};
    int compIds[MAX_COMPONENTS]{};
    int codecTq[MAX_COMPONENTS]{};  // the table slot the codec gives each component
    bool firstTableOnly = false;    // every component takes component 0's table
    int accurate = 0;
    int rowForm = ROWS_DIRECT;
    int pixelSize = 0;  // client bytes per pixel
    int rOff = 0, gOff = 1, bOff = 2;
    std::unique_ptr<unsigned char[]> rowBuf;    // one converted row
    std::unique_ptr<short[]> lumaBuf;           // Y, Cb, Cr of one row (ROWS_LUMA)
    std::unique_ptr<unsigned char[]> rawRows;   // jpeg_write_raw_data: one MCU row, interleaved
    unsigned markerLeft = 0;                    // bytes jpeg_write_m_byte still owes
    std::unique_ptr<VrJSegmentList> iccChunks;  // jpeg_write_icc_profile's, while it writes
    bool heldRow = false;      // the codec took rows that the client is told are not accepted
    JDIMENSION heldLines = 0;  // how many, for raw data
    jvirt_barray_ptr* coefArrays = nullptr;  // jpeg_write_coefficients
    // The scans the file gets (the client's script, or one scan of every
    // component with its table slots), and the client's Huffman tables by
    // slot when they are not optimized (built by dropin_codec_options).
    std::vector<VrJScanInfo> scans;
    int totalPasses = 1;  // as libjpeg counts them for the progress monitor
    bool clientTables = false;
    std::unique_ptr<VrJHuffTbl> dcTables[NUM_HUFF_TBLS], acTables[NUM_HUFF_TBLS];
    const VrJHuffTbl* dcSlots[NUM_HUFF_TBLS] = {};
    const VrJHuffTbl* acSlots[NUM_HUFF_TBLS] = {};
};

// A client's enumeration field as the int it may really hold: a value
// outside the enumeration must not be loaded as the enum type.
template <class E>
inline int dropin_enum(const E& value) {
    static_assert(sizeof(E) == sizeof(int), "libjpeg's enumerations are int-sized");
    int v;
    std::memcpy(&v, &value, sizeof v);
    return v;
}

// jpeg_set_colorspace with the colour space as an int.
void dropin_set_colorspace(j_compress_ptr cinfo, int colorspace);

// The state, created on first use; null (after error_exit) when memory fails.
jpeg_comp_master* dropin_compress_state(j_compress_ptr cinfo);

// Hands the pending bytes to the destination manager. False when it
// suspended (empty_output_buffer returned FALSE); the rest stays pending.
bool dropin_compress_drain(j_compress_ptr cinfo);

// The codec's quant table at quality 50 (its standard table) as libjpeg's
// basic table; chroma selects the chrominance one.
void dropin_std_quant_values(int chroma, unsigned int* out);

// Writes SOI, a JFIF APP0 when asked and readies the state for markers:
// the start of both jpeg_start_compress and jpeg_write_coefficients.
// Plain frame; false after error_exit.
bool dropin_compress_begin(j_compress_ptr cinfo);

// The checks of the frame parameters that jpeg_start_compress and
// jpeg_write_coefficients share, the codec's parameters from them and the
// derived fields libjpeg fills in. Plain frame; false after error_exit.
bool dropin_compress_plan(j_compress_ptr cinfo, jpeg_comp_master* st);

// The rows of a realized block array at least width x rows blocks large,
// else null (virtual_arrays.cpp; no error is raised).
JBLOCKARRAY dropin_barray_rows(jvirt_barray_ptr ptr, JDIMENSION width, JDIMENSION rows);

// The codec's options for the frame dropin_compress_plan made: the scan
// script and the client's Huffman tables (built here). Inside dropin_run only.
void dropin_codec_options(j_compress_ptr cinfo, jpeg_comp_master* st, VrJCompressor::Options* o);

// jpeg_finish_compress after jpeg_write_coefficients: the frame and every
// band from the virtual arrays (coefficients.cpp). Plain frame; false after
// error_exit.
bool dropin_write_coefficient_data(j_compress_ptr cinfo);

#endif
