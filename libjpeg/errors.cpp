// errors: the standard error manager, the message table and the C++-to-error_exit boundary.
#include <cstdlib>
#include <cstring>
#include <new>

#include "dropin_internal.h"
#include "vrjpeg.h"

// The system's own message texts, in the order of its message codes; the
// last two are the system library's version and copyright lines.
#define JVERSION "6b  27-Mar-1998"
#define JCOPYRIGHT_SHORT "Copyright (C) 1991-2023 The libjpeg-turbo Project and many others"
// Reduces each jerror.h entry to its text, so a message's index in the table equals its code.
#define JMESSAGE(code, string) string,
extern "C" {
// A const array has internal linkage in C++ by default; declaring it extern first makes the symbol
// visible to other modules.
extern const char* const jpeg_std_message_table[];
const char* const jpeg_std_message_table[] = {
#include <jerror.h>
    nullptr};
}

namespace {

// Formats through the client's format_message pointer, so a replaced formatter is honoured here
// too.
void std_output_message(j_common_ptr cinfo) {
    char buffer[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, buffer);
    std::fprintf(stderr, "%s\n", buffer);
}

// libjpeg's documented default: show the message, release the object, exit.
void std_error_exit(j_common_ptr cinfo) {
    (*cinfo->err->output_message)(cinfo);
    jpeg_destroy(cinfo);
    // With this default handler dropin_raise does not return. A client handler that does return is
    // why callers still hand back a failure value.
    std::exit(EXIT_FAILURE);
}

// Warnings (level -1) show the first one only unless tracing at 3 or more;
// trace messages show up to trace_level.
void std_emit_message(j_common_ptr cinfo, int msg_level) {
    jpeg_error_mgr* err = cinfo->err;
    if (msg_level < 0) {
        // The count is raised after the test, so the first warning sees 0. With trace_level 0,
        // three warnings print one message and leave num_warnings at 3.
        if (err->num_warnings == 0 || err->trace_level >= 3) (*err->output_message)(cinfo);
        err->num_warnings++;
    } else if (err->trace_level >= msg_level) {
        (*err->output_message)(cinfo);
    }
}

void std_format_message(j_common_ptr cinfo, char* buffer) {
    jpeg_error_mgr* err = cinfo->err;
    const int code = err->msg_code;
    const char* text = nullptr;
    // Code 0 is kept out because entry 0 holds the fallback text for unknown codes.
    if (code > 0 && code <= err->last_jpeg_message && err->jpeg_message_table)
        text = err->jpeg_message_table[code];
    else if (err->addon_message_table && code >= err->first_addon_message &&
             code <= err->last_addon_message)
        text = err->addon_message_table[code - err->first_addon_message];
    if (!text) {
        // Overwrites the first parameter with the unknown code so that the fallback text can name
        // it: code 5000 gives "Bogus message code 5000".
        err->msg_parm.i[0] = code;
        text = err->jpeg_message_table ? err->jpeg_message_table[0] : nullptr;
        if (!text) text = "Bogus message code %d";
    }
    // A "%s" in the text takes the string parameter, else up to 8 integers.
    bool isString = false;
    for (const char* p = text; *p; ++p) {
        if (p[0] == '%') {
            if (p[1] == 's') isString = true;
            // Steps over an escaped percent sign, so that "%%s" is not mistaken for a string
            // parameter.
            if (p[1] == '%') ++p;
        }
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (isString) {
        // The string may fill its array with no terminator; this bounds what snprintf reads.
        err->msg_parm.s[JMSG_STR_PARM_MAX - 1] = '\0';
        std::snprintf(buffer, JMSG_LENGTH_MAX, text, err->msg_parm.s);
    } else {
        const int* i = err->msg_parm.i;
        // Passing all eight integers is fine for texts that use fewer, since printf ignores
        // surplus arguments.
        std::snprintf(buffer, JMSG_LENGTH_MAX, text, i[0], i[1], i[2], i[3], i[4], i[5], i[6],
                      i[7]);
    }
#pragma GCC diagnostic pop
}

// Clearing the count lets the next image's first warning show again; trace_level and the message
// tables are kept.
void std_reset_error_mgr(j_common_ptr cinfo) {
    cinfo->err->num_warnings = 0;
    cinfo->err->msg_code = 0;
}

// Only records the error; nothing is reported until error_exit is called.
void set_error(j_common_ptr cinfo, int code, int p0 = 0, int p1 = 0) {
    cinfo->err->msg_code = code;
    cinfo->err->msg_parm.i[0] = p0;
    cinfo->err->msg_parm.i[1] = p1;
}

}  // namespace

extern "C" jpeg_error_mgr* jpeg_std_error(jpeg_error_mgr* err) {
    std::memset(err, 0, sizeof(*err));
    err->error_exit = std_error_exit;
    err->emit_message = std_emit_message;
    err->output_message = std_output_message;
    err->format_message = std_format_message;
    err->reset_error_mgr = std_reset_error_mgr;
    err->trace_level = 0;
    err->num_warnings = 0;
    err->msg_code = 0;
    err->jpeg_message_table = jpeg_std_message_table;
    // JMSG_LASTMSGCODE is one past the last real code, while the lookup in std_format_message
    // includes its upper bound.
    err->last_jpeg_message = static_cast<int>(JMSG_LASTMSGCODE) - 1;
    err->addon_message_table = nullptr;
    err->first_addon_message = 0;
    err->last_addon_message = 0;
    return err;
}

// Must be called from inside a catch handler: the bare throw rethrows the exception being handled,
// and with none active the program terminates. It only stores the matching libjpeg code, leaving
// dropin_error_exit as a separate step, because a client's error_exit may longjmp and should not
// do so out of a live handler.
void dropin_store_current_exception(j_common_ptr cinfo) noexcept {
    if (!cinfo || !cinfo->err) return;
    try {
        throw;
    } catch (const std::bad_alloc&) {
        // Handlers are tried from top to bottom, so a class derived from another one listed must
        // stand before it, and the catch-all must stay last.
        set_error(cinfo, JERR_OUT_OF_MEMORY, 0);
    } catch (const VrJExcept_ArithmNI&) {
        set_error(cinfo, JERR_ARITH_NOTIMPL);
    } catch (const VrJExcept_PrecNot8NI&) {
        set_error(cinfo, JERR_BAD_PRECISION, 12);
    } catch (const VrJExcept_LossLessNI&) {
        // 0xC3 is the SOF3 marker code, lossless Huffman coding, and becomes the message's
        // parameter.
        set_error(cinfo, JERR_SOF_UNSUPPORTED, 0xC3);
    } catch (const VrJExcept_SOFNI&) {
        set_error(cinfo, JERR_SOF_UNSUPPORTED, 0xC3);
    } catch (const VrJExcept_FractSubSmplNI&) {
        set_error(cinfo, JERR_FRACT_SAMPLE_NOTIMPL);
    } catch (const VrJExcept_MarkerNI&) {
        set_error(cinfo, JERR_NOTIMPL);
    } catch (const VrJExcept_JFIFVerNI&) {
        set_error(cinfo, JERR_NOTIMPL);
    } catch (const VrJExcept_NI&) {
        set_error(cinfo, JERR_NOTIMPL);
    } catch (const VrJExcept_EOF&) {
        set_error(cinfo, JERR_INPUT_EOF);
    } catch (const VrJExcept_HuffErr&) {
        set_error(cinfo, JERR_BAD_HUFF_TABLE);
    } catch (const VrJExcept_BadHuffTbl&) {
        set_error(cinfo, JERR_BAD_HUFF_TABLE);
    } catch (const VrJExcept_BadScan&) {
        set_error(cinfo, JERR_BAD_PROGRESSION, 0, 63);
    } catch (const VrJExcept_BadMarker&) {
        set_error(cinfo, JERR_BAD_LENGTH);
    } catch (const VrJExcept_NoImage&) {
        set_error(cinfo, JERR_NO_IMAGE);
    } catch (const VrJExcept_EndOfScan&) {
        set_error(cinfo, JERR_INPUT_EOF);
    } catch (const VrJExcept_BadJPEGStream&) {
        set_error(cinfo, JERR_BAD_LENGTH);
    } catch (const VrJExcept_BadCompressParams&) {
        set_error(cinfo, JERR_NOTIMPL);
    } catch (const VrJExcept_BadParams&) {
        set_error(cinfo, JERR_NOTIMPL);
    } catch (...) {
        set_error(cinfo, JERR_NOTIMPL);
    }
}

// Reports whatever code and parameters are already stored in the error manager.
void dropin_error_exit(j_common_ptr cinfo) { (*cinfo->err->error_exit)(cinfo); }

// Sets the first four parameters and leaves the rest as they were. Control comes back if the
// client's error_exit returns, so callers must follow it with their own failure return.
void dropin_raise(j_common_ptr cinfo, int code, int p0, int p1, int p2, int p3) {
    jpeg_error_mgr* err = cinfo->err;
    err->msg_code = code;
    err->msg_parm.i[0] = p0;
    err->msg_parm.i[1] = p1;
    err->msg_parm.i[2] = p2;
    err->msg_parm.i[3] = p3;
    (*err->error_exit)(cinfo);
}

// Level -1 marks a warning: emit_message counts it, and the caller carries on with its work.
void dropin_warn(j_common_ptr cinfo, int code, int p0, int p1) {
    jpeg_error_mgr* err = cinfo->err;
    err->msg_code = code;
    err->msg_parm.i[0] = p0;
    err->msg_parm.i[1] = p1;
    (*err->emit_message)(cinfo, -1);
}

void dropin_trace(j_common_ptr cinfo, int level, int code, int p0, int p1) {
    jpeg_error_mgr* err = cinfo->err;
    // Returning before the store keeps an earlier msg_code intact when the trace would not be
    // shown.
    if (err->trace_level < level) return;
    err->msg_code = code;
    err->msg_parm.i[0] = p0;
    err->msg_parm.i[1] = p1;
    (*err->emit_message)(cinfo, level);
}

// Passes if the object is in one of the four given states; otherwise the actual state goes into
// the message. The false result is seen only when error_exit returns.
bool dropin_check_state(j_common_ptr cinfo, int a, int b, int c, int d) {
    const int s = cinfo->global_state;
    if (s == a || s == b || s == c || s == d) return true;
    dropin_raise(cinfo, JERR_BAD_STATE, s);
    return false;
}
