// The SSE2 forms of the forward DCTs and quantization: the plain one and the accurate one.
#include "dsp/fdct_sse2_forms-inl.h"
