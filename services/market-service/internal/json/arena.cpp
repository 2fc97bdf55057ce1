#include "json/arena.hpp"

#include <algorithm>

namespace ferok::json {

void BlockFree::operator()(char* p) const {
    if (mapped != 0) {
        pages::unmap(p, mapped);
    } else {
        delete[] p;
    }
}

// Copies n bytes of scratch to dst, releasing the scratch behind the copy,
// so that a large container does not exist twice at any moment.
void moveOutOfScratch(void* dst, void* src, size_t n) {
    constexpr size_t kStep = size_t{1} << 20;
    char* d = static_cast<char*>(dst);
    char* s = static_cast<char*>(src);
    if (n < 2 * kStep) {
        std::memcpy(d, s, n);
        return;
    }
    for (size_t done = 0; done < n;) {
        size_t k = std::min(kStep, n - done);
        std::memcpy(d + done, s + done, k);
        releasePages(s + done, k);
        done += k;
    }
}

Block newBlock(size_t n) {
    if (n >= kHugePage) {
        if (pages::Mapping m = pages::Mapping::hugeAligned(n)) {
            const size_t len = m.size();
            return Block(m.release(), BlockFree{len});
        }
    }
    return Block(new char[n]);
}

}  // namespace ferok::json
