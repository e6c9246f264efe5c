// Rate-distortion quantization of one block (trellis over the run-length symbols) and deringing.
#ifndef VRJ_ENCODE_TRELLIS_QUANTIZER_H
#define VRJ_ENCODE_TRELLIS_QUANTIZER_H

#include <cstdint>
#include <functional>
#include <memory>

// What one component's blocks are quantized with. The distortion is measured
// in quantizer steps (the error of coefficient k divided by its table value),
// so the table's perceptual weights stay the weights, and Lambda, in squared
// steps per bit, keeps its meaning across qualities.
struct VrJRdoComponent {
    float Step[64];         // table values, natural order
    float Inverse[64];      // their reciprocals
    float Lambda;           // 0: plain rounding (deringing alone)
    float Weight[64];       // of each coefficient's squared error, zigzag order
    bool Trellis;           // choose the values by rate and distortion
    bool Dering;            // saturated samples may overshoot (luma only)
    unsigned char Ac[256];  // code length of each AC symbol in the table in use, 0: none
    float Rate[256];        // Lambda x (code length + value bits), 0 where Ac is 0
    // Rate from Ac and Lambda, after either changes.
    void SetRates();
};

// The compressor's rate-distortion state: a quantizer per component and,
// when the trellis runs again with the image's own tables, every block's
// transform (laid out as the compressor's whole-image coefficients).
struct VrJRdoSetup {
    VrJRdoComponent Comp[8];
    std::unique_ptr<float[]> Kept;
};

// The float transform of one block: samples (0..255, any stride-1 row of 8)
// in, level-shifted, scaled DCT coefficients out, natural order. Orthonormal:
// squared errors are those of the samples.
void vrj_rdo_fdct(const float* samples, float* coefs);
void vrj_rdo_idct(const float* coefs, float* samples);

// Samples of one block (64 values, natural order, with fractionBits
// fractional bits) in, their transform out (natural order, deringed when
// the component asks).
void vrj_rdo_transform(const short* block, const VrJRdoComponent& c, int fractionBits, float* f);
// A block's transform in, its quantized coefficients out, as the forward
// DCT kernel gives them.
void vrj_rdo_quantize(const float* f, const VrJRdoComponent& c, short* out);
// The same by plain rounding (to nearest, half away from zero), trellis or not.
void vrj_rdo_round(const float* f, const VrJRdoComponent& c, short* out);

// The AC values of one block (x: coefficients divided by their steps, zigzag
// order, x[0] unused) that minimise squared error plus Lambda times the bits
// of their run-length symbols and value bits; written to out[1..63] (zigzag).
void vrj_trellis_ac(const float* x, const VrJRdoComponent& c, int* out);

// Runs fn(0..n-1) on threads - 1 workers of a pool of its own and the
// calling thread (the passes that follow the rows: trellis again, scan search).
void vrj_parallel_for(int threads, int n, const std::function<void(int)>& fn);

#endif
