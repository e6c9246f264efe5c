/* compress_api_test: libjpeg's compression interface as clients call it, on whichever
 * libjpeg.so.62 the loader picks.
 *
 * Prints a trace of everything a client can see that does not depend on the
 * encoder's own choices: the parameters the setup functions leave, the
 * tables, the scripts, the error codes of misuse, the bytes of a tables-only
 * stream, markers read back. compress_clients.py (group "api") runs it on the
 * drop-in and on the system library and requires the same trace. Checks that
 * compare two ways through the same library (a suspending destination
 * against a plain one, raw data against rows) print only their verdict. */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* jpeglib.h needs size_t and FILE first. */
#include <jerror.h>
#include <jpeglib.h>

/* Drives the compression API through one global compressor, c, and prints what a client can
   observe, so that the output of two libraries can be compared. A typical scene creates c, sets
   parameters, encodes a small synthetic image into the memory destination bd, prints a trace and
   destroys c. Library errors leave through longjmp to the latest setjmp on cerr.jump, so one must
   be in force before a call that may fail. bd.data holds the latest output; use_buf_dest frees it,
   unless the scene has taken the pointer over and set it to NULL. */
struct jump_err {
    /* Must stay the first member: jump_exit casts cinfo->err, which points at pub, back to the
       whole struct. */
    struct jpeg_error_mgr pub;
    jmp_buf jump;
};

/* libjpeg requires that error_exit does not return. The jump skips the rest of the library call,
   and the code at the setjmp is left to destroy the object. */
static void jump_exit(j_common_ptr cinfo) { longjmp(((struct jump_err*)cinfo->err)->jump, 1); }
/* Replaces the standard emit_message, so warnings and trace messages do not reach stderr. */
static void quiet(j_common_ptr cinfo, int level) {
    (void)cinfo;
    (void)level;
}

static struct jpeg_compress_struct c;
static struct jump_err cerr;

/* The error manager has to be in place before jpeg_create_compress, which may itself report an
   error. Call it on a fresh or destroyed c; a live one would lose its memory. */
static void new_compressor(void) {
    c.err = jpeg_std_error(&cerr.pub);
    cerr.pub.error_exit = jump_exit;
    cerr.pub.emit_message = quiet;
    jpeg_create_compress(&c);
}

static void print_params(const char* what) {
    int i, k;
    printf(
        "[%s] jcs=%d n=%d jfif=%d %d.%d unit=%d %dx%d adobe=%d dct=%d opt=%d rst=%u/%d arith=%d "
        "smooth=%d prec=%d scans=%d\n",
        what, c.jpeg_color_space, c.num_components, c.write_JFIF_header, c.JFIF_major_version,
        c.JFIF_minor_version, c.density_unit, c.X_density, c.Y_density, c.write_Adobe_marker,
        c.dct_method, c.optimize_coding, c.restart_interval, c.restart_in_rows, c.arith_code,
        c.smoothing_factor, c.data_precision, c.num_scans);
    for (i = 0; i < c.num_components; ++i) {
        jpeg_component_info* ci = &c.comp_info[i];
        printf("  comp %d id=%d %dx%d q=%d dc=%d ac=%d\n", i, ci->component_id, ci->h_samp_factor,
               ci->v_samp_factor, ci->quant_tbl_no, ci->dc_tbl_no, ci->ac_tbl_no);
    }
    for (i = 0; i < NUM_QUANT_TBLS; ++i) {
        if (!c.quant_tbl_ptrs[i]) continue;
        printf("  dqt %d:", i);
        for (k = 0; k < DCTSIZE2; ++k) printf(" %u", c.quant_tbl_ptrs[i]->quantval[k]);
        printf("\n");
    }
    /* Walks both kinds in one sequence: indices 0 to 3 are the DC slots and 4 to 7 the AC slots,
       so "dht 5" is AC table 1. */
    for (i = 0; i < 2 * NUM_HUFF_TBLS; ++i) {
        JHUFF_TBL* h =
            i < NUM_HUFF_TBLS ? c.dc_huff_tbl_ptrs[i] : c.ac_huff_tbl_ptrs[i - NUM_HUFF_TBLS];
        int total = 0;
        if (!h) continue;
        printf("  dht %d:", i);
        /* bits[k] counts the codes of length k and bits[0] is not used. Their sum is the number of
           valid symbols, held to 256 below because huffval has no more room. */
        for (k = 1; k <= 16; ++k) {
            printf(" %d", h->bits[k]);
            total += h->bits[k];
        }
        printf(" |");
        for (k = 0; k < total && k < 256; ++k) printf(" %d", h->huffval[k]);
        printf("\n");
    }
    for (i = 0; i < c.num_scans && c.scan_info; ++i) {
        const jpeg_scan_info* s = &c.scan_info[i];
        /* Prints -1 for component positions the scan does not use, as those array entries may hold
           anything. */
        printf("  scan %d: n=%d [%d %d %d %d] Ss=%d Se=%d Ah=%d Al=%d\n", i, s->comps_in_scan,
               s->component_index[0], s->comps_in_scan > 1 ? s->component_index[1] : -1,
               s->comps_in_scan > 2 ? s->component_index[2] : -1,
               s->comps_in_scan > 3 ? s->component_index[3] : -1, s->Ss, s->Se, s->Ah, s->Al);
    }
}

/* A destination into a growable buffer that suspends every other time it is
 * full when asked to, as Pillow's does. */
struct buf_dest {
    struct jpeg_destination_mgr pub;
    unsigned char chunk[4096];
    unsigned char* data;
    size_t size;
    /* suspend switches refusals on, flip remembers whether the last full buffer was refused, and
       terms counts the calls of term_destination. */
    int suspend, flip, terms;
};
static struct buf_dest bd;

/* Moves what the library has written from chunk to the end of data and hands the whole chunk back.
   With 96 bytes free, 4096 - 96 = 4000 are copied. The extra byte keeps the realloc size above
   zero when there is nothing to copy. */
static void bd_take(void) {
    size_t n = sizeof(bd.chunk) - bd.pub.free_in_buffer;
    bd.data = (unsigned char*)realloc(bd.data, bd.size + n + 1);
    memcpy(bd.data + bd.size, bd.chunk, n);
    bd.size += n;
    bd.pub.next_output_byte = bd.chunk;
    bd.pub.free_in_buffer = sizeof(bd.chunk);
}
static void bd_init(j_compress_ptr cinfo) {
    (void)cinfo;
    bd.pub.next_output_byte = bd.chunk;
    bd.pub.free_in_buffer = sizeof(bd.chunk);
}
static boolean bd_empty(j_compress_ptr cinfo) {
    (void)cinfo;
    /* The assignment inside the condition is meant: flip goes from 0 to 1 and refuses, then from 1
       to 0 and accepts. Returning FALSE is how a destination asks libjpeg to suspend. */
    if (bd.suspend && (bd.flip = !bd.flip)) return FALSE;
    bd_take();
    return TRUE;
}
/* Stands for a client callback that leaves by longjmp instead of returning; the last encoding
   scene in main installs it. */
static boolean bd_jump(j_compress_ptr cinfo) {
    (void)cinfo;
    longjmp(cerr.jump, 1);
}
static void bd_term(j_compress_ptr cinfo) {
    (void)cinfo;
    bd_take();
    bd.terms++;
}
/* Discards the previous output and starts over with zeroed counters. A scene that still needs the
   old bytes must first save bd.data and set it to NULL, or they are freed here. */
static void use_buf_dest(int suspend) {
    free(bd.data);
    memset(&bd, 0, sizeof(bd));
    bd.suspend = suspend;
    bd.pub.init_destination = bd_init;
    bd.pub.empty_output_buffer = bd_empty;
    bd.pub.term_destination = bd_term;
    c.dest = &bd.pub;
}

#define W 77
#define H 53
/* Neither side is a multiple of 8 or 16, so each encode also exercises partial blocks at the right
   and bottom edges. */
static unsigned char image[H][W * 3];

static void make_image(void) {
    int x, y;
    for (y = 0; y < H; ++y)
        for (x = 0; x < W; ++x) {
            /* Plain arithmetic on x and y, so the pixels are the same in each run; the casts wrap
               values above 255. */
            image[y][3 * x] = (unsigned char)(x * 3 + y);
            image[y][3 * x + 1] = (unsigned char)(128 + ((x * y) % 60));
            image[y][3 * x + 2] = (unsigned char)(255 - y * 4);
        }
}

/* Encodes the test image with the current parameters; the output in bd. */
static int write_all_tables = TRUE;
static int encode_rows(int suspend) {
    JSAMPROW row;
    volatile int stalls = 0;
    /* Comes before setjmp and start, so each call yields a fresh output. The caller reads it from
       bd, and 0 is returned if the library raised an error. */
    use_buf_dest(suspend);
    if (setjmp(cerr.jump)) return 0;
    jpeg_start_compress(&c, write_all_tables);
    while (c.next_scanline < c.image_height && stalls < 100000) {
        row = image[c.next_scanline];
        /* A return of 0 means the destination suspended and the row was not consumed. Emptying the
           buffer and offering the same row again is the client's part of the bargain; the cap on
           stalls keeps a library that makes no progress from looping forever. */
        if (jpeg_write_scanlines(&c, &row, 1) == 0) {
            bd_take();
            ++stalls;
        }
    }
    /* libjpeg cannot suspend while writing the trailer, so jpeg_finish_compress starts with an
       empty chunk rather than risk a refusal. */
    bd_take();
    jpeg_finish_compress(&c);
    return 1;
}

/* The input fields must be set before jpeg_set_defaults, which derives the JPEG colour space and
   the component setup from in_color_space. */
static void rgb_setup(void) {
    c.image_width = W;
    c.image_height = H;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
}

/* Decodes bd with the same library: what a reader gets back. */
static int decode_check(int* width, int* height, int* comps, unsigned long* sum) {
    static struct jpeg_decompress_struct d;
    static struct jump_err derr;
    /* Room for four components per pixel at the image width W, the widest row these scenes decode. */
    unsigned char row[W * 4];
    JSAMPROW rows[1];
    /* Volatile because it is set after setjmp and read after a possible longjmp. If an error
       occurs, 0 is returned and width, height and comps may be left unset. */
    volatile int ok = 0;
    d.err = jpeg_std_error(&derr.pub);
    derr.pub.error_exit = jump_exit;
    derr.pub.emit_message = quiet;
    jpeg_create_decompress(&d);
    *sum = 0;
    if (!setjmp(derr.jump)) {
        jpeg_mem_src(&d, bd.data, (unsigned long)bd.size);
        /* Has to precede jpeg_read_header, since markers met before the request are not kept. */
        jpeg_save_markers(&d, JPEG_COM, 0xFFFF);
        jpeg_read_header(&d, TRUE);
        if (d.marker_list)
            printf("  COM %u bytes: %.*s\n", d.marker_list->data_length,
                   (int)d.marker_list->data_length, (const char*)d.marker_list->data);
        jpeg_start_decompress(&d);
        rows[0] = row;
        while (d.output_scanline < d.output_height) {
            int x;
            jpeg_read_scanlines(&d, rows, 1);
            /* The sum of all samples is a cheap fingerprint of the picture, used for the mean and
               for the comparison of raw data with rows. */
            for (x = 0; x < (int)(d.output_width * d.output_components); ++x) *sum += row[x];
        }
        *width = (int)d.output_width;
        *height = (int)d.output_height;
        *comps = d.output_components;
        jpeg_finish_decompress(&d);
        ok = 1;
    }
    jpeg_destroy_decompress(&d);
    return ok;
}

static void trace_errors(void) {
    JSAMPROW row = image[0];
    /* Version and struct size checks of jpeg_CreateCompress. */
    c.err = jpeg_std_error(&cerr.pub);
    cerr.pub.error_exit = jump_exit;
    /* Claims version 61 where the library expects its own JPEG_LIB_VERSION. The two message
       parameters show the expected and the given value. */
    if (!setjmp(cerr.jump)) jpeg_CreateCompress(&c, 61, sizeof(c));
    printf("bad version: code %d parms %d %d\n", cerr.pub.msg_code, cerr.pub.msg_parm.i[0],
           cerr.pub.msg_parm.i[1]);
    /* A struct 8 bytes short stands for a client built against another layout; the library must
       notice before it writes into it. */
    if (!setjmp(cerr.jump)) jpeg_CreateCompress(&c, JPEG_LIB_VERSION, sizeof(c) - 8);
    printf("bad struct size: code %d parms %d %d\n", cerr.pub.msg_code, cerr.pub.msg_parm.i[0],
           cerr.pub.msg_parm.i[1]);

/* Runs stmt under a fresh setjmp, prints the code and text of the error or "no error", then
   replaces c. Because c is new after each use, a half-started state does not leak into the next
   case. Comma expressions let a whole setup pass as one argument. */
#define EXPECT_ERROR(what, stmt)                                        \
    do {                                                                \
        cerr.pub.msg_code = 0;                                          \
        if (!setjmp(cerr.jump)) {                                       \
            stmt;                                                       \
            printf("%s: no error\n", what);                             \
        } else {                                                        \
            char text[JMSG_LENGTH_MAX];                                 \
            (*cerr.pub.format_message)((j_common_ptr)&c, text);         \
            printf("%s: code %d: %s\n", what, cerr.pub.msg_code, text); \
        }                                                               \
        jpeg_destroy_compress(&c);                                      \
        new_compressor();                                               \
    } while (0)

    new_compressor();
    EXPECT_ERROR("scanlines before start", jpeg_write_scanlines(&c, &row, 1));
    EXPECT_ERROR("finish before start", jpeg_finish_compress(&c));
    EXPECT_ERROR("bad in colorspace",
                 (c.in_color_space = (J_COLOR_SPACE)99, jpeg_set_defaults(&c)));
    EXPECT_ERROR("bad jpeg colorspace", (rgb_setup(), jpeg_set_colorspace(&c, (J_COLOR_SPACE)99)));
    /* Slots run from 0 to 3, so 4 is the first one out of range. The table pointer is NULL, so the
       slot has to be checked before the table is read. */
    EXPECT_ERROR("bad quant slot", (rgb_setup(), jpeg_add_quant_table(&c, 4, NULL, 100, TRUE)));
    /* libjpeg allows 10 components, and JCS_UNKNOWN takes the number straight from
       input_components, so 11 is just over the limit. */
    EXPECT_ERROR("unknown with 11 components",
                 (c.in_color_space = JCS_UNKNOWN, c.input_components = 11, jpeg_set_defaults(&c)));
    /* libjpeg stops at 65500 pixels per side; 70000 would not fit the 16-bit field of the frame
       header either. */
    EXPECT_ERROR("too wide", (rgb_setup(), c.image_width = 70000, use_buf_dest(0),
                              jpeg_start_compress(&c, TRUE)));
    EXPECT_ERROR("empty",
                 (rgb_setup(), c.image_height = 0, use_buf_dest(0), jpeg_start_compress(&c, TRUE)));
    /* Sampling factors go from 1 to 4. */
    EXPECT_ERROR("sampling 5", (rgb_setup(), c.comp_info[0].h_samp_factor = 5, use_buf_dest(0),
                                jpeg_start_compress(&c, TRUE)));
    EXPECT_ERROR("precision 9", (rgb_setup(), c.data_precision = 9, use_buf_dest(0),
                                 jpeg_start_compress(&c, TRUE)));
    /* Slot 3 is empty by default. The first row is part of the statement, so the error is caught
       whether start or the row raises it. */
    EXPECT_ERROR("missing quant table",
                 (rgb_setup(), c.comp_info[1].quant_tbl_no = 3, use_buf_dest(0),
                  jpeg_start_compress(&c, TRUE), jpeg_write_scanlines(&c, &row, 1)));
    /* One row out of 53 is written, so finishing has to be refused. */
    EXPECT_ERROR("too few rows", (rgb_setup(), use_buf_dest(0), jpeg_start_compress(&c, TRUE),
                                  jpeg_write_scanlines(&c, &row, 1), jpeg_finish_compress(&c)));
    /* Markers belong between start and the first row; after that they would land inside the image
       data. */
    EXPECT_ERROR("marker after rows", (rgb_setup(), use_buf_dest(0), jpeg_start_compress(&c, TRUE),
                                       jpeg_write_scanlines(&c, &row, 1),
                                       jpeg_write_marker(&c, JPEG_COM, (const JOCTET*)"x", 1)));
    EXPECT_ERROR("defaults while scanning", (rgb_setup(), use_buf_dest(0),
                                             jpeg_start_compress(&c, TRUE), jpeg_set_defaults(&c)));
    /* Takes a valid progressive script and damages one field. scan_info is a pointer to const,
       hence the cast; component 7 does not exist in a three-component image. */
    EXPECT_ERROR("script with a bad component",
                 (rgb_setup(), jpeg_simple_progression(&c),
                  ((jpeg_scan_info*)c.scan_info)[1].component_index[0] = 7, use_buf_dest(0),
                  jpeg_start_compress(&c, TRUE)));
    /* Coefficient indices end at 63, so a band up to 70 is invalid. */
    EXPECT_ERROR("script with a bad progression", (rgb_setup(), jpeg_simple_progression(&c),
                                                   ((jpeg_scan_info*)c.scan_info)[1].Se = 70,
                                                   use_buf_dest(0), jpeg_start_compress(&c, TRUE)));
    /* scan_info still points to a script while its length is 0, which differs from having no
       script at all. */
    EXPECT_ERROR("empty script", (rgb_setup(), jpeg_simple_progression(&c), c.num_scans = 0,
                                  use_buf_dest(0), jpeg_start_compress(&c, TRUE)));
    EXPECT_ERROR("mem dest without size", (rgb_setup(), jpeg_mem_dest(&c, NULL, NULL)));
    jpeg_destroy_compress(&c);
}

/* The segments of bd that say how the file is coded: with tables, the DHT
 * tables (class/slot, counts, symbols) that go before each scan, in slot
 * order; every SOS header with only the table selectors its scan codes
 * with (a progressive DC scan names no AC table, a DC refinement none). */
static int dht_order(const void* a, const void* b) {
    /* qsort passes pointers to the elements, which are char pointers themselves, hence the double
       indirection. Comparing the text orders tables by class, then slot. */
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}
/* Walks the segments of bd from the first marker after SOI. Tables are collected until the next
   SOS, then printed and forgotten, so each scan shows just the ones sent ahead of it. */
static void print_coding(const char* what, int tables) {
    static char lines[8][2048];
    char* sorted[8];
    int held = 0, progressive = 0, k;
    size_t i = 2;
    printf("[%s]\n", what);
    while (i + 4 <= bd.size && bd.data[i] == 0xFF) {
        int marker = bd.data[i + 1];
        /* The length is big-endian and counts its own two bytes but not the marker. A DHT with one
           12-symbol table gives 2 + 17 + 12 = 31. */
        size_t len = (size_t)bd.data[i + 2] << 8 | bd.data[i + 3];
        const unsigned char* p = bd.data + i + 4;
        if (marker == 0xC2) progressive = 1;
        if (marker == 0xC4) {
            size_t at = 0;
            /* One DHT segment may hold several tables, each with a class/slot byte, 16 counts and
               then the symbols. The total of the counts tells where the next one begins. */
            while (at + 17 <= len - 2 && held < 8) {
                int count = 0, pos;
                char* line = lines[held];
                sorted[held++] = line;
                pos = sprintf(line, "  dht %d/%d:", p[at] >> 4, p[at] & 15);
                for (k = 1; k <= 16; ++k) {
                    pos += sprintf(line + pos, " %d", p[at + k]);
                    count += p[at + k];
                }
                pos += sprintf(line + pos, " |");
                for (k = 0; k < count; ++k) pos += sprintf(line + pos, " %d", p[at + 17 + k]);
                at += 17 + (size_t)count;
            }
        }
        if (marker == 0xDA) {
            /* The SOS payload is the component count n, n pairs of id and table selectors, then
               Ss, Se and a byte with Ah and Al. For n = 3 these last three are p[7], p[8] and
               p[9]. */
            int n = p[0], ss = p[1 + 2 * n], se = p[2 + 2 * n], ah = p[3 + 2 * n] >> 4,
                al = p[3 + 2 * n] & 15;
            /* Sorted because encoders may send the same tables in another order, or split them
               differently among segments. */
            qsort(sorted, (size_t)held, sizeof(sorted[0]), dht_order);
            for (k = 0; k < held && tables; ++k) printf("%s\n", sorted[k]);
            held = 0;
            printf("  sos");
            for (k = 0; k < n; ++k) {
                int td = p[2 + 2 * k] >> 4, ta = p[2 + 2 * k] & 15;
                printf(" %d", p[1 + 2 * k]);
                if (!progressive || (ss == 0 && ah == 0)) printf(" dc%d", td);
                if (!progressive || ss > 0) printf(" ac%d", ta);
            }
            printf(" : %d-%d %d %d\n", ss, se, ah, al);
            /* The scan's data, up to the next marker that is not a restart. */
            i += 2 + len;
            /* In scan data an FF byte is followed by 00 as stuffing or by D0 to D7 as a restart
               marker. Any other pair begins the next segment, and the outer loop resumes there. */
            while (i + 1 < bd.size && !(bd.data[i] == 0xFF && bd.data[i + 1] != 0 &&
                                        (bd.data[i + 1] < 0xD0 || bd.data[i + 1] > 0xD7)))
                ++i;
            continue;
        }
        if (marker == 0xD9) break;
        i += 2 + len;
    }
}

/* Progress monitor calls as (completed, total, limit) runs, and the last
 * counter of each. */
static int pm_completed = -1, pm_total = -1;
/* pm_limit and pm_max describe the current run: its pass_limit and the highest pass_counter seen
   so far. */
static long pm_limit = -1, pm_max = -1;
/* Prints the run in progress, or nothing before the first one, when pm_completed is still -1. The
   caller has to flush once more at the end, as a run is otherwise printed only when the next
   begins. */
static void pm_flush(void) {
    if (pm_completed >= 0)
        printf(" (%d/%d limit %ld to %ld)", pm_completed, pm_total, pm_limit, pm_max);
}
/* Calls that agree in completed, total and limit are folded into one run, so the trace shows the
   passes and not how often the library reports within them. */
static void pm_call(j_common_ptr cinfo) {
    struct jpeg_progress_mgr* p = cinfo->progress;
    if (p->completed_passes != pm_completed || p->total_passes != pm_total ||
        p->pass_limit != pm_limit) {
        pm_flush();
        pm_completed = p->completed_passes;
        pm_total = p->total_passes;
        pm_limit = p->pass_limit;
        pm_max = -1;
    }
    if (p->pass_counter > pm_max) pm_max = p->pass_counter;
}

static void trace_progress(void) {
    static const char* names[] = {"baseline", "optimized", "progressive", "three scans",
                                  "three scans optimized"};
    static jpeg_scan_info three[3];
    struct jpeg_progress_mgr pm;
    int mode, ok;
    for (mode = 0; mode < 5; ++mode) {
        new_compressor();
        rgb_setup();
        /* The hook is installed before encode_rows, so the calls made during start and finish are
           recorded too. */
        pm.progress_monitor = pm_call;
        c.progress = &pm;
        if (mode == 1 || mode == 4) c.optimize_coding = TRUE;
        if (mode == 2) jpeg_simple_progression(&c);
        /* A sequential script with one component per scan; ok merely serves as the loop index
           here. The array is static, so the pointer kept in c.scan_info stays valid. */
        if (mode >= 3) {
            for (ok = 0; ok < 3; ++ok) {
                three[ok].comps_in_scan = 1;
                three[ok].component_index[0] = ok;
                three[ok].Ss = 0;
                three[ok].Se = 63;
                three[ok].Ah = three[ok].Al = 0;
            }
            c.scan_info = three;
            c.num_scans = 3;
        }
        /* Resets the run, so that the first call of this mode starts a new one instead of
           continuing the last mode's. */
        pm_completed = pm_total = -1;
        pm_limit = -1;
        ok = encode_rows(0);
        printf("progress %s: written %d", names[mode], ok);
        pm_flush();
        printf("\n");
        jpeg_destroy_compress(&c);
    }
}

/* Huffman tables of the client's: written and coded with, and libjpeg's
 * checks of them at jpeg_start_compress. */
static void trace_huffman(void) {
    int i, v, w, h, n;
    unsigned long sum;
    new_compressor();
    rgb_setup();
    /* The standard tables with their symbols in other orders: the same
     * lengths, other codes. */
    for (i = 0; i < 6; ++i) {
        /* Reverses the 12 DC symbols in place: 0 trades with 11, 1 with 10, and so on. The counts
           per length are untouched, so the table stays valid. */
        v = c.dc_huff_tbl_ptrs[0]->huffval[i];
        c.dc_huff_tbl_ptrs[0]->huffval[i] = c.dc_huff_tbl_ptrs[0]->huffval[11 - i];
        c.dc_huff_tbl_ptrs[0]->huffval[11 - i] = (UINT8)v;
    }
    v = c.ac_huff_tbl_ptrs[1]->huffval[0];
    c.ac_huff_tbl_ptrs[1]->huffval[0] = c.ac_huff_tbl_ptrs[1]->huffval[5];
    c.ac_huff_tbl_ptrs[1]->huffval[5] = (UINT8)v;
    /* The chroma takes the luma's DC table in slot 2. */
    c.dc_huff_tbl_ptrs[2] = jpeg_alloc_huff_table((j_common_ptr)&c);
    *c.dc_huff_tbl_ptrs[2] = *c.dc_huff_tbl_ptrs[0];
    /* Both chroma components point to slot 2, which shows whether the encoder follows dc_tbl_no
       beyond the usual slots 0 and 1. */
    c.comp_info[1].dc_tbl_no = c.comp_info[2].dc_tbl_no = 2;
    v = encode_rows(0);
    print_coding("client huffman tables", 1);
    printf("  written %d, decoded %d\n", v, decode_check(&w, &h, &n, &sum));
    jpeg_destroy_compress(&c);

    new_compressor();
/* Damages one table after the defaults are set and stops at jpeg_start_compress, so the check has
   to happen before any pixel is written. */
#define TABLE_ERROR(what, stmt) \
    EXPECT_ERROR(what, (rgb_setup(), stmt, use_buf_dest(0), jpeg_start_compress(&c, TRUE)))
    TABLE_ERROR("huffman: 257 symbols", c.ac_huff_tbl_ptrs[0]->bits[16] = 200);
    /* Four codes of 2 bits use up the whole code space, leaving nothing for the longer codes that
       follow. */
    TABLE_ERROR("huffman: too many codes", c.ac_huff_tbl_ptrs[0]->bits[2] = 4);
    TABLE_ERROR("huffman: a symbol twice",
                c.ac_huff_tbl_ptrs[0]->huffval[1] = c.ac_huff_tbl_ptrs[0]->huffval[0]);
    /* In 8-bit libjpeg the DC symbol is a bit count of at most 15. */
    TABLE_ERROR("huffman: DC symbol 16", c.dc_huff_tbl_ptrs[0]->huffval[0] = 16);
    /* Sixteen codes of 4 bits run from 0000 to 1111, and JPEG reserves the code made up of ones. */
    TABLE_ERROR("huffman: code of all ones",
                (memset(c.dc_huff_tbl_ptrs[1]->bits, 0, 17), c.dc_huff_tbl_ptrs[1]->bits[4] = 16));
    TABLE_ERROR("huffman: no DC table 1", c.dc_huff_tbl_ptrs[1] = NULL);
    TABLE_ERROR("huffman: no AC table 1", c.ac_huff_tbl_ptrs[1] = NULL);
    TABLE_ERROR("huffman: slot 3 empty", c.comp_info[2].ac_tbl_no = 3);
    /* Outside the slots 0 to 3, unlike the case before it, where the slot exists but holds no
       table. */
    TABLE_ERROR("huffman: slot 5", c.comp_info[0].dc_tbl_no = 5);
    /* Optimized tables replace the client's: a broken one is no error. */
    TABLE_ERROR("huffman: broken but optimized",
                (c.optimize_coding = TRUE, c.ac_huff_tbl_ptrs[0]->bits[2] = 9));
    jpeg_destroy_compress(&c);
}

/* Scan scripts written as given, and libjpeg's checks of them. */
static void trace_scripts(void) {
    /* Legal though incomplete: the lowest DC bit is never sent, component 0 stops at coefficient 5
       and component 1 gets no AC scan. */
    static const jpeg_scan_info partial[] = {
        {3, {0, 1, 2}, 0, 0, 0, 1}, {1, {0}, 1, 5, 0, 0}, {1, {2}, 1, 63, 0, 0}};
    static const jpeg_scan_info each[] = {{1, {1}, 0, 63, 0, 0}, {2, {0, 2}, 0, 63, 0, 0}};
    /* A full successive approximation: DC goes from Al 2 to 1 to 0 and the AC band of component 0
       from 1 to 0, one bit per scan. */
    static const jpeg_scan_info refine[] = {{3, {0, 1, 2}, 0, 0, 0, 2},
                                            {1, {0}, 1, 63, 0, 1},
                                            {3, {0, 1, 2}, 0, 0, 2, 1},
                                            {1, {0}, 1, 63, 1, 0},
                                            {3, {0, 1, 2}, 0, 0, 1, 0}};
    /* The second AC scan has Ah = 0 although the band was already sent with all its bits, so it is
       no refinement. */
    static const jpeg_scan_info twice[] = {
        {3, {0, 1, 2}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}, {1, {0}, 1, 63, 0, 0}};
    /* libjpeg wants a component's DC scan before its AC scans. */
    static const jpeg_scan_info ac_first[] = {{1, {0}, 1, 63, 0, 0}, {3, {0, 1, 2}, 0, 0, 0, 0}};
    /* Ah 2 with Al 0 skips a step; a refinement must lower the position by exactly one. */
    static const jpeg_scan_info two_bits[] = {{3, {0, 1, 2}, 0, 0, 0, 2},
                                              {3, {0, 1, 2}, 0, 0, 2, 0}};
    /* Components 1 and 2 do not appear in any scan; a progressive script must send at least the DC
       of each component. */
    static const jpeg_scan_info no_dc[] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
    static const jpeg_scan_info missing[] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}};
    /* Component 0 is sent twice in a sequential script, where each may appear once. */
    static const jpeg_scan_info again[] = {
        {1, {0}, 0, 63, 0, 0}, {1, {0}, 0, 63, 0, 0}, {2, {1, 2}, 0, 63, 0, 0}};
    /* Component indices within a scan must ascend. */
    static const jpeg_scan_info backwards[] = {{3, {2, 1, 0}, 0, 63, 0, 0}};
    static const struct {
        const char* name;
        const jpeg_scan_info* scans;
        int count;
    } cases[] = {{"partial progressive", partial, 3},  {"sequential by component", each, 2},
                 {"refinements", refine, 5},           {"a band twice", twice, 3},
                 {"AC before DC", ac_first, 2},        {"refined two bits", two_bits, 2},
                 {"a component without DC", no_dc, 2}, {"a component missing", missing, 2},
                 {"a component twice", again, 3},      {"components backwards", backwards, 1}};
    size_t k;
    int w, h, n, ok;
    unsigned long sum;
    for (k = 0; k < sizeof(cases) / sizeof(cases[0]); ++k) {
        new_compressor();
        rgb_setup();
        c.scan_info = cases[k].scans;
        c.num_scans = cases[k].count;
        /* Cleared, so that a failure reports its own code and not one left from an earlier case. */
        cerr.pub.msg_code = 0;
        ok = encode_rows(0);
        if (!ok) {
            char text[JMSG_LENGTH_MAX];
            (*cerr.pub.format_message)((j_common_ptr)&c, text);
            printf("[script %s] code %d: %s\n", cases[k].name, cerr.pub.msg_code, text);
        } else {
            print_coding(cases[k].name, 0);
            printf("  decoded %d\n", decode_check(&w, &h, &n, &sum));
        }
        jpeg_destroy_compress(&c);
    }
}

/* A client's table without codes the image needs: libjpeg writes a file
 * its own reader calls corrupt; the drop-in fails with libjpeg's code for
 * it. Prints the outcome (compress_clients.py compares it per library). */
static int missing_code(void) {
    int ok;
    new_compressor();
    rgb_setup();
    /* Leaves two codes of 2 bits, for symbols 0 (end of block) and 1 (no run, one-bit value). The
       table itself is well formed; the image simply needs symbols it lacks. */
    memset(c.ac_huff_tbl_ptrs[0]->bits, 0, 17);
    c.ac_huff_tbl_ptrs[0]->bits[2] = 2;
    c.ac_huff_tbl_ptrs[0]->huffval[0] = 0;
    c.ac_huff_tbl_ptrs[0]->huffval[1] = 1;
    cerr.pub.msg_code = 0;
    ok = encode_rows(0);
    if (ok)
        printf("missing code: written\n");
    else
        printf("missing code: code %d\n", cerr.pub.msg_code);
    jpeg_destroy_compress(&c);
    free(bd.data);
    return 0;
}

int main(int argc, char** argv) {
    static const J_COLOR_SPACE spaces[] = {JCS_GRAYSCALE, JCS_RGB,     JCS_YCbCr,   JCS_CMYK,
                                           JCS_YCCK,      JCS_UNKNOWN, JCS_EXT_BGRA};
    static const int comps[] = {1, 3, 3, 4, 4, 2, 4};
    unsigned int basic[DCTSIZE2];
    int i, q, w, h, n, ok;
    unsigned long sum, sum2;
    unsigned char* tables;
    size_t tables_size;
    make_image();
    /* Runs alone on request, as its outcome may differ between libraries and would spoil the
       common trace. */
    if (argc > 1 && strcmp(argv[1], "missing") == 0) return missing_code();

    printf("quality scaling:");
    /* Goes past both ends to show the clamping: -5 and 0 count as quality 1 and give 5000, 105
       counts as 100 and gives 0. In between, 25 gives 200 and 75 gives 50. */
    for (q = -5; q <= 105; q += 5) printf(" %d", jpeg_quality_scaling(q));
    printf("\n");

    for (i = 0; i < (int)(sizeof(spaces) / sizeof(spaces[0])); ++i) {
        char what[64];
        new_compressor();
        /* Set anew for each colour space, so that an error in one is printed, c is destroyed and
           the loop moves on to the next. */
        if (setjmp(cerr.jump)) {
            printf("colorspace %d: error %d\n", spaces[i], cerr.pub.msg_code);
            jpeg_destroy_compress(&c);
            continue;
        }
        c.in_color_space = spaces[i];
        c.input_components = comps[i];
        jpeg_set_defaults(&c);
        sprintf(what, "defaults in=%d", spaces[i]);
        print_params(what);
        jpeg_simple_progression(&c);
        sprintf(what, "progression in=%d", spaces[i]);
        print_params(what);
        jpeg_destroy_compress(&c);
    }

    new_compressor();
    rgb_setup();
    for (q = 0; q <= 100; q += 25) {
        char what[64];
        /* q & 1 varies force_baseline along with the quality: it is on for 25 and 75 and off for
           0, 50 and 100. */
        jpeg_set_quality(&c, q, q & 1);
        sprintf(what, "quality %d", q);
        print_params(what);
    }
    /* Scales the standard tables by 3000 percent without the baseline limit, so the first luma
       step of 16 becomes 480 instead of stopping at 255. */
    jpeg_set_linear_quality(&c, 3000, FALSE);
    print_params("linear 3000");
    /* Steps from 1 to 2521. Scaled by 150 percent the last one becomes 3782, which slot 2 keeps,
       while slot 3 is forced to baseline and holds 255. */
    for (i = 0; i < DCTSIZE2; ++i) basic[i] = (unsigned int)(i * 40 + 1);
    jpeg_add_quant_table(&c, 2, basic, 150, FALSE);
    jpeg_add_quant_table(&c, 3, basic, 150, TRUE);
    print_params("custom tables");
    for (i = 0; i < 6; ++i) {
        jpeg_set_colorspace(&c, spaces[i] == JCS_UNKNOWN ? JCS_UNKNOWN : spaces[i]);
        print_params("set colorspace");
    }

    /* The tables-only stream, then an abbreviated image that needs it. */
    jpeg_destroy_compress(&c);
    new_compressor();
    rgb_setup();
    jpeg_set_quality(&c, 60, TRUE);
    use_buf_dest(0);
    if (!setjmp(cerr.jump)) {
        jpeg_write_tables(&c);
        printf("tables-only stream, %u bytes:", (unsigned)bd.size);
        for (i = 0; i < (int)bd.size; ++i) printf(" %02x", bd.data[i]);
        printf("\nsent flags after: q0=%d dc0=%d ac1=%d\n", c.quant_tbl_ptrs[0]->sent_table,
               c.dc_huff_tbl_ptrs[0]->sent_table, c.ac_huff_tbl_ptrs[1]->sent_table);
    } else {
        printf("write_tables: error %d\n", cerr.pub.msg_code);
    }
    /* Takes the stream over from bd, since encode_rows calls use_buf_dest, which would otherwise
       free it. */
    tables = bd.data;
    tables_size = bd.size;
    bd.data = NULL;
    bd.size = 0;
    /* c is the object that wrote the tables, so their sent flags are set and the encode leaves
       them out. The flag goes back to TRUE right after, as later scenes share it. */
    write_all_tables = FALSE;
    ok = encode_rows(0);
    write_all_tables = TRUE;
    {
        /* A reader given the tables stream first decodes the image. */
        unsigned char* joined = (unsigned char*)malloc(tables_size + bd.size);
        size_t has_dqt = 0;
        /* Scan data cannot add to this count, because an FF byte there is followed by 00 or a
           restart code. */
        for (i = 0; i + 1 < (int)bd.size; ++i)
            if (bd.data[i] == 0xFF && bd.data[i + 1] == 0xDB) has_dqt++;
        printf("abbreviated image: written %d, DQT segments %u\n", ok, (unsigned)has_dqt);
        memcpy(joined, tables, tables_size);
        memcpy(joined + tables_size, bd.data, bd.size);
        free(joined);
    }
    free(tables);
    jpeg_destroy_compress(&c);

    /* A suspending destination gives the same file as a plain one. */
    new_compressor();
    rgb_setup();
    jpeg_set_quality(&c, 85, TRUE);
    ok = encode_rows(0);
    {
        unsigned char* plain = bd.data;
        size_t plain_size = bd.size;
        bd.data = NULL;
        /* The sizes are compared before the bytes below, so memcmp does not run past the shorter
           output. */
        ok = ok && encode_rows(1);
        printf("suspending destination: written %d, same bytes %d, term calls %d\n", ok,
               plain_size == bd.size && memcmp(plain, bd.data, plain_size) == 0, bd.terms);
        free(plain);
    }
    jpeg_destroy_compress(&c);

    /* Markers written byte by byte come back; the ICC profile in chunks too. */
    new_compressor();
    rgb_setup();
    use_buf_dest(0);
    if (!setjmp(cerr.jump)) {
        /* Too big for one APP2 segment, which has room for 65519 profile bytes after its 14-byte
           header, so it is split into chunks of 65519 and 4481. */
        static JOCTET icc[70000];
        JOCTET* back = NULL;
        unsigned int back_len = 0;
        static struct jpeg_decompress_struct d;
        static struct jump_err derr;
        JSAMPROW row;
        for (i = 0; i < (int)sizeof(icc); ++i) icc[i] = (JOCTET)(i * 7);
        jpeg_start_compress(&c, TRUE);
        /* The header announces 5 bytes and exactly 5 must follow. Marker calls are valid only
           between start and the first row. */
        jpeg_write_m_header(&c, JPEG_COM, 5);
        for (i = 0; i < 5; ++i) jpeg_write_m_byte(&c, "hello"[i]);
        jpeg_write_icc_profile(&c, icc, sizeof(icc));
        while (c.next_scanline < c.image_height) {
            row = image[c.next_scanline];
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        ok = decode_check(&w, &h, &n, &sum);
        printf("markers: decoded %d %dx%d n=%d\n", ok, w, h, n);
        d.err = jpeg_std_error(&derr.pub);
        derr.pub.error_exit = jump_exit;
        jpeg_create_decompress(&d);
        if (!setjmp(derr.jump)) {
            jpeg_mem_src(&d, bd.data, (unsigned long)bd.size);
            jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
            jpeg_read_header(&d, TRUE);
            ok = jpeg_read_icc_profile(&d, &back, &back_len);
            printf("icc: read %d, %u bytes, same %d\n", ok, back_len,
                   back_len == sizeof(icc) && memcmp(back, icc, sizeof(icc)) == 0);
            /* jpeg_read_icc_profile allocates the buffer with malloc and leaves it to the caller. */
            free(back);
        }
        jpeg_destroy_decompress(&d);
    } else {
        printf("markers: error %d\n", cerr.pub.msg_code);
    }
    jpeg_destroy_compress(&c);

    /* Raw data: YCbCr 4:2:0 planes made by hand decode like rows of the same colours. */
    new_compressor();
    rgb_setup();
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    /* Rows now bypass colour conversion and downsampling, so the planes must already have the
       sampling of the file. Set after jpeg_set_defaults, which resets it. */
    c.raw_data_in = TRUE;
    use_buf_dest(0);
    if (!setjmp(cerr.jump)) {
        /* Large enough for whole 16 x 16 units: 77 x 53 pixels round up to 80 x 64 in luma and
           half of that per side in chroma. */
        static JSAMPLE planes[3][64][88];
        static unsigned char* first_raw;
        static size_t first_size;
        static int pass;
        JSAMPROW rows[3][16];
        JSAMPARRAY arrays[3];
        int y, x, k;
        for (k = 0; k < 3; ++k)
            for (y = 0; y < 64; ++y)
                for (x = 0; x < 88; ++x)
                    planes[k][y][x] =
                        (JSAMPLE)(k == 0 ? 16 + (x + y) * 2 : 128 + (k == 1 ? x : -y) / 2);
    again:
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            for (k = 0; k < 3; ++k) {
                /* Each call takes 16 luma rows and 8 of each chroma plane. At scanline 32 luma
                   starts at row 32 and chroma at 32 / 16 * 8 = 16. */
                int per = k == 0 ? 16 : 8, first = (int)c.next_scanline / 16 * per;
                for (y = 0; y < per; ++y) rows[k][y] = planes[k][first + y < 64 ? first + y : 63];
                arrays[k] = rows[k];
            }
            /* On suspension nothing was consumed and next_scanline has not moved, so the loop
               rebuilds the same row pointers and tries again. */
            if (jpeg_write_raw_data(&c, arrays, 16) == 0) bd_take();
        }
        jpeg_finish_compress(&c);
        if (pass == 0) {
            /* Again into a suspending destination: the same bytes. */
            first_raw = bd.data;
            first_size = bd.size;
            bd.data = NULL;
            use_buf_dest(1);
            pass = 1;
            goto again;
        }
        printf("raw data, suspending destination: same bytes %d\n",
               first_size == bd.size && memcmp(first_raw, bd.data, bd.size) == 0);
        free(first_raw);
        ok = decode_check(&w, &h, &n, &sum);
        /* The same colours as rows. */
        {
            unsigned char* raw = bd.data;
            bd.data = NULL;
            jpeg_destroy_compress(&c);
            new_compressor();
            c.image_width = W;
            c.image_height = H;
            c.input_components = 3;
            c.in_color_space = JCS_YCbCr;
            jpeg_set_defaults(&c);
            /* Repeats each chroma sample over 2 x 2 pixels, so that the encoder's own downsampling
               gets back roughly the same planes. The sums may differ by half a percent, as the two
               ways need not round alike. */
            for (y = 0; y < H; ++y)
                for (x = 0; x < W; ++x)
                    for (k = 0; k < 3; ++k)
                        image[y][3 * x + k] = k == 0 ? planes[0][y][x] : planes[k][y / 2][x / 2];
            encode_rows(0);
            decode_check(&w, &h, &n, &sum2);
            printf("raw data: decoded %d %dx%d n=%d, sums within 0.5%% of rows: %d\n", ok, w, h, n,
                   (double)sum > 0.995 * (double)sum2 && (double)sum < 1.005 * (double)sum2);
            free(raw);
            /* The test image was overwritten above, and the later scenes need the original. */
            make_image();
        }
    } else {
        printf("raw data: error %d\n", cerr.pub.msg_code);
    }
    jpeg_destroy_compress(&c);

    /* jpeg_mem_dest with a library buffer, over two images on one object. */
    new_compressor();
    rgb_setup();
    if (!setjmp(cerr.jump)) {
        unsigned char* out = NULL;
        unsigned long size = 0;
        JSAMPROW row;
        int round;
        for (round = 0; round < 2; ++round) {
            jpeg_mem_dest(&c, &out, &size);
            jpeg_start_compress(&c, TRUE);
            while (c.next_scanline < c.image_height) {
                row = image[c.next_scanline];
                jpeg_write_scanlines(&c, &row, 1);
            }
            jpeg_finish_compress(&c);
            printf("mem dest round %d: starts with SOI %d, ends with EOI %d\n", round,
                   size > 4 && out[0] == 0xFF && out[1] == 0xD8,
                   size > 4 && out[size - 2] == 0xFF && out[size - 1] == 0xD9);
            /* jpeg_mem_dest allocated this buffer, since out was NULL, and the client owns it.
               Clearing out and size makes the next round ask for a new one. */
            free(out);
            out = NULL;
            size = 0;
        }
    } else {
        printf("mem dest: error %d\n", cerr.pub.msg_code);
    }
    jpeg_destroy_compress(&c);

    /* Coefficients of the client's own arrays, requested from the compressor. */
    new_compressor();
    rgb_setup();
    jpeg_set_colorspace(&c, JCS_GRAYSCALE);
    use_buf_dest(0);
    if (!setjmp(cerr.jump)) {
        jvirt_barray_ptr arrays[1];
        JDIMENSION bw = (W + 7) / 8, bh = (H + 7) / 8, y, x;
        /* The array must be requested before jpeg_write_coefficients, which allocates what was
           requested, and can be accessed only afterwards. The size is in blocks, 10 x 7 here, and
           TRUE asks for zeroed memory, so the AC coefficients remain 0. */
        arrays[0] = (*c.mem->request_virt_barray)((j_common_ptr)&c, JPOOL_IMAGE, TRUE, bw, bh, 1);
        jpeg_write_coefficients(&c, arrays);
        for (y = 0; y < bh; ++y) {
            JBLOCKARRAY row = (*c.mem->access_virt_barray)((j_common_ptr)&c, arrays[0], y, 1, TRUE);
            /* Sets only DC, from -4 to 3. At the default quality the luma DC step is 8 and a flat
               block shifts by DC * 8 / 8, so the blocks decode to gray levels 124 to 131. */
            for (x = 0; x < bw; ++x) row[0][x][0] = (JCOEF)((int)(x + y) % 8 - 4);
        }
        jpeg_finish_compress(&c);
        ok = decode_check(&w, &h, &n, &sum);
        printf("own coefficients: decoded %d %dx%d n=%d mean %lu\n", ok, w, h, n,
               (sum + (unsigned long)(w * h) / 2) / (unsigned long)(w * h));
    } else {
        printf("own coefficients: error %d\n", cerr.pub.msg_code);
    }
    jpeg_destroy_compress(&c);

    /* An image abandoned half way, then a whole one on the same object. */
    new_compressor();
    rgb_setup();
    if (!setjmp(cerr.jump)) {
        JSAMPROW row = image[0];
        use_buf_dest(0);
        jpeg_start_compress(&c, TRUE);
        jpeg_write_scanlines(&c, &row, 1);
        /* Returns the object to its start state and keeps its permanent memory. jpeg_set_defaults
           below shows this, as it is refused in the middle of an image. */
        jpeg_abort_compress(&c);
        printf("after abort: state accepts defaults\n");
        jpeg_set_defaults(&c);
        ok = encode_rows(0) && decode_check(&w, &h, &n, &sum);
        printf("after abort: decoded %d %dx%d n=%d\n", ok, w, h, n);
    } else {
        printf("after abort: error %d\n", cerr.pub.msg_code);
    }
    jpeg_destroy_compress(&c);

    /* A destination that longjmps out of empty_output_buffer, as a client's
     * error handling may: the object must still be destroyed cleanly. */
    new_compressor();
    rgb_setup();
    /* The highest quality makes the output larger, so that the 4096-byte chunk fills up and the
       callback is reached. */
    jpeg_set_quality(&c, 100, TRUE);
    use_buf_dest(0);
    bd.pub.empty_output_buffer = bd_jump;
    if (!setjmp(cerr.jump)) {
        JSAMPROW row;
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            row = image[c.next_scanline];
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        printf("jumping destination: no jump\n");
    } else {
        printf("jumping destination: jumped out\n");
    }
    jpeg_destroy_compress(&c);

    trace_progress();
    trace_huffman();
    trace_scripts();
    trace_errors();
    free(bd.data);
    return 0;
}
