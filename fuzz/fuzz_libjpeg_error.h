// The error manager of the drop-in libjpeg's fuzz targets: every failure must
// end in a longjmp out of error_exit, and warnings are kept quiet.
#ifndef VRJ_FUZZ_FUZZ_LIBJPEG_ERROR_H
#define VRJ_FUZZ_FUZZ_LIBJPEG_ERROR_H

#include <csetjmp>
#include <cstdio>

// clang-format off: jpeglib.h needs size_t and FILE first
#include <jpeglib.h>
// clang-format on

namespace {

struct FuzzError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void fuzz_error_exit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<FuzzError*>(cinfo->err)->jump, 1);
}
void fuzz_emit(j_common_ptr, int) {}

}  // namespace

#endif
