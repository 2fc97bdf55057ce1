// Anonymous memory straight from the kernel, for buffers large enough that
// faulting fresh pages in is most of their cost: a huge page takes one
// fault per 2 MiB where small pages take 512. Nothing here writes to the
// memory (fresh pages read as zero) but what is put in an Array, or
// changes anything process-wide; the advice given applies to the caller's
// own mappings only.
//
// Scratch below kHeapScratchLimit comes from the heap instead (scratch(),
// and Array): a mapping costs a system call to make, one to unmap (with
// a flush of the TLB) and a fault for each page touched, every time, while
// the allocator hands the same warm memory to the next call of the same
// size. So a small reading makes no system call at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

namespace ferok::pages {

// The transparent huge page size these helpers align to, and the small page.
inline constexpr size_t kHugePage = size_t{2} << 20;
inline constexpr size_t kPage = 4096;

// Scratch smaller than this comes from the heap (Mapping::scratch).
inline constexpr size_t kHeapScratchLimit = size_t{1} << 20;

// n rounded up to whole huge pages.
constexpr size_t roundUpToHuge(size_t n) { return (n + kHugePage - 1) & ~(kHugePage - 1); }

// Owns one private read-write anonymous mapping and unmaps it when
// destroyed, or, made by scratch() or resize() below kHeapScratchLimit, a
// block of the heap (not zeroed) that it frees. An empty Mapping (no
// memory) tests false.
class Mapping {
public:
    Mapping() = default;
    Mapping(Mapping&& other) noexcept : data_(other.data_), size_(other.size_), heap_(other.heap_) {
        other.data_ = nullptr;
        other.size_ = 0;
        other.heap_ = false;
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

    // n bytes of scratch: from the heap when n is below
    // kHeapScratchLimit (its bytes then undefined), else anywhere(n).
    // Empty when there is no memory.
    static Mapping scratch(size_t n);

    // Makes the memory n bytes (a multiple of kPage, at least size()),
    // moving it if it must; the bytes it keeps keep their contents. An
    // empty Mapping is made as scratch(n); heap memory that grows to
    // kHeapScratchLimit or more moves to a mapping. False when there is no
    // memory, the Mapping then as it was.
    bool resize(size_t n);

    // True when the memory is a block of the heap, not a mapping.
    bool fromHeap() const { return heap_; }

    char* data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

    // Gives the memory up: the caller now owns it and unmaps it with
    // unmap(p, size() as it was). Heap memory is moved to a mapping first
    // (nullptr when that fails, the Mapping then as it was). The Mapping
    // is left empty.
    char* release();

private:
    Mapping(char* p, size_t n, bool heap = false) : data_(p), size_(n), heap_(heap) {}
    void drop();
    char* data_ = nullptr;
    size_t size_ = 0;
    bool heap_ = false;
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

// A growing array of trivially copyable T in a mapping of its own, for
// millions of them: growing moves its pages instead of copying them into
// fresh ones, and room of 4 MiB or more is marked for huge pages. Memory
// costs only what is written. Below kHeapScratchLimit it lives on the
// heap (Mapping::resize), so a small array makes no system call. Throws
// std::bad_alloc when there is no more room.
template <class T>
class Array {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Array() = default;
    Array(Array&& other) noexcept : memory_(std::move(other.memory_)), size_(std::exchange(other.size_, 0)) {}
    Array& operator=(Array&& other) noexcept {
        memory_ = std::move(other.memory_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    size_t size() const { return size_; }
    size_t capacity() const { return memory_.size() / sizeof(T); }
    T* data() { return reinterpret_cast<T*>(memory_.data()); }
    const T* data() const { return reinterpret_cast<const T*>(memory_.data()); }
    T* begin() { return data(); }
    T* end() { return data() + size_; }
    const T* begin() const { return data(); }
    const T* end() const { return data() + size_; }
    T& operator[](size_t i) { return data()[i]; }
    const T& operator[](size_t i) const { return data()[i]; }
    T& back() { return data()[size_ - 1]; }

    void push_back(const T& v) {
        if (size_ == capacity()) grow();
        ::new (static_cast<void*>(data() + size_)) T(v);
        ++size_;
    }
    // Keeps the first n elements; n must be at most size().
    void shrink(size_t n) { size_ = n; }
    // Gives the array's memory up, as it is, to the caller; the array is
    // left empty.
    Mapping takeMemory() {
        size_ = 0;
        return std::move(memory_);
    }

private:
    void grow() {
        const size_t bytes = memory_ ? 2 * memory_.size() : kPage;
        if (bytes < memory_.size() || !memory_.resize(bytes)) throw std::bad_alloc();
        if (bytes >= (size_t{4} << 20)) markHuge(memory_.data(), bytes);
    }

    Mapping memory_;
    size_t size_ = 0;
};

}  // namespace ferok::pages
