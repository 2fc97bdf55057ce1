// Anonymous memory straight from the kernel, for buffers large enough that
// faulting fresh pages in is most of their cost: a huge page takes one
// fault per 2 MiB where small pages take 512. Nothing here writes to the
// memory (fresh pages read as zero) or changes anything process-wide; the
// advice given applies to the caller's own mappings only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ferok::pages {

// The transparent huge page size these helpers align to, and the small page.
inline constexpr size_t kHugePage = size_t{2} << 20;
inline constexpr size_t kPage = 4096;

// n rounded up to whole huge pages.
constexpr size_t roundUpToHuge(size_t n) { return (n + kHugePage - 1) & ~(kHugePage - 1); }

// Owns one private read-write anonymous mapping and unmaps it when
// destroyed. An empty Mapping (no memory) tests false.
class Mapping {
public:
    Mapping() = default;
    Mapping(Mapping&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();

    // roundUpToHuge(n) bytes starting on a huge-page boundary, all of it
    // marked for transparent huge pages. Empty when the kernel refuses.
    static Mapping hugeAligned(size_t n);

    // n bytes (a multiple of kPage) wherever the kernel puts them, with no
    // advice. Empty when the kernel refuses.
    static Mapping anywhere(size_t n);

    // Makes the mapping n bytes (a multiple of kPage), moving it if it
    // must; the bytes it keeps keep their contents. An empty Mapping is
    // mapped as anywhere(n). False when the kernel refuses, the mapping
    // then as it was.
    bool resize(size_t n);

    char* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

    // Gives the memory up: the caller now owns it and unmaps it with
    // unmap(p, size() as it was). The Mapping is left empty.
    char* release();

private:
    Mapping(char* p, size_t n) : data_(p), size_(n) {}
    char* data_ = nullptr;
    size_t size_ = 0;
};

// Unmaps [p, p + n), a mapping given up by Mapping::release(); null p is
// ignored.
void unmap(void* p, size_t n);

// Marks all of [p, p + n) (p on a page boundary) for transparent huge
// pages.
void markHuge(void* p, size_t n);

// Marks only the huge-page-aligned part of [p, p + n) for transparent huge
// pages; memory of any origin (a vector's storage) may be passed.
void adviseHuge(void* p, size_t n);

// Gives the whole small pages inside [p, p + n) back to the system; they
// read as zeros if touched again. For memory whose contents are dead.
void releasePages(void* p, size_t n);

}  // namespace ferok::pages
