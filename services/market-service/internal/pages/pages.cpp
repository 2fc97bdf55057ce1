/*
 * Backs each Mapping with either a malloc block or a private anonymous mapping, chosen by size
 * against kHeapScratchLimit. heap_ records which kind it is, so drop() releases it the matching
 * way. resize() keeps the contents in three ways: realloc while the memory stays on the heap, a
 * copy into a fresh mapping once heap memory reaches the limit, and mremap for a mapping.
 * release() turns a heap block into a mapping first, so the caller always gets memory that unmap()
 * can take. The free helpers round their ranges inward to page boundaries before advising the
 * kernel.
 */
#include "pages/pages.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace ferok::pages {

// Resetting all three fields leaves the Mapping empty, so a later destructor or second drop()
// finds data_ null and releases nothing twice.
void Mapping::drop() {
    if (heap_) {
        std::free(data_);
    } else {
        unmap(data_, size_);
    }
    data_ = nullptr;
    size_ = 0;
    heap_ = false;
}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
    // Without this check a self-move would drop the memory and then copy back the dangling
    // pointer.
    if (this != &other) {
        drop();
        data_ = other.data_;
        size_ = other.size_;
        heap_ = other.heap_;
        other.data_ = nullptr;
        other.size_ = 0;
        other.heap_ = false;
    }
    return *this;
}

Mapping::~Mapping() { drop(); }

Mapping Mapping::scratch(size_t n) {
    if (n >= kHeapScratchLimit) return anywhere(n);
    // malloc(0) may return null, which would read as failure, so at least one byte is asked for;
    // size_ still records n.
    char* p = static_cast<char*>(std::malloc(n == 0 ? 1 : n));
    if (p == nullptr) return Mapping();
    return Mapping(p, n, true);
}

Mapping Mapping::hugeAligned(size_t n) {
    const size_t len = roundUpToHuge(n);
    // Over-map by one huge page and trim both ends, to start on a boundary.
    void* raw = ::mmap(nullptr, len + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return Mapping();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    // For example, if raw lands 1 MiB past a 2 MiB boundary, aligned is raw plus 1 MiB. That 1 MiB
    // head is unmapped, and the 1 MiB left past aligned + len is unmapped as the tail.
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
        *this = scratch(n);
        return data_ != nullptr;
    }
    // realloc keeps the old block when it fails, so a false return leaves the Mapping as it was.
    if (heap_ && n < kHeapScratchLimit) {
        void* p = std::realloc(data_, n == 0 ? 1 : n);
        if (p == nullptr) return false;
        data_ = static_cast<char*>(p);
        size_ = n;
        return true;
    }
    if (heap_) {
        Mapping m = anywhere(n);
        if (!m) return false;
        std::memcpy(m.data_, data_, size_ < n ? size_ : n);
        *this = std::move(m);
        return true;
    }
    void* p = ::mremap(data_, size_, n, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    size_ = n;
    return true;
}

char* Mapping::release() {
    if (heap_) {
        // anywhere() takes whole pages, so 100 bytes of heap become a 4096-byte mapping before
        // being handed over.
        Mapping m = anywhere((size_ + kPage - 1) & ~(kPage - 1));
        if (!m) return nullptr;
        std::memcpy(m.data_, data_, size_);
        *this = std::move(m);
    }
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
