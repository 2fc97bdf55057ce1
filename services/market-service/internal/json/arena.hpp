// The arena behind a Document (internal to the JSON engine).
//
// Bump allocator for node arrays and decoded text. Blocks grow to 8 MiB;
// anything large gets a block of its own so big strings and containers do
// not strand half-used blocks. The outermost container's nodes are not
// copied here when they can stay where the parser gathered them: its
// scratch vector is adopted whole instead, which keeps a single huge
// container from existing twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "json/json.hpp"
#include "pages/pages.hpp"

namespace ferok::json {

// Blocks of 2 MiB and more are mapped on huge-page boundaries and marked
// for transparent huge pages: first touching fresh memory is what a large
// document costs most, and huge pages take one fault per 2 MiB instead of
// one per 4 KiB.
using pages::kHugePage;

struct BlockFree {
    size_t mapped = 0;  // length of the mapping, or 0 for new[]
    void operator()(char* p) const;
};
using Block = std::unique_ptr<char[], BlockFree>;

// The huge-page-aligned part of scratch is marked for huge pages, and dead
// scratch is given back page by page.
using pages::adviseHuge;
using pages::releasePages;

// Copies n bytes of scratch to dst, releasing the scratch behind the copy,
// so that a large container does not exist twice at any moment.
void moveOutOfScratch(void* dst, void* src, size_t n);

// A block of n bytes; from 2 MiB on mapped on a huge-page boundary.
Block newBlock(size_t n);

struct Document::Arena {
    std::vector<Block> blocks;
    char* cur = nullptr;
    char* lim = nullptr;
    size_t nextBlock = 16 * 1024;
    std::vector<Value> rootValues;
    std::vector<Member> rootMembers;

    char* allocate(size_t n, size_t align) {
        uintptr_t c = (reinterpret_cast<uintptr_t>(cur) + (align - 1)) & ~static_cast<uintptr_t>(align - 1);
        uintptr_t l = reinterpret_cast<uintptr_t>(lim);
        if (cur != nullptr && c <= l && n <= l - c) {
            cur = reinterpret_cast<char*>(c + n);
            return reinterpret_cast<char*>(c);
        }
        return allocateSlow(n);
    }

    char* allocateSlow(size_t n) {
        if (n > nextBlock / 4) return dedicated(n);
        size_t size = nextBlock;
        if (nextBlock < (size_t{8} << 20)) nextBlock *= 2;
        blocks.push_back(newBlock(size));
        char* b = blocks.back().get();
        cur = b + n;
        lim = b + size;
        return b;
    }

    // Free space at the end of the current block, made at least `room`
    // bytes (by starting a new block) when it is smaller. Nothing is
    // allocated until commit(); allocate() must not be called in between.
    char* tail(size_t room) {
        if (cur == nullptr || static_cast<size_t>(lim - cur) < room) allocateSlow(0);
        return cur;
    }
    char* tailEnd() const { return lim; }
    void commit(size_t n) { cur += n; }

    // A block of n bytes of its own, leaving the current block as it is.
    char* dedicated(size_t n) {
        blocks.push_back(newBlock(n));
        return blocks.back().get();
    }
    // Frees the block made just before the latest one (a string buffer
    // that was outgrown).
    void dropBeforeLast() { blocks.erase(blocks.end() - 2); }

    template <typename T>
    T* copyOf(const T* src, size_t n) {
        if (n == 0) return nullptr;
        T* dst = reinterpret_cast<T*>(allocate(n * sizeof(T), alignof(T)));
        std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
        return dst;
    }

    // copyOf for scratch that is dead afterwards.
    template <typename T>
    T* moveOf(T* src, size_t n) {
        if (n == 0) return nullptr;
        T* dst = reinterpret_cast<T*>(allocate(n * sizeof(T), alignof(T)));
        moveOutOfScratch(static_cast<void*>(dst), static_cast<void*>(src), n * sizeof(T));
        return dst;
    }
};

}  // namespace ferok::json
