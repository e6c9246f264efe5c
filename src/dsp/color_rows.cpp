// Row colour conversion and byte packing of the decoding options (portable
// forms), and their kernels' group in the kernel table.
#include "common/internal.h"
#include "dsp/kernels.h"
#include "dsp/ycc_to_rgb-inl.h"

// Converts planar Y, Cb and Cr rows to interleaved three-byte pixels and packs 8x8 blocks of
// shorts into byte rows. The SIMD converters hand their last pixels, fewer than 16, to the two row
// functions here, so both must round identically or a row's end would differ from its start. The
// functions keep no state, and a constant table groups them with the other portable kernels.
void vrj_ycc_rgb_row_portable(const unsigned char* y, const unsigned char* cb,
                              const unsigned char* cr, unsigned n, unsigned char* out) {
    // The band converters' arithmetic (dsp/ycc_to_rgb-inl.h).
    for (unsigned i = 0; i < n; ++i, out += 3) put_rgb(out, y[i], chroma(cb[i], cr[i]));
}

void vrj_ycc_rgb_row_accurate_portable(const unsigned char* y, const unsigned char* cb,
                                       const unsigned char* cr, unsigned n, unsigned char* out) {
    for (unsigned i = 0; i < n; ++i, out += 3) put_rgb_accurate(out, y[i], cb[i], cr[i]);
}

// stride counts shorts between blocks; step and outStride count bytes. With step 8 and outStride
// 16, row 1 of block 1 starts at byte 8 + 16 = 24.
void vrj_pack_blocks_portable(const short* block, int stride, unsigned count, unsigned char* out,
                              int step, std::ptrdiff_t outStride) {
    for (unsigned i = 0; i < count; ++i) {
        // The cast keeps the product signed; unsigned i would turn a negative stride into a huge
        // offset.
        const short* src = block + static_cast<std::ptrdiff_t>(i) * stride;
        unsigned char* dst = out + static_cast<std::ptrdiff_t>(i) * step;
        // The narrowing keeps the low byte without clamping (256 would become 0), so samples must
        // already lie in 0 to 255.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
                dst[y * outStride + x] = static_cast<unsigned char>(src[8 * y + x]);
    }
}

// Initialized by position, so entries must follow the struct's member order.
const VrJOptionKernels vrj_option_portable = {vrj_idct_accurate_portable,
                                              vrj_idct_scaled4_portable,
                                              vrj_idct_scaled2_portable,
                                              vrj_idct_scaled1_portable,
                                              vrj_upsample21_portable,
                                              vrj_upsample22_portable,
                                              vrj_ycc_rgb_row_portable,
                                              vrj_upsample_dup_portable,
                                              vrj_pack_blocks_portable,
                                              vrj_upsample21_accurate_portable,
                                              vrj_upsample22_accurate_portable,
                                              vrj_ycc_rgb_row_accurate_portable,
                                              vrj_idct_means4_portable,
                                              vrj_idct_means2_portable,
                                              "portable"};

// Options must not be null; the result refers to the set's table, not a copy.
const VrJOptionKernels& vrj_option_kernels(const VrJKernelSet& set) { return *set.Options; }
