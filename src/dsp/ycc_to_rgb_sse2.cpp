// SSE2 forms of the decoder's colour converters, identical in result to the portable forms.
#include "dsp/ycc_to_rgb_sse2_forms-inl.h"
