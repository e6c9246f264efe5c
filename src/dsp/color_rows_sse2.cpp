// Row colour conversion of the decoding options, SSE2 form, identical in result
#include "dsp/color_rows_sse2_forms-inl.h"
