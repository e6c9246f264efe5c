// vrjdcolor_ssse3: SSSE3 forms of the decoder's colour converters (the SSE2 source, bytes interleaved with pshufb).
#define VRJ_DCOLOR_SSSE3 1
#include "vrjdcolor_sse2.cpp"
