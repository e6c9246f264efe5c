// SSSE3 form of the options' row colour conversion (the SSE2 source, pshufb interleaving).
#define VRJ_ROWS_SSSE3 1
#include "dsp/color_rows_sse2.cpp"
