// memory: the memory manager's pools, jpeg_abort / jpeg_destroy and the small exported utilities.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dropin_internal.h"

namespace {

// Every allocation is one malloc block, chained in its pool.
struct PoolBlock {
    // New blocks go in at the head, so a pool is freed newest first.
    PoolBlock* next;
    std::size_t size;
    // First byte of the payload, which runs on past the declared array. The alignment makes the
    // pointer handed out fit for any standard type.
    alignas(alignof(std::max_align_t)) unsigned char data[1];
};

struct DropinMemory {
    // Being first is what lets memory_of cast the public pointer back to the whole structure.
    jpeg_memory_mgr pub;  // first: cinfo->mem points here
    PoolBlock* pools[JPOOL_NUMPOOLS];
    void* virtualArrays[JPOOL_NUMPOOLS];
};

// Above this one request is refused rather than tried: sizes come from
// client and stream values.
constexpr std::size_t kMaxRequest = static_cast<std::size_t>(1) << 40;

// Valid only for a manager made by dropin_memory_init.
DropinMemory* memory_of(j_common_ptr cinfo) { return reinterpret_cast<DropinMemory*>(cinfo->mem); }

void* alloc_small(j_common_ptr cinfo, int pool_id, size_t size) {
    return dropin_alloc(cinfo, pool_id, size);
}

// Builds the whole array in one pool block: the row pointers, padding up to a 32-byte boundary,
// then the rows. Freeing the pool therefore releases everything together.
JSAMPARRAY alloc_sarray(j_common_ptr cinfo, int pool_id, JDIMENSION samplesperrow,
                        JDIMENSION numrows) {
    const std::size_t rowBytes = static_cast<std::size_t>(samplesperrow) * sizeof(JSAMPLE);
    const std::size_t pointers = static_cast<std::size_t>(numrows) * sizeof(JSAMPROW);
    // Dividing the limit instead of multiplying the sizes avoids overflow, and the test for zero
    // rows avoids dividing by zero.
    if (numrows != 0 && rowBytes > kMaxRequest / numrows) {
        dropin_raise(cinfo, JERR_WIDTH_OVERFLOW);
        return nullptr;
    }
    // Rows start on aligned boundaries, as libjpeg's do.
    const std::size_t stride = (rowBytes + 31) & ~static_cast<std::size_t>(31);
    // The extra 32 bytes leave room to align the first row. With one-byte samples and 8-byte
    // pointers, 10 rows of 100 samples have a stride of 128 and request 80 + 32 + 1280 = 1392
    // bytes.
    auto* block = static_cast<unsigned char*>(
        dropin_alloc(cinfo, pool_id, pointers + 32 + stride * static_cast<std::size_t>(numrows)));
    if (!block) return nullptr;
    auto** rows = reinterpret_cast<JSAMPROW*>(block);
    unsigned char* base = block + pointers;
    // The outer remainder turns a full step of 32 into 0: an address 16 past a boundary moves up
    // by 16, an aligned one stays put.
    base += (32 - reinterpret_cast<std::uintptr_t>(base) % 32) % 32;
    for (JDIMENSION r = 0; r < numrows; ++r) rows[r] = base + stride * r;
    return rows;
}

// Same single-block layout as alloc_sarray, but without padding: the rows are contiguous, so with
// 10 blocks per row, row 2 starts at block 20.
JBLOCKARRAY alloc_barray(j_common_ptr cinfo, int pool_id, JDIMENSION blocksperrow,
                         JDIMENSION numrows) {
    const std::size_t rowBytes = static_cast<std::size_t>(blocksperrow) * sizeof(JBLOCK);
    const std::size_t pointers = static_cast<std::size_t>(numrows) * sizeof(JBLOCKROW);
    if (numrows != 0 && rowBytes > kMaxRequest / numrows) {
        dropin_raise(cinfo, JERR_WIDTH_OVERFLOW);
        return nullptr;
    }
    auto* block = static_cast<unsigned char*>(
        dropin_alloc(cinfo, pool_id, pointers + rowBytes * static_cast<std::size_t>(numrows)));
    if (!block) return nullptr;
    auto** rows = reinterpret_cast<JBLOCKROW*>(block);
    auto* base = reinterpret_cast<JBLOCK*>(block + pointers);
    for (JDIMENSION r = 0; r < numrows; ++r)
        rows[r] = base + static_cast<std::size_t>(blocksperrow) * r;
    return rows;
}

void free_pool(j_common_ptr cinfo, int pool_id) {
    DropinMemory* mem = memory_of(cinfo);
    if (pool_id < 0 || pool_id >= JPOOL_NUMPOOLS) {
        dropin_raise(cinfo, JERR_BAD_POOL_ID, pool_id);
        return;
    }
    // The chain is detached before anything is freed, leaving the pool empty and ready for reuse.
    // The virtual array list is reset along with it.
    PoolBlock* b = mem->pools[pool_id];
    mem->pools[pool_id] = nullptr;
    mem->virtualArrays[pool_id] = nullptr;
    while (b) {
        // The link lives inside the block, so it must be read before the block is freed.
        PoolBlock* next = b->next;
        std::free(b);
        b = next;
    }
}

void self_destruct(j_common_ptr cinfo) {
    // Runs down to and including the permanent pool, unlike jpeg_abort. The manager itself is
    // freed last because free_pool reads the chain heads from it.
    for (int pool = JPOOL_NUMPOOLS - 1; pool >= JPOOL_PERMANENT; --pool) free_pool(cinfo, pool);
    std::free(cinfo->mem);
    cinfo->mem = nullptr;
}

}  // namespace

// Source of all pool memory here. The contents are uninitialised, and blocks are not freed singly:
// they live until their pool is freed.
void* dropin_alloc(j_common_ptr cinfo, int pool_id, std::size_t size) {
    DropinMemory* mem = memory_of(cinfo);
    if (pool_id < 0 || pool_id >= JPOOL_NUMPOOLS) {
        dropin_raise(cinfo, JERR_BAD_POOL_ID, pool_id);
        return nullptr;
    }
    // Checked before the header size is added, so that the sum below cannot wrap. The parameters 1
    // and 2 tell a refused request from a failed malloc.
    if (size > kMaxRequest) {
        dropin_raise(cinfo, JERR_OUT_OF_MEMORY, 1);
        return nullptr;
    }
    // A request for 0 bytes still gets one byte of payload, so the result is a valid, distinct
    // pointer.
    auto* b = static_cast<PoolBlock*>(std::malloc(offsetof(PoolBlock, data) + (size ? size : 1)));
    if (!b) {
        dropin_raise(cinfo, JERR_OUT_OF_MEMORY, 2);
        return nullptr;
    }
    b->size = size;
    b->next = mem->pools[pool_id];
    mem->pools[pool_id] = b;
    return b->data;
}

// Returns the address of the list head, so the caller can replace the head itself. pool_id must be
// a valid pool index.
void** dropin_virtual_array_list(j_common_ptr cinfo, int pool_id) {
    return &memory_of(cinfo)->virtualArrays[pool_id];
}

bool dropin_memory_init(j_common_ptr cinfo) {
    // Cleared first because a failed calloc raises an error, and the default handler then calls
    // jpeg_destroy, which relies on a null mem to stop early.
    cinfo->mem = nullptr;
    // Zeroed memory gives every pool and virtual array list an empty start.
    auto* mem = static_cast<DropinMemory*>(std::calloc(1, sizeof(DropinMemory)));
    if (!mem) {
        dropin_raise(cinfo, JERR_OUT_OF_MEMORY, 0);
        return false;
    }
    mem->pub.alloc_small = alloc_small;
    // Large requests take the same path as small ones, as each allocation is its own malloc block.
    mem->pub.alloc_large = alloc_small;
    mem->pub.alloc_sarray = alloc_sarray;
    mem->pub.alloc_barray = alloc_barray;
    mem->pub.request_virt_sarray = dropin_request_virt_sarray;
    mem->pub.request_virt_barray = dropin_request_virt_barray;
    mem->pub.realize_virt_arrays = dropin_realize_virt_arrays;
    mem->pub.access_virt_sarray = dropin_access_virt_sarray;
    mem->pub.access_virt_barray = dropin_access_virt_barray;
    mem->pub.free_pool = free_pool;
    mem->pub.self_destruct = self_destruct;
    mem->pub.max_alloc_chunk = 1000000000L;
    mem->pub.max_memory_to_use = 0;
    // JPEGMEM, as libjpeg reads it: a limit in kilobytes (or "m" megabytes).
    if (const char* env = std::getenv("JPEGMEM")) {
        char unit = 'x';
        long value = 0;
        // One converted item is enough: without a suffix, unit keeps its 'x'. "500" gives 500,000
        // bytes, and "20m" becomes 20,000 and then 20,000,000.
        if (std::sscanf(env, "%ld%c", &value, &unit) > 0) {
            if (unit == 'm' || unit == 'M') value *= 1000L;
            mem->pub.max_memory_to_use = value * 1000L;
        }
    }
    cinfo->mem = &mem->pub;
    return true;
}

extern "C" {

// Returns the object to its start state for reuse. The permanent pool survives, and with it the
// tables allocated by jpeg_alloc_quant_table and jpeg_alloc_huff_table.
void jpeg_abort(j_common_ptr cinfo) {
    if (!cinfo->mem) return;
    if (cinfo->is_decompressor)
        dropin_decompress_abort(reinterpret_cast<j_decompress_ptr>(cinfo));
    else
        dropin_compress_abort(reinterpret_cast<j_compress_ptr>(cinfo));
    for (int pool = JPOOL_NUMPOOLS - 1; pool > JPOOL_PERMANENT; --pool)
        (*cinfo->mem->free_pool)(cinfo, pool);
    if (cinfo->is_decompressor) {
        cinfo->global_state = DROPIN_DSTATE_START;
        // Clients read this public field, so it must not keep leading to the aborted image's
        // markers.
        reinterpret_cast<j_decompress_ptr>(cinfo)->marker_list = nullptr;
    } else {
        cinfo->global_state = DROPIN_CSTATE_START;
    }
}

void jpeg_destroy(j_common_ptr cinfo) {
    // Creation clears mem before anything can fail: without it nothing
    // else of the object is set.
    if (!cinfo->mem) {
        cinfo->global_state = 0;
        return;
    }
    // The coder's release step runs while the pools still exist; self_destruct then frees them and
    // the manager.
    if (cinfo->is_decompressor)
        dropin_decompress_release(reinterpret_cast<j_decompress_ptr>(cinfo));
    else
        dropin_compress_release(reinterpret_cast<j_compress_ptr>(cinfo));
    if (cinfo->mem) (*cinfo->mem->self_destruct)(cinfo);
    // A null mem makes a second jpeg_destroy, or a later jpeg_abort, take its early return.
    cinfo->mem = nullptr;
    cinfo->global_state = 0;
}

JQUANT_TBL* jpeg_alloc_quant_table(j_common_ptr cinfo) {
    auto* tbl = static_cast<JQUANT_TBL*>(
        (*cinfo->mem->alloc_small)(cinfo, JPOOL_PERMANENT, sizeof(JQUANT_TBL)));
    // FALSE marks the table as not yet written to a stream. The quantisation values are left for
    // the caller to fill in.
    if (tbl) tbl->sent_table = FALSE;
    return tbl;
}

JHUFF_TBL* jpeg_alloc_huff_table(j_common_ptr cinfo) {
    auto* tbl = static_cast<JHUFF_TBL*>(
        (*cinfo->mem->alloc_small)(cinfo, JPOOL_PERMANENT, sizeof(JHUFF_TBL)));
    if (tbl) {
        std::memset(tbl, 0, sizeof(*tbl));
        tbl->sent_table = FALSE;
    }
    return tbl;
}

// Rounds the quotient up for a >= 0 and b > 0: 17 and 8 give 24 / 8 = 3.
long jdiv_round_up(long a, long b) { return (a + b - 1L) / b; }

// Rounds a up to a multiple of b, for the same ranges: 20 and 8 give 27 - 3 = 24.
long jround_up(long a, long b) {
    a += b - 1L;
    return a - (a % b);
}

// Goes through the row pointers, so rows need not be adjacent in memory. As memcpy is used, a
// source row and its destination must not overlap.
void jcopy_sample_rows(JSAMPARRAY input_array, int source_row, JSAMPARRAY output_array,
                       int dest_row, int num_rows, JDIMENSION num_cols) {
    for (int r = 0; r < num_rows; ++r)
        std::memcpy(output_array[dest_row + r], input_array[source_row + r],
                    static_cast<std::size_t>(num_cols) * sizeof(JSAMPLE));
}

void jcopy_block_row(JBLOCKROW input_row, JBLOCKROW output_row, JDIMENSION num_blocks) {
    std::memcpy(output_row, input_row, static_cast<std::size_t>(num_blocks) * sizeof(JBLOCK));
}

void jzero_far(void* target, size_t bytestozero) { std::memset(target, 0, bytestozero); }

// The system-dependent allocation layer: plain malloc, no backing store.
void* jpeg_get_small(j_common_ptr, size_t sizeofobject) { return std::malloc(sizeofobject); }
void jpeg_free_small(j_common_ptr, void* object, size_t) { std::free(object); }
void* jpeg_get_large(j_common_ptr, size_t sizeofobject) { return std::malloc(sizeofobject); }
void jpeg_free_large(j_common_ptr, void* object, size_t) { std::free(object); }
// Claims that the full amount wanted is available, which matches having no backing store to fall
// back on.
size_t jpeg_mem_available(j_common_ptr, size_t, size_t max_bytes_needed, size_t) {
    return max_bytes_needed;
}
void jpeg_open_backing_store(j_common_ptr cinfo, void*, long) {
    dropin_raise(cinfo, JERR_NO_BACKING_STORE);
}
long jpeg_mem_init(j_common_ptr) { return 0; }
void jpeg_mem_term(j_common_ptr) {}
// The result is dropped; a failure is reported through the error manager.
void jinit_memory_mgr(j_common_ptr cinfo) { dropin_memory_init(cinfo); }

// Natural order of the zigzag positions, with 16 extra entries so that a
// corrupt run past 63 lands on a harmless position.
extern const int jpeg_natural_order[];
// Maps a zigzag index to row * 8 + column: index 2 gives 8, which is row 1, column 0. Indexes 64
// to 79 all give 63, so a run of 15 from position 60 still stays inside the block.
const int jpeg_natural_order[DCTSIZE2 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33,
    40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36,
    29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54,
    47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

}  // extern "C"
