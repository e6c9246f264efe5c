/* decompress_api_test: libjpeg's decompression interface as clients use it, on whichever
 * libjpeg.so.62 the loader picks (CTest runs it on the drop-in and on the system library).
 *
 * usage: decompress_api_test BASELINE.jpg PROGRESSIVE.jpg DAMAGED.jpg ICC.jpg
 * Each check compares two ways through the same library (memory source
 * against a suspending source, a plain decode against buffered-image
 * passes, a full decode against cropped and skipped rows), so the test
 * holds for any correct libjpeg. */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* jpeglib.h needs stdio.h (FILE, size_t) before it. */
/* clang-format off */
#include <jpeglib.h>
#include <jerror.h>
/* clang-format on */

static int failures = 0;
/* A failed check is printed and counted but does not stop the test, so the code after it still
   runs, cleanup included. The condition is evaluated once, which lets calls such as decode() sit
   inside it. CHECK(!"text") is the unconditional form: a string literal is non-null, so its
   negation is 0 and the text lands in the message. */
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* Error manager extended with a jump target. pub has to stay the first member, because the
   callbacks get cinfo->err and cast it back to struct jump_err. */
struct jump_err {
    struct jpeg_error_mgr pub;
    jmp_buf jump;
    /* Set by jump_exit alone. pub.msg_code is also written for warnings and trace messages, so it
       can't tell whether a fatal error took place; tests zero this field first and compare it
       afterwards. */
    int last_code;
    int warnings_seen;
};

/* libjpeg requires that error_exit does not return to it. The jump lands in the setjmp of the test
   that owns this error manager, so that frame must still be active and its setjmp must have run
   before a call that can fail. */
static void jump_exit(j_common_ptr cinfo) {
    struct jump_err* e = (struct jump_err*)cinfo->err;
    e->last_code = e->pub.msg_code;
    longjmp(e->jump, 1);
}

static void quiet_emit(j_common_ptr cinfo, int level) {
    struct jump_err* e = (struct jump_err*)cinfo->err;
    /* Negative levels are warnings about corrupt data, the others are trace messages. Warnings go
       into num_warnings, as the library's own handler does, but nothing is printed. */
    if (level < 0) {
        e->pub.num_warnings++;
        e->warnings_seen++;
    }
}

/* Returns a malloc'd buffer that the caller frees, or NULL when the file can't be opened or yields
   fewer bytes than its length. The length comes from seeking to the end, so path must name a
   seekable file. */
static unsigned char* read_file(const char* path, unsigned long* size) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* data = (unsigned char*)malloc((size_t)n);
    if (fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (unsigned long)n;
    return data;
}

/* An image decoded to one buffer. */
struct image {
    unsigned char* pixels;
    /* Rows are packed without padding, so pixel (x, y) starts at (y * width + x) * comps. With
       width 100 and comps 3, pixel (38, 21) starts at byte 6414. */
    unsigned width, height, comps;
};

/* ---- a source that hands out `chunk` bytes at a time and suspends between ---- */
struct trickle_src {
    /* First member for the same reason as in jump_err: the callbacks cast cinfo->src back to
       struct trickle_src. */
    struct jpeg_source_mgr pub;
    const unsigned char* data;
    /* pos counts the bytes already taken from data, including those still unread in pub's buffer.
       It stays at or below size, since each take is limited to size - pos. */
    unsigned long size, pos, chunk;
    int suspensions;
    int starved; /* set when fill_input_buffer said FALSE; the caller refills */
};

static void trickle_init(j_decompress_ptr cinfo) { (void)cinfo; }
/* Returning FALSE makes the library suspend: it backs up to the last point it can resume from and
   returns to the client. The buffer is left untouched here because the unread bytes are needed
   again; trickle_arrive adds to them. */
static boolean trickle_fill(j_decompress_ptr cinfo) {
    struct trickle_src* s = (struct trickle_src*)cinfo->src;
    s->suspensions++;
    s->starved = 1;
    return FALSE;
}
/* A skip has no way to suspend, so this one draws further chunks itself until n bytes are gone.
   With chunk 4, 1 byte unread and n = 10 it drops 1, 4, 4 and 1 bytes, leaving 3 of the last chunk
   in the buffer. */
static void trickle_skip(j_decompress_ptr cinfo, long n) {
    struct trickle_src* s = (struct trickle_src*)cinfo->src;
    while (n > 0) {
        if (s->pub.bytes_in_buffer == 0) {
            unsigned long left = s->size - s->pos;
            unsigned long take = left < s->chunk ? left : s->chunk;
            /* This points straight into data instead of the window used by trickle_arrive, which
               copies from wherever the pointer stands. */
            s->pub.next_input_byte = s->data + s->pos;
            s->pub.bytes_in_buffer = take;
            s->pos += take;
            /* The data ran out before n bytes were skipped. Without this return the loop would
               spin, as k would stay 0. */
            if (take == 0) return;
        }
        long k = (long)s->pub.bytes_in_buffer < n ? (long)s->pub.bytes_in_buffer : n;
        s->pub.next_input_byte += k;
        s->pub.bytes_in_buffer -= (size_t)k;
        n -= k;
    }
}
static void trickle_term(j_decompress_ptr cinfo) { (void)cinfo; }

/* The client's side of suspension: more bytes arrive, keeping what is unread. */
static void trickle_arrive(struct trickle_src* s) {
    static unsigned char window[1 << 16];
    /* Read before the fields are overwritten below. With 3 bytes unread and chunk 4, the window
       ends up holding 7: the 3 old ones at the front, then 4 new ones. */
    size_t keep = s->pub.bytes_in_buffer;
    /* memmove, because the unread bytes usually lie in this same window already and the ranges can
       overlap. */
    if (keep) memmove(window, s->pub.next_input_byte, keep);
    unsigned long left = s->size - s->pos;
    unsigned long take = left < s->chunk ? left : s->chunk;
    /* The window holds 65536 bytes; what doesn't fit stays in data, since pos advances by the
       reduced take. */
    if (keep + take > sizeof(window)) take = sizeof(window) - keep;
    memcpy(window + keep, s->data + s->pos, take);
    s->pos += take;
    s->pub.next_input_byte = window;
    s->pub.bytes_in_buffer = keep + take;
    s->starved = 0;
}

/* Decodes a whole image into out->pixels, which the caller frees. chunk 0 selects the library's
   memory source; another value selects the trickle source with that many bytes per refill. Returns
   1 on success, or 0 after a fatal error with pixels NULL. Each library call that can suspend is
   repeated after trickle_arrive until it gets through. */
static int decode(const unsigned char* data, unsigned long size, unsigned long chunk,
                  int scale_denom, struct image* out, int* suspensions) {
    struct jpeg_decompress_struct cinfo;
    struct jump_err err;
    struct trickle_src src;
    /* Done before setjmp, so that the error branch can free pixels even if the failure comes
       before the allocation. */
    memset(out, 0, sizeof(*out));
    /* The error manager must be in place before the object is created, because creation itself
       reports errors through it. jpeg_create_decompress clears the rest of the struct but keeps
       err. */
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_exit;
    err.pub.emit_message = quiet_emit;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        free(out->pixels);
        out->pixels = NULL;
        return 0;
    }
    jpeg_create_decompress(&cinfo);
    if (chunk) {
        /* Zeroing leaves bytes_in_buffer at 0, so the first jpeg_read_header finds nothing to read
           and suspends whatever the chunk size. */
        memset(&src, 0, sizeof(src));
        src.pub.init_source = trickle_init;
        src.pub.fill_input_buffer = trickle_fill;
        src.pub.skip_input_data = trickle_skip;
        src.pub.resync_to_restart = jpeg_resync_to_restart;
        src.pub.term_source = trickle_term;
        src.data = data;
        src.size = size;
        src.chunk = chunk;
        cinfo.src = &src.pub;
    } else {
        /* The memory source does not suspend, so src stays uninitialised on this path and the
           trickle_arrive loops below don't touch it. */
        jpeg_mem_src(&cinfo, data, size);
    }
    while (jpeg_read_header(&cinfo, TRUE) == JPEG_SUSPENDED) trickle_arrive(&src);
    /* Scaling goes between the two calls: jpeg_read_header resets it to its default, and
       jpeg_start_decompress computes the output size from it. */
    cinfo.scale_num = 1;
    cinfo.scale_denom = (unsigned)scale_denom;
    while (!jpeg_start_decompress(&cinfo)) trickle_arrive(&src);
    /* The output dimensions are final only after jpeg_start_decompress. */
    out->width = cinfo.output_width;
    out->height = cinfo.output_height;
    out->comps = (unsigned)cinfo.output_components;
    size_t stride = (size_t)out->width * out->comps;
    out->pixels = (unsigned char*)malloc(stride * out->height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out->pixels + stride * cinfo.output_scanline;
        /* A result of 0 rows means the source suspended. output_scanline has not moved, so the
           next turn asks for the same row again. */
        if (jpeg_read_scanlines(&cinfo, &row, 1) == 0) trickle_arrive(&src);
    }
    while (!jpeg_finish_decompress(&cinfo)) trickle_arrive(&src);
    /* Written only on success; after an error the caller's value stays as it was. */
    if (suspensions) *suspensions = chunk ? src.suspensions : 0;
    jpeg_destroy_decompress(&cinfo);
    return 1;
}

/* A NULL buffer on either side counts as different, so a failed decode can't pass as equal. The
   sizes are compared first, which keeps memcmp inside both buffers. */
static int same_image(const struct image* a, const struct image* b) {
    return a->pixels && b->pixels && a->width == b->width && a->height == b->height &&
           a->comps == b->comps &&
           memcmp(a->pixels, b->pixels, (size_t)a->width * a->height * a->comps) == 0;
}

/* Calls jpeg_CreateDecompress directly, as the jpeg_create_decompress macro would fill in the
   right version and size. Each call is expected to end in jump_exit; if it returns normally,
   last_code is still 0 and the check fails. */
static void test_struct_checks(void) {
    struct jpeg_decompress_struct cinfo;
    struct jump_err err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_exit;
    err.last_code = 0;
    if (!setjmp(err.jump)) jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION, sizeof(cinfo) - 8);
    CHECK(err.last_code == JERR_BAD_STRUCT_SIZE);
    /* Destroying is allowed after a refused creation: the library sets cinfo.mem to NULL before it
       checks version and size, and jpeg_destroy skips the pools when mem is NULL. */
    jpeg_destroy_decompress(&cinfo);
    err.last_code = 0;
    if (!setjmp(err.jump)) jpeg_CreateDecompress(&cinfo, JPEG_LIB_VERSION - 1, sizeof(cinfo));
    CHECK(err.last_code == JERR_BAD_LIB_VERSION);
    jpeg_destroy_decompress(&cinfo);

    /* Messages come from the system's table, formatted with their parameters. */
    char buffer[JMSG_LENGTH_MAX];
    /* The message is built from msg_code and msg_parm alone, so filling them by hand stands in for
       a real error. */
    err.pub.msg_code = JERR_BAD_STRUCT_SIZE;
    err.pub.msg_parm.i[0] = 1;
    err.pub.msg_parm.i[1] = 2;
    (*err.pub.format_message)((j_common_ptr)&cinfo, buffer);
    CHECK(strstr(buffer, "mismatch") != NULL && strstr(buffer, "1") != NULL);
    err.pub.msg_code = 100000; /* unknown codes name themselves */
    (*err.pub.format_message)((j_common_ptr)&cinfo, buffer);
    CHECK(strstr(buffer, "100000") != NULL);
}

/* Chunk sizes run from one byte, which can suspend at nearly any point in the stream, to 4096. If
   a decode fails, its pixels are NULL: same_image then reports a difference and the free does
   nothing. */
static void test_suspension(const unsigned char* data, unsigned long size) {
    struct image whole, trickled;
    CHECK(decode(data, size, 0, 1, &whole, NULL));
    static const unsigned long chunks[] = {1, 7, 500, 4096};
    for (unsigned i = 0; i < sizeof(chunks) / sizeof(chunks[0]); ++i) {
        int suspensions = 0;
        CHECK(decode(data, size, chunks[i], 1, &trickled, &suspensions));
        CHECK(same_image(&whole, &trickled));
        /* Proves that the suspending path really ran, as equal pixels alone would not. */
        CHECK(suspensions > 0);
        free(trickled.pixels);
    }
    free(whole.pixels);
}

static int progress_calls = 0;
static void count_progress(j_common_ptr cinfo) {
    (void)cinfo;
    ++progress_calls;
}

/* Buffered-image mode: a pass per scan as the input arrives; the last pass
 * equals the plain decode. */
static void test_buffered(const unsigned char* data, unsigned long size) {
    struct image whole;
    CHECK(decode(data, size, 0, 1, &whole, NULL));
    struct jpeg_decompress_struct cinfo;
    struct jump_err err;
    struct jpeg_progress_mgr progress;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_exit;
    unsigned char* last = NULL;
    if (setjmp(err.jump)) {
        CHECK(!"error in buffered mode");
        jpeg_destroy_decompress(&cinfo);
        free(last);
        free(whole.pixels);
        return;
    }
    jpeg_create_decompress(&cinfo);
    /* Attached after creation, because creating the object clears cinfo.progress. The library
       fills in the other progress fields before it calls the monitor. */
    progress.progress_monitor = count_progress;
    cinfo.progress = &progress;
    jpeg_mem_src(&cinfo, data, size);
    CHECK(jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK);
    CHECK(jpeg_has_multiple_scans(&cinfo));
    /* Must be set between reading the header and starting. jpeg_start_decompress then returns
       without decoding the scans, which the loop below pulls in one at a time. */
    cinfo.buffered_image = TRUE;
    CHECK(jpeg_start_decompress(&cinfo));
    size_t stride = (size_t)cinfo.output_width * (size_t)cinfo.output_components;
    last = (unsigned char*)malloc(stride * cinfo.output_height);
    int passes = 0;
    /* Each turn absorbs input up to the start of the next scan or the end of the image, then
       outputs the picture as known so far. Every pass writes the same buffer from row 0, so last
       holds the newest pass. */
    while (!jpeg_input_complete(&cinfo)) {
        int status;
        do {
            status = jpeg_consume_input(&cinfo);
        } while (status != JPEG_SUSPENDED && status != JPEG_REACHED_EOI &&
                 status != JPEG_REACHED_SOS);
        jpeg_start_output(&cinfo, cinfo.input_scan_number);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = last + stride * cinfo.output_scanline;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_output(&cinfo);
        ++passes;
    }
    /* A final pass once all input is in. */
    jpeg_start_output(&cinfo, cinfo.input_scan_number);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = last + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_output(&cinfo);
    CHECK(jpeg_finish_decompress(&cinfo));
    jpeg_destroy_decompress(&cinfo);
    /* Needs a file with several scans, which is why main passes the progressive one. */
    CHECK(passes >= 2);
    CHECK(progress_calls > 0);
    CHECK(memcmp(last, whole.pixels, stride * whole.height) == 0);
    free(last);
    free(whole.pixels);
}

/* Cropped and skipped rows are the same pixels as the full decode's. */
static void test_crop_skip(const unsigned char* data, unsigned long size) {
    struct image whole;
    CHECK(decode(data, size, 0, 1, &whole, NULL));
    struct jpeg_decompress_struct cinfo;
    struct jump_err err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_exit;
    unsigned char* row = NULL;
    if (setjmp(err.jump)) {
        CHECK(!"error in crop/skip");
        jpeg_destroy_decompress(&cinfo);
        free(row);
        free(whole.pixels);
        return;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, size);
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    /* Asks for columns 37 to 86. The library may move x left to a block boundary and widen w to
       match: if x becomes 32, w becomes 55 and the right edge stays at 87. The call belongs after
       jpeg_start_decompress and before the first row is read. */
    JDIMENSION x = 37, w = 50;
    jpeg_crop_scanline(&cinfo, &x, &w);
    CHECK(x <= 37 && x + w >= 87 && cinfo.output_width == w);
    /* Allocated after the crop, because w may have grown. */
    row = (unsigned char*)malloc((size_t)w * whole.comps);
    /* 21 is not a multiple of 8, so the skip ends inside a row of blocks and not on its edge. */
    const unsigned skip = 21;
    CHECK(jpeg_skip_scanlines(&cinfo, skip) == skip);
    CHECK(cinfo.output_scanline == skip);
    while (cinfo.output_scanline < cinfo.output_height) {
        JDIMENSION y = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
        /* Inside the requested columns; the crop's own edge columns may be
         * upsampled from fewer neighbours. */
        const size_t from = 38 - x, count = 48;
        /* Compares columns 38 to 85, one in from each requested edge. With x = 32, from is 6, so
           row + 6 pixels and ref both stand at column 38. y counts skipped rows too, so it indexes
           the full image directly. */
        const unsigned char* ref = whole.pixels + ((size_t)y * whole.width + 38) * whole.comps;
        if (memcmp(row + from * whole.comps, ref, count * whole.comps) != 0) {
            CHECK(!"cropped row differs");
            break;
        }
    }
    /* jpeg_finish_decompress raises an error while rows are still unread, so leaving the loop
       early calls for an abort instead. */
    if (cinfo.output_scanline == cinfo.output_height)
        jpeg_finish_decompress(&cinfo);
    else
        jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    free(row);
    free(whole.pixels);
}

/* Extended RGB orders: the same pixels as RGB, reordered, alpha opaque; and
 * the memory manager's pools as a client uses them. */
static void test_orders_and_memory(const unsigned char* data, unsigned long size) {
    struct image rgb;
    CHECK(decode(data, size, 0, 1, &rgb, NULL));
    static const struct {
        J_COLOR_SPACE cs;
        /* r, g, b and a are byte offsets within a pixel and size is the bytes per pixel; a = -1
           means no alpha. For JCS_EXT_ARGB the pixel at x = 2 starts at byte 8, with alpha there
           and red at byte 9. */
        int r, g, b, a, size;
    } orders[] = {{JCS_EXT_BGR, 2, 1, 0, -1, 3},
                  {JCS_EXT_RGBA, 0, 1, 2, 3, 4},
                  {JCS_EXT_BGRA, 2, 1, 0, 3, 4},
                  {JCS_EXT_ABGR, 3, 2, 1, 0, 4},
                  {JCS_EXT_ARGB, 1, 2, 3, 0, 4}};
    for (unsigned k = 0; k < sizeof(orders) / sizeof(orders[0]); ++k) {
        struct jpeg_decompress_struct cinfo;
        struct jump_err err;
        cinfo.err = jpeg_std_error(&err.pub);
        err.pub.error_exit = jump_exit;
        if (setjmp(err.jump)) {
            CHECK(!"error with an extended RGB order");
            jpeg_destroy_decompress(&cinfo);
            continue;
        }
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, data, size);
        jpeg_read_header(&cinfo, TRUE);
        /* Set after the header, which chooses a default colour space, and before the start, which
           fixes output_components. */
        cinfo.out_color_space = orders[k].cs;
        jpeg_start_decompress(&cinfo);
        CHECK(cinfo.output_components == orders[k].size);
        /* Rows from the object's own pool, as djpeg allocates them. */
        JSAMPARRAY rows = (*cinfo.mem->alloc_sarray)((j_common_ptr)&cinfo, JPOOL_IMAGE,
                                                     cinfo.output_width * 4, 1);
        int same = 1;
        while (cinfo.output_scanline < cinfo.output_height) {
            JDIMENSION y = cinfo.output_scanline;
            jpeg_read_scanlines(&cinfo, rows, 1);
            /* After a mismatch the comparison stops but the rows are still read, as
               jpeg_finish_decompress needs them all consumed. */
            for (JDIMENSION x = 0; x < cinfo.output_width && same; ++x) {
                const unsigned char* p = rows[0] + x * (unsigned)orders[k].size;
                const unsigned char* q = rgb.pixels + ((size_t)y * rgb.width + x) * 3;
                same = p[orders[k].r] == q[0] && p[orders[k].g] == q[1] && p[orders[k].b] == q[2] &&
                       (orders[k].a < 0 || p[orders[k].a] == 0xFF);
            }
        }
        CHECK(same);
        /* The permanent pool lasts until the object is destroyed, unlike the image pool used for
           rows and blocks. None of these blocks is freed by hand. */
        void* small = (*cinfo.mem->alloc_small)((j_common_ptr)&cinfo, JPOOL_PERMANENT, 100);
        JBLOCKARRAY blocks = (*cinfo.mem->alloc_barray)((j_common_ptr)&cinfo, JPOOL_IMAGE, 3, 2);
        memset(small, 1, 100);
        /* alloc_barray was asked for 3 blocks per row and 2 rows, so this is the last coefficient
           of the last block. */
        blocks[1][2][63] = 5;
        CHECK(blocks[1][2][63] == 5);
        jpeg_finish_decompress(&cinfo); /* frees the image pool */
        jpeg_destroy_decompress(&cinfo);
    }
    free(rgb.pixels);
}

/* A client's marker processor reads COM segments itself through the source. */
static int comments_seen = 0;
/* Payload bytes only. Both counters run on across calls, so the exact totals checked later rely on
   a single run over a file with one comment. */
static unsigned comment_bytes = 0;
/* Returns the next byte, or -1 if the source can't supply one. Both source fields must move
   together, because the library goes on reading from the same position. */
static int next_byte(j_decompress_ptr cinfo) {
    struct jpeg_source_mgr* src = cinfo->src;
    if (src->bytes_in_buffer == 0 && !(*src->fill_input_buffer)(cinfo)) return -1;
    src->bytes_in_buffer--;
    return *src->next_input_byte++;
}
static boolean read_comment(j_decompress_ptr cinfo) {
    int hi = next_byte(cinfo), lo = next_byte(cinfo);
    /* The stored length is big-endian and counts its own two bytes: a five-byte comment stores 7,
       giving 5 here. */
    long length = (hi << 8 | lo) - 2;
    ++comments_seen;
    comment_bytes += (unsigned)length;
    (*cinfo->src->skip_input_data)(cinfo, length);
    return TRUE;
}

/* Tables in a datastream of their own, then the image without them, through
 * one object: the pixels of the whole file. */
static void test_tables_and_processor(const unsigned char* data, unsigned long size) {
    struct image whole;
    CHECK(decode(data, size, 0, 1, &whole, NULL));
    /* Either buffer could receive nearly the whole file; tables also gets a two-byte end marker,
       which the 4 spare bytes cover. */
    unsigned char* tables = (unsigned char*)malloc(size + 4);
    unsigned char* image = (unsigned char*)malloc(size + 4);
    unsigned long nt = 2, ni = 2, pos = 2;
    memcpy(tables, data, 2);
    memcpy(image, data, 2);
    /* Walks the marker segments after the two-byte SOI, which both streams have received, and
       stops at the start of scan (0xDA). Quantization (0xDB) and Huffman (0xC4) tables go to
       tables, everything else to image. */
    while (pos + 4 <= size && data[pos] == 0xFF) {
        int code = data[pos + 1];
        /* The length field excludes the two marker bytes, hence the added 2: a field of 67 makes a
           segment of 69 bytes. */
        unsigned long len = 2 + ((unsigned long)data[pos + 2] << 8 | data[pos + 3]);
        if (code == 0xDA) break;
        if (code == 0xDB || code == 0xC4) {
            memcpy(tables + nt, data + pos, len);
            nt += len;
        } else {
            memcpy(image + ni, data + pos, len);
            ni += len;
        }
        pos += len;
    }
    /* From the first scan header on, everything is copied unchanged, entropy-coded data included. */
    memcpy(image + ni, data + pos, size - pos);
    ni += size - pos;
    tables[nt++] = 0xFF;
    tables[nt++] = 0xD9;

    struct jpeg_decompress_struct cinfo;
    struct jump_err err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_exit;
    unsigned char* pixels = NULL;
    if (setjmp(err.jump)) {
        CHECK(!"error with a tables-only datastream");
        jpeg_destroy_decompress(&cinfo);
        free(tables);
        free(image);
        free(pixels);
        free(whole.pixels);
        return;
    }
    jpeg_create_decompress(&cinfo);
    /* Set after creation, which builds the marker reader; the setting carries over to the second
       datastream. */
    jpeg_set_marker_processor(&cinfo, JPEG_COM, read_comment);
    jpeg_mem_src(&cinfo, tables, nt);
    /* FALSE permits a stream without an image; TRUE would make it an error. The tables stay in the
       object, and the image stream below depends on them. */
    CHECK(jpeg_read_header(&cinfo, FALSE) == JPEG_HEADER_TABLES_ONLY);
    jpeg_mem_src(&cinfo, image, ni);
    CHECK(jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK);
    jpeg_start_decompress(&cinfo);
    size_t stride = (size_t)cinfo.output_width * (size_t)cinfo.output_components;
    pixels = (unsigned char*)malloc(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = pixels + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    CHECK(memcmp(pixels, whole.pixels, stride * whole.height) == 0);
    /* The comment segment is no table, so it went to the image stream and is met once, with the
       payload "hello" that test_markers also expects. */
    CHECK(comments_seen == 1 && comment_bytes == 5);
    free(tables);
    free(image);
    free(pixels);
    free(whole.pixels);
}

/* Raw data: the luma plane equals the grayscale decode, which is the luma
 * component alone. */
static void test_raw(const unsigned char* data, unsigned long size) {
    struct jpeg_decompress_struct cinfo;
    struct jump_err err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_exit;
    unsigned char* planes[3] = {NULL, NULL, NULL};
    unsigned char* gray = NULL;
    if (setjmp(err.jump)) {
        CHECK(!"error in raw data");
        jpeg_destroy_decompress(&cinfo);
        for (int c = 0; c < 3; ++c) free(planes[c]);
        free(gray);
        return;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, size);
    jpeg_read_header(&cinfo, TRUE);
    /* The code below relies on both facts: it handles three planes, and its 16 row pointers per
       component are 2 * DCTSIZE. */
    CHECK(cinfo.num_components == 3 && cinfo.max_v_samp_factor == 2);
    const unsigned w = cinfo.image_width, h = cinfo.image_height;
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    gray = (unsigned char*)malloc((size_t)w * h);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = gray + (size_t)w * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);

    /* jpeg_finish_decompress returned the object to its idle state, so it can be reused with a
       fresh source. Reading the header again also resets the output colour space to its default. */
    jpeg_mem_src(&cinfo, data, size);
    jpeg_read_header(&cinfo, TRUE);
    /* Has to be set before jpeg_start_decompress, which then leaves out upsampling and colour
       conversion. */
    cinfo.raw_data_out = TRUE;
    jpeg_start_decompress(&cinfo);
    JSAMPROW rows[3][16];
    JSAMPARRAY image[3];
    unsigned stride[3];
    const unsigned lines = (unsigned)cinfo.max_v_samp_factor * DCTSIZE;
    for (int c = 0; c < 3; ++c) {
        jpeg_component_info* comp = &cinfo.comp_info[c];
        stride[c] = comp->width_in_blocks * DCTSIZE;
        /* Whole blocks are delivered, so planes are padded past the image. With h = 100 and a
           vertical factor of 2 there are 7 iMCU rows: 112 luma rows, and 56 for a component with
           factor 1. */
        unsigned height = (cinfo.total_iMCU_rows * (unsigned)comp->v_samp_factor) * DCTSIZE;
        planes[c] = (unsigned char*)malloc((size_t)stride[c] * height);
        image[c] = rows[c];
    }
    unsigned done = 0;
    for (JDIMENSION mcu = 0; mcu < cinfo.total_iMCU_rows; ++mcu) {
        for (int c = 0; c < 3; ++c) {
            unsigned v = (unsigned)cinfo.comp_info[c].v_samp_factor * DCTSIZE;
            for (unsigned y = 0; y < v; ++y)
                rows[c][y] = planes[c] + (size_t)stride[c] * (mcu * v + y);
        }
        /* Each call delivers one iMCU row, counted in full-size lines, so done includes the
           padding and may exceed h: 7 calls of 16 give 112 for h = 100. */
        done += jpeg_read_raw_data(&cinfo, image, lines);
    }
    CHECK(done >= h);
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    int same = 1;
    /* Row by row and only w bytes each, because stride[0] is rounded up to whole blocks while gray
       is packed. */
    for (unsigned y = 0; y < h && same; ++y)
        same = memcmp(planes[0] + (size_t)stride[0] * y, gray + (size_t)w * y, w) == 0;
    CHECK(same);
    for (int c = 0; c < 3; ++c) free(planes[c]);
    free(gray);
}

/* A damaged file: warnings counted, or an error that longjmps cleanly. */
static void test_damaged(const unsigned char* data, unsigned long size) {
    struct image img;
    int ok = decode(data, size, 0, 1, &img, NULL);
    if (ok) free(img.pixels);
    /* The same through a suspending source. */
    ok = decode(data, size, 3, 1, &img, NULL);
    if (ok) free(img.pixels);
    /* Garbage is not a JPEG file. */
    static const unsigned char junk[] = {0x12, 0x34, 0x56};
    struct jpeg_decompress_struct cinfo;
    struct jump_err err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_exit;
    /* Stays 0 if the header read wrongly succeeds, so the check below fails in that case too. */
    err.last_code = 0;
    if (!setjmp(err.jump)) {
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, junk, sizeof(junk));
        jpeg_read_header(&cinfo, TRUE);
    }
    CHECK(err.last_code == JERR_NO_SOI);
    jpeg_destroy_decompress(&cinfo);
}

static void test_markers(const unsigned char* data, unsigned long size) {
    struct jpeg_decompress_struct cinfo;
    struct jump_err err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jump_exit;
    if (setjmp(err.jump)) {
        CHECK(!"error reading markers");
        jpeg_destroy_decompress(&cinfo);
        return;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, size);
    /* Markers are kept only if asked for before the header is read. 0xFFFF is the largest segment
       length, so nothing is cut short. */
    jpeg_save_markers(&cinfo, JPEG_COM, 0xFFFF);
    for (int m = 0; m < 16; ++m) jpeg_save_markers(&cinfo, JPEG_APP0 + m, 0xFFFF);
    jpeg_read_header(&cinfo, TRUE);
    int app2 = 0, com = 0;
    for (jpeg_saved_marker_ptr p = cinfo.marker_list; p; p = p->next) {
        if (p->marker == JPEG_APP0 + 2) ++app2;
        if (p->marker == JPEG_COM) {
            ++com;
            CHECK(p->data_length == 5 && memcmp(p->data, "hello", 5) == 0);
        }
    }
    /* At least one and not exactly one, because an ICC profile may be split over several APP2
       segments. */
    CHECK(app2 >= 1);
    CHECK(com == 1);
    JOCTET* icc = NULL;
    unsigned int icc_len = 0;
    /* Joins the saved APP2 segments, so it depends on the jpeg_save_markers calls above. The
       result is malloc'd and belongs to the caller. */
    CHECK(jpeg_read_icc_profile(&cinfo, &icc, &icc_len));
    /* The last byte is expected to equal the low byte of its index: 2999 & 0xFF is 183. A lost or
       misplaced piece would show up in the length or here. */
    CHECK(icc_len == 3000 && icc && icc[4] == 'v' &&
          icc[icc_len - 1] == (JOCTET)((icc_len - 1) & 0xFF));
    free(icc);
    /* Decompression was never started, so jpeg_finish_decompress would be a state error. The abort
       also releases the saved markers, which is why the list is walked first. */
    jpeg_abort_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
}

/* Exits with 0 if all checks passed, 1 if some failed, and 2 if the arguments or files are
   unusable. */
int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s BASELINE.jpg PROGRESSIVE.jpg DAMAGED.jpg ICC.jpg\n", argv[0]);
        return 2;
    }
    unsigned long sizes[4];
    unsigned char* files[4];
    for (int i = 0; i < 4; ++i) {
        files[i] = read_file(argv[i + 1], &sizes[i]);
        if (!files[i]) {
            fprintf(stderr, "cannot read %s\n", argv[i + 1]);
            return 2;
        }
    }
    test_struct_checks();
    /* The baseline file must suit each test that gets it: three components, a vertical sampling
       factor of 2, at least 87 columns and more than 21 rows. */
    test_suspension(files[0], sizes[0]);
    test_suspension(files[1], sizes[1]);
    test_buffered(files[1], sizes[1]);
    test_crop_skip(files[0], sizes[0]);
    test_raw(files[0], sizes[0]);
    test_orders_and_memory(files[0], sizes[0]);
    test_damaged(files[2], sizes[2]);
    test_markers(files[3], sizes[3]);
    test_tables_and_processor(files[3], sizes[3]);
    for (int i = 0; i < 4; ++i) free(files[i]);
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    return failures ? 1 : 0;
}
