// replay: decodes each file named on the command line without the fuzzers'
// budget, and prints how far it got, the exception that ended it and the time
// taken. Used for the resource figures in README.md and fuzz/README.md (run it
// under /usr/bin/time -v). Options, before the files:
//   --threads N  --tolerant  --accurate  --smooth  --scale D  --gray  --rgb
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vrjpeg.h"
#include "vrjstreams.h"

int main(int argc, char** argv) {
    VrJDecompressor::InpParams p;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        const char* o = argv[i] + 2;
        if (!std::strcmp(o, "threads") && i + 1 < argc)
            p.Threads = std::atoi(argv[++i]);
        else if (!std::strcmp(o, "scale") && i + 1 < argc)
            p.ScaleDenom = std::atoi(argv[++i]);
        else if (!std::strcmp(o, "tolerant"))
            p.Tolerant = 1;
        else if (!std::strcmp(o, "accurate"))
            p.AccurateIdct = 1;
        else if (!std::strcmp(o, "smooth"))
            p.SmoothUpsampling = 1;
        else if (!std::strcmp(o, "gray") || !std::strcmp(o, "rgb")) {
            p.ConvertColorSpace = 1;
            p.ExtendedConversion = 1;
            p.OutColorSpace = o[0] == 'g' ? VrJCS_Gray : VrJCS_RGB;
        } else {
            std::fprintf(stderr, "replay: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    for (; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(f), {});
        const auto t0 = std::chrono::steady_clock::now();
        unsigned long rows = 0, height = 0, width = 0;
        std::string what = "decoded", where;
        int problems = 0;
        try {
            VrJMemIStream in(bytes.data(), bytes.size());
            VrJDecompressor d(&in, p, 1);
            height = d.OutputHeight();
            width = d.OutputWidth();
            for (; rows < height; ++rows) d.GetNextImageRow();
            problems = d.ProblemCount();
        } catch (const VrJExcept& e) {
            what = e.what();
            where = e.where();
        } catch (const std::bad_alloc&) {
            what = "out of memory";
        }
        if (!where.empty()) what += " (" + where + ")";
        std::printf("%s: %zu bytes, %lux%lu, %lu rows, %s, %d problems, %.1f ms\n", argv[i],
                    bytes.size(), width, height, rows, what.c_str(), problems,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
    }
    return 0;
}
