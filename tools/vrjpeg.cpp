// vrjpeg: the command-line tool: encode, decode, transform, info and the built-in demo.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "imageio.h"
#include "input_file.h"
#include "output_file.h"
#include "tool.h"

namespace {

using tool::Error;

// A command line the tool cannot run: one line, exit status 2.
struct UsageError : std::runtime_error {
    // The message is one line without the program name; main adds "vrjpeg: " in front, the pointer
    // to --help behind, and returns 2 where other errors return 1.
    explicit UsageError(const std::string& what) : std::runtime_error(what) {}
};

// Both flags are set by parseCommand while it reads the words, so they hold before the command's
// function runs. The quiet one silences warn and progressWanted; errors are still printed by main.
bool g_quiet = false;
bool g_verbose = false;

// Printed whole on --help, whether it stands before or after the command. The text repeats values
// the code holds elsewhere, such as quality 75 in EncodeSettings, 100 scans in kDefaultMaxScans
// and at most 8 threads in defaultThreads, so a change there has to be made here too. A new option
// needs a line here, an entry in kOptions and a place in its command's list in dispatch.
const char kUsage[] =
    "Usage: vrjpeg [common options] COMMAND [options] ARGS\n"
    "\n"
    "Commands:\n"
    "  encode [options] IN OUT   compress a PNG, PPM, PGM, PAM or JPEG image to JPEG\n"
    "  decode [options] IN OUT   decompress a JPEG; OUT's extension picks the format\n"
    "                            (.png, .ppm, .pgm, .pam; '-' writes PGM or PPM)\n"
    "  transform [options] IN OUT\n"
    "                            turn, mirror, crop or recompress a JPEG losslessly\n"
    "  info [--json] IN...       describe JPEG files: frame, segments, ICC profile,\n"
    "                            EXIF orientation, scans, tables\n"
    "  demo [--size WxH]         encode and decode a synthetic image, print a table\n"
    "                            (also what 'vrjpeg' without arguments does)\n"
    "IN may be '-' for standard input, OUT '-' for standard output; with\n"
    "--outfile OUT the one file left is IN (standard input when none is given).\n"
    "\n"
    "Encode options:\n"
    "  -q, --quality N      quality 1 to 100 (default 75)\n"
    "      --grayscale      a gray JPEG from a colour image\n"
    "      --progressive    progressive JPEG (with optimal tables)\n"
    "      --optimize       optimal Huffman tables (a second pass)\n"
    "      --extended       extended sequential frame (SOF1)\n"
    "      --restart N[B]   a restart marker every N MCU rows, or every N MCUs\n"
    "                       with B (0: none)\n"
    "      --sampling S     luma sampling HxV, or one per component: 2x2,1x1,1x1\n"
    "      --density XxY    JFIF pixel density (units from --units, default dpi)\n"
    "      --units U        dpi, dpcm or aspect\n"
    "      --no-jfif        write no JFIF segment\n"
    "      --banner         write the library's COM banner\n"
    "      --smallest       the smallest file at the quality: accurate encoding,\n"
    "                       --optimize, --trellis, --dering, --quant-table robidoux\n"
    "                       and (with --progressive) --scan-search\n"
    "      --trellis        each block's values chosen by rate and distortion\n"
    "      --dering         saturated samples overshoot, so hard edges ring less\n"
    "      --scan-search    progressive: the smallest of several scan scripts\n"
    "      --quant-table T  the tables the quality scales: example (the default),\n"
    "                       flat, robidoux or csf\n"
    "      --outfile OUT    the output file\n"
    "      --copy WHAT      metadata copied: all (the default: a JPEG input's\n"
    "                       segments; a PNG's ICC profile, EXIF, XMP, comments),\n"
    "                       icc, comments or none; the input's density stays\n"
    "      --strip          the same as --copy none\n"
    "      --strict         refuse a damaged JPEG input (as for decode)\n"
    "      --max-scans N    as for decode, when IN is a JPEG file\n"
    "      --fast           the library's default encoding, byte for byte; by\n"
    "                       default the accurate one (colour step, transform and\n"
    "                       quantization rounded to nearest; a JPEG input is\n"
    "                       decoded as decode does by default)\n"
    "      --dct M          fast: as --fast; int or float: the accurate encoding\n"
    "Decode options:\n"
    "      --grayscale      gray output (the luma of colour files), as .pgm asks too\n"
    "      --scale M/N      output of 1/2, 1/4 or 1/8 of the size (1/1: full size)\n"
    "      --raw            the coded components (e.g. YCbCr), no colour conversion,\n"
    "                       into a .pam (a PNG or PNM only for gray and RGB files)\n"
    "      --outfile OUT    the output file\n"
    "      --strict         refuse a damaged or cut file (exit 1); by default it\n"
    "                       decodes as far as it goes, with a warning and exit 2\n"
    "      --strip          no ICC profile, EXIF, XMP, comments or density in a PNG\n"
    "      --max-scans N    refuse files of more than N scans (default 100; 0: no\n"
    "                       limit). Ordinary progressive files have 6 to 10 scans,\n"
    "                       this library writes at most 48; a hostile file of many\n"
    "                       nearly empty scans costs decoding time per scan.\n"
    "      --fast           the library's default paths, row for row: its 16-bit\n"
    "                       transform (or the 32-bit one where the processor has\n"
    "                       no MMX) and replicated chroma. By default: the\n"
    "                       accurate transform and colour conversion with smooth\n"
    "                       upsampling, as djpeg decodes by default\n"
    "      --dct M          fast: the default transform; int or float: the\n"
    "                       accurate one\n"
    "      --nosmooth       replicated chroma, no smooth upsampling\n"
    "Transform options (no pixel is decoded):\n"
    "      --optimize       optimal Huffman tables\n"
    "      --progressive    progressive JPEG (always with optimal tables)\n"
    "      --smallest       progressive: the smallest of several scan scripts\n"
    "      --rotate N       rotate 90, 180 or 270 degrees clockwise\n"
    "      --flip D         mirror horizontal or vertical\n"
    "      --transpose      mirror across the top-left to bottom-right diagonal\n"
    "      --transverse     mirror across the top-right to bottom-left diagonal\n"
    "                       (orientations given together combine in their order)\n"
    "      --crop WxH+X+Y   keep a region of the result; X and Y move back to the\n"
    "                       MCU grid, the region growing by as much\n"
    "      --grayscale      keep the luma only\n"
    "      --restart N[B]   a restart marker every N MCU rows, or N MCUs with B\n"
    "      --perfect        refuse where partial MCUs on a mirrored axis would be\n"
    "                       dropped (by default they are, as jpegtran -trim does)\n"
    "      --copy WHAT      segments kept: all (the default), icc, comments or none;\n"
    "                       JFIF and Adobe segments always stay. The EXIF\n"
    "                       orientation keeps showing the image as turned, its\n"
    "                       size fields follow the output\n"
    "      --strip          the same as --copy none\n"
    "      --auto-orient    apply the EXIF orientation to the pixels first, then\n"
    "                       set it to 1 (as exiftran -a); the other options act on\n"
    "                       the image as viewers show it\n"
    "      --trim           jpegtran's -trim: partial edge MCUs are dropped (the\n"
    "                       default)\n"
    "      --outfile OUT    the output file\n"
    "      --strict         refuse a damaged input (as for decode)\n"
    "      --max-scans N    as for decode\n"
    "      --max-memory MB  refuse a turn or top-bottom mirror whose held\n"
    "                       coefficients would take more (default 1024; 0: no limit)\n"
    "Info options:\n"
    "      --json           each report as one JSON object on one line\n"
    "Common options (before or after the command):\n"
    "  -h, --help           this text\n"
    "  -V, --version        the tool's and the library's versions\n"
    "      --quiet          no progress bar and no warnings\n"
    "  -v, --verbose        error locations in the library, a summary line\n"
    "      --threads N      threads for one image, encode, decode and transform\n"
    "                       (default: the cores available, at most 8)\n"
    "Options take one dash or two (-quality 90, --quality=90) and may be shortened\n"
    "to any unique prefix (-prog, -opt).\n";

// Also handed as a callback to tool::openImage and tool::runTransform, so that their warnings get
// the same prefix and obey --quiet. It changes no exit status; a caller that wants one returns it
// itself, as reportDamage does.
void warn(const std::string& msg) {
    if (!g_quiet) std::fprintf(stderr, "vrjpeg: warning: %s\n", msg.c_str());
}

// On a terminal, and not where the output goes (standard output on the same
// terminal is refused anyway: the bar would mix into the image).
bool progressWanted(const std::string& outPath) {
    // The bar is drawn on standard error, so a redirected standard error gets no bar and its log
    // no carriage returns.
    if (g_quiet || !isatty(STDERR_FILENO)) return false;
    struct stat out, err;
    // The two streams count as the same terminal when both are terminals with the same device
    // number. If either fstat fails the comparison is not made and the bar is allowed.
    return !(outPath == "-" && isatty(STDOUT_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
             fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev);
}

// ---- numbers ------------------------------------------------------------

long parseNumber(const std::string& opt, const std::string& text, long lo, long hi) {
    // strtol reports overflow only by setting errno and leaves it alone on success, so an old
    // value has to be cleared first or a good number could be refused.
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    // Each test catches another kind of bad text: errno a number too big for long, end at the
    // start an empty or wordy value, *end trailing characters as in "12x", then the range with
    // both ends allowed. strtol would skip a leading blank, hence the last test. Reading text[0]
    // of an empty string is defined and gives the terminating null.
    if (errno || end == text.c_str() || *end || v < lo || v > hi || text[0] == ' ')
        throw UsageError(opt + " wants a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi) + ", not '" + text + "'");
    // The value lies in lo..hi, which is what lets callers cast it to int, unsigned or a smaller
    // type without loss, as long as the limits they pass fit that type.
    return v;
}

// "--restart N" counts MCU rows, "NB" MCUs, as cjpeg's does.
void parseRestart(std::string n, unsigned* interval, bool* inMcus) {
    *inMcus = !n.empty() && (n.back() == 'b' || n.back() == 'B');
    // The letter must go before the number is parsed, since parseNumber refuses trailing
    // characters. "4B" gives interval 4 in MCUs, "4" gives 4 MCU rows, and a lone "B" leaves an
    // empty string, which parseNumber refuses. The limit of 65535 is the largest value the 16-bit
    // RestartInterval can hold.
    if (*inMcus) n.pop_back();
    *interval = static_cast<unsigned>(parseNumber("--restart", n, 0, 65535));
}

// "AxB" with both parts in lo..hi.
void parsePair(const std::string& opt, const std::string& text, long lo, long hi, long* a,
               long* b) {
    // The split is at the first x of either case, and the parts are checked by parseNumber. So
    // "2x2x2" fails on its second part "2x2", and "x2" on its empty first part.
    std::size_t x = text.find_first_of("xX");
    if (x == std::string::npos) throw UsageError(opt + " wants AxB, not '" + text + "'");
    *a = parseNumber(opt, text.substr(0, x), lo, hi);
    *b = parseNumber(opt, text.substr(x + 1), lo, hi);
}

// ---- option parsing -----------------------------------------------------

enum OptId {
    // The values serve only as identities, compared or switched on and never used as an index or
    // written out, so their order is free. Several spellings may share one value; the commands see
    // the value alone.
    OPT_QUALITY,
    OPT_GRAYSCALE,
    OPT_PROGRESSIVE,
    OPT_OPTIMIZE,
    OPT_EXTENDED,
    OPT_RESTART,
    OPT_SAMPLING,
    OPT_DENSITY,
    OPT_UNITS,
    OPT_NO_JFIF,
    OPT_BANNER,
    OPT_SMALLEST,
    OPT_TRELLIS,
    OPT_DERING,
    OPT_SCAN_SEARCH,
    OPT_QUANT_TABLE,
    OPT_OUTFILE,
    OPT_RAW,
    OPT_JSON,
    OPT_SIZE,
    OPT_MAX_SCANS,
    OPT_MAX_MEMORY,
    OPT_THREADS,
    OPT_SCALE,
    OPT_STRICT,
    OPT_STRIP,
    OPT_ROTATE,
    OPT_FLIP,
    OPT_TRANSPOSE,
    OPT_TRANSVERSE,
    OPT_CROP,
    OPT_PERFECT,
    OPT_COPY,
    OPT_AUTO_ORIENT,
    OPT_TRIM,
    OPT_HELP,
    OPT_VERSION,
    OPT_QUIET,
    OPT_VERBOSE,
    OPT_FAST,
    OPT_DCT,
    OPT_NOSMOOTH,
};

struct OptionDef {
    // Spelled without dashes. Error messages print this field, so a user who typed an alias or a
    // prefix sees the full spelling that matched.
    const char* name;
    OptId id;
    // True when the option takes a value, either after '=' or as the next word. With false,
    // "--name=x" is refused by parseCommand.
    bool value;
};

// Every spelling, aliases included; a prefix naming one option only through
// several of its spellings is not ambiguous.
const OptionDef kOptions[] = {
    {"quality", OPT_QUALITY, true},
    {"grayscale", OPT_GRAYSCALE, false},
    {"greyscale", OPT_GRAYSCALE, false},
    {"progressive", OPT_PROGRESSIVE, false},
    {"optimize", OPT_OPTIMIZE, false},
    {"optimise", OPT_OPTIMIZE, false},
    {"extended", OPT_EXTENDED, false},
    {"restart", OPT_RESTART, true},
    {"sampling", OPT_SAMPLING, true},
    {"sample", OPT_SAMPLING, true},
    {"density", OPT_DENSITY, true},
    {"units", OPT_UNITS, true},
    {"no-jfif", OPT_NO_JFIF, false},
    {"banner", OPT_BANNER, false},
    {"smallest", OPT_SMALLEST, false},
    {"trellis", OPT_TRELLIS, false},
    {"dering", OPT_DERING, false},
    {"scan-search", OPT_SCAN_SEARCH, false},
    {"quant-table", OPT_QUANT_TABLE, true},
    {"outfile", OPT_OUTFILE, true},
    {"raw", OPT_RAW, false},
    {"json", OPT_JSON, false},
    {"size", OPT_SIZE, true},
    {"max-scans", OPT_MAX_SCANS, true},
    {"maxscans", OPT_MAX_SCANS, true},
    {"max-memory", OPT_MAX_MEMORY, true},
    {"maxmemory", OPT_MAX_MEMORY, true},
    {"threads", OPT_THREADS, true},
    {"scale", OPT_SCALE, true},
    {"strict", OPT_STRICT, false},
    {"strip", OPT_STRIP, false},
    {"rotate", OPT_ROTATE, true},
    {"flip", OPT_FLIP, true},
    {"transpose", OPT_TRANSPOSE, false},
    {"transverse", OPT_TRANSVERSE, false},
    {"crop", OPT_CROP, true},
    {"perfect", OPT_PERFECT, false},
    {"copy", OPT_COPY, true},
    {"auto-orient", OPT_AUTO_ORIENT, false},
    {"trim", OPT_TRIM, false},
    {"help", OPT_HELP, false},
    {"version", OPT_VERSION, false},
    {"quiet", OPT_QUIET, false},
    {"verbose", OPT_VERBOSE, false},
    {"fast", OPT_FAST, false},
    {"dct", OPT_DCT, true},
    {"nosmooth", OPT_NOSMOOTH, false},
    {"no-smooth", OPT_NOSMOOTH, false},
};

// One-letter forms, matched exactly.
const struct {
    char letter;
    OptId id;
} kShort[] = {{'q', OPT_QUALITY}, {'h', OPT_HELP}, {'V', OPT_VERSION}, {'v', OPT_VERBOSE}};

// Appended by parseCommand to the list of each command, so the lists in dispatch leave these out.
// --threads is not among them, as not all commands take it.
const OptId kCommon[] = {OPT_HELP, OPT_VERSION, OPT_QUIET, OPT_VERBOSE};

// The result of parseCommand and the input of each command's run function. The common options
// leave no entry in opts: help sets its flag, quiet and verbose set the globals, and version ends
// the program.
struct Parsed {
    // Repeated options are all kept. Readers that walk the list from front to back therefore let
    // the last one win, and transform relies on the order to combine its turns and mirrors as they
    // were typed.
    std::vector<std::pair<OptId, std::string>> opts;  // in command-line order
    std::vector<std::string> args;
    bool help = false;
    bool has(OptId id) const {
        // Tells presence only. For an option with a value, optionValue or a loop over opts gives
        // the text.
        return std::any_of(opts.begin(), opts.end(), [&](const auto& o) { return o.first == id; });
    }
};

void printVersion() {
    std::printf("vrjpeg %s (vrjpeg40 library %s)\n", VRJ_TOOL_VERSION, VrJVersion());
}

// Finds the option a command-line word names among the allowed ones.
const OptionDef& findOption(const std::string& word, const std::string& name,
                            const std::vector<OptId>& allowed, const std::string& where) {
    // The tests below all go through this filter, so an option of another command neither matches
    // nor makes a prefix ambiguous. With "-str" decode still finds two candidates, strict and
    // strip, as both are in its list.
    auto ok = [&](OptId id) {
        return std::find(allowed.begin(), allowed.end(), id) != allowed.end();
    };
    // A single dash with one letter is looked up first, so "-v" is verbose although "version"
    // begins with v too. A letter whose option the command lacks is no error here: it goes on to
    // the prefix search like any other word, so "-q" under decode, which has no quality, finds
    // "quiet".
    if (word.size() == 2 && word[0] == '-')
        for (const auto& s : kShort)
            if (s.letter == word[1] && ok(s.id))
                for (const OptionDef& o : kOptions)
                    if (o.id == s.id) return o;
    // A full name is tried before prefixes, so an option whose name is the start of a longer one
    // could still be given.
    for (const OptionDef& o : kOptions)
        if (ok(o.id) && name == o.name) return o;
    // Holds at most one entry for each option id, the first spelling in table order. "-opt" fits
    // both "optimize" and "optimise", which share an id, so there is one hit and no ambiguity.
    std::vector<const OptionDef*> hits;
    for (const OptionDef& o : kOptions) {
        // An empty name, as from "--=5", would be a prefix of everything; it is sent to the
        // "unknown option" error instead.
        if (!ok(o.id) || name.empty() || std::strncmp(o.name, name.c_str(), name.size()) != 0)
            continue;
        if (std::none_of(hits.begin(), hits.end(),
                         [&](const OptionDef* h) { return h->id == o.id; }))
            hits.push_back(&o);
    }
    // The message quotes the word as typed, dashes included, while the caller's where text says in
    // which place it was not known, such as " for decode".
    if (hits.empty()) throw UsageError("unknown option '" + word + "'" + where);
    if (hits.size() > 1) {
        std::string names;
        for (const OptionDef* h : hits)
            names += std::string(names.empty() ? "" : ", ") + "--" + h->name;
        throw UsageError("option '" + word + "' is ambiguous (" + names + ")");
    }
    // The reference points into the static table kOptions, not into the local hits, so it stays
    // valid after the return.
    return *hits[0];
}

// Parses the words of one command with the options it takes plus the
// common ones. Options and files may come in any order; "--" ends options.
Parsed parseCommand(const std::vector<std::string>& words, std::vector<OptId> allowed,
                    const std::string& command) {
    // The list is taken by value because it is extended here; the command's own list in dispatch
    // stays as it is.
    allowed.insert(allowed.end(), std::begin(kCommon), std::end(kCommon));
    Parsed p;
    bool onlyFiles = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        // A lone "-" is a file, standard input or output, not an option. After this test a word
        // has at least two characters and starts with a dash, which the reading of w[1] below
        // needs.
        if (onlyFiles || w == "-" || w.empty() || w[0] != '-') {
            p.args.push_back(w);
            continue;
        }
        if (w == "--") {
            onlyFiles = true;
            continue;
        }
        // One dash or two are stripped alike, so "-quality" and "--quality" give the same name.
        std::string body = w.substr(w[1] == '-' ? 2 : 1);
        std::size_t eq = body.find('=');
        std::string name = body.substr(0, eq);
        // Only the part before '=' is passed on, so an error names the option without its value.
        // When there is no '=', find returns npos and substr takes the whole word.
        const OptionDef& o = findOption(w.substr(0, w.find('=')), name, allowed, " for " + command);
        std::string value;
        // The next word is taken as the value whatever it looks like, so "--outfile -" works and
        // names standard output. Raising i keeps that word from being read again as a file or an
        // option. An empty value after '=' is accepted here and left to the option's own check.
        if (o.value) {
            if (eq != std::string::npos)
                value = body.substr(eq + 1);
            else if (i + 1 < words.size())
                value = words[++i];
            else
                throw UsageError(std::string("option --") + o.name + " needs a value");
        } else if (eq != std::string::npos) {
            throw UsageError(std::string("option --") + o.name + " takes no value");
        }
        switch (o.id) {
            case OPT_HELP:
                p.help = true;
                break;
            case OPT_VERSION:
                printVersion();
                // Leaves at once, before later words are checked and before the command has opened
                // a file. Help, by contrast, is only noted, and the remaining words must still
                // parse.
                std::exit(0);
            case OPT_QUIET:
                g_quiet = true;
                break;
            case OPT_VERBOSE:
                g_verbose = true;
                break;
            default:
                p.opts.emplace_back(o.id, value);
                break;
        }
    }
    return p;
}

// The value of the last occurrence, so a repeated option overrides the earlier one. An option not
// given returns an empty string, the same as one given an empty value; callers that need the
// difference ask has first.
std::string optionValue(const Parsed& p, OptId id) {
    std::string v;
    for (const auto& o : p.opts)
        if (o.first == id) v = o.second;
    return v;
}

// Gives messages like "encode takes 2 files, got 1". A surplus file is refused as well as a
// missing one, so a mistyped option value that slid into the files does not go unseen.
void needArgs(const Parsed& p, std::size_t n, const char* what) {
    if (p.args.size() != n)
        throw UsageError(std::string(what) + " takes " + std::to_string(n) +
                         (n == 1 ? " file" : " files") + ", got " + std::to_string(p.args.size()));
}

// IN and OUT of encode and decode: two files, or --outfile and at most one.
std::pair<std::string, std::string> inAndOut(const Parsed& p, const char* what) {
    // Without --outfile both names are required; standard streams must then be written as "-".
    // With it, the one file left is the input, and no file at all means standard input.
    if (!p.has(OPT_OUTFILE)) {
        needArgs(p, 2, what);
        return {p.args[0], p.args[1]};
    }
    if (p.args.size() > 1)
        throw UsageError(std::string(what) + " with --outfile takes one input file, got " +
                         std::to_string(p.args.size()));
    return {p.args.empty() ? "-" : p.args[0], optionValue(p, OPT_OUTFILE)};
}

// The decoder's default scan limit: ten times libjpeg's default script of
// 10 scans and twice the 48 this library writes at most (eight components),
// which leaves room for custom scripts; a file at the limit costs at worst
// about 3.6 ms per KB of input, against 19 ms without it (README.md).
const int kDefaultMaxScans = 100;

// The cores this process may run on (taskset narrows them), at most 8: more
// rarely pay for one image, and a shared machine keeps some.
int defaultThreads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = 1;
    // The mask counts only the cores the process is allowed on. If the call fails, n stays 1 and
    // the work is done by one thread.
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
    return n < 1 ? 1 : n > 8 ? 8 : n;
}

// The paths of the library the tool takes: by default its accurate ones
// (decoding: the accurate transform and colour step with smooth
// upsampling, as djpeg decodes by default; encoding: accurate encoding);
// --fast the library's default paths, whose rows and files are exactly
// those of a host that sets no option. The djpeg and cjpeg spellings:
// -dct fast (the default transform), -dct int and -dct float (the accurate
// one), -nosmooth (replicated chroma).
struct Paths {
    // Concerns the transform, colour and quantization steps of both directions. In encode it is
    // joined with EncodeSettings::accurate, so --smallest gets the accurate encoder even after
    // --fast.
    bool accurate = true;
    // Used only when a JPEG is decoded, through jpegOptions.
    bool smooth = true;
};

// Options act in the order they were typed. "--fast --dct int" ends with the accurate transform
// but replicated chroma, because --dct touches accurate alone; "--dct int --fast" ends with both
// off. Nothing turns smooth on again once it is off.
Paths pathsOf(const Parsed& p) {
    Paths paths;
    for (const auto& [id, val] : p.opts) {
        if (id == OPT_FAST) paths.accurate = paths.smooth = false;
        if (id == OPT_NOSMOOTH) paths.smooth = false;
        if (id == OPT_DCT) {
            if (val == "fast")
                paths.accurate = false;
            else if (val == "int" || val == "float")
                paths.accurate = true;
            else
                throw UsageError("--dct takes fast, int or float, not '" + val + "'");
        }
    }
    return paths;
}

// The settings of every JPEG decoded: for decode, and for encode from a JPEG.
tool::JpegOptions jpegOptions(const Parsed& p) {
    // Called by encode and transform as well as decode; they share its thread count, and for
    // options a command does not accept the defaults simply stand. Encode calls it even for a PNG
    // input, to get the threads.
    tool::JpegOptions o;
    o.maxScans = kDefaultMaxScans;
    o.tolerant = !p.has(OPT_STRICT);
    o.keepSegments = !p.has(OPT_STRIP);
    o.threads = defaultThreads();
    const Paths paths = pathsOf(p);
    o.accurate = paths.accurate;
    o.smooth = paths.smooth;
    for (const auto& [id, val] : p.opts) {
        if (id == OPT_MAX_SCANS)
            o.maxScans = static_cast<int>(parseNumber("--max-scans", val, 0, 1 << 30));
        // An explicit count may go up to 64, beyond the 8 at which the default stops.
        if (id == OPT_THREADS) o.threads = static_cast<int>(parseNumber("--threads", val, 1, 64));
    }
    return o;
}

// An input with no byte at all says so; call after readHead.
void refuseEmpty(const tool::InputFile& in, const char* what) {
    // An empty file would otherwise fail the format test and be described as a file of the wrong
    // kind. The caller passes the start of the message, naming what was expected.
    if (in.headSize() == 0) throw Error(in.name() + ": " + what + ": the file is empty");
}

// Refuses an output that is the input itself; checked before any byte is read.
void refuseSameFile(const tool::InputFile& in, const tool::OutputFile& out) {
    // Has to come before out.open(), as a file cannot be read as the input and replaced as the
    // output in one run. The comparison is with the opened input's status rather than the names,
    // so another path to the same file can be recognised.
    if (out.isFile(in.status()))
        throw Error(out.name() + ": is the input file itself; write to another file");
}

// ---- encode -------------------------------------------------------------

struct EncodeSettings {
    // Defaults for encode when no option is given. encodeSettings fills the structure from the
    // command line alone; runEncode later adds what depends on the image, such as the input's
    // density.
    int quality = 75;
    VrJCompressionType type = VrJCT_Baseline;
    bool optimize = false;
    bool gray = false;
    unsigned restart = 0;
    bool restartInMcus = false;                         // "NB": N counts MCUs, not MCU rows
    std::vector<VrJCompressor::CompSampling> sampling;  // empty: library defaults
    // With a single HxV the other components are filled up with 1x1 in runEncode. With a longer
    // list its length has to equal the number of components.
    bool luma_only = false;                             // one HxV for the first component
    bool density = false;
    // The pair 1 by 1 is what gets written, as an aspect ratio, when neither the command line nor
    // the input gives a density.
    long xDensity = 1, yDensity = 1;
    bool units = false;
    VrJCInfoHeader::ResolutionUnits unit = VrJCInfoHeader::RU_DotsPerInch;
    bool jfif = true;
    bool banner = false;
    // Set in runEncode once the density has been taken from the input, to tell it from one asked
    // for with --density.
    bool fromInput = false;  // the density is the input's
    // The size options; --smallest: all, and the accurate encoding even with --fast.
    int trellis = 0, dering = 0, scanSearch = 0, accurate = 0;
    VrJQuantTableSet tables = VrJQT_Example;
    bool tablesGiven = false;  // --quant-table, which --smallest leaves alone
};

// The tables of --smallest, by bench/bench_rd.py's measurements.
const VrJQuantTableSet kSmallestTables = VrJQT_Robidoux;

// Checks that depend on two options wait until the loop is over, so the order of the options does
// not matter to them. What depends on the image, such as the number of sampling entries, is left
// to runEncode.
EncodeSettings encodeSettings(const Parsed& p) {
    EncodeSettings s;
    bool progressive = false, extended = false, smallest = false;
    for (const auto& [id, val] : p.opts) {
        switch (id) {
            case OPT_QUALITY:
                s.quality = static_cast<int>(parseNumber("--quality", val, 1, 100));
                break;
            case OPT_GRAYSCALE:
                s.gray = true;
                break;
            case OPT_PROGRESSIVE:
                progressive = true;
                break;
            case OPT_EXTENDED:
                extended = true;
                break;
            case OPT_OPTIMIZE:
                s.optimize = true;
                break;
            case OPT_RESTART:
                parseRestart(val, &s.restart, &s.restartInMcus);
                break;
            case OPT_SAMPLING: {
                // A repeated --sampling replaces the earlier list instead of adding to it.
                s.sampling.clear();
                std::size_t start = 0;
                for (;;) {
                    std::size_t comma = val.find(',', start);
                    long h, v;
                    parsePair("--sampling",
                              val.substr(start, comma == std::string::npos ? std::string::npos
                                                                           : comma - start),
                              1, 4, &h, &v);
                    s.sampling.push_back({static_cast<int>(h), static_cast<int>(v)});
                    // The last entry has no comma behind it. "2x2,1x1,1x1" gives three entries;
                    // after a trailing comma the remaining text is empty and parsePair refuses it.
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
                if (s.sampling.size() > 8)
                    throw UsageError("--sampling lists more than 8 components");
                s.luma_only = s.sampling.size() == 1;
                break;
            }
            case OPT_DENSITY:
                parsePair("--density", val, 1, 65535, &s.xDensity, &s.yDensity);
                s.density = true;
                break;
            case OPT_UNITS:
                s.units = true;
                if (val == "dpi")
                    s.unit = VrJCInfoHeader::RU_DotsPerInch;
                else if (val == "dpcm")
                    s.unit = VrJCInfoHeader::RU_DotsPerCm;
                else if (val == "aspect")
                    s.unit = VrJCInfoHeader::RU_AspectRatio;
                else
                    throw UsageError("--units wants dpi, dpcm or aspect, not '" + val + "'");
                break;
            case OPT_NO_JFIF:
                s.jfif = false;
                break;
            case OPT_BANNER:
                s.banner = true;
                break;
            case OPT_SMALLEST:
                smallest = true;
                s.optimize = true;
                // Sets the separate size options as well, so they need not be given beside it. The
                // frame type is left alone: without --progressive the result stays baseline. The
                // table set is chosen after the loop.
                s.trellis = s.dering = s.scanSearch = s.accurate = 1;
                break;
            case OPT_TRELLIS:
                s.trellis = 1;
                break;
            case OPT_DERING:
                s.dering = 1;
                break;
            case OPT_SCAN_SEARCH:
                s.scanSearch = 1;
                break;
            case OPT_QUANT_TABLE: {
                // The position of a name is the value of its VrJQuantTableSet enumerator. The loop
                // runs to VrJQT_Count and the index is cast straight to the enum, so the two must
                // keep the same order and length when a table set is added.
                static const char* const names[] = {"example", "flat", "robidoux", "csf"};
                int found = -1;
                for (int i = 0; i < VrJQT_Count; ++i)
                    if (val == names[i]) found = i;
                if (found < 0)
                    throw UsageError("--quant-table wants example, flat, robidoux or csf, not '" +
                                     val + "'");
                s.tables = static_cast<VrJQuantTableSet>(found);
                s.tablesGiven = true;
                break;
            }
            default:
                break;
        }
    }
    // Done after the loop so that a --quant-table wins whether it stands before or after
    // --smallest.
    if (smallest && !s.tablesGiven) s.tables = kSmallestTables;
    if (progressive && extended)
        throw UsageError("--progressive and --extended exclude each other");
    if (progressive) s.type = VrJCT_Progressive;
    if (extended) s.type = VrJCT_Extended;
    // A unit alone would have no numbers to apply to. The other way round is fine: --density
    // without --units means dots per inch.
    if (s.units && !s.density) throw UsageError("--units needs --density");
    if (!s.jfif && s.density)
        throw UsageError("--density writes JFIF data; it cannot go with --no-jfif");
    return s;
}

// Bytes to an output stream; failures name the output.
class FileSink : public VrJOStream {
public:
    // Borrows the stream and does not close it; runEncode gets it from the OutputFile, which must
    // outlive the sink.
    FileSink(std::FILE* f, const std::string& name) : m_file(f), m_name(name) {}
    unsigned long long bytes() const { return m_bytes; }

protected:
    // The library's compressed bytes arrive here. A short write is thrown as an error naming the
    // output rather than returned, so the result is always the full count. The counter feeds the
    // summary line of --verbose.
    long do_write(const unsigned char* data, unsigned long count) override {
        if (count && std::fwrite(data, 1, count, m_file) != count)
            throw Error(m_name + ": " + std::strerror(errno));
        m_bytes += count;
        return static_cast<long>(count);
    }
    // Nothing is pushed out here: bytes may still sit in the stdio buffer after a Flush, and
    // finishing the file is left to out.commit().
    void do_flush() override {}
    void do_copy(VrJOStream*) const override {
        // The sink is write-only, so a request to copy its contents to another stream cannot be
        // met.
        throw Error(m_name + ": cannot read the output back");
    }

private:
    std::FILE* m_file;
    std::string m_name;
    unsigned long long m_bytes = 0;
};

// A tolerantly decoded JPEG input that was damaged or cut: one line naming
// the file, exit status 2 (as djpeg); 0 for a complete one.
int reportDamage(const std::string& damage) {
    // The result is meant to be returned as the exit status. With --quiet the line is not shown,
    // but the status is still 2, so scripts can tell a damaged input.
    if (damage.empty()) return 0;
    warn(damage);
    return 2;
}

// The colour space an ICC profile describes (its header's bytes 16 to 19).
std::string iccSpace(const std::vector<std::uint8_t>& icc) {
    // The signature is four characters padded with blanks, such as "GRAY" or "RGB ". A block too
    // short to hold it gives an empty string, which fits no known space.
    return icc.size() < 20 ? "" : std::string(icc.begin() + 16, icc.begin() + 20);
}

// The same as a word: "RGB", not "RGB ".
std::string iccSpaceName(const std::vector<std::uint8_t>& icc) {
    std::string s = iccSpace(icc);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Where a segment goes among those a new JPEG carries: EXIF first (its
// format wants it right after SOI and JFIF), then XMP with its extension,
// the ICC profile, other APPn segments and comments last.
int segmentRank(int marker, const std::vector<std::uint8_t>& data) {
    // The length is checked before memcmp, so a short segment is never read past its end. The
    // lengths passed include the null bytes that end the identifiers, which keeps a longer
    // identifier with the same beginning from matching.
    auto starts = [&](const char* id, std::size_t n) {
        return data.size() >= n && std::memcmp(data.data(), id, n) == 0;
    };
    if (marker == 0xE1 && starts("Exif\0\0", 6)) return 0;
    if (marker == 0xE1 && (starts("http://ns.adobe.com/xap/1.0/\0", 29) ||
                           starts("http://ns.adobe.com/xmp/extension/\0", 35)))
        return 1;
    if (marker == 0xE2 && starts("ICC_PROFILE\0", 12)) return 2;
    // 0xFE is the COM marker. An APP1 or APP2 segment with an unknown identifier ends up here too
    // and gets rank 3 with the other application segments.
    return marker == 0xFE ? 4 : 3;
}

// The segments a new JPEG carries: a JPEG input's APPn and COM segments as
// they are (but its JFIF and Adobe segments, which the compressor writes
// anew for what it codes), or an image's ICC profile, EXIF and XMP. A
// profile that cannot describe the new image (an RGB one after
// --grayscale) is left out.
void addMetadata(VrJSegmentList* list, const tool::Metadata& meta, int comps, const std::string& in,
                 tool::TransformSettings::Copy copy) {
    using Copy = tool::TransformSettings::Copy;
    static const char* const kSpaces[] = {"", "GRAY", "", "RGB ", "CMYK"};
    const std::string fits = comps <= 4 ? kSpaces[comps] : "";
    // fits is the space a profile must name for the new image, picked by the number of components
    // written. For an RGB file with --grayscale comps is 1, so "GRAY" is wanted and an "RGB "
    // profile is dropped. For 2 components, or more than 4, fits is empty and the profile is not
    // judged. A profile too short for a signature is dropped whenever fits is set.
    const bool dropIcc = !meta.icc.empty() && !fits.empty() && iccSpace(meta.icc) != fits;
    // No warning when the choice of --copy would have left the profile out anyway.
    if (dropIcc && (copy == Copy::All || copy == Copy::Icc))
        warn(in + ": its ICC profile describes " + iccSpaceName(meta.icc) +
             " samples, not these; not written");
    if (!meta.segments.empty()) {
        // In the order common encoders write, each kind in the input's order.
        std::vector<int> order;
        for (std::size_t i = 0; i < meta.segments.size(); ++i) {
            const auto& [marker, data] = meta.segments[i];
            const int rank = segmentRank(marker, data);
            const bool keep = copy == Copy::All || (copy == Copy::Icc && rank == 2) ||
                              (copy == Copy::Comments && rank == 4);
            // 0xE0 is APP0 and 0xEE is APP14, the JFIF and Adobe markers. The test is on the
            // marker alone, so other data under these two markers is left behind as well. Ranks
            // double as the kinds of --copy: 2 is the ICC profile, 4 a comment.
            if (!keep || marker == 0xE0 || marker == 0xEE || (rank == 2 && dropIcc)) continue;
            order.push_back(static_cast<int>(i));
        }
        // The sort must be stable: a long ICC profile or extended XMP is split over several
        // segments of equal rank, whose input order has to survive. Comment, profile part 1,
        // profile part 2, EXIF comes out as EXIF, part 1, part 2, comment.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return segmentRank(meta.segments[a].first, meta.segments[a].second) <
                   segmentRank(meta.segments[b].first, meta.segments[b].second);
        });
        for (int i : order) {
            const auto& [marker, data] = meta.segments[i];
            list->Add(marker, data.data(), static_cast<unsigned long>(data.size()));
        }
        // The segments already contain the profile, EXIF, XMP and comments. Going on to the
        // separate fields below would write them twice.
        return;
    }
    // Each too long for JPEG's segments is left out with a warning.
    struct Part {
        // The references point into meta, so the table is good only while that object lives. Each
        // row pairs a block with the list method that wraps it in the right kind of segment.
        const std::vector<std::uint8_t>& bytes;
        void (VrJSegmentList::*add)(const unsigned char*, unsigned long);
        const char* what;
    } parts[] = {{meta.exif, &VrJSegmentList::AddExif, "EXIF block"},
                 {meta.xmp, &VrJSegmentList::AddXmp, "XMP packet"},
                 {meta.icc, &VrJSegmentList::AddIccProfile, "ICC profile"}};
    for (const Part& part : parts) {
        // The ICC row is recognised by its method pointer. It is the one part that --copy icc
        // keeps and the one dropIcc can remove.
        const bool icc = part.add == &VrJSegmentList::AddIccProfile;
        if (part.bytes.empty() || (icc && dropIcc) || copy == Copy::None ||
            copy == Copy::Comments || (copy == Copy::Icc && !icc))
            continue;
        // Only the refusal of an oversized block is turned into a warning, and the next part is
        // still tried. Other exceptions go on to the caller.
        try {
            (list->*part.add)(part.bytes.data(), static_cast<unsigned long>(part.bytes.size()));
        } catch (const VrJExcept_BadCompressParams&) {
            warn(in + ": its " + part.what + " of " + std::to_string(part.bytes.size()) +
                 " bytes is too long for JPEG's segments; not written");
        }
    }
    // A PNG's Comment texts as COM segments.
    if (copy != Copy::All && copy != Copy::Comments) return;
    for (const std::string& c : meta.comments) {
        // A segment's length field has 16 bits and counts its own two bytes, so 65535 - 2 = 65533
        // bytes of text is the most one COM segment holds. A longer comment is skipped and the
        // following ones are still added.
        if (c.size() > 65533) {
            warn(in + ": its comment of " + std::to_string(c.size()) +
                 " bytes is too long for a COM segment; not written");
            continue;
        }
        list->Add(0xFE, reinterpret_cast<const unsigned char*>(c.data()),
                  static_cast<unsigned long>(c.size()));
    }
}

// --copy: what metadata a new JPEG carries (--strip: none).
tool::TransformSettings::Copy copyOption(const Parsed& p) {
    // Borrows the parser of the transform settings, so --copy takes the same words in encode as in
    // transform. Of several --copy and --strip options the last one decides the value returned
    // here.
    tool::TransformSettings s;
    for (const auto& [id, val] : p.opts) {
        try {
            if (id == OPT_COPY) tool::setTransformOption(&s, "copy", val);
        } catch (const tool::UsageProblem& e) {
            // A bad word is the user's mistake on the command line; as a UsageError it gets the
            // hint at --help and exit status 2.
            throw UsageError(e.what());
        }
        if (id == OPT_STRIP) s.copy = tool::TransformSettings::Copy::None;
    }
    return s.copy;
}

int runEncode(const Parsed& p) {
    // Settings and file names are worked out before a file is opened, so a mistake found here
    // leaves both files untouched.
    EncodeSettings s = encodeSettings(p);
    const auto [inPath, outPath] = inAndOut(p, "encode");

    tool::InputFile in(inPath);
    tool::OutputFile out(outPath);
    refuseSameFile(in, out);
    // Reads the first bytes, which refuseEmpty and isJpeg look at. Those bytes are then gone from
    // the stream, which is why openImage is given the head together with the rest.
    in.readHead();
    refuseEmpty(in, "not a JPEG, PNG, PPM, PGM or PAM file");
    // The two readers sit behind one ImageReader interface, so the code below does not care where
    // rows come from. A JPEG is decoded with the same settings as the decode command uses.
    std::unique_ptr<tool::ImageReader> img =
        in.isJpeg() ? tool::openJpegImage(in.seekableCopy(), in.name(), jpegOptions(p))
                    : tool::openImage(in.rest(), in.head(), in.headSize(), in.name(), warn);
    const tool::ImageInfo info = img->info();
    // From here on layout and comps describe the JPEG to be written, while info keeps describing
    // the rows that are read. The two differ when a colour image is made gray.
    tool::Layout layout = info.layout;
    int comps = info.channels;
    if (s.gray) {
        if (layout != tool::Layout::Gray && layout != tool::Layout::RGB)
            throw Error(in.name() + ": --grayscale takes a gray or RGB image, not " +
                        std::to_string(info.channels) + " components");
        layout = tool::Layout::Gray;
        comps = 1;
    }

    VrJCompressor::OutputParams params{};
    params.Precision = 8;
    params.Width = info.width;
    params.Height = info.height;
    params.ComponentNumber = comps;
    switch (layout) {
        case tool::Layout::Gray:
            params.ColorSpace = VrJCS_Gray;
            break;
        case tool::Layout::RGB:
            params.ColorSpace = VrJCS_RGB;
            break;
        case tool::Layout::CMYK:
            params.ColorSpace = VrJCS_CMYK;
            break;
        case tool::Layout::Other:
            params.ColorSpace = VrJCS_Unknown;
            break;
    }
    params.CompType = s.type;
    params.HuffmanCoding = 1;
    // A progressive file gets optimal tables whether or not --optimize was given. The conditional
    // covers the whole "or" expression.
    params.OptimizeTables = s.optimize || s.type == VrJCT_Progressive ? 1 : 0;  // as cjpeg does
    std::vector<VrJCompressor::CompSampling> sampling;
    // The widest horizontal sampling factor, needed below for the width of an MCU. It must agree
    // with what the library picks when no sampling is passed.
    int maxH = comps == 3 ? 2 : 1;  // the library's defaults: 4:2:0 colour, 1x1 otherwise
    if (!s.sampling.empty()) {
        if (!s.luma_only && static_cast<int>(s.sampling.size()) != comps)
            throw Error(outPath + ": --sampling lists " + std::to_string(s.sampling.size()) +
                        " components, the image has " + std::to_string(comps));
        // Starts with 1x1 for each component and then overwrites the front. A single "2x1" on a
        // three-component image gives 2x1,1x1,1x1, while a full list replaces them all.
        // params.Sampling points into this vector, so it must not be resized or go out of scope
        // before the compressor is built.
        sampling.assign(comps, VrJCompressor::CompSampling{1, 1});
        for (std::size_t i = 0; i < s.sampling.size(); ++i) sampling[i] = s.sampling[i];
        params.Sampling = sampling.data();
        maxH = 1;
        for (const auto& c : sampling) maxH = std::max(maxH, c.H);
    }
    // Holds for a sampling given by the user too: in a file of one component an MCU is a single
    // 8x8 block whatever its factors are.
    if (comps == 1) maxH = 1;  // one component: an MCU is one block
    // As cjpeg: N restart rows are N times the MCUs across the image.
    unsigned long restart = s.restart;
    // An MCU is 8 * maxH pixels wide and a partial one at the right edge counts in full. For 1000
    // pixels and maxH 2 that is (1000 + 15) / 16 = 63 MCUs, so "--restart 2" becomes an interval
    // of 126.
    if (!s.restartInMcus) restart *= (info.width + 8ul * maxH - 1) / (8ul * maxH);
    // The interval field has 16 bits. A product beyond that is held at 65535, where a plain cast
    // would wrap it to some small number.
    params.RestartInterval = static_cast<unsigned short>(std::min(restart, 65535ul));
    params.CompIds = nullptr;

    // JFIF describes gray and YCbCr images only; CMYK gets an Adobe segment.
    const bool cmyk = layout == tool::Layout::CMYK;
    const bool jfif = s.jfif && (layout == tool::Layout::Gray || layout == tool::Layout::RGB);
    // Comes before the input's own density is taken over further down, so the warning is about a
    // density the user asked for, not one that merely came with the input.
    if (s.density && !jfif && !s.fromInput)
        warn("no JFIF segment for this image; the density is not written");
    VrJSegmentList segments;
    segments.SetAdobe(cmyk ? 1 : 0);
    // Passes the component count of the output, not of the input, so that a colour profile is not
    // written into a gray JPEG.
    addMetadata(&segments, img->metadata(), comps, in.name(), copyOption(p));
    // The input's density, unless one is asked for.
    const tool::Metadata& meta = img->metadata();
    // Negative units, or a zero on either axis, count as no density; the defaults then stand. A
    // density from the command line switches this off altogether, as the two are never mixed.
    if (!s.density && meta.densityUnits >= 0 && meta.xDensity > 0 && meta.yDensity > 0) {
        s.density = true;
        s.unit = meta.densityUnits == 1   ? VrJCInfoHeader::RU_DotsPerInch
                 : meta.densityUnits == 2 ? VrJCInfoHeader::RU_DotsPerCm
                                          : VrJCInfoHeader::RU_AspectRatio;
        s.xDensity = meta.xDensity;
        s.yDensity = meta.yDensity;
        s.fromInput = true;
    }

    // Opened only after the input has been recognised and the settings have been checked against
    // the image, so those refusals come before anything is done to the output.
    std::FILE* f = out.open();
    if (!out.notice().empty()) warn(out.notice());
    unsigned long long written = 0;
    {
        // Declared outside the try block, so the sink, the bar and the progress object outlive the
        // compressor that uses them. The compressor is destroyed at the end of the try block, on
        // success and on an exception alike.
        FileSink sink(f, out.name());
        tool::ProgressBar bar(progressWanted(outPath));
        tool::OptimizeProgress optimizeProgress(&bar);
        auto* progress = s.optimize ? &optimizeProgress : nullptr;
        std::vector<std::uint8_t> row(info.rowBytes());
        // Filled only for a colour input; with a gray one the row is passed on as it was read.
        std::vector<std::uint8_t> gray(s.gray ? info.width : 0);
        try {
            VrJCompressor::Options o;
            o.Quality = s.quality;
            o.QuantTables = s.tables;
            o.Jfif = jfif ? 1 : 0;
            // Without a density the numbers are still 1 by 1, which is right only as an aspect
            // ratio; as dots per inch it would claim one pixel per inch.
            o.Units = s.density ? s.unit : VrJCInfoHeader::RU_AspectRatio;
            o.XDensity = static_cast<unsigned short>(s.xDensity);
            o.YDensity = static_cast<unsigned short>(s.yDensity);
            o.Banner = s.banner ? 1 : 0;
            o.Segments = &segments;
            o.Progress = progress;
            auto enc = std::make_unique<VrJCompressor>(&sink, params, o);
            // The settings have to be in place before the first row is put, as they decide how
            // rows are coded.
            enc->SetThreads(jpegOptions(p).threads);
            // Accurate unless --fast or --dct fast was given, and accurate in any case with
            // --smallest.
            enc->SetAccurateEncoding(pathsOf(p).accurate || s.accurate ? 1 : 0);
            enc->SetTrellis(s.trellis);
            enc->SetDeringing(s.dering);
            enc->SetScanSearch(s.scanSearch);
            for (std::uint32_t y = 0; y < info.height; ++y) {
                if (y + 1 < info.height) bar.update("encoding", y, info.height);
                img->readRow(row.data());
                const std::uint8_t* put = row.data();
                // The file is to hold inverted ink, as the Adobe segment announced above goes
                // with, while the reader delivers plain ink. The row is changed in place, so put,
                // which already points at it, sees the new values.
                if (cmyk) tool::invertSamples(row.data(), row.size());
                if (s.gray && info.layout == tool::Layout::RGB) {
                    tool::rgbToGray(row.data(), gray.data(), info.width);
                    put = gray.data();
                }
                enc->PutNextImageRow(put);
            }
            sink.Flush();
            // Read after the flush, so that the count includes what the library held back until
            // then.
            written = sink.bytes();
        } catch (...) {
            // Called inside the handler because it works on the exception in flight; it puts the
            // output's name to it.
            tool::rethrowNamed(out.name());
        }
        bar.clear();
    }
    // Reached only when the whole image was encoded, since an exception leaves the function before
    // it. Damage in the input does not prevent it: the picture is kept, and reportDamage then
    // turns the status to 2.
    out.commit();
    if (g_verbose)
        std::fprintf(stderr, "vrjpeg: %s: %u x %u, %d components, quality %d, %llu bytes\n",
                     outPath.c_str(), info.width, info.height, comps, s.quality, written);
    // Asked for after the last row, because damage in a JPEG input may come to light only while
    // its rows are decoded.
    return reportDamage(img->damage());
}

// ---- decode -------------------------------------------------------------

std::string tupleTypeFor(VrJColorSpace space) {
    // Names the samples for the TUPLTYPE line of a PAM. There is no default label, so a compiler
    // can point out a colour space added to the enum but not here; an unknown space gives an empty
    // name.
    switch (space) {
        case VrJCS_Gray:
            return "GRAYSCALE";
        case VrJCS_RGB:
            return "RGB";
        case VrJCS_CMYK:
            return "CMYK";
        case VrJCS_YCbCr:
            return "YCbCr";
        case VrJCS_YCCK:
            return "YCCK";
        case VrJCS_Unknown:
            break;
    }
    return "";
}

// --scale M/N: the library scales by 1/2, 1/4 and 1/8.
int scaleDenominator(const std::string& text) {
    std::size_t slash = text.find('/');
    long m = 0, n = 0;
    if (slash != std::string::npos) {
        m = parseNumber("--scale", text.substr(0, slash), 1, 64);
        n = parseNumber("--scale", text.substr(slash + 1), 1, 64);
    }
    // Tests n == m * d instead of dividing, so unreduced fractions work without rounding: "2/4"
    // gives 4 == 2 * 2 and the result 2, while "3/8" matches none and is refused. Text without a
    // slash goes to the same error.
    for (int d : {1, 2, 4, 8})
        if (slash != std::string::npos && n == m * d) return d;
    throw UsageError("--scale takes 1/1, 1/2, 1/4 or 1/8, not '" + text + "'");
}

// What decode asks of the library and what it still does itself, from the
// file's colour space and the output's format.
struct DecodePlan {
    // Starts from the library's defaults; planDecode adds the conversion and runDecode the scale,
    // both before jpeg.start is called.
    VrJDecompressor::InpParams params;
    // Has no default value. Each path through planDecode either sets it through deliver or throws.
    VrJColorSpace delivered;   // what the rows hold
    bool lumaFromRgb = false;  // gray made here from the library's RGB rows
    bool plainInk = false;     // CMYK rows inverted into plain ink (PAM)
};

DecodePlan planDecode(VrJColorSpace coded, tool::Format format, bool gray, bool raw,
                      const std::string& name) {
    DecodePlan plan;
    VrJDecompressor::InpParams& p = plan.params;
    // The one place where the conversion fields are written, so that delivered and the library's
    // settings cannot drift apart. When the wanted space is the coded one, no conversion is
    // switched on. YCbCr to RGB and YCCK to CMYK are the two that do without the extended set.
    auto deliver = [&](VrJColorSpace space) {
        plan.delivered = space;
        if (space == coded) return;
        p.ConvertColorSpace = 1;
        p.OutColorSpace = space;
        // Gray from colour, RGB from gray or ink: the library's extended set.
        p.ExtendedConversion = !(coded == VrJCS_YCbCr && space == VrJCS_RGB) &&
                               !(coded == VrJCS_YCCK && space == VrJCS_CMYK);
    };
    // Must be tested first: raw output of a gray file to standard output has the format PGM and
    // would otherwise take the gray branch. Gray output together with --raw has been refused by
    // the caller.
    if (raw) {
        deliver(coded);
    } else if (gray || format == tool::Format::PGM) {
        switch (coded) {
            case VrJCS_Gray:
            case VrJCS_YCbCr:
            case VrJCS_YCCK:
                deliver(VrJCS_Gray);  // the luma alone
                break;
            case VrJCS_RGB:
            case VrJCS_CMYK:
                deliver(VrJCS_RGB);
                // These files have no luma component to take out, so the library delivers
                // three-channel RGB and runDecode computes the gray row from it. The written image
                // therefore has one channel although the decoder reports three.
                plan.lumaFromRgb = true;
                break;
            case VrJCS_Unknown:
                throw Error(name + ": no gray output from components of an unknown colour space");
        }
    } else if (format == tool::Format::PAM) {
        // A PAM can name its samples, so the ink stays ink: YCCK becomes CMYK rather than RGB, and
        // what is gray, RGB, CMYK or unknown is passed unchanged.
        deliver(coded == VrJCS_YCbCr ? VrJCS_RGB : coded == VrJCS_YCCK ? VrJCS_CMYK : coded);
    } else if (coded == VrJCS_Gray && format == tool::Format::PNG) {
        deliver(VrJCS_Gray);
    } else if (coded == VrJCS_Unknown) {
        deliver(coded);  // the writer refuses it
    } else {
        deliver(VrJCS_RGB);  // also gray into a PPM, and CMYK and YCCK as djpeg converts them
    }
    // The file holds inverted ink, as Adobe files do; a PAM holds plain ink.
    plan.plainInk = plan.delivered == VrJCS_CMYK && !raw;
    return plan;
}

// The segments a PNG cannot hold, named for a warning: IPTC and Photoshop
// data, JPEG XT and other application segments (a JFXX thumbnail and the
// Adobe segment describe the JPEG itself, and are left unsaid). Nothing
// when the metadata is stripped on purpose.
std::string untravelled(const VrJDInfoHeader& h, bool stripped) {
    // An empty result means there is nothing to warn about, which is also the answer when the user
    // asked for the metadata to go.
    if (stripped) return "";
    std::vector<std::string> names;
    auto starts = [](const VrJSegment& g, const char* id, std::size_t n) {
        return g.Length >= n && std::memcmp(g.Data, id, n) == 0;
    };
    for (int i = 0; i < h.SegmentCount(); ++i) {
        const VrJSegment g = h.Segment(i);
        std::string name;
        // APP0, APP14 and COM: the first two describe the JPEG coding itself, and comments do
        // travel into a PNG.
        if (g.Marker == 0xE0 || g.Marker == 0xEE || g.Marker == 0xFE) continue;
        if (g.Marker == 0xE1 &&
            (starts(g, "Exif\0\0", 6) || starts(g, "http://ns.adobe.com/xap/1.0/\0", 29) ||
             starts(g, "http://ns.adobe.com/xmp/extension/\0", 35)))
            continue;
        // EXIF, XMP and the profile are recognised by their identifiers, not by the marker alone.
        // An APP1 or APP2 segment with other contents goes on and is named "APP1" or "APP2".
        if (g.Marker == 0xE2 && starts(g, "ICC_PROFILE\0", 12)) continue;
        if (g.Marker == 0xED)
            name = starts(g, "Photoshop 3.0\0", 14) ? "IPTC/Photoshop data (APP13)" : "APP13";
        else if (g.Marker == 0xEB)
            name = "JPEG XT data (APP11)";
        else
            name = "APP" + std::to_string(g.Marker - 0xE0);
        // Data split over several segments is named once. Marker 0xEC, for example, gives 0xEC -
        // 0xE0 = 12 and so "APP12".
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

int runDecode(const Parsed& p) {
    const bool raw = p.has(OPT_RAW);
    const tool::JpegOptions options = jpegOptions(p);
    const int scale = p.has(OPT_SCALE) ? scaleDenominator(optionValue(p, OPT_SCALE)) : 1;
    const auto [inPath, outPath] = inAndOut(p, "decode");

    tool::Format format = tool::Format::PPM;
    const bool byExtension = outPath != "-";
    // Checked before a file is opened. For standard output there is no extension, and the format
    // set above is only a placeholder until the file's colour space is known.
    if (byExtension && !tool::formatFromPath(outPath, &format))
        throw UsageError("cannot tell the output format from '" + outPath +
                         "'; name it .png, .ppm, .pgm or .pam");
    // A .pgm name asks for gray as much as --grayscale does, and so cannot go with --raw even for
    // a file that is gray already.
    const bool gray = p.has(OPT_GRAYSCALE) || (byExtension && format == tool::Format::PGM);
    if (raw && gray) throw UsageError("--raw and gray output exclude each other");

    tool::InputFile in(inPath);
    tool::OutputFile out(outPath);
    refuseSameFile(in, out);
    in.readHead();
    refuseEmpty(in, "not a JPEG file");
    if (!in.isJpeg()) throw Error(in.name() + ": not a JPEG file (no SOI marker at its start)");
    tool::JpegReader jpeg(in.seekableCopy(), in.name(), options);
    const VrJColorSpace coded = jpeg.colorSpace();
    // Standard output gets what djpeg writes: PGM for gray, PPM for colour
    // (CMYK converted); PAM only for what has no RGB form.
    if (!byExtension)
        format = gray || coded == VrJCS_Gray     ? tool::Format::PGM
                 : raw || coded == VrJCS_Unknown ? tool::Format::PAM
                                                 : tool::Format::PPM;
    // Raw components are only what a PNG or PNM says they are when they are
    // gray or RGB; a PAM names them (TUPLTYPE YCbCr).
    if (raw && format != tool::Format::PAM && coded != VrJCS_Gray && coded != VrJCS_RGB)
        throw Error(out.name() + ": --raw gives the " + tool::colorSpaceName(coded) +
                    " components as they are, which a " +
                    (format == tool::Format::PNG ? "PNG" : "PPM or PGM") +
                    " would show as RGB or gray; write a .pam file");
    DecodePlan plan = planDecode(coded, format, gray, raw, in.name());
    plan.params.ScaleDenom = scale;
    // The output size and the number of components are asked for only after this call, as they
    // depend on the scale and the conversion given to it. At half scale the rows are shorter than
    // the header's width.
    jpeg.start(plan.params);

    tool::ImageInfo image;
    image.width = static_cast<std::uint32_t>(jpeg.outputWidth());
    image.height = static_cast<std::uint32_t>(jpeg.outputHeight());
    const int comps = jpeg.components();
    // The channels written, which differ from those delivered when the gray row is computed here.
    // rowBytes, and with it the size of conv, follows this number.
    image.channels = plan.lumaFromRgb ? 1 : comps;
    const std::string tuple = plan.lumaFromRgb ? "GRAYSCALE" : tupleTypeFor(plan.delivered);

    // A PNG carries the file's ICC profile (when it describes the samples
    // written), EXIF, XMP, comments and density; what it cannot is named.
    tool::Metadata meta;
    // For the other formats meta stays empty and nothing is warned about.
    if (format == tool::Format::PNG) {
        std::string xmpProblem;
        if (options.keepSegments) meta = jpeg.metadata(&xmpProblem);
        std::string lost = untravelled(jpeg.header(), !options.keepSegments);
        if (!xmpProblem.empty()) lost += (lost.empty() ? "" : "; ") + xmpProblem;
        if (!lost.empty()) warn(in.name() + ": not kept in the PNG: " + lost);
    }
    std::FILE* f = out.open();
    if (!out.notice().empty()) warn(out.notice());
    std::unique_ptr<tool::ImageWriter> writer =
        tool::makeWriter(format, f, out.name(), image, tuple, meta);
    // Holds a row this function has to change; it stays empty when the library's rows can be
    // written as they are.
    std::vector<std::uint8_t> conv(plan.lumaFromRgb || plan.plainInk ? image.rowBytes() : 0);
    {
        tool::ProgressBar bar(progressWanted(outPath));
        for (std::uint32_t y = 0; y < image.height; ++y) {
            bar.update("decoding", y, image.height);
            const unsigned char* row = jpeg.nextRow();
            if (plan.lumaFromRgb) {
                tool::rgbToGray(row, conv.data(), image.width);
                row = conv.data();
            } else if (plan.plainInk) {
                // The decoder's row is const and belongs to the reader, so the inversion has to
                // work on a copy.
                std::memcpy(conv.data(), row, conv.size());
                tool::invertSamples(conv.data(), conv.size());
                row = conv.data();
            }
            writer->writeRow(row);
        }
        // Ends the image format once the last row is in; without an exception it runs exactly
        // once.
        writer->finish();
    }
    // Order matters: the writer works on the stream that out owns, so it is let go before commit
    // finishes that file.
    writer.reset();
    out.commit();
    if (g_verbose)
        std::fprintf(stderr, "vrjpeg: %s: %u x %u, %s\n", outPath.c_str(), image.width,
                     image.height,
                     plan.lumaFromRgb ? "grayscale" : tool::colorSpaceName(plan.delivered));
    // Evaluated after all rows have been read. The picture has been written by then, and a damaged
    // input shows in the status and the warning.
    return reportDamage(jpeg.damage());
}

// ---- transform ----------------------------------------------------------

int runTransform(const Parsed& p) {
    tool::TransformSettings s;
    // Only the scan limit, the tolerance and the thread count are taken over; the rest of these
    // settings concern pixels, and none are decoded here.
    const tool::JpegOptions jpeg = jpegOptions(p);
    s.maxScans = jpeg.maxScans;
    s.tolerant = jpeg.tolerant;
    s.threads = jpeg.threads;
    for (const auto& [id, val] : p.opts) {
        try {
            switch (id) {
                case OPT_OPTIMIZE:
                    s.optimize = true;
                    break;
                case OPT_PROGRESSIVE:
                    s.progressive = true;
                    break;
                case OPT_SMALLEST:
                    s.smallest = true;
                    break;
                case OPT_GRAYSCALE:
                    s.grayscale = true;
                    break;
                case OPT_PERFECT:
                    s.perfect = true;
                    break;
                case OPT_RESTART:
                    parseRestart(val, &s.restart, &s.restartInMcus);
                    break;
                case OPT_ROTATE:
                    // The turning options go through tool::setTransformOption one at a time in
                    // typed order, which is how "--rotate 90 --flip horizontal" can differ from
                    // the same two reversed. The order of p.opts must therefore be kept.
                    tool::setTransformOption(&s, "rotate", val);
                    break;
                case OPT_FLIP:
                    tool::setTransformOption(&s, "flip", val);
                    break;
                case OPT_TRANSPOSE:
                    tool::setTransformOption(&s, "transpose", val);
                    break;
                case OPT_TRANSVERSE:
                    tool::setTransformOption(&s, "transverse", val);
                    break;
                case OPT_CROP:
                    tool::setTransformOption(&s, "crop", val);
                    break;
                case OPT_COPY:
                    tool::setTransformOption(&s, "copy", val);
                    break;
                case OPT_STRIP:
                    // Shares its field with --copy, so the later of the two decides.
                    s.copy = tool::TransformSettings::Copy::None;
                    break;
                case OPT_AUTO_ORIENT:
                    s.autoOrient = true;
                    break;
                case OPT_MAX_MEMORY:
                    s.maxMemoryMb =
                        static_cast<unsigned long>(parseNumber("--max-memory", val, 0, 1L << 30));
                    break;
                default:
                    // --trim lands here and changes nothing, being the default behaviour. The
                    // others that do so, such as --strict, --threads and --outfile, are read by
                    // jpegOptions and inAndOut.
                    break;
            }
        } catch (const tool::UsageProblem& e) {
            // Turns a bad value into exit status 2 with the hint at --help. The UsageErrors thrown
            // by parseNumber and parseRestart are not caught here and go straight to main.
            throw UsageError(e.what());
        }
    }
    const auto [inPath, outPath] = inAndOut(p, "transform");
    tool::InputFile in(inPath);
    tool::OutputFile out(outPath);
    refuseSameFile(in, out);
    return tool::runTransform(s, in, out, g_verbose, progressWanted(outPath), warn);
}

// ---- info and demo ------------------------------------------------------

std::vector<std::uint8_t> readAll(tool::InputFile& in) {
    in.readHead();
    // The head has already been taken from the stream, so it has to be put in front of what rest()
    // still delivers. The whole file is then held in memory, which printInfo needs.
    std::vector<std::uint8_t> data(in.head(), in.head() + in.headSize());
    std::FILE* f = in.rest();
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    // fread returns 0 at the end of the file and on a failure alike; ferror tells the two apart,
    // so a read error is not taken for a short file.
    if (std::ferror(f)) throw Error(in.name() + ": " + std::strerror(errno));
    return data;
}

int runInfo(const Parsed& p) {
    const bool json = p.has(OPT_JSON);
    // needArgs does not fit here, as any number of files from one up is allowed.
    if (p.args.empty()) throw UsageError("info takes one file or more, got 0");
    int status = 0;
    for (const std::string& path : p.args) {
        // One bad file is reported and the others still described.
        try {
            tool::InputFile in(path);
            std::vector<std::uint8_t> data = readAll(in);
            // Has to follow readAll, which is what reads the head that refuseEmpty and isJpeg look
            // at.
            refuseEmpty(in, "not a JPEG file");
            if (!in.isJpeg())
                throw Error(in.name() + ": not a JPEG file (no SOI marker at its start)");
            std::string reason;
            try {
                reason = tool::printInfo(stdout, in.name(), data, json);
            } catch (...) {
                tool::rethrowNamed(in.name());
            }
            // Described as far as it goes; it still cannot be decoded.
            if (!reason.empty()) throw Error(in.name() + ": cannot be decoded: " + reason);
        } catch (const Error& e) {
            // Sends the reports out before the message goes to standard error, so that on a shared
            // terminal or log the error appears after the description it belongs to.
            std::fflush(stdout);
            if (g_verbose && !e.where.empty())
                std::fprintf(stderr, "vrjpeg: %s (at %s)\n", e.what(), e.where.c_str());
            else
                std::fprintf(stderr, "vrjpeg: %s\n", e.what());
            // Stays 1 once set, even if later files are fine. A file that was described but cannot
            // be decoded counts as failed too.
            status = 1;
        }
    }
    // Buffered output can fail as late as here, on a full disk for example. Without this check the
    // tool would report success for text that was never written.
    if (std::fflush(stdout) != 0)
        throw Error(std::string("standard output: ") + std::strerror(errno));
    return status;
}

int runDemo(const Parsed& p) {
    needArgs(p, 0, "demo");
    tool::DemoOptions o;
    for (const auto& [id, val] : p.opts) {
        if (id == OPT_SIZE) {
            long w, h;
            // The limits keep the numbers well inside 32 bits, so the casts lose nothing. Without
            // --size the defaults of DemoOptions hold.
            parsePair("--size", val, 16, 8192, &w, &h);
            o.width = static_cast<std::uint32_t>(w);
            o.height = static_cast<std::uint32_t>(h);
        }
    }
    tool::runDemo(stdout, o);
    return 0;
}

struct Command {
    const char* name;
    int (*run)(const Parsed&);
    // What findOption accepts after this command, and also the set within which prefixes must be
    // unique. Adding an option can thus make a prefix ambiguous that worked before.
    std::vector<OptId> options;
};

int dispatch(int argc, char** argv) {
    static const Command commands[] = {
        {"encode", runEncode, {OPT_QUALITY,   OPT_GRAYSCALE, OPT_PROGRESSIVE, OPT_OPTIMIZE,
                               OPT_EXTENDED,  OPT_RESTART,   OPT_SAMPLING,    OPT_DENSITY,
                               OPT_UNITS,     OPT_NO_JFIF,   OPT_BANNER,      OPT_OUTFILE,
                               OPT_MAX_SCANS, OPT_STRICT,    OPT_STRIP,       OPT_THREADS,
                               OPT_COPY,      OPT_FAST,      OPT_DCT,         OPT_SMALLEST,
                               OPT_TRELLIS,   OPT_DERING,    OPT_SCAN_SEARCH, OPT_QUANT_TABLE}},
        {"decode",
         runDecode,
         {OPT_RAW, OPT_GRAYSCALE, OPT_SCALE, OPT_OUTFILE, OPT_MAX_SCANS, OPT_STRICT, OPT_STRIP,
          OPT_THREADS, OPT_FAST, OPT_DCT, OPT_NOSMOOTH}},
        {"transform", runTransform, {OPT_OPTIMIZE,  OPT_PROGRESSIVE, OPT_ROTATE,     OPT_FLIP,
                                     OPT_TRANSPOSE, OPT_TRANSVERSE,  OPT_CROP,       OPT_GRAYSCALE,
                                     OPT_RESTART,   OPT_PERFECT,     OPT_COPY,       OPT_OUTFILE,
                                     OPT_STRICT,    OPT_MAX_SCANS,   OPT_MAX_MEMORY, OPT_THREADS,
                                     OPT_STRIP,     OPT_AUTO_ORIENT, OPT_TRIM,       OPT_SMALLEST}},
        {"info", runInfo, {OPT_JSON}},
        {"demo", runDemo, {OPT_SIZE}},
    };
    std::vector<std::string> words(argv + 1, argv + argc);
    // Common options may come before the command; they go on to it, but
    // --threads only to the commands that use threads.
    std::size_t i = 0;
    std::vector<std::pair<OptId, std::vector<std::string>>> before;
    // Stops at the first word that is not an option. A lone "-" or "--" also ends the loop and is
    // then looked up as a command, which fails as unknown.
    while (i < words.size() && words[i].size() > 1 && words[i][0] == '-' && words[i] != "--") {
        const std::string& w = words[i];
        const std::string body = w.substr(w[1] == '-' ? 2 : 1);
        const OptionDef& o = findOption(
            w.substr(0, w.find('=')), body.substr(0, body.find('=')),
            {OPT_HELP, OPT_VERSION, OPT_QUIET, OPT_VERBOSE, OPT_THREADS}, " before the command");
        if (o.id == OPT_HELP) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (o.id == OPT_VERSION) {
            printVersion();
            return 0;
        }
        // The words are kept as typed, value included, because parseCommand reads them a second
        // time after the command is known. The lookup here serves to tell how many words belong to
        // the option.
        std::vector<std::string> given = {w};
        if (o.value && body.find('=') == std::string::npos) {
            if (i + 1 == words.size())
                throw UsageError(std::string("option --") + o.name + " needs a value");
            given.push_back(words[++i]);
        }
        before.emplace_back(o.id, given);
        ++i;
    }
    if (i == words.size()) {
        // Run for its effect on the two global flags; the results are dropped. The empty list
        // leaves only the common options, so --threads without a command is refused as unknown.
        for (const auto& b : before) parseCommand(b.second, {}, "vrjpeg");  // --quiet, --verbose
        return runDemo(Parsed());
    }
    const std::string cmd = words[i];
    for (const Command& c : commands) {
        if (cmd != c.name) continue;
        std::vector<std::string> mine;
        // Info and demo do not list --threads, so it is dropped for them without an error rather
        // than refused.
        for (const auto& [id, given] : before)
            if (id != OPT_THREADS ||
                std::find(c.options.begin(), c.options.end(), id) != c.options.end())
                mine.insert(mine.end(), given.begin(), given.end());
        // The words from before the command come first, so one given after it overrides them: in
        // "--threads 2 encode --threads 4 a.png b.jpg" the last value, 4, counts.
        mine.insert(mine.end(), words.begin() + static_cast<long>(i) + 1, words.end());
        Parsed p = parseCommand(mine, c.options, cmd);
        // Looked at before the command runs, so "encode --help" works without file names and opens
        // nothing.
        if (p.help) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        return c.run(p);
    }
    throw UsageError("unknown command '" + cmd + "'");
}

}  // namespace

int main(int argc, char** argv) {
    // Comes first, so that the handlers are in place before any command can open an output.
    tool::installSignalCleanup();
    try {
        // The command's result becomes the exit status: 0 for success, 1 from info when a file
        // failed, 2 for a damaged input that was still decoded.
        return dispatch(argc, argv);
    } catch (const UsageError& e) {
        std::fprintf(stderr, "vrjpeg: %s; try 'vrjpeg --help'\n", e.what());
        return 2;
    } catch (const Error& e) {
        // The location inside the library is shown only with --verbose, and only if the error
        // carries one.
        if (g_verbose && !e.where.empty())
            std::fprintf(stderr, "vrjpeg: %s (at %s)\n", e.what(), e.where.c_str());
        else
            std::fprintf(stderr, "vrjpeg: %s\n", e.what());
    } catch (const std::bad_alloc&) {
        // A fixed text, so that reporting the shortage needs no string to be built.
        std::fprintf(stderr, "vrjpeg: out of memory\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vrjpeg: %s\n", e.what());
    }
    return 1;
}

// ---- progress -----------------------------------------------------------

namespace tool {

void ProgressBar::update(const char* label, unsigned long done, unsigned long total) {
    // A zero total would divide by zero below, so there is nothing to draw for it.
    if (!m_enabled || total == 0) return;
    int percent = static_cast<int>(done * 100 / total);
    // Rows come far more often than the percentage changes. For an image of 5000 rows this draws
    // about 100 times instead of 5000. A new label is drawn at once even at the same percentage.
    if (percent == m_lastPercent && label == m_lastLabel) return;
    m_lastPercent = percent;
    m_lastLabel = label;
    const int width = 30;
    // Rounds down, so the bar is full only at 100 percent: 50 gives 15 marks of 30, and 99 gives
    // 99 * 30 / 100 = 29.
    int fill = percent * width / 100;
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < fill ? '#' : '.';
    bar[width] = '\0';
    // The carriage return goes back to the start of the line and no newline follows, so each
    // drawing covers the last one. The label is padded to ten characters, the length of
    // "optimizing", to keep the width constant.
    std::fprintf(stderr, "\r%-10s [%s] %3d%%", label, bar, percent);
    std::fflush(stderr);
    m_drawn = true;
}

void ProgressBar::clear() {
    // With nothing drawn no escape sequence is sent, so a disabled bar leaves standard error
    // untouched.
    if (!m_drawn) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    m_drawn = false;
    // No percentage equals -1, so the next update draws again even if the value is the one shown
    // before the line was cleared.
    m_lastPercent = -1;
}

void OptimizeProgress::Show(int show) {
    // Only hiding needs work; the bar appears by itself with the first position reported through
    // SetPos.
    if (!show) m_bar->clear();
}

// Must be set before positions arrive, as SetPos ignores them while the range is not positive.
void OptimizeProgress::SetRange(int count) { m_range = count; }

void OptimizeProgress::SetPos(int count) {
    // Negative values have to be stopped before the casts, which would turn them into huge
    // unsigned numbers and a senseless percentage.
    if (m_range > 0 && count >= 0)
        m_bar->update("optimizing", static_cast<unsigned long>(count),
                      static_cast<unsigned long>(m_range));
}

}  // namespace tool
