#include "json/arena.hpp"

#include <sys/mman.h>

#include <algorithm>

namespace ferok::json {

void BlockFree::operator()(char* p) const {
    if (mapped != 0) {
        ::munmap(p, mapped);
    } else {
        delete[] p;
    }
}

// Marks the huge-page-aligned part of [p, p + n) for transparent huge pages.
void adviseHuge(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

// Gives the whole pages inside [p, p + n) back to the system; they read as
// zeros if touched again. For scratch memory whose contents are dead.
void releasePages(void* p, size_t n) {
    constexpr uintptr_t kPage = 4096;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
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
        const size_t len = (n + kHugePage - 1) & ~(kHugePage - 1);
        // Over-map by one huge page and trim, to start on a boundary.
        void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw != MAP_FAILED) {
            const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
            const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
            if (aligned > start) ::munmap(raw, aligned - start);
            const uintptr_t tail = aligned + len;
            const uintptr_t end = start + len + kHugePage;
            if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
            char* p = reinterpret_cast<char*>(aligned);
#ifdef MADV_HUGEPAGE
            (void)::madvise(p, len, MADV_HUGEPAGE);
#endif
            return Block(p, BlockFree{len});
        }
    }
    return Block(new char[n]);
}

}  // namespace ferok::json
