// SSE2 form of the 16-bit inverse DCT, identical in result to the portable form.
#include "dsp/idct_sse2_forms-inl.h"
