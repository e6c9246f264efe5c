// Library-internal declarations shared by both directions: raising,
// coefficient-order tables, colour tables, memory stream.
#ifndef VRJ_COMMON_INTERNAL_H
#define VRJ_COMMON_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "common/compiler.h"
#include "common/zigzag.h"
#include "vrjpeg.h"

// Every raise site passes its own file and line (the build maps __FILE__ to
// a path relative to the source tree).
#define VRJ_RAISE(Class) Class::raise(__FILE__, __LINE__)

// Allocates count elements of size bytes through the base allocator, with the
// product checked for overflow; never returns null.
void* vrj_alloc(std::size_t count, std::size_t size);

// The message text for a message id (1-8, 100-102, 200-207, 300).
const char* vrj_message(int id);

// The integer a host stored in an enumeration field. Hosts may put any int
// there; reading it through the enumeration type would be undefined for
// values outside its range, so the bytes are copied out instead.
template <class E>
int vrj_enum_value(const E& e) {
    std::underlying_type_t<E> v;
    static_assert(sizeof(v) == sizeof(E), "enumeration layout");
    std::memcpy(&v, &e, sizeof(v));
    return static_cast<int>(v);
}

// The high bit of every byte of w that is 0xFF (and, rarely, of a byte just
// above one: callers take their careful path then, which is still right).
// Both bit coders use it to move eight bytes at once where none needs stuffing.
inline std::uint64_t vrj_ff_bytes(std::uint64_t w) {
    const std::uint64_t x = ~w;
    return (x - 0x0101010101010101u) & ~x & 0x8080808080808080u;
}

// ---------------------------------------------------------------------------
// Coefficient order: entry k is the storage position of zigzag index k.
// Entries 64 to 79 are 0, so corrupt runs stay inside the block.
// ---------------------------------------------------------------------------

// vrj_zigzag: natural order (row = vertical frequency); vrj_zigzag_t:
// transposed, for the 16-bit kernel.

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
// Growable memory output stream: each scan's private sink.
// ---------------------------------------------------------------------------

class VrJMemOStream : public VrJOStream {
public:
    VrJMemOStream();
    ~VrJMemOStream() override;
    const unsigned char* Data() const { return m_data; }
    std::size_t Size() const { return m_size; }
    // Drops everything, keeping the memory.
    void Clear() {
        Flush();
        m_size = 0;
    }

protected:
    long do_write(const unsigned char* data, unsigned long count) override;
    void do_flush() override;
    void do_copy(VrJOStream* dest) const override;

private:
    unsigned char* m_data;
    std::size_t m_size;
    std::size_t m_capacity;
};

// Places a component of a width x height image whose largest factors are
// maxH x maxV in the MCU from block first on, with its sample and block sizes
// rounded up (T.81 A.1.1). Returns the next free block of the MCU.
inline int vrj_place_component(VrJCompInfoEx& c, int first, std::uint32_t width,
                               std::uint32_t height, int maxH, int maxV) {
    const std::uint32_t h = static_cast<std::uint32_t>(c.H), v = static_cast<std::uint32_t>(c.V);
    const std::uint32_t mh = static_cast<std::uint32_t>(maxH);
    const std::uint32_t mv = static_cast<std::uint32_t>(maxV);
    const std::uint32_t w = (h * width + mh - 1) / mh;
    const std::uint32_t ht = (v * height + mv - 1) / mv;
    c.BlocksInMCU = c.H * c.V;
    c.FirstBlock = first;
    c.CompWidth = static_cast<int>(w);
    c.CompHeight = static_cast<int>(ht);
    c.WidthInBlocks = static_cast<int>((w + 7) / 8);
    c.HeightInBlocks = static_cast<int>((ht + 7) / 8);
    return first + c.BlocksInMCU;
}

// T.81 G.1.1.1.1: the spectral selection and successive approximation
// parameters a progressive scan may have.
inline bool vrj_progression_valid(const VrJScanInfo& scan) {
    const int ss = scan.Ss, se = scan.Se, ah = scan.Ah, al = scan.Al;
    if (ss < 0 || ss > 63 || se < ss || se > 63) return false;
    if (ss == 0 && se != 0) return false;
    if (ss != 0 && scan.CompNumber > 1) return false;
    if (ah < 0 || ah > 13 || al < 0 || al > 13) return false;
    return ah == 0 || ah - al == 1;
}

// Records a scan in one component's progress: per zigzag index -1 until sent,
// then the Al of the last scan that sent or refined it. False when the scan
// sends a coefficient again or refines one that is not at bit Ah.
inline bool vrj_record_progress(int* progress, const VrJScanInfo& scan) {
    const int expected = scan.Ah == 0 ? -1 : scan.Ah;
    for (int k = scan.Ss; k <= scan.Se; ++k) {
        if (progress[k] != expected) return false;
        progress[k] = scan.Al;
    }
    return true;
}

// The growable arrays behind DecoderInfoArray and EncoderInfoArray. Append
// grows a full array by step elements (default-constructed, the old ones
// copied over); indexed access throws VrRangeExcept outside the count.
template <class T>
void vrj_array_append(T*& items, int& capacity, int& count, int step, VrMemAlloc* alloc,
                      const T& item) {
    if (count == capacity) {
        const int newCap = capacity + step;
        T* fresh =
            static_cast<T*>(VrOperatorNew(sizeof(T) * static_cast<std::size_t>(newCap), alloc));
        if (!fresh) vr_standard_new_handler(0);
        for (int i = 0; i < newCap; ++i) new (fresh + i) T();
        for (int i = 0; i < count; ++i) fresh[i] = items[i];
        VrOperatorDelete(items);
        items = fresh;
        capacity = newCap;
    }
    items[count++] = item;
}

template <class T>
T& vrj_array_at(T* items, int count, int i) {
    if (i < 0 || i >= count) throw VrRangeExcept();
    return items[i];
}

// The DHT tables written so far while the scans are set up or coded again,
// per id: an encoder's WriteTbls skips a table already written under its id.
struct VrJWrittenTbls {
    VrJHuffTbl* Dc[4] = {nullptr, nullptr, nullptr, nullptr};
    VrJHuffTbl* Ac[4] = {nullptr, nullptr, nullptr, nullptr};
    VrJWrittenTbls() = default;
    VrJWrittenTbls(const VrJWrittenTbls&) = delete;
    VrJWrittenTbls& operator=(const VrJWrittenTbls&) = delete;
    ~VrJWrittenTbls() {
        for (int i = 0; i < 4; ++i) {
            delete Dc[i];
            delete Ac[i];
        }
    }
};

// The blocks of a one-component scan in rows block rows of a band, in scan
// order: each block its own MCU, up to h of them inside each band MCU
// (mcuStride coefficients apart), blocksPerRow to a row. fn(T* block).
// Forced inline, as the coders' lambdas around it: left to the compiler, the
// walk and the decoder's lambda cost the one-component decoder about 8%, the
// bit reader no longer staying in registers.
template <class T, class BlockFn>
VRJ_HOT_INLINE void vrj_for_comp_blocks(T* band, int firstCoef, int rows, int h, int blocksPerRow,
                                        int mcuStride, BlockFn fn) {
    T* rowStart = band + firstCoef;
    for (int r = 0; r < rows; ++r, rowStart += h * 64) {
        T* mcu = rowStart;
        for (int left = blocksPerRow; left > 0; left -= h, mcu += mcuStride) {
            const int n = left < h ? left : h;
            T* blk = mcu;
            for (int i = 0; i < n; ++i, blk += 64) fn(blk);
        }
    }
}

#endif
