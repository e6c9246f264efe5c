// rows_oracle: the rows the C++ library delivers for a JPEG file on options
// given one by one, for the Python module's tests to compare with.
//   vrjpeg_rows_oracle IN OUT [accurate] [smooth] [extended] [tolerant]
//                      [scale=N] [threads=N] [out=gray|rgb|cmyk]
// OUT gets a line "WIDTH HEIGHT COMPONENTS PROBLEMS" and then the rows.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "vrjpeg.h"
#include "vrjstreams.h"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s IN OUT [options]\n", argv[0]);
        return 2;
    }
    VrJDecompressor::InpParams p;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "accurate")
            p.AccurateIdct = 1;
        else if (a == "smooth")
            p.SmoothUpsampling = 1;
        else if (a == "extended")
            p.ExtendedConversion = 1;
        else if (a == "tolerant")
            p.Tolerant = 1;
        else if (a.rfind("scale=", 0) == 0)
            p.ScaleDenom = std::atoi(a.c_str() + 6);
        else if (a.rfind("threads=", 0) == 0)
            p.Threads = std::atoi(a.c_str() + 8);
        else if (a.rfind("out=", 0) == 0) {
            const std::string s = a.substr(4);
            p.ConvertColorSpace = 1;
            p.OutColorSpace = s == "gray" ? VrJCS_Gray : s == "rgb" ? VrJCS_RGB : VrJCS_CMYK;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    try {
        VrJFileIStream in(argv[1]);
        VrJDecompressor dec(&in, p, 1);
        const unsigned long w = dec.OutputWidth(), h = dec.OutputHeight();
        const int c = dec.OutputComponents();
        std::vector<unsigned char> rows;
        rows.reserve(w * h * c);
        for (unsigned long y = 0; y < h; ++y) {
            const unsigned char* r = dec.GetNextImageRow();
            rows.insert(rows.end(), r, r + w * c);
        }
        FILE* out = std::fopen(argv[2], "wb");
        if (!out) {
            std::perror(argv[2]);
            return 1;
        }
        std::fprintf(out, "%lu %lu %d %d\n", w, h, c, dec.ProblemCount());
        std::fwrite(rows.data(), 1, rows.size(), out);
        return std::fclose(out) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
        return 1;
    }
}
