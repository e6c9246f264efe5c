// vrjint: library-internal declarations shared by both directions: raising,
// coefficient-order tables, kernel dispatch, colour tables, memory stream.
#ifndef VRJINT_H
#define VRJINT_H

#include "vrjpeg.h"

#include <cstddef>
#include <cstdint>
#include <new>

// Every raise site passes its own file and line (the build maps __FILE__ to
// a path relative to the source tree).
#define VRJ_RAISE(Class) Class::raise(__FILE__, __LINE__)

// Allocates count elements of size bytes through the base allocator, with the
// product checked for overflow; never returns null.
void* vrj_alloc(std::size_t count, std::size_t size);

// The message text for a message id (1-8, 100-102, 200-207, 300).
const char* vrj_message(int id);

// ---------------------------------------------------------------------------
// Coefficient order: entry k is the storage position of zigzag index k.
// Entries 64 to 79 are 0, so corrupt runs stay inside the block.
// ---------------------------------------------------------------------------

extern const int vrj_zigzag[80];    // natural order (row = vertical frequency)
extern const int vrj_zigzag_t[80];  // transposed, for the 16-bit kernel

// ---------------------------------------------------------------------------
// Inverse DCT kernel sets. A set is used as a whole: the preparer turns a
// component's 64 raw quantization values into the kernel's table, the kernel
// transforms count blocks (stride values apart) in place into samples, and
// the decoders store coefficients through Order.
// ---------------------------------------------------------------------------

typedef void (*VrJPrepareFn)(int* qtbl);
typedef void (*VrJIdctFn)(short* block, int stride, const int* qtbl, unsigned count);

struct VrJKernelSet {
    VrJPrepareFn Prepare;
    VrJIdctFn Idct;
    const int* Order;
    const char* Name;
};

enum VrJKernelKind {
    VrJK_Auto = 0,         // what the processor supports (the load-time choice)
    VrJK_Scalar = 1,       // 32-bit scalar set
    VrJK_Mmx16 = 2,        // 16-bit set, fastest available form (SSE2 where present)
    VrJK_Mmx16Portable = 3 // 16-bit set, portable C++ form
};

// The set selected at load (or by the test hook).
const VrJKernelSet& vrj_kernels();
// Internal hook for tests: switch the process-wide selection. Not exported.
void vrj_select_kernels(VrJKernelKind kind);
// The set of one kind, without changing the selection.
const VrJKernelSet& vrj_kernel_set(VrJKernelKind kind);

// Individual kernels, for tests that compare forms.
void vrj_prepare_scalar(int* qtbl);
void vrj_idct_scalar(short* block, int stride, const int* qtbl, unsigned count);
void vrj_prepare_mmx(int* qtbl);
void vrj_idct_mmx_portable(short* block, int stride, const int* qtbl, unsigned count);
void vrj_idct_mmx_sse2(short* block, int stride, const int* qtbl, unsigned count);
bool vrj_cpu_has_mmx();
bool vrj_cpu_has_sse2();

// ---------------------------------------------------------------------------
// Colour tables, built at compile time.
// ---------------------------------------------------------------------------

struct VrJColorTables {
    // Decoder, indexed by a chroma sample 0..255.
    short RCr[256];  // (1436 (i-128) + 512) >> 10
    short BCb[256];  // (1815 (i-128) + 512) >> 10
    short GCr[256];  // (-731 (i-128) + 128) >> 8
    short GCb[256];  // ((-352 (i-128) + 128) >> 8) + 2
    // Encoder, indexed by a difference of two samples + 256 (1..511).
    short YRG[512];   // ((306 d + 128) >> 8) + 2
    short YBG[512];   // (117 d + 128) >> 8
    short CbRG[512];  // ((256 - 173 d) >> 9) + 1
    short CrBG[512];  // ((256 - 83 d) >> 9) + 1
};
extern const VrJColorTables vrj_color;

// ---------------------------------------------------------------------------
// Forward DCT and quantization.
// ---------------------------------------------------------------------------

extern const int vrj_fdct_scale[64];  // round(32768 s_u s_v), natural order
// Transforms count blocks (stride values apart) of samples into quantized
// coefficients in natural order, with the component's 64 divisors.
void vrj_fdct_quantize(short* block, int stride, const int* divisors, unsigned count);
// The portable reference form of the same transform (the SSE2 form must match it).
void vrj_fdct_quantize_portable(short* block, int stride, const int* divisors, unsigned count);

// ---------------------------------------------------------------------------
// Growable memory output stream: each scan's private sink.
// ---------------------------------------------------------------------------

class VrJMemOStream : public VrJOStream {
public:
    VrJMemOStream();
    ~VrJMemOStream() override;
    const unsigned char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }

protected:
    long do_write(const unsigned char* data, unsigned long count) override;
    void do_flush() override;
    void do_copy(VrJOStream* dest) const override;

private:
    unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_capacity;
};

// The growable array behind DecoderInfoArray and EncoderInfoArray: capacity
// grows by step elements, the old ones copied over.
template <class T>
void vrj_grow_array(T*& items, int& capacity, int count, int step, VrMemAlloc* alloc) {
    if (count < capacity) return;
    const int newCap = capacity + step;
    T* fresh = static_cast<T*>(VrOperatorNew(sizeof(T) * static_cast<std::size_t>(newCap), alloc));
    if (!fresh) vr_standard_new_handler(0);
    for (int i = 0; i < newCap; ++i) new (fresh + i) T();
    for (int i = 0; i < count; ++i) fresh[i] = items[i];
    VrOperatorDelete(items);
    items = fresh;
    capacity = newCap;
}

#endif
