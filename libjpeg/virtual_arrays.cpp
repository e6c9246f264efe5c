// virtual_arrays: the memory manager's virtual sample and block arrays, held wholly in memory.
#include <cstring>

#include "compress_internal.h"

// Both kinds share one list per pool; the storage comes from the same pool,
// so freeing the pool frees it and the list is simply dropped.
struct VirtualArrayHead {
    VirtualArrayHead* next;
    // Tells the realize loop which control struct encloses this head, 0 for samples and 1 for
    // blocks; a wrong value would make its cast reach the wrong type.
    int isBlocks;
    JDIMENSION width;  // samples or blocks per row
    JDIMENSION rows;
    // Largest row count a single access may ask for. Storage isn't sized by it, since realizing
    // allocates all rows at once.
    JDIMENSION maxaccess;
    boolean preZero;
};

struct jvirt_sarray_control {
    // Must stay the first member, here and in the block variant: the list stores head pointers,
    // and realizing casts them back to the enclosing struct.
    VirtualArrayHead head;
    JSAMPARRAY mem;
};

struct jvirt_barray_control {
    VirtualArrayHead head;
    JBLOCKARRAY mem;
};

namespace {

bool request_check(j_common_ptr cinfo, int pool_id) {
    // libjpeg hands virtual arrays out of the image pool only.
    if (pool_id != JPOOL_IMAGE) {
        dropin_raise(cinfo, JERR_BAD_POOL_ID, pool_id);
        return false;
    }
    return true;
}

void link(j_common_ptr cinfo, int pool_id, VirtualArrayHead* head, int isBlocks, JDIMENSION width,
          JDIMENSION rows, JDIMENSION maxaccess, boolean preZero) {
    void** list = dropin_virtual_array_list(cinfo, pool_id);
    // Pushes at the front, so the old first entry has to be saved here before the slot is
    // overwritten below.
    head->next = static_cast<VirtualArrayHead*>(*list);
    head->isBlocks = isBlocks;
    head->width = width;
    head->rows = rows;
    head->maxaccess = maxaccess;
    head->preZero = preZero;
    *list = head;
}

}  // namespace

jvirt_sarray_ptr dropin_request_virt_sarray(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                            JDIMENSION samplesperrow, JDIMENSION numrows,
                                            JDIMENSION maxaccess) {
    if (!request_check(cinfo, pool_id)) return nullptr;
    auto* p = static_cast<jvirt_sarray_control*>(
        dropin_alloc(cinfo, pool_id, sizeof(jvirt_sarray_control)));
    if (!p) return nullptr;
    // A null mem marks the array as requested but not realized; accesses are refused until
    // realizing fills it in.
    p->mem = nullptr;
    link(cinfo, pool_id, &p->head, 0, samplesperrow, numrows, maxaccess, pre_zero);
    return p;
}

jvirt_barray_ptr dropin_request_virt_barray(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                            JDIMENSION blocksperrow, JDIMENSION numrows,
                                            JDIMENSION maxaccess) {
    if (!request_check(cinfo, pool_id)) return nullptr;
    auto* p = static_cast<jvirt_barray_control*>(
        dropin_alloc(cinfo, pool_id, sizeof(jvirt_barray_control)));
    if (!p) return nullptr;
    p->mem = nullptr;
    link(cinfo, pool_id, &p->head, 1, blocksperrow, numrows, maxaccess, pre_zero);
    return p;
}

void dropin_realize_virt_arrays(j_common_ptr cinfo) {
    // Everything stays in memory (no backing store). Storage is always
    // cleared: a client that reads before it writes sees zeros, never stale
    // heap bytes.
    for (int pool = JPOOL_PERMANENT; pool < JPOOL_NUMPOOLS; ++pool) {
        for (auto* h = static_cast<VirtualArrayHead*>(*dropin_virtual_array_list(cinfo, pool)); h;
             h = h->next) {
            // A zero dimension is raised to 1 for the allocation only. The head keeps the 0, so
            // access checks still go by the requested size.
            const JDIMENSION rows = h->rows ? h->rows : 1;
            const JDIMENSION width = h->width ? h->width : 1;
            if (h->isBlocks) {
                auto* b = reinterpret_cast<jvirt_barray_control*>(h);
                // Arrays realized by an earlier call keep their storage and contents, so further
                // arrays can be requested and realized later.
                if (b->mem) continue;
                JBLOCKARRAY mem = (*cinfo->mem->alloc_barray)(cinfo, pool, width, rows);
                // Stops at the first failed allocation; this array and those not yet reached keep
                // their null mem, and accessing them raises an error.
                if (!mem) return;
                for (JDIMENSION r = 0; r < rows; ++r)
                    std::memset(mem[r], 0, static_cast<std::size_t>(width) * sizeof(JBLOCK));
                b->mem = mem;
            } else {
                auto* s = reinterpret_cast<jvirt_sarray_control*>(h);
                if (s->mem) continue;
                JSAMPARRAY mem = (*cinfo->mem->alloc_sarray)(cinfo, pool, width, rows);
                if (!mem) return;
                for (JDIMENSION r = 0; r < rows; ++r) std::memset(mem[r], 0, width);
                s->mem = mem;
            }
        }
    }
}

namespace {

bool access_check(j_common_ptr cinfo, const VirtualArrayHead* h, bool realized,
                  JDIMENSION start_row, JDIMENSION num_rows) {
    // The order matters: start_row is tested against rows first, so the unsigned subtraction can't
    // wrap, and no sum is formed that could overflow. With 10 rows, start 8 and count 3 fails
    // because 3 > 2, while start 10 with count 0 passes.
    if (!h || !realized || num_rows > h->maxaccess || start_row > h->rows ||
        num_rows > h->rows - start_row) {
        dropin_raise(cinfo, JERR_BAD_VIRTUAL_ACCESS);
        return false;
    }
    return true;
}

}  // namespace

JSAMPARRAY dropin_access_virt_sarray(j_common_ptr cinfo, jvirt_sarray_ptr ptr, JDIMENSION start_row,
                                     JDIMENSION num_rows, boolean /*writable*/) {
    if (!access_check(cinfo, ptr ? &ptr->head : nullptr, ptr && ptr->mem, start_row, num_rows))
        return nullptr;
    // Returns a pointer into the row table, not a copy, so writes through it land in the array
    // directly and need no write-back.
    return ptr->mem + start_row;
}

JBLOCKARRAY dropin_access_virt_barray(j_common_ptr cinfo, jvirt_barray_ptr ptr,
                                      JDIMENSION start_row, JDIMENSION num_rows,
                                      boolean /*writable*/) {
    if (!access_check(cinfo, ptr ? &ptr->head : nullptr, ptr && ptr->mem, start_row, num_rows))
        return nullptr;
    return ptr->mem + start_row;
}

// Gives the whole row table at once, without the maxaccess limit. An unrealized or too small array
// yields null and raises no error, so the caller has to test the result.
JBLOCKARRAY dropin_barray_rows(jvirt_barray_ptr ptr, JDIMENSION width, JDIMENSION rows) {
    if (!ptr || !ptr->mem || ptr->head.width < width || ptr->head.rows < rows) return nullptr;
    return ptr->mem;
}
