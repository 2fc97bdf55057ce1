#include "pages/pages.hpp"

#include <sys/mman.h>

namespace ferok::pages {

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    if (this != &other) {
        unmap(data_, size_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

Mapping::~Mapping() { unmap(data_, size_); }

Mapping Mapping::hugeAligned(size_t n) {
    const size_t len = roundUpToHuge(n);
    // Over-map by one huge page and trim both ends, to start on a boundary.
    void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return Mapping();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const uintptr_t tail = aligned + len;
    const uintptr_t end = start + len + kHugePage;
    if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
    char* p = reinterpret_cast<char*>(aligned);
    markHuge(p, len);
    return Mapping(p, len);
}

Mapping Mapping::anywhere(size_t n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Mapping();
    return Mapping(static_cast<char*>(p), n);
}

bool Mapping::resize(size_t n) {
    if (data_ == nullptr) {
        *this = anywhere(n);
        return data_ != nullptr;
    }
    void* p = ::mremap(data_, size_, n, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    size_ = n;
    return true;
}

char* Mapping::release() {
    char* p = data_;
    data_ = nullptr;
    size_ = 0;
    return p;
}

void unmap(void* p, size_t n) {
    if (p != nullptr) ::munmap(p, n);
}

void markHuge(void* p, size_t n) {
#ifdef MADV_HUGEPAGE
    (void)::madvise(p, n, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

void adviseHuge(void* p, size_t n) {
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
    if (end > start) markHuge(reinterpret_cast<void*>(start), end - start);
}

void releasePages(void* p, size_t n) {
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kPage - 1);
    if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
}

}  // namespace ferok::pages
