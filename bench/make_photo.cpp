// make_photo: writes the tool's synthetic photo-like image as a binary PPM, for
// the tool benchmark. Usage: make_photo WIDTH HEIGHT > image.ppm
#include <cstdio>
#include <cstdlib>

#include "tool.h"

int main(int argc, char** argv) {
    const long w = argc == 3 ? std::atol(argv[1]) : 0;
    const long h = argc == 3 ? std::atol(argv[2]) : 0;
    if (w < 1 || h < 1 || w > 65535 || h > 65535) {
        std::fprintf(stderr, "usage: make_photo WIDTH HEIGHT > image.ppm\n");
        return 2;
    }
    const std::vector<std::uint8_t> rgb =
        tool::synthesizeImage(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    std::printf("P6\n%ld %ld\n255\n", w, h);
    if (std::fwrite(rgb.data(), 1, rgb.size(), stdout) != rgb.size() || std::fflush(stdout) != 0) {
        std::perror("make_photo");
        return 1;
    }
    return 0;
}
