// The decoding options' output path: scaled and accurate transforms into
// component planes, replicating or smooth upsampling, and row colour conversion.
#ifndef VRJ_DECODE_OPTIONS_H
#define VRJ_DECODE_OPTIONS_H

#include <cstddef>
#include <cstdint>

#include "common/internal.h"

// ---------------------------------------------------------------------------
// Kernels. Transforms read count blocks, stride values apart, whose
// coefficients lie in the decoders' storage order (natural, or transposed
// when transposed is non-zero); q holds the 64 raw quantization values in
// the same order (low 16 bits). The first pass always runs over the vertical
// frequencies, so both orders give the same samples. Sample (y, x) of block i
// goes to out + i x step + y x outStride + x.
// ---------------------------------------------------------------------------

typedef void (*VrJIdctBytesFn)(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed);

// Upsampling of one row of n component samples to 2n: in[-1] and in[n] must
// be readable (the caller replicates the edge samples there).
typedef void (*VrJUpsample21Fn)(const unsigned char* in, unsigned n, unsigned char* out);
// The same with the vertical triangle: near is the sample row the output
// row lies in, far the neighbouring row on the output row's side.
typedef void (*VrJUpsample22Fn)(const unsigned char* near, const unsigned char* far, unsigned n,
                                unsigned char* out);
// n pixels of Y, Cb and Cr samples to R, G, B, with the colour tables.
typedef void (*VrJYccRowFn)(const unsigned char* y, const unsigned char* cb,
                            const unsigned char* cr, unsigned n, unsigned char* out);
// The samples (low 8 bits) of count 8 x 8 blocks, stride values apart, as
// bytes: row y of block i at out + i x step + y x outStride.
typedef void (*VrJPackFn)(const short* block, int stride, unsigned count, unsigned char* out,
                          int step, std::ptrdiff_t outStride);
// Every one of n samples (replication at half the output's columns).
typedef void (*VrJDupFn)(const unsigned char* in, unsigned n, unsigned char* out);

struct VrJOptionKernels {
    VrJIdctBytesFn Accurate8;  // 8 x 8 samples, 32-bit accurate transform
    VrJIdctBytesFn Scaled4;    // 4 x 4 samples from the lowest 4 x 4 coefficients
    VrJIdctBytesFn Scaled2;    // 2 x 2 samples
    VrJIdctBytesFn Scaled1;    // the DC sample
    VrJUpsample21Fn Smooth21;
    VrJUpsample22Fn Smooth22;
    VrJYccRowFn YccRgb;
    VrJDupFn Dup;
    VrJPackFn Pack;
    const char* Name;
};

extern const VrJOptionKernels vrj_option_portable;
#if VRJ_X86
// The SIMD groups, built only for x86; the kernel table takes them where the
// processor runs them.
extern const VrJOptionKernels vrj_option_sse2;
extern const VrJOptionKernels vrj_option_ssse3;  // SSE2 with pshufb interleaving
extern const VrJOptionKernels vrj_option_avx2;   // SSSE3 with the AVX2 row conversion and transform
#endif

// The group of a kernel table (its Options entry).
const VrJOptionKernels& vrj_option_kernels(const VrJKernelSet& set);

// Individual kernels, for the tests that prove the forms identical.
void vrj_idct_accurate_portable(const short* block, int stride, const short* q, unsigned count,
                                unsigned char* out, int step, std::ptrdiff_t outStride,
                                int transposed);
void vrj_idct_accurate_sse2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_idct_scaled4_portable(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed);
void vrj_idct_scaled2_portable(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed);
void vrj_idct_scaled1_portable(const short* block, int stride, const short* q, unsigned count,
                               unsigned char* out, int step, std::ptrdiff_t outStride,
                               int transposed);
void vrj_upsample21_portable(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample22_portable(const unsigned char* near, const unsigned char* far, unsigned n,
                             unsigned char* out);
void vrj_upsample21_sse2(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample22_sse2(const unsigned char* near, const unsigned char* far, unsigned n,
                         unsigned char* out);
void vrj_ycc_rgb_row_portable(const unsigned char* y, const unsigned char* cb,
                              const unsigned char* cr, unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_sse2(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                          unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_avx2(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                          unsigned n, unsigned char* out);
void vrj_ycc_rgb_row_ssse3(const unsigned char* y, const unsigned char* cb, const unsigned char* cr,
                           unsigned n, unsigned char* out);
void vrj_idct_accurate_avx2(const short* block, int stride, const short* q, unsigned count,
                            unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_idct_scaled4_sse2(const short* block, int stride, const short* q, unsigned count,
                           unsigned char* out, int step, std::ptrdiff_t outStride, int transposed);
void vrj_pack_blocks_portable(const short* block, int stride, unsigned count, unsigned char* out,
                              int step, std::ptrdiff_t outStride);
void vrj_pack_blocks_sse2(const short* block, int stride, unsigned count, unsigned char* out,
                          int step, std::ptrdiff_t outStride);
void vrj_upsample_dup_portable(const unsigned char* in, unsigned n, unsigned char* out);
void vrj_upsample_dup_sse2(const unsigned char* in, unsigned n, unsigned char* out);

// ---------------------------------------------------------------------------
// The path's state, owned by the decompressor.
// ---------------------------------------------------------------------------

// A byte block from the base allocator, released with its owner.
struct VrJBytes {
    unsigned char* Ptr = nullptr;
    VrJBytes() = default;
    VrJBytes(const VrJBytes&) = delete;
    VrJBytes& operator=(const VrJBytes&) = delete;
    ~VrJBytes() { VrOperatorDelete(Ptr); }
    void allocate(std::size_t n) { Ptr = static_cast<unsigned char*>(vrj_alloc(n, 1)); }
};

enum VrJUpsampleMode {
    VrJUp_Full = 0,   // the component has the largest factors: its rows are the output's
    VrJUp_Replicate,  // nearest sample, through the column map
    VrJUp_Smooth21,   // half the largest h, full v: horizontal triangle
    VrJUp_Smooth22    // half the largest h and v: both triangles
};

enum VrJRowConversion {
    VrJRow_Interleave = 0,  // the components' samples in frame order
    VrJRow_YccRgb,
    VrJRow_YcckCmyk,
    VrJRow_Luma,  // component 0 alone
    VrJRow_GrayRgb,
    VrJRow_CmykRgb,
    VrJRow_YcckRgb
};

struct VrJOutputPlane {
    int H = 1, V = 1;
    int K = 8;                       // samples per block side: 8 / scale, or more (see below)
    int Rows = 0;                    // sample rows per band: V x K
    std::size_t Width = 0;           // samples per row over the padded width: MCUs x H x K
    std::size_t Stride = 0;          // bytes between rows, with room for the edge samples
    unsigned char* Slot[2] = {};     // a band of rows each (the second only when delayed)
    unsigned char* Above = nullptr;  // the last row of the band before the emitted one
    VrJUpsampleMode Mode = VrJUp_Full;
    bool Used = true;               // false: the conversion does not read this component
    int* ColumnMap = nullptr;       // replicating: output column -> sample column
    unsigned char* Wide = nullptr;  // one upsampled row, output padded width
    short Quant[64] = {};           // raw quantization values in storage order
};

// One scan as the option path plans it: a progressive AC scan may go
// undecoded when no output sample reads its coefficients.
struct VrJScanUse {
    int Comp;   // the component of an AC scan; -1 for a DC or sequential scan
    bool Used;  // the scan has a component the output reads
    int Ss, Se, Ah;
    bool Keep;
};

struct VrJOutputPath {
    static void* operator new(std::size_t size) { return vrj_alloc(1, size); }
    static void operator delete(void* p) { VrOperatorDelete(p); }

    const VrJOptionKernels* Kernels = nullptr;
    int Scale = 1;  // 1, 2, 4, 8
    int K = 8;      // samples per block side: 8 / Scale
    int Accurate = 0;
    int Delayed = 0;     // a band is delivered after the next one is decoded (smooth vertical)
    int Transposed = 0;  // the decoders store coefficients transposed
    VrJRowConversion Conversion = VrJRow_Interleave;
    std::uint32_t Bands = 0;    // MCU rows of the image
    std::uint32_t Decoded = 0;  // bands decoded so far
    std::uint32_t Emitted = 0;  // bands delivered so far
    // Tolerant mode, bands of zeros (every scan's data ended before them):
    // a plane slot holding one, and rows made from such planes alone, are
    // kept rather than made again.
    bool SlotZero[2] = {false, false};
    bool AboveZero = false;  // the saved upper neighbour row comes from one
    bool RowsZero = false;   // the row held was made from zero planes alone
    // The band whose rows are delivered: its index, plane slot, and whether
    // its rows come from zero planes alone.
    std::uint32_t EmitBand = 0;
    int EmitSlot = 0;
    bool EmitZeros = false;
    std::size_t OutPadded = 0;  // output pixels per band row: MCUs x largest h x k
    VrJOutputPlane Planes[8];
    VrJBytes Memory;  // every plane buffer, map and wide row
    VrJBytes ColumnMaps;
    VrJBytes ScanMemory;          // Scans, grown by doubling
    VrJScanUse* Scans = nullptr;  // one per decoder, in stream order
    int ScanCount = 0, ScanCap = 0;
};

// Notes the scan whose decoder was just added.
void vrj_output_note_scan(VrJOutputPath& path, const VrJScanInfo& scan, bool progressive);
// Once all scans are noted: which decoders must run. Going from the last
// scan back, an AC scan is kept when its band meets the coefficients the
// component's transform reads or a later kept refinement scan of the same
// component (refinement reads the history of every coefficient of its band).
void vrj_output_plan_scans(VrJOutputPath& path);

// Whether ConvertColorSpace with ExtendedConversion may deliver out from a
// frame of comps components in colour space in.
inline bool vrj_extended_conversion(VrJColorSpace in, int comps, VrJColorSpace out) {
    if (out == VrJCS_Gray)
        return (in == VrJCS_YCbCr && comps == 3) || (in == VrJCS_YCCK && comps == 4);
    if (out == VrJCS_RGB)
        return (in == VrJCS_Gray && comps == 1) ||
               ((in == VrJCS_CMYK || in == VrJCS_YCCK) && comps == 4);
    return false;
}

// Records a component's raw quantization values (natural order) in the
// decoders' storage order.
inline void vrj_output_quant(VrJOutputPath& path, int comp, const VrJQuantTbl& q) {
    short* t = path.Planes[comp].Quant;
    for (int n = 0; n < 64; ++n)
        t[path.Transposed ? 8 * (n % 8) + n / 8 : n] = static_cast<short>(q[n]);
}
#endif
