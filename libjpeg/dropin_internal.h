// dropin_internal: what the files of the drop-in libjpeg share (C++ only, never installed).
//
// Conventions (see NOTES.md):
// - Every exported function is a plain frame: it may call the client's
//   callbacks (error_exit, emit_message, source and destination methods,
//   progress and marker hooks), all of which may longjmp. Nothing with a
//   destructor may be alive in such a frame when it calls one.
// - Codec work runs inside dropin_run(), which catches every C++ exception
//   and stores its libjpeg message code and parameters in cinfo->err; the
//   exported frame then calls dropin_error_exit() once dropin_run() returned.
// - Client callbacks are never called from inside dropin_run().
#ifndef VRJ_LIBJPEG_DROPIN_INTERNAL_H
#define VRJ_LIBJPEG_DROPIN_INTERNAL_H

#include <cstddef>
#include <cstdio>

// jpeglib.h needs size_t and FILE first.
#include <jerror.h>
#include <jpeglib.h>

// Marker codes the public header leaves out.
enum {
    DROPIN_SOF0 = 0xC0,
    DROPIN_SOI = 0xD8,
    DROPIN_DHT = 0xC4,
    DROPIN_SOS = 0xDA,
    DROPIN_DQT = 0xDB,
    DROPIN_DNL = 0xDC
};

// The system library's exported helpers, declared by its internal header.
extern "C" long jdiv_round_up(long a, long b);
extern "C" long jround_up(long a, long b);

// A client's enum field read as the int it holds: a client may store any
// value there, and one outside the enumeration must not be loaded as one.
template <class E>
inline int dropin_int_of(const E& field) {
    static_assert(sizeof(E) == sizeof(int), "libjpeg's enums are ints");
    int v;
    __builtin_memcpy(&v, &field, sizeof v);
    return v;
}

// libjpeg's global states, as they appear in "Improper call to JPEG library
// in state %d" messages.
enum DropinState {
    DROPIN_CSTATE_START = 100,     // compressor created, parameters may change
    DROPIN_CSTATE_SCANNING = 101,  // jpeg_start_compress done, rows go in
    DROPIN_CSTATE_RAW_OK = 102,    // jpeg_start_compress done with raw data in
    DROPIN_CSTATE_WRCOEFS = 103,   // jpeg_write_coefficients done
    DROPIN_DSTATE_START = 200,     // decompressor created or aborted
    DROPIN_DSTATE_INHEADER = 201,  // jpeg_read_header under way (suspended)
    DROPIN_DSTATE_READY = 202,     // header read, parameters may change
    DROPIN_DSTATE_PRELOAD = 203,   // jpeg_start_decompress gathering input (suspended)
    DROPIN_DSTATE_SCANNING = 205,  // rows come out
    DROPIN_DSTATE_RAW_OK = 206,    // raw data comes out
    DROPIN_DSTATE_BUFIMAGE = 207,  // buffered image: between output passes
    DROPIN_DSTATE_BUFPOST = 208,   // buffered image: inside an output pass
    DROPIN_DSTATE_RDCOEFS = 209,   // jpeg_read_coefficients gathering input (suspended)
    DROPIN_DSTATE_STOPPING = 210   // jpeg_finish_decompress looking for EOI (suspended)
};

// ---------------------------------------------------------------------------
// Errors (errors.cpp)
// ---------------------------------------------------------------------------

// Stores the exception being handled (call only inside a catch block) as
// msg_code and parameters of cinfo->err.
void dropin_store_current_exception(j_common_ptr cinfo) noexcept;

// Runs body (C++ codec work). True when it returned; false when it threw,
// with the error stored in cinfo->err for dropin_error_exit.
template <class F>
inline bool dropin_run(j_common_ptr cinfo, F&& body) noexcept {
    try {
        body();
        return true;
    } catch (...) {
        dropin_store_current_exception(cinfo);
        return false;
    }
}

// Calls the client's error_exit with what cinfo->err holds. Clients longjmp
// out of it; if one returns, so does this, and the caller returns a failure.
void dropin_error_exit(j_common_ptr cinfo);
// Sets the message code and up to four integer parameters, then error_exit.
void dropin_raise(j_common_ptr cinfo, int code, int p0 = 0, int p1 = 0, int p2 = 0, int p3 = 0);
// A corrupt-data warning: emit_message(-1), which counts it in num_warnings.
void dropin_warn(j_common_ptr cinfo, int code, int p0 = 0, int p1 = 0);
// A trace message at level (emit_message(level)).
void dropin_trace(j_common_ptr cinfo, int level, int code, int p0 = 0, int p1 = 0);

// Raises JERR_BAD_STATE unless global_state is one of the given states;
// returns false when it did (and error_exit returned).
bool dropin_check_state(j_common_ptr cinfo, int a, int b = -1, int c = -1, int d = -1);

// ---------------------------------------------------------------------------
// Memory manager (memory.cpp)
// ---------------------------------------------------------------------------

// Installs cinfo->mem; on failure calls error_exit and returns false.
bool dropin_memory_init(j_common_ptr cinfo);
// The pool allocator behind alloc_small / alloc_large: raises
// JERR_OUT_OF_MEMORY or JERR_BAD_POOL_ID through error_exit (plain frames
// only). Memory is aligned for any type and is freed with its pool.
void* dropin_alloc(j_common_ptr cinfo, int pool_id, std::size_t size);
// Heads of the lists of virtual arrays requested in each pool, for the
// virtual array methods (virtual_arrays.cpp); reset when the pool is freed.
void** dropin_virtual_array_list(j_common_ptr cinfo, int pool_id);

// The memory manager's virtual array methods (virtual_arrays.cpp).
jvirt_sarray_ptr dropin_request_virt_sarray(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                            JDIMENSION samplesperrow, JDIMENSION numrows,
                                            JDIMENSION maxaccess);
jvirt_barray_ptr dropin_request_virt_barray(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                            JDIMENSION blocksperrow, JDIMENSION numrows,
                                            JDIMENSION maxaccess);
void dropin_realize_virt_arrays(j_common_ptr cinfo);
JSAMPARRAY dropin_access_virt_sarray(j_common_ptr cinfo, jvirt_sarray_ptr ptr, JDIMENSION start_row,
                                     JDIMENSION num_rows, boolean writable);
JBLOCKARRAY dropin_access_virt_barray(j_common_ptr cinfo, jvirt_barray_ptr ptr,
                                      JDIMENSION start_row, JDIMENSION num_rows, boolean writable);

// ---------------------------------------------------------------------------
// Per-object state hung off cinfo->master (defined by each side)
// ---------------------------------------------------------------------------

// Decompression (decompress.cpp): releases everything of the current image
// (jpeg_abort) or everything at all (jpeg_destroy).
void dropin_decompress_abort(j_decompress_ptr cinfo);
void dropin_decompress_release(j_decompress_ptr cinfo);
// Compression (compress*.cpp): the same for a compressor.
void dropin_compress_abort(j_compress_ptr cinfo);
void dropin_compress_release(j_compress_ptr cinfo);

// The compressed bytes of a decompressor, gathered from its source manager
// (input_gather.cpp). dropin_gather_all reads up to and including EOI:
// JPEG_REACHED_EOI when done, JPEG_SUSPENDED when the source suspended; it
// calls the source's methods and error_exit, so plain frames only.
int dropin_gather_all(j_decompress_ptr cinfo);
// The bytes gathered so far, SOI to EOI once dropin_gather_all is done.
const unsigned char* dropin_gathered_data(j_decompress_ptr cinfo);
std::size_t dropin_gathered_size(j_decompress_ptr cinfo);
// Raises what libjpeg raises when decoding starts over tables the gathered
// headers hold (a DC table with a size over 15); false then. Plain frames.
bool dropin_check_gathered_tables(j_decompress_ptr cinfo);
// libjpeg's corrupt-data warnings for the problem records that a decode of
// data (size bytes) met: kinds are VrJProblemKind values, offsets the
// records' own. The decompress and coefficient paths word damage alike.
// Calls emit_message, so plain frames only.
void dropin_warn_problems(j_decompress_ptr cinfo, const int* kinds, const unsigned long* offsets,
                          int count, const unsigned char* data, std::size_t size);

#endif
