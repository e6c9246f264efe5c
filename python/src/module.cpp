// module: the Python face of the codec (vrjpeg._vrjpeg): arguments, buffers,
// arrays, exceptions and warnings; the codec work runs in jobs.cpp with the
// interpreter's lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "common/thread_pool.h"
#include "jobs.h"

namespace py = pybind11;
using namespace vrjpy;

namespace {

// The exception classes, made once at import.
PyObject* g_error;
PyObject* g_corrupt;
PyObject* g_truncated;
PyObject* g_unsupported;
PyObject* g_parameter;
PyObject* g_limit;
PyObject* g_warning;

// As Pillow's Image.MAX_IMAGE_PIXELS twice over, the size its decompression
// bomb check refuses.
const std::uint64_t kDefaultMaxPixels = 178956970;
// The scan limit that decode, decode_many and transform use by default. It equals the maxScans
// defaults in DecodeOptions and TransformOptions, and the help texts at the end of this file spell
// it out, so a change here must reach those places too.
const int kDefaultMaxScans = 100;

// A decode_many input that failed, with its index.
struct IndexedFailure {
    std::size_t index;
    // The worker's own exception, kept whole, so that setError can still choose the Python class
    // from its type once the failure has crossed to the calling thread.
    std::exception_ptr error;
};

// Sets the Python error for a C++ failure; prefix and index say which input.
void setError(std::exception_ptr p, const std::string& prefix = "", long index = -1) {
    // The class used when no handler below picks a more precise one.
    PyObject* cls = g_error;
    std::string msg, where;
    PyObject* instance = nullptr;
    try {
        // Rethrowing is the way to get at the type behind an exception_ptr. The handlers are tried
        // from top to bottom, so the particular library exceptions must stay above VrJExcept, and
        // std::exception near the end.
        std::rethrow_exception(p);
    } catch (const py::error_already_set& e) {
        // A Python error met on the way (a warning made into an error, say).
        py::error_already_set copy = e;
        // The Python error goes back into the interpreter unchanged, without prefix or index, so
        // that a warning turned into an error reaches the caller as itself.
        copy.restore();
        return;
    } catch (const PathError& e) {
        const std::string text = std::strerror(e.err);
        // With errno, text and path as its three arguments, OSError's constructor picks the
        // fitting subclass itself: ENOENT, for example, gives a FileNotFoundError whose filename
        // is the path.
        instance = PyObject_CallFunction(PyExc_OSError, "iss", e.err, text.c_str(), e.path.c_str());
        cls = nullptr;
    } catch (const FaceError& e) {
        cls = e.kind == FaceError::Limit ? g_limit : g_unsupported;
        msg = e.what();
    } catch (const VrJExcept_EOF& e) {
        cls = g_truncated;
        msg = e.what();
        where = e.where();
    } catch (const VrJExcept_BadJPEGStream& e) {
        cls = g_corrupt;
        msg = e.what();
        where = e.where();
    } catch (const VrJExcept_NI& e) {
        cls = g_unsupported;
        msg = e.what();
        where = e.where();
    } catch (const VrJExcept_BadParams& e) {
        cls = g_parameter;
        msg = e.what();
        where = e.where();
    } catch (const VrJExcept_BadCompressParams& e) {
        cls = g_parameter;
        msg = e.what();
        where = e.where();
    } catch (const VrJExcept& e) {
        msg = e.what();
        where = e.where();
    } catch (const std::bad_alloc&) {
        if (index >= 0) {
            const std::string m = prefix + "out of memory";
            // PyErr_NoMemory takes no text, so a failure with an index needs this call to say
            // which input ran out of memory.
            PyErr_SetString(PyExc_MemoryError, m.c_str());
        } else {
            PyErr_NoMemory();
        }
        return;
    } catch (const std::exception& e) {
        msg = e.what();
    } catch (...) {
        msg = "unknown failure";
    }
    if (!instance) {
        // For input 3 of decode_many the prefix is "input 3: ", and the text becomes that followed
        // by the library's message. For a single image the prefix is empty.
        const std::string text = prefix + msg;
        instance = PyObject_CallFunction(cls, "s", text.c_str());
        // The attribute is set when the library named a raise site. Otherwise the None that the
        // module's setup puts on the Error class shows through.
        if (instance && !where.empty()) {
            PyObject* w = PyUnicode_FromString(where.c_str());
            PyObject_SetAttrString(instance, "where", w);
            Py_XDECREF(w);
        }
    }
    if (!instance) return;  // the call set its own error
    if (index >= 0) {
        PyObject* i = PyLong_FromLong(index);
        PyObject_SetAttrString(instance, "index", i);
        Py_XDECREF(i);
    }
    // The type is read from the instance, because OSError may have built one of its subclasses.
    // PyErr_SetObject takes its own reference, so the one held here is dropped afterwards.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance)), instance);
    Py_DECREF(instance);
}

// pybind11 calls this when a bound function throws. An exception that no handler here matches
// leaves through the rethrow, which is how pybind11 learns to try its next translator.
// IndexedFailure is unwrapped, so setError sees the exception of the decode itself, which may be
// of a type, such as std::bad_alloc, that this function would otherwise pass on.
void translate(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const IndexedFailure& f) {
        setError(f.error, "input " + std::to_string(f.index) + ": ", static_cast<long>(f.index));
    } catch (const VrExcept&) {
        setError(std::current_exception());  // VrJExcept and the base layer's own
    } catch (const PathError&) {
        setError(std::current_exception());
    } catch (const FaceError&) {
        setError(std::current_exception());
    }
    // Anything else (pybind11's own TypeError and ValueError, say) goes on to
    // pybind11's translators.
}

// Makes an exception class, publishes it in the module and returns it for the globals above.
// add_object takes a reference of its own, so the one from creation stays with the global and the
// class lives on even if Python code deletes the module's name for it. bases may be one class or a
// tuple of them.
PyObject* makeClass(py::module_& m, const char* name, PyObject* bases, const char* doc) {
    const std::string full = std::string("vrjpeg.") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(full.c_str(), doc, bases, nullptr);
    if (!cls) throw py::error_already_set();
    m.add_object(name, py::handle(cls));
    return cls;
}

// A held buffer or a path: the input of every call. Never moved: a
// Py_buffer may point into itself.
class Input {
public:
    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() {
        // Releasing a buffer needs the interpreter's lock, so an Input must be destroyed outside
        // the blocks that give the lock up.
        if (m_held) PyBuffer_Release(&m_view);
    }

    // Takes bytes-like objects (read in place, no copy) and str or
    // os.PathLike paths; TypeError for anything else.
    void take(py::handle obj, const char* what) {
        // Paths are tested before buffers, so an object that offers both counts as a path. A bytes
        // object has no __fspath__ and is therefore taken as JPEG data, not as a file name.
        if (PyUnicode_Check(obj.ptr()) || PyObject_HasAttrString(obj.ptr(), "__fspath__")) {
            py::object path = py::reinterpret_steal<py::object>(PyOS_FSPath(obj.ptr()));
            if (!path) throw py::error_already_set();
            py::object encoded;
            // PyOS_FSPath may return str or bytes. A str is encoded the way the file system
            // expects, while bytes are used as they are.
            if (PyUnicode_Check(path.ptr())) {
                PyObject* b = nullptr;
                if (!PyUnicode_FSConverter(path.ptr(), &b)) throw py::error_already_set();
                encoded = py::reinterpret_steal<py::object>(b);
            } else {
                encoded = path;
            }
            char* s = nullptr;
            Py_ssize_t n = 0;
            if (PyBytes_AsStringAndSize(encoded.ptr(), &s, &n) < 0) throw py::error_already_set();
            src.path.assign(s, static_cast<std::size_t>(n));
            // An empty path has to be refused here, because Source takes an empty path to mean
            // that data and size hold the input.
            if (src.path.empty()) throw py::value_error(std::string(what) + ": an empty path");
            return;
        }
        if (!PyObject_CheckBuffer(obj.ptr()))
            throw py::type_error(std::string(what) +
                                 ": a bytes-like object or a path is needed, not " +
                                 Py_TYPE(obj.ptr())->tp_name);
        // The decoder reads one run of memory, so a view with gaps, such as every second element
        // of an array, is refused. The interpreter's own error is cleared to give a TypeError that
        // names the argument.
        if (PyObject_GetBuffer(obj.ptr(), &m_view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
            PyErr_Clear();
            throw py::type_error(std::string(what) + ": the buffer of a " +
                                 Py_TYPE(obj.ptr())->tp_name + " is not contiguous");
        }
        // Set before the item checks below, so that the destructor also releases the view when one
        // of them throws.
        m_held = true;
        const char* f = m_view.format;
        // Items must be single bytes. A missing format means unsigned bytes by the buffer
        // protocol. A uint8 array ("B") passes, an int16 array fails on its item size, and a bool
        // array ("?") fails on its format although its items are one byte long.
        if (m_view.itemsize != 1 ||
            (f && std::strcmp(f, "B") && std::strcmp(f, "b") && std::strcmp(f, "c")))
            throw py::type_error(std::string(what) + ": a buffer of bytes is needed, not of '" +
                                 (f ? f : "?") + "' items");
        // Borrowed from the view, so it is valid as long as this Input lives. The view keeps a
        // reference to its exporter, which holds the memory even if the caller drops the object.
        src.data = static_cast<const unsigned char*>(m_view.buf);
        src.size = static_cast<std::size_t>(m_view.len);
    }

    Source src;

private:
    Py_buffer m_view{};
    bool m_held = false;
};

Mode parseMode(const std::string& mode) {
    if (mode == "RGB") return Mode::RGB;
    if (mode == "L") return Mode::Gray;
    if (mode == "CMYK") return Mode::CMYK;
    throw py::value_error("mode must be 'RGB', 'L' or 'CMYK', not '" + mode + "'");
}

// Too few threads is an error, but too many is not: the number is cut to what the pool allows.
int checkThreads(int threads) {
    if (threads < 1) throw py::value_error("threads must be 1 or more");
    return std::min(threads, VrJThreadPool::kMaxThreads);
}

// Checks the arguments that decode and decode_many share and turns them into plain values the job
// can read without the interpreter's lock. It handles Python objects itself, so it must run while
// the lock is held.
DecodeOptions decodeOptions(const std::string& mode, int scale, bool fast, bool strict, int threads,
                            int maxScans, py::object maxPixels) {
    DecodeOptions o;
    o.mode = parseMode(mode);
    if (scale != 1 && scale != 2 && scale != 4 && scale != 8)
        throw py::value_error("scale must be 1, 2, 4 or 8");
    o.scale = scale;
    o.fast = fast;
    o.strict = strict;
    o.threads = checkThreads(threads);
    if (maxScans < 0) throw py::value_error("max_scans must be 0 (no limit) or more");
    o.maxScans = maxScans;
    // None leaves maxPixels at 0, which DecodeOptions reads as no limit. That is why a 0 from the
    // caller is refused below instead of being passed on.
    if (!maxPixels.is_none()) {
        // bool is a subclass of int in Python, so without the second test True would be accepted
        // as a limit of one pixel.
        if (!PyLong_Check(maxPixels.ptr()) || PyBool_Check(maxPixels.ptr()))
            throw py::type_error("max_pixels must be an int or None");
        int overflow = 0;
        // This call reports a value out of range through overflow instead of raising. 2**70 sets
        // it to 1 and ends as no limit, and -2**70 sets it to -1 and is refused like other values
        // below 1.
        const long long v = PyLong_AsLongLongAndOverflow(maxPixels.ptr(), &overflow);
        if (overflow < 0 || (!overflow && v < 1))
            throw py::value_error("max_pixels must be 1 or more, or None");
        // Beyond what 64 bits hold: no image is that large.
        o.maxPixels = overflow > 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return o;
}

// Hands the decoded pixels to numpy without copying them. Ownership moves from img to a capsule
// that is the array's base, and the memory is freed when the last array or view using it goes.
// img.pixels is null afterwards, so this can be called once per image.
py::array toArray(DecodedImage& img) {
    unsigned char* data = img.pixels.release();
    py::capsule owner(data, [](void* p) { std::free(p); });
    const py::ssize_t h = static_cast<py::ssize_t>(img.height);
    const py::ssize_t w = static_cast<py::ssize_t>(img.width);
    const py::ssize_t c = img.components;
    // Gray images lose the third axis. Strides are in bytes: a 640 x 480 RGB image has shape (480,
    // 640, 3) and strides (1920, 3, 1), a gray one (480, 640) and (640, 1).
    if (c == 1) return py::array_t<std::uint8_t>({h, w}, {w, py::ssize_t(1)}, data, owner);
    return py::array_t<std::uint8_t>({h, w, c}, {w * c, c, py::ssize_t(1)}, data, owner);
}

// A DamagedImageWarning for a tolerantly decoded input that was damaged.
void warnDamage(const Damage& d, const std::string& prefix) {
    if (d.count == 0) return;
    std::string msg = prefix + "damaged or incomplete JPEG, " + std::to_string(d.count) +
                      (d.count == 1 ? " problem" : " problems") +
                      " (what is missing decodes as gray)";
    if (!d.first.empty()) msg += ": " + d.first;
    py::list problems;
    for (const VrJProblem& p : d.problems) {
        const char* kind = VrJProblemKindName(p.Kind);
        problems.append(py::make_tuple(kind ? kind : "", p.Offset, p.Scan));
        msg += std::string("; ") + (kind ? kind : "") + " at byte " + std::to_string(p.Offset);
        // A negative scan number means the problem belongs to no scan, and the text leaves it out.
        // The tuple above still carries the number as it is.
        if (p.Scan >= 0) msg += " in scan " + std::to_string(p.Scan);
    }
    // problems holds just the first few, so a larger count is shown by the dots: 12 problems with
    // 4 kept gives four entries and then "; ...".
    if (d.count > static_cast<int>(d.problems.size())) msg += "; ...";
    // The warning is built as an instance, not passed as text, so that the problem list and the
    // count can be attached for code that catches it.
    py::object w = py::reinterpret_borrow<py::object>(g_warning)(msg);
    w.attr("problems") = problems;
    w.attr("count") = d.count;
    // If the caller's filters turn warnings into errors, this throws. The callers issue the
    // warning before they hand out the result, which is then released on the way out.
    py::module_::import("warnings").attr("warn")(w, py::arg("stacklevel") = 2);
}

// Presence is passed apart from the bytes, so a block that is present but empty can become b""
// while an absent one becomes None.
py::object optionalBytes(const std::vector<unsigned char>& v, bool present) {
    if (!present) return py::none();
    return py::bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

// The Python side of HeaderInfo. It holds Python objects, so it is filled and destroyed with the
// interpreter's lock held, whereas HeaderInfo is plain memory that the job can fill without it.
struct Header {
    unsigned long width, height;
    int components;
    std::string colorSpace;
    bool progressive;
    py::tuple sampling;
    py::object subsampling, mode, icc, exif, xmp;
    unsigned restart;
    int orientation;
    bool jfif, adobe;
    py::list comments;
};

// The chroma subsampling name of a YCbCr frame (chroma 1x1), or None.
py::object subsamplingName(const HeaderInfo& h) {
    // The usual names describe a luma plane with two chroma planes, so other layouts have none.
    // The test for three components also guards the indexing of comps below, which must then hold
    // three entries.
    if (h.components != 3 || h.space != VrJCS_YCbCr) return py::none();
    for (int i = 1; i < 3; ++i)
        if (h.comps[i].H != 1 || h.comps[i].V != 1) return py::none();
    // Pairs of luma factors and names, valid because chroma is known to be 1x1 here. Luma 2x1
    // halves the chroma's width and is "4:2:2"; a pair that is not listed, such as 4x2, gives
    // None.
    static const struct {
        int h, v;
        const char* name;
    } names[] = {
        {1, 1, "4:4:4"}, {2, 1, "4:2:2"}, {2, 2, "4:2:0"}, {1, 2, "4:4:0"}, {4, 1, "4:1:1"}};
    for (const auto& n : names)
        if (h.comps[0].H == n.h && h.comps[0].V == n.v) return py::str(n.name);
    return py::none();
}

Header makeHeader(const HeaderInfo& h) {
    Header r;
    r.width = h.width;
    r.height = h.height;
    r.components = h.components;
    r.colorSpace = colorSpaceName(h.space);
    r.progressive = h.type == VrJCT_Progressive;
    // One (H, V) pair per component in the file's order; a 4:2:0 file gives ((2, 2), (1, 1), (1,
    // 1)).
    py::tuple s(h.comps.size());
    for (std::size_t i = 0; i < h.comps.size(); ++i)
        s[i] = py::make_tuple(h.comps[i].H, h.comps[i].V);
    r.sampling = s;
    r.subsampling = subsamplingName(h);
    // The mode follows the colours, not the coding: YCbCr is a coded form of RGB, and YCCK of
    // CMYK. The strings are those parseMode accepts, so the mode can be passed straight to decode
    // unless it is None.
    switch (h.space) {
        case VrJCS_Gray:
            r.mode = py::str("L");
            break;
        case VrJCS_RGB:
        case VrJCS_YCbCr:
            r.mode = py::str("RGB");
            break;
        case VrJCS_CMYK:
        case VrJCS_YCCK:
            r.mode = py::str("CMYK");
            break;
        default:
            r.mode = py::none();
    }
    // A profile is spread over numbered segments, so it is given out when the status says it is
    // complete; otherwise the caller gets None, even if some bytes were found. EXIF and XMP have
    // no such status, and there empty means absent.
    r.icc = optionalBytes(h.icc, h.iccStatus == VrJDInfoHeader::ICC_Complete);
    r.exif = optionalBytes(h.exif, !h.exif.empty());
    r.xmp = optionalBytes(h.xmp, !h.xmp.empty());
    r.restart = h.restart;
    r.orientation = h.orientation;
    r.jfif = h.jfif != 0;
    r.adobe = h.adobe != 0;
    for (const auto& c : h.comments)
        r.comments.append(py::bytes(reinterpret_cast<const char*>(c.data()), c.size()));
    return r;
}

// Bytes of an optional metadata argument: bytes-like, or str (UTF-8).
bool metadataBytes(py::handle obj, const char* name, bool text, std::vector<unsigned char>* out) {
    // False tells the caller that no segment was asked for, and out stays untouched. An empty
    // bytes object gives true with no bytes, which is why EncodeOptions has flags beside its
    // vectors.
    if (obj.is_none()) return false;
    if (text && PyUnicode_Check(obj.ptr())) {
        Py_ssize_t n = 0;
        // The pointer belongs to the str object, so there is nothing to free, and the text is
        // copied out at once. A str that has no UTF-8 form, such as one with a lone surrogate,
        // raises Python's own error.
        const char* s = PyUnicode_AsUTF8AndSize(obj.ptr(), &n);
        if (!s) throw py::error_already_set();
        out->assign(s, s + n);
        return true;
    }
    if (!PyObject_CheckBuffer(obj.ptr()))
        throw py::type_error(std::string(name) + " must be bytes" + (text ? ", str" : "") +
                             " or None, not " + Py_TYPE(obj.ptr())->tp_name);
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS) < 0) throw py::error_already_set();
    const unsigned char* p = static_cast<const unsigned char*>(view.buf);
    // The copy lets the view be released right away, and the encoder later reads these bytes
    // without the interpreter's lock.
    out->assign(p, p + view.len);
    PyBuffer_Release(&view);
    return true;
}

// ---- the functions -----------------------------------------------------

Header readHeaderPy(py::object data) {
    // Declared outside the block that gives up the lock, so that its buffer is released after the
    // lock has been taken back, also when the job throws.
    Input in;
    in.take(data, "data");
    HeaderInfo info;
    {
        py::gil_scoped_release release;
        info = readHeader(in.src);
    }
    return makeHeader(info);
}

py::array decodePy(py::object data, const std::string& mode, int scale, bool fast, bool strict,
                   int threads, int maxScans, py::object maxPixels) {
    // The options are checked before the input is touched, so a wrong argument is reported without
    // taking a buffer.
    const DecodeOptions o = decodeOptions(mode, scale, fast, strict, threads, maxScans, maxPixels);
    Input in;
    in.take(data, "data");
    DecodedImage img;
    {
        // From here to the end of the block no Python object may be used. An exception leaving the
        // block takes the lock back as it unwinds, before translate makes Python objects from it.
        py::gil_scoped_release release;
        img = decode(in.src, o);
    }
    // Issued while img still owns the pixels; if the warning is raised as an error, they are freed
    // with img.
    warnDamage(img.damage, "");
    return toArray(img);
}

// One input of decode_many, decoded on the pool.
struct ManyTask : VrJTask {
    // The pointers here lead into decodeManyPy's locals, which must stay in place until the wait
    // for the group is over.
    Input* in = nullptr;
    const DecodeOptions* options = nullptr;
    std::size_t index = 0;
    std::atomic<std::size_t>* firstFailure = nullptr;
    DecodedImage image;
    std::exception_ptr error;

    void Run() override {
        // Inputs after a failed one are skipped: their results are not wanted.
        if (index > firstFailure->load()) return;
        try {
            // An exception must not leave Run, which may be on a thread of the pool, so it is
            // stored and dealt with on the calling thread.
            image = decode(in->src, *options);
        } catch (...) {
            error = std::current_exception();
            // Lowers firstFailure to this index unless a smaller one is there already. With 7
            // stored, a failure of input 3 replaces it, and a later failure of 5 changes nothing.
            // A failed exchange reloads seen, so the loop ends once the stored index is no larger.
            // Inputs below the stored index still run, and the final value is therefore the lowest
            // failing index, whatever order the threads finish in.
            std::size_t seen = firstFailure->load();
            while (index < seen && !firstFailure->compare_exchange_weak(seen, index)) {
            }
        }
    }
};

py::list decodeManyPy(py::iterable inputs, int threads, const std::string& mode, int scale,
                      bool fast, bool strict, int maxScans, py::object maxPixels) {
    // The 1 is the thread count within an image: the parallel work is spread over the inputs, and
    // threads sizes the pool instead.
    const DecodeOptions o = decodeOptions(mode, scale, fast, strict, 1, maxScans, maxPixels);
    threads = checkThreads(threads);
    // Held in place: a Py_buffer may point into itself.
    std::vector<std::unique_ptr<Input>> held;
    // The inputs are all taken before any decoding starts, so an item of the wrong type raises at
    // once, whatever its position. A generator works too, since a held view keeps its exporter
    // alive after the loop has moved on.
    for (py::handle item : inputs) {
        held.push_back(std::make_unique<Input>());
        held.back()->take(item, ("input " + std::to_string(held.size() - 1)).c_str());
    }
    const std::size_t n = held.size();
    // Sized once and not changed afterwards, because the pool is given references to the elements.
    std::vector<ManyTask> tasks(n);
    // The largest value stands for no failure. It lies above the real indexes, so no task is
    // skipped until one has failed.
    std::atomic<std::size_t> firstFailure{std::numeric_limits<std::size_t>::max()};
    {
        py::gil_scoped_release release;
        // One less than the images decoded at once, since the calling thread makes up the number.
        // Three inputs with threads=8 give two workers; an empty list gives -1, which is raised to
        // 0 below.
        const int workers = static_cast<int>(std::min<std::size_t>(n, threads)) - 1;
        VrJThreadPool pool(std::max(workers, 0));
        VrJTaskGroup group;
        for (std::size_t i = 0; i < n; ++i) {
            tasks[i].in = held[i].get();
            tasks[i].options = &o;
            tasks[i].index = i;
            tasks[i].firstFailure = &firstFailure;
            pool.Submit(group, tasks[i]);
        }
        // The tasks' images and errors may be read only after this returns. The pool, declared
        // after the release object, is destroyed before the lock is taken back.
        pool.Wait(group);
    }
    const std::size_t failed = firstFailure.load();
    // With no failure the stored value is far above n. Otherwise the lowest failing input alone is
    // reported, and images already decoded are freed with tasks.
    if (failed < n) throw IndexedFailure{failed, tasks[failed].error};
    py::list out;
    for (std::size_t i = 0; i < n; ++i) {
        // Damage is reported per input and in order, after the whole batch has succeeded; the
        // prefix tells the warnings apart.
        warnDamage(tasks[i].image.damage, "input " + std::to_string(i) + ": ");
        out.append(toArray(tasks[i].image));
    }
    return out;
}

py::bytes encodePy(py::object array, int quality, const std::string& subsampling, bool progressive,
                   bool optimize, int restartRows, py::object icc, py::object exif, py::object xmp,
                   py::object comment, bool fast, int threads) {
    EncodeOptions o;
    if (quality < 1 || quality > 100) throw py::value_error("quality must be 1 to 100");
    o.quality = quality;
    static const struct {
        const char* name;
        int h, v;
    } kSampling[] = {
        {"4:4:4", 1, 1}, {"4:2:2", 2, 1}, {"4:2:0", 2, 2}, {"4:4:0", 1, 2}, {"4:1:1", 4, 1}};
    // The names must match exactly. An unknown one is refused even for gray and CMYK images, to
    // which the sampling does not apply.
    bool known = false;
    for (const auto& s : kSampling)
        if (subsampling == s.name) {
            o.h = s.h;
            o.v = s.v;
            known = true;
        }
    if (!known)
        throw py::value_error("subsampling must be '4:4:4', '4:2:2', '4:2:0', '4:4:0' or '4:1:1'");
    o.progressive = progressive;
    o.optimize = optimize;
    if (restartRows < 0 || restartRows > 65535)
        throw py::value_error("restart_rows must be 0 to 65535");
    o.restartRows = static_cast<unsigned>(restartRows);
    o.fast = fast;
    o.threads = checkThreads(threads);
    // A str is refused for the two binary blocks, ICC and EXIF, and accepted for XMP and the
    // comment, where it is stored as UTF-8.
    o.hasIcc = metadataBytes(icc, "icc_profile", false, &o.icc);
    o.hasExif = metadataBytes(exif, "exif", false, &o.exif);
    // Pillow's EXIF bytes carry the APP1 prefix; the library adds its own.
    if (o.hasExif && o.exif.size() >= 6 && std::memcmp(o.exif.data(), "Exif\0\0", 6) == 0)
        o.exif.erase(o.exif.begin(), o.exif.begin() + 6);
    o.hasXmp = metadataBytes(xmp, "xmp", true, &o.xmp);
    o.hasComment = metadataBytes(comment, "comment", true, &o.comment);

    if (!py::isinstance<py::array>(array))
        throw py::type_error(std::string("the image must be a numpy array of uint8, not ") +
                             Py_TYPE(array.ptr())->tp_name);
    py::array a = py::reinterpret_borrow<py::array>(array);
    // Compared by identity, since numpy keeps one dtype object for each built-in type. Nothing is
    // converted: a float or int64 array is refused, not rounded.
    if (!a.dtype().is(py::dtype::of<std::uint8_t>()))
        throw py::type_error("the image must be an array of uint8, not " +
                             std::string(py::str(a.dtype())));
    ImageView img{};
    if (a.ndim() == 2) {
        img.components = 1;
    } else if (a.ndim() == 3 && (a.shape(2) == 1 || a.shape(2) == 3 || a.shape(2) == 4)) {
        img.components = static_cast<int>(a.shape(2));
    } else {
        throw py::value_error(
            "the image must be (H, W) or (H, W, 1) gray, (H, W, 3) RGB or (H, W, 4) CMYK");
    }
    // JPEG stores width and height in 16 bits, hence 65535. The lower bound keeps out arrays with
    // an empty axis.
    if (a.shape(0) < 1 || a.shape(0) > 65535 || a.shape(1) < 1 || a.shape(1) > 65535)
        throw py::value_error("the image must be 1 to 65535 pixels wide and high");
    img.height = static_cast<unsigned long>(a.shape(0));
    img.width = static_cast<unsigned long>(a.shape(1));
    // The strides go over as numpy gives them, so slices and flipped views are encoded without a
    // copy. For a flipped array a[::-1] with rows of 300 bytes the row stride is -300, and data()
    // points at the row that is last in memory.
    img.rowStride = a.strides(0);
    img.pixelStride = a.strides(1);
    // A two-dimensional array has no sample axis. With one component the sample index is always 0,
    // so the value does not affect the address.
    img.sampleStride = a.ndim() == 3 ? a.strides(2) : 1;
    // Borrowed from a, which holds a reference to the array until the function returns and so
    // keeps the pixels in place while encode runs without the lock.
    img.base = static_cast<const unsigned char*>(a.data());
    std::vector<unsigned char> out;
    {
        py::gil_scoped_release release;
        out = encode(img, o);
    }
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

py::bytes transformPy(py::object data, int rotate, py::object flip, bool transpose, bool transverse,
                      py::object crop, bool grayscale, bool optimize, bool progressive,
                      bool perfect, const std::string& copy, int restartRows, bool strict,
                      int maxScans, int threads) {
    TransformOptions o;
    using T = VrJTransformer;
    // The requested steps are folded into one orientation, so the file is transformed once. The
    // order of the Compose calls is the order of the steps and matters: turning by 180 and then
    // flipping horizontally amounts to a vertical flip.
    T::Orientation orient = T::OR_None;
    if (rotate == 90)
        orient = T::OR_Rotate90;
    else if (rotate == 180)
        orient = T::OR_Rotate180;
    else if (rotate == 270)
        orient = T::OR_Rotate270;
    else if (rotate != 0)
        throw py::value_error("rotate must be 0, 90, 180 or 270");
    if (!flip.is_none()) {
        if (!PyUnicode_Check(flip.ptr())) throw py::type_error("flip must be a str or None");
        const std::string f = flip.cast<std::string>();
        if (f == "horizontal")
            orient = T::Compose(orient, T::OR_FlipHorizontal);
        else if (f == "vertical")
            orient = T::Compose(orient, T::OR_FlipVertical);
        else
            throw py::value_error("flip must be 'horizontal', 'vertical' or None");
    }
    // Both flags may be set along with the steps above. On their own, a transpose followed by a
    // transverse comes to a turn by 180.
    if (transpose) orient = T::Compose(orient, T::OR_Transpose);
    if (transverse) orient = T::Compose(orient, T::OR_Transverse);
    o.orientation = orient;
    if (!crop.is_none()) {
        std::vector<long long> box;
        try {
            // A tuple or a list of ints will do. The cast goes to a signed type, so a negative
            // number arrives as such and gets the range message below instead of turning into a
            // huge unsigned one.
            box = crop.cast<std::vector<long long>>();
        } catch (const py::cast_error&) {
            throw py::type_error("crop must be (x, y, width, height) of ints, or None");
        }
        if (box.size() != 4) throw py::value_error("crop must be (x, y, width, height)");
        for (long long v : box)
            if (v < 0 || v > 65535) throw py::value_error("crop values must be 0 to 65535");
        // Zero is a valid x or y, so the range check above lets it through, and width and height
        // need this test of their own. Whether the region lies inside the image cannot be told
        // here, as the file has not been read yet.
        if (box[2] < 1 || box[3] < 1) throw py::value_error("crop must be 1 x 1 or more");
        o.crop = true;
        o.cropX = static_cast<unsigned long>(box[0]);
        o.cropY = static_cast<unsigned long>(box[1]);
        o.cropW = static_cast<unsigned long>(box[2]);
        o.cropH = static_cast<unsigned long>(box[3]);
    }
    o.grayscale = grayscale;
    o.optimize = optimize;
    o.progressive = progressive;
    o.perfect = perfect;
    if (copy == "all")
        o.copy = TransformOptions::All;
    else if (copy == "comments")
        o.copy = TransformOptions::Comments;
    else if (copy == "none")
        o.copy = TransformOptions::None;
    else
        throw py::value_error("copy must be 'all', 'comments' or 'none'");
    if (restartRows < 0 || restartRows > 65535)
        throw py::value_error("restart_rows must be 0 to 65535");
    o.restartRows = static_cast<unsigned>(restartRows);
    o.strict = strict;
    if (maxScans < 0) throw py::value_error("max_scans must be 0 (no limit) or more");
    o.maxScans = maxScans;
    o.threads = checkThreads(threads);
    // Taken once the arguments have passed, and kept outside the unlocked block for the sake of
    // its destructor.
    Input in;
    in.take(data, "data");
    TransformResult r;
    {
        py::gil_scoped_release release;
        r = transform(in.src, o);
    }
    warnDamage(r.damage, "");
    return py::bytes(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
}

}  // namespace

PYBIND11_MODULE(_vrjpeg, m) {
    m.doc() = "JPEG to NumPy and back with the vrjpeg40 codec.";
    m.attr("__version__") = VrJVersion();

    PyObject* exc = PyExc_Exception;
    // The classes are made from the base down, because makeClass needs the parent to exist.
    g_error = makeClass(m, "Error", exc,
                        "A JPEG the codec cannot read or write. The message is the library's; "
                        "'where' (when set) names the raise site in the library.");
    g_corrupt = makeClass(m, "CorruptError", g_error,
                          "The data is not a valid JPEG stream: damaged, junk, or not JPEG.");
    // Derived from CorruptError, so code that catches damaged files also catches cut ones.
    g_truncated = makeClass(m, "TruncatedError", g_corrupt,
                            "The data ends before the image does (a cut file, zero bytes).");
    g_unsupported = makeClass(m, "UnsupportedError", g_error,
                              "A valid JPEG the codec does not handle (arithmetic coding, "
                              "lossless, 12-bit samples), or an output it cannot give.");
    // With two bases, a refused parameter can be caught as a codec error or as the ValueError that
    // the argument checks in this file raise. The class keeps its own hold on the bases, so the
    // tuple can be dropped afterwards.
    PyObject* paramBases = PyTuple_Pack(2, g_error, PyExc_ValueError);
    g_parameter = makeClass(m, "ParameterError", paramBases,
                            "Parameters the library refuses for this image (a crop outside "
                            "it, a segment too long, sampling it cannot write).");
    Py_DECREF(paramBases);
    g_limit = makeClass(m, "LimitError", g_error, "The image is larger than max_pixels allows.");
    // A UserWarning and not an Error, so the usual warning filters apply, and a handler for Error
    // does not catch it when a filter raises it.
    g_warning = makeClass(m, "DamagedImageWarning", PyExc_UserWarning,
                          "A damaged or cut JPEG decoded as far as it goes (strict=False). "
                          "'count' is the number of problems, 'problems' the first few as "
                          "(kind, byte offset, scan) tuples.");
    // Present on every instance, None where they do not apply.
    PyObject_SetAttrString(g_error, "where", Py_None);
    // Set on the base class and inherited by its subclasses. setError puts a value on the single
    // instance, which hides this default.
    PyObject_SetAttrString(g_error, "index", Py_None);
    // Registered after the classes exist, since translate leads to code that uses them. pybind11
    // asks the translators registered last first, so this one comes before the built-in ones.
    py::register_exception_translator(translate);

    py::class_<Header>(m, "Header", "What a JPEG's markers say before its first scan.")
        .def_readonly("width", &Header::width)
        .def_readonly("height", &Header::height)
        .def_readonly("components", &Header::components)
        .def_readonly("color_space", &Header::colorSpace,
                      "The coded colour space: 'gray', 'RGB', 'YCbCr', 'CMYK', 'YCCK' or "
                      "'unknown'.")
        .def_readonly("mode", &Header::mode,
                      "The decode mode that keeps the colours: 'L', 'RGB', 'CMYK', or None.")
        .def_readonly("progressive", &Header::progressive)
        .def_readonly("sampling", &Header::sampling, "(H, V) sampling factors of every component.")
        .def_readonly("subsampling", &Header::subsampling,
                      "'4:2:0' and the like for YCbCr images, else None.")
        .def_readonly("restart_interval", &Header::restart, "MCUs per restart interval; 0: none.")
        .def_readonly("orientation", &Header::orientation,
                      "The EXIF orientation, 1 to 8; 0 when there is none.")
        .def_readonly("icc_profile", &Header::icc, "The assembled ICC profile, or None.")
        .def_readonly("exif", &Header::exif,
                      "The EXIF block (the TIFF structure from II or MM on), or None.")
        .def_readonly("xmp", &Header::xmp, "The XMP packet, or None.")
        .def_readonly("comments", &Header::comments, "The COM segments' bytes.")
        .def_readonly("jfif", &Header::jfif)
        .def_readonly("adobe", &Header::adobe)
        .def("__repr__", [](const Header& h) {
            // Gives, for example, <vrjpeg.Header 640x480 YCbCr progressive>.
            return "<vrjpeg.Header " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                   " " + h.colorSpace + (h.progressive ? " progressive" : "") + ">";
        });

    m.def("read_header", &readHeaderPy, py::arg("data"),
          R"(read_header(data) -> Header

Parses the markers up to the first scan of a JPEG (bytes-like or a path):
size, components, colour space, sampling, restart interval, EXIF orientation,
ICC profile, EXIF, XMP and comments. Raises vrjpeg.Error subclasses.)");

    // The py::arg entries are matched to decodePy's parameters by position, so the two lists must
    // keep the same order; the same holds for the functions below. The pixel limit is wrapped as a
    // Python int because that parameter is a py::object, which also lets None through.
    m.def("decode", &decodePy, py::arg("data"), py::kw_only(), py::arg("mode") = "RGB",
          py::arg("scale") = 1, py::arg("fast") = false, py::arg("strict") = true,
          py::arg("threads") = 1, py::arg("max_scans") = kDefaultMaxScans,
          py::arg("max_pixels") = py::int_(kDefaultMaxPixels),
          R"(decode(data, *, mode="RGB", scale=1, fast=False, strict=True, threads=1,
       max_scans=100, max_pixels=178956970) -> numpy.ndarray

Decodes a JPEG (any bytes-like object, read in place, or a str/os.PathLike
path) into a C-contiguous uint8 array: (H, W, 3) for "RGB", (H, W) for "L"
(the luma of colour files), (H, W, 4) for "CMYK" (plain ink, 0 = no ink).
scale 2, 4 or 8 divides the size (rounded up). By default the accurate
inverse DCT and smooth chroma upsampling are used; fast=True takes the
library's fastest path. strict=False decodes a damaged or cut file as far
as it goes and issues a vrjpeg.DamagedImageWarning. threads > 1 lets the
library use threads within the image. Files of more than max_scans scans
(0: no limit) and images of more than max_pixels output pixels (None: no
limit) are refused. The GIL is released while decoding.)");

    // threads comes directly after the inputs here, unlike in decode, to follow decodeManyPy's
    // parameter order. Being keyword-only, it looks no different to callers.
    m.def("decode_many", &decodeManyPy, py::arg("inputs"), py::kw_only(), py::arg("threads") = 8,
          py::arg("mode") = "RGB", py::arg("scale") = 1, py::arg("fast") = false,
          py::arg("strict") = true, py::arg("max_scans") = kDefaultMaxScans,
          py::arg("max_pixels") = py::int_(kDefaultMaxPixels),
          R"(decode_many(inputs, *, threads=8, mode="RGB", scale=1, fast=False, strict=True,
            max_scans=100, max_pixels=178956970) -> list[numpy.ndarray]

Decodes every input as decode() does, on a pool of up to `threads` threads
(one image per thread), and returns the arrays in the inputs' order. The
first failing input (by index) raises its error; the message starts with
"input N:" and the exception's `index` attribute holds N.)");

    m.def("encode", &encodePy, py::arg("image"), py::kw_only(), py::arg("quality") = 85,
          py::arg("subsampling") = "4:2:0", py::arg("progressive") = false,
          py::arg("optimize") = false, py::arg("restart_rows") = 0,
          py::arg("icc_profile") = py::none(), py::arg("exif") = py::none(),
          py::arg("xmp") = py::none(), py::arg("comment") = py::none(), py::arg("fast") = false,
          py::arg("threads") = 1,
          R"(encode(image, *, quality=85, subsampling="4:2:0", progressive=False,
       optimize=False, restart_rows=0, icc_profile=None, exif=None, xmp=None,
       comment=None, fast=False, threads=1) -> bytes

Compresses a uint8 array, (H, W) or (H, W, 1) gray, (H, W, 3) RGB or
(H, W, 4) CMYK (plain ink), of any strides, into JPEG bytes. subsampling
('4:4:4', '4:2:2', '4:2:0', '4:4:0', '4:1:1') applies to RGB images.
Progressive files always get optimal Huffman tables. restart_rows puts a
restart marker every N MCU rows. icc_profile, exif (with or without its
b"Exif\0\0" prefix), xmp and comment are written as segments. fast=True
takes the library's plain path instead of accurate rounding. threads > 1
lets the library use threads within the image. The GIL is released.)");

    // The defaults describe no change of the picture: no turn, flip or crop, and the segments
    // kept. The function offers no max_pixels, unlike the two decoding calls.
    m.def("transform", &transformPy, py::arg("data"), py::kw_only(), py::arg("rotate") = 0,
          py::arg("flip") = py::none(), py::arg("transpose") = false, py::arg("transverse") = false,
          py::arg("crop") = py::none(), py::arg("grayscale") = false, py::arg("optimize") = false,
          py::arg("progressive") = false, py::arg("perfect") = false, py::arg("copy") = "all",
          py::arg("restart_rows") = 0, py::arg("strict") = true,
          py::arg("max_scans") = kDefaultMaxScans, py::arg("threads") = 1,
          R"(transform(data, *, rotate=0, flip=None, transpose=False, transverse=False,
          crop=None, grayscale=False, optimize=False, progressive=False,
          perfect=False, copy="all", restart_rows=0, strict=True, max_scans=100,
          threads=1) -> bytes

Rewrites a JPEG losslessly, on its quantized coefficients: rotate (clockwise
90, 180, 270), then flip ('horizontal' or 'vertical'), then transpose, then
transverse; crop=(x, y, width, height) keeps a region of the result (x and y
move back to the MCU grid); grayscale keeps the luma. Partial edge MCUs on a
mirrored axis are dropped, as jpegtran -trim does; perfect=True refuses such
files (ParameterError). copy: 'all' segments, 'comments', or 'none' (the JFIF
and Adobe segments always stay). The EXIF orientation tag is kept as it is.)");
}
