// Hand-built JPEG streams for the header and decompressor tests.
//
// The Huffman tables built here have a single 1-bit code (symbol 0), so a
// zero byte of entropy data decodes as four blocks of DC difference 0 and
// EOB: every coefficient 0, every sample 128. Streams of any geometry can
// thus be made without an encoder; all-one bits give a Huffman error.
#ifndef VRJ_TESTS_SUPPORT_JPEG_BUILDER_H
#define VRJ_TESTS_SUPPORT_JPEG_BUILDER_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include "vrjpeg.h"
#include "vrjstreams.h"

using Bytes = std::vector<std::uint8_t>;

struct JB {
    Bytes b;

    JB& raw(std::initializer_list<int> bytes) {
        for (int x : bytes) b.push_back(static_cast<std::uint8_t>(x));
        return *this;
    }
    JB& word(int w) { return raw({(w >> 8) & 255, w & 255}); }
    JB& marker(int code) { return raw({0xFF, code}); }
    // A segment: marker, length (payload + 2), payload.
    JB& seg(int code, const Bytes& payload) {
        marker(code);
        word(static_cast<int>(payload.size()) + 2);
        b.insert(b.end(), payload.begin(), payload.end());
        return *this;
    }
    JB& soi() { return marker(0xD8); }
    JB& eoi() { return marker(0xD9); }
    // comps: {id, h, v, tq}.
    JB& sof(int code, int w, int h, const std::vector<std::array<int, 4>>& comps, int prec = 8) {
        Bytes p{static_cast<std::uint8_t>(prec), static_cast<std::uint8_t>(h >> 8),
                static_cast<std::uint8_t>(h),    static_cast<std::uint8_t>(w >> 8),
                static_cast<std::uint8_t>(w),    static_cast<std::uint8_t>(comps.size())};
        for (const auto& c : comps) {
            p.push_back(static_cast<std::uint8_t>(c[0]));
            p.push_back(static_cast<std::uint8_t>((c[1] << 4) | c[2]));
            p.push_back(static_cast<std::uint8_t>(c[3]));
        }
        return seg(code, p);
    }
    JB& sof0(int w, int h, const std::vector<std::array<int, 4>>& comps) {
        return sof(0xC0, w, h, comps);
    }
    // One 8-bit table entry (P = id) of 64 equal values, or 16-bit (P = 0x10 | id).
    static Bytes qentry(int id, int value, bool sixteen = false) {
        Bytes p{static_cast<std::uint8_t>((sixteen ? 0x10 : 0) | id)};
        for (int k = 0; k < 64; ++k) {
            if (sixteen) p.push_back(static_cast<std::uint8_t>(value >> 8));
            p.push_back(static_cast<std::uint8_t>(value));
        }
        return p;
    }
    JB& dqt(int id, int value = 1, bool sixteen = false) {
        return seg(0xDB, qentry(id, value, sixteen));
    }
    // The 1-bit table: counts 1, 0, ..., value 0.
    static Bytes hentry(int ac, int id) {
        Bytes p{static_cast<std::uint8_t>((ac ? 0x10 : 0) | id), 1};
        for (int i = 0; i < 15; ++i) p.push_back(0);
        p.push_back(0);
        return p;
    }
    JB& dht(int ac, int id) { return seg(0xC4, hentry(ac, id)); }
    JB& tables(int count = 1) {  // DQT and DC/AC tables for ids 0 .. count-1
        for (int i = 0; i < count; ++i) dqt(i).dht(0, i).dht(1, i);
        return *this;
    }
    JB& dri(int interval) {
        return seg(0xDD,
                   {static_cast<std::uint8_t>(interval >> 8), static_cast<std::uint8_t>(interval)});
    }
    // comps: {id, td, ta}.
    JB& sos(const std::vector<std::array<int, 3>>& comps, int ss = 0, int se = 63, int ah = 0,
            int al = 0) {
        Bytes p{static_cast<std::uint8_t>(comps.size())};
        for (const auto& c : comps) {
            p.push_back(static_cast<std::uint8_t>(c[0]));
            p.push_back(static_cast<std::uint8_t>((c[1] << 4) | c[2]));
        }
        p.push_back(static_cast<std::uint8_t>(ss));
        p.push_back(static_cast<std::uint8_t>(se));
        p.push_back(static_cast<std::uint8_t>((ah << 4) | al));
        return seg(0xDA, p);
    }
    // Entropy data of n zero bytes: ample for 4n blocks of zeros.
    JB& zeros(int n) {
        b.insert(b.end(), static_cast<std::size_t>(n), 0);
        return *this;
    }
    JB& jfif(int major, int minor, int units, int x, int y) {
        return seg(0xE0, {0x4A, 0x46, 0x49, 0x46, 0x00, static_cast<std::uint8_t>(major),
                          static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(units),
                          static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x),
                          static_cast<std::uint8_t>(y >> 8), static_cast<std::uint8_t>(y), 0, 0});
    }
    JB& adobe(int transform) {
        return seg(0xEE, {0x41, 0x64, 0x6F, 0x62, 0x65, 0, 100, 0, 0, 0, 0,
                          static_cast<std::uint8_t>(transform)});
    }
};

// Runs f and expects exactly the exception class E with its message.
template <class E>
void ExpectRaise(const std::function<void()>& f, const char* message) {
    try {
        f();
    } catch (const VrJExcept& e) {
        EXPECT_EQ(std::string(typeid(e).name()), std::string(typeid(E).name()))
            << "message: " << e.what() << " at " << e.where();
        EXPECT_STREQ(e.what(), message);
        return;
    }
    ADD_FAILURE() << "no exception, expected " << typeid(E).name();
}

namespace msg {
const char* const BadStream = "Bad input JPEG stream";
const char* const Eof = "Bad input JPEG stream: premature end of file";
const char* const EndOfScan = "Bad input JPEG stream: premature end of scan";
const char* const HuffErr = "Bad input JPEG stream: Huffman decoding error";
const char* const BadHuff = "Bad input JPEG stream: error in Huffman table specification";
const char* const BadScan = "Bad input JPEG stream: error in scan specification";
const char* const BadMarker = "Bad input JPEG stream: unexpected marker";
const char* const NoImage = "Bad input JPEG stream: no image in stream";
const char* const Internal = "Internal error";
const char* const BadParams = "Internal error: bad procedure parameters";
const char* const NI = "Not supported JPEG fomat";
const char* const SOFNI = "Not supported JPEG format: not supported SOFn marker";
const char* const MarkerNI = "Not supported JPEG format: not supported marker";
const char* const Prec = "Not supported JPEG format: precision 8-bit is only supported";
const char* const JFIFVer = "Not supported JPEG format: not supported JFIF version";
const char* const Arithm = "Not supported JPEG format: arithmetical coding not supported";
}  // namespace msg

#endif
