// bench_resync: how far a Huffman decoder started at a wrong bit offset of a
// sequential scan runs before it falls into step with the true decoder.
//
//   bench_resync [--size WxH] [--quality Q,Q,...] [--sampling 420|444] [--trials N] PHOTO.jpg...
//
// Each photo (bench/fetch_photos.sh) is decoded by libjpeg, resampled to the
// size (default 12000x8000) and encoded by libjpeg at each quality (default
// 75,95), without restart markers. The scan is decoded once from its start,
// which records where every block begins; then, from N random bit offsets,
// a decoder that takes the offset for the start of an MCU decodes until it
// stands at a true block start with the true block position in the MCU:
// from there on both decode the same symbols (the state, bit position and
// block position with coefficient index 0, is the same). A code that no
// table holds stops the guess; it begins again one bit further on, as a
// worker would, and the distance counts from the first offset. Printed per
// file: the distance in bits, symbols and blocks (median, 90th, 99th
// percentile, largest), and how many trials needed a new guess. The decoder
// here is the tool's own, with the library's rules for what a symbol
// consumes (an EOBr symbol ends a block, a run past the last coefficient
// ends it too).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.h"

namespace {

using bench::Bytes;

// A 16-bit lookup: length << 8 | symbol, 0 for no code.
struct Table {
    std::vector<std::uint16_t> lut = std::vector<std::uint16_t>(65536, 0);
    bool present = false;
};

struct Scan {
    std::vector<unsigned char> data;  // entropy data, stuffed zeros removed
    std::vector<Table> dc, ac;        // each block of an MCU: its tables
    int blocksPerMcu = 0;
    std::uint64_t mcus = 0;
};

unsigned be16(const Bytes& b, size_t i) { return unsigned(b[i]) << 8 | b[i + 1]; }

Scan parse(const Bytes& f) {
    Scan s;
    std::vector<Table> dc(4), ac(4);
    int hmax = 1, vmax = 1, width = 0, height = 0;
    struct Comp {
        int id, h, v;
    };
    std::vector<Comp> comps;
    size_t i = 2;
    for (;;) {
        if (i + 4 > f.size() || f[i] != 0xFF) throw std::runtime_error("bad marker");
        const int m = f[i + 1];
        const size_t len = be16(f, i + 2);
        const size_t seg = i + 4, end = i + 2 + len;
        if (m == 0xC4) {
            for (size_t p = seg; p < end;) {
                Table& t = (f[p] >> 4) ? ac[f[p] & 3] : dc[f[p] & 3];
                t.present = true;
                std::fill(t.lut.begin(), t.lut.end(), 0);
                const unsigned char* counts = &f[p + 1];
                const unsigned char* sym = &f[p + 17];
                unsigned code = 0, n = 0;
                for (int l = 1; l <= 16; ++l) {
                    for (int j = 0; j < counts[l - 1]; ++j, ++code, ++n) {
                        const unsigned lo = code << (16 - l), hi = (code + 1) << (16 - l);
                        for (unsigned x = lo; x < hi && x < 65536; ++x)
                            t.lut[x] = static_cast<std::uint16_t>(l << 8 | sym[n]);
                    }
                    code <<= 1;
                }
                p += 17 + n;
            }
        } else if (m == 0xC0 || m == 0xC1) {
            height = int(be16(f, seg + 1));
            width = int(be16(f, seg + 3));
            for (int c = 0; c < f[seg + 5]; ++c) {
                const unsigned char* q = &f[seg + 6 + 3 * c];
                comps.push_back({q[0], q[1] >> 4, q[1] & 15});
                hmax = std::max(hmax, q[1] >> 4);
                vmax = std::max(vmax, q[1] & 15);
            }
        } else if (m == 0xDD) {
            if (be16(f, seg)) throw std::runtime_error("restart intervals: not measured");
        } else if (m >= 0xC2 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            throw std::runtime_error("not a baseline file");
        } else if (m == 0xDA) {
            const int ns = f[seg];
            if (ns != static_cast<int>(comps.size())) throw std::runtime_error("partial scan");
            for (int c = 0; c < ns; ++c) {
                const int id = f[seg + 1 + 2 * c], t = f[seg + 2 + 2 * c];
                for (const Comp& k : comps)
                    if (k.id == id) {
                        const int blocks = ns == 1 ? 1 : k.h * k.v;
                        for (int b = 0; b < blocks; ++b) {
                            s.dc.push_back(dc[(t >> 4) & 3]);
                            s.ac.push_back(ac[t & 3]);
                        }
                    }
            }
            s.blocksPerMcu = static_cast<int>(s.dc.size());
            const std::uint64_t mx = (width + 8 * hmax - 1) / (8 * hmax);
            const std::uint64_t my = (height + 8 * vmax - 1) / (8 * vmax);
            s.mcus = ns == 1 ? std::uint64_t((width + 7) / 8) * ((height + 7) / 8) : mx * my;
            for (size_t p = end; p + 1 < f.size(); ++p) {
                if (f[p] != 0xFF) {
                    s.data.push_back(f[p]);
                } else if (f[p + 1] == 0) {
                    s.data.push_back(0xFF);
                    ++p;
                } else {
                    break;
                }
            }
            return s;
        }
        i = end;
    }
}

// The next 16 bits at bit position pos, zero-padded past the end.
inline unsigned peek16(const Scan& s, std::uint64_t pos) {
    const size_t byte = pos >> 3;
    std::uint32_t w = 0;
    for (int j = 0; j < 3; ++j) w = w << 8 | (byte + j < s.data.size() ? s.data[byte + j] : 0u);
    return (w >> (8 - (pos & 7))) & 0xFFFF;
}

// One block from pos: false for a code no table holds or the data's end.
// symbols counts the Huffman symbols decoded.
inline bool block(const Scan& s, int b, std::uint64_t& pos, std::uint64_t& symbols) {
    const std::uint64_t bits = std::uint64_t(s.data.size()) * 8;
    unsigned e = s.dc[b].lut[peek16(s, pos)];
    if (!e) return false;
    pos += (e >> 8) + (e & 15);
    ++symbols;
    for (int k = 1;;) {
        e = s.ac[b].lut[peek16(s, pos)];
        if (!e) return false;
        ++symbols;
        const int rs = e & 0xFF, sz = rs & 15;
        pos += (e >> 8) + sz;
        if (sz) {
            k += rs >> 4;
            if (k >= 63) break;
            ++k;
        } else if (rs == 0xF0 && k + 16 <= 63) {
            k += 16;
        } else {
            break;  // EOBr, or a ZRL that ends the block
        }
    }
    return pos <= bits;
}

struct Trial {
    std::uint64_t bits, symbols, blocks;
    bool reguessed;
};

unsigned pct(std::vector<std::uint64_t> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : unsigned(v[std::min(v.size() - 1, size_t(p * v.size()))]);
}

void measure(const char* name, const Bytes& jpeg, int trials, std::mt19937_64& rng) {
    const Scan s = parse(jpeg);
    // The true decode: where each block begins.
    std::vector<std::uint64_t> starts;
    starts.reserve(s.mcus * s.blocksPerMcu);
    std::uint64_t pos = 0, symbols = 0;
    for (std::uint64_t m = 0; m < s.mcus; ++m)
        for (int b = 0; b < s.blocksPerMcu; ++b) {
            starts.push_back(pos);
            if (!block(s, b, pos, symbols)) throw std::runtime_error("true decode failed");
        }
    const std::uint64_t total = pos;
    std::vector<Trial> out;
    for (int t = 0; t < trials; ++t) {
        const std::uint64_t from = rng() % (total - total / 100);
        std::uint64_t p = from, sym = 0, blocks = 0;
        int b = 0;
        bool again = false;
        for (;;) {
            const auto it = std::lower_bound(starts.begin(), starts.end(), p);
            if (it != starts.end() && *it == p &&
                static_cast<int>((it - starts.begin()) % s.blocksPerMcu) == b)
                break;
            const std::uint64_t at = p;
            if (!block(s, b, p, sym)) {
                p = at + 1;  // a new guess one bit on, again at an MCU start
                b = 0;
                again = true;
                continue;
            }
            ++blocks;
            b = (b + 1) % s.blocksPerMcu;
        }
        out.push_back({p - from, sym, blocks, again});
    }
    std::vector<std::uint64_t> bits, syms, blks;
    int again = 0;
    for (const Trial& t : out) {
        bits.push_back(t.bits);
        syms.push_back(t.symbols);
        blks.push_back(t.blocks);
        again += t.reguessed;
    }
    std::printf(
        "%-28s %7.1f MB %5.2f sym/block | bits %5u %5u %6u %7u | symbols %4u %4u %5u %6u "
        "| blocks %3u %3u %4u %5u | reguessed %4.1f%%\n",
        name, s.data.size() / 1e6, double(symbols) / double(starts.size()), pct(bits, 0.5),
        pct(bits, 0.9), pct(bits, 0.99), pct(bits, 1.0), pct(syms, 0.5), pct(syms, 0.9),
        pct(syms, 0.99), pct(syms, 1.0), pct(blks, 0.5), pct(blks, 0.9), pct(blks, 0.99),
        pct(blks, 1.0), 100.0 * again / trials);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int w = 12000, h = 8000, trials = 2000, h0 = 2;
    std::vector<int> qualities = {75, 95};
    std::vector<const char*> photos;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--size" && i + 1 < argc) {
            std::sscanf(argv[++i], "%dx%d", &w, &h);
        } else if (a == "--trials" && i + 1 < argc) {
            trials = std::atoi(argv[++i]);
        } else if (a == "--sampling" && i + 1 < argc) {
            h0 = std::string(argv[++i]) == "444" ? 1 : 2;
        } else if (a == "--quality" && i + 1 < argc) {
            qualities.clear();
            for (char* p = argv[++i]; *p;) {
                qualities.push_back(int(std::strtol(p, &p, 10)));
                if (*p == ',') ++p;
            }
        } else {
            photos.push_back(argv[i]);
        }
    }
    if (photos.empty()) {
        std::fprintf(stderr,
                     "usage: bench_resync [--size WxH] [--quality Q,...] "
                     "[--sampling 420|444] [--trials N] PHOTO.jpg...\n");
        return 2;
    }
    std::printf(
        "distance from a random bit offset to the true path (median 90%% 99%% max), "
        "%dx%d, %s, %d trials\n",
        w, h, h0 == 2 ? "4:2:0" : "4:4:4", trials);
    std::mt19937_64 rng(29);
    try {
        for (const char* photo : photos) {
            const bench::Image img =
                bench::resample(bench::decode_photo(bench::read_file(photo)), w, h);
            for (int q : qualities) {
                bench::EncodeSettings es;
                es.quality = q;
                es.h0 = es.v0 = h0;
                const std::string base =
                    std::string(photo).substr(std::string(photo).rfind('/') + 1);
                measure((base + " q" + std::to_string(q)).c_str(), bench::encode_libjpeg(img, es),
                        trials, rng);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_resync: %s\n", e.what());
        return 1;
    }
    return 0;
}
