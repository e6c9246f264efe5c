// replay: decodes each file named on the command line with the plain
// decompressor, without the fuzzers' budget, and prints how far it got, the
// exception that ended it and the time taken. Used for the resource figures
// in README.md (run it under /usr/bin/time -v).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "vrjpeg.h"
#include "vrjstreams.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        const std::vector<unsigned char> bytes(std::istreambuf_iterator<char>(f), {});
        const auto t0 = std::chrono::steady_clock::now();
        unsigned long rows = 0, height = 0, width = 0;
        const char* what = "decoded";
        const char* where = "";
        try {
            VrJMemIStream in(bytes.data(), bytes.size());
            VrJDecompressor d(&in, VrJDecompressor::InpParams(), 1);
            height = d.GetInfoHeader().Height();
            width = d.GetInfoHeader().Width();
            for (; rows < height; ++rows) d.GetNextImageRow();
        } catch (const VrJExcept& e) {
            what = e.what();
            where = e.where();
            std::printf(
                "%s: %zu bytes, %lux%lu, %lu rows, %s (%s), %.1f ms\n", argv[i], bytes.size(),
                width, height, rows, what, where,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
            continue;
        }
        std::printf("%s: %zu bytes, %lux%lu, %lu rows, %s, %.1f ms\n", argv[i], bytes.size(), width,
                    height, rows, what,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
    }
    return 0;
}
