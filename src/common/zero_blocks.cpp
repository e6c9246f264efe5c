// The read-only region of zeros that empty bands point into.
#include "common/zero_blocks.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

// 40 MiB: the widest band is 2731 MCUs of 96 blocks (factor 3 across) or
// 2048 of 128, about 32 MiB.
constexpr std::size_t kValues = std::size_t(20) << 20;

const short* region() {
    static const short* const base = [] {
        void* p =
            mmap(nullptr, kValues * sizeof(short), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? static_cast<const short*>(nullptr) : static_cast<const short*>(p);
    }();
    return base;
}

}  // namespace

const short* vrj_zero_blocks(std::size_t count) { return count <= kValues ? region() : nullptr; }

bool vrj_in_zero_blocks(const short* p, std::size_t count) {
    const short* base = region();
    if (!base || !p || count > kValues) return false;
    const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(base);
    return a >= b && (a - b) / sizeof(short) <= kValues - count;
}
