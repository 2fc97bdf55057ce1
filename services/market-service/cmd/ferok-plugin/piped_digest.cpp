#include "piped_digest.hpp"

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace ferok::cli {

namespace {

// Blocks small enough to stay in cache between the two threads, and enough
// of them that neither waits on the other for long.
constexpr size_t kBlock = 256 * 1024;
constexpr size_t kBlocks = 4;
// Runs at least this long are hashed where they lie, not copied.
constexpr size_t kDirect = kBlock / 4;

class Pipe {
public:
    Pipe() {
        for (size_t i = 0; i < kBlocks; ++i) free_.push_back(i);
    }

    // Hands bytes that stay valid to the hashing thread.
    void pass(std::string_view bytes) { push({bytes, kNone}); }

    // Copies a short run into the block being filled.
    void gather(std::string_view run) {
        while (!run.empty()) {
            if (filling_ == kNone) filling_ = take();
            const size_t n = std::min(run.size(), kBlock - filled_);
            std::memcpy(blocks_[filling_].get() + filled_, run.data(), n);
            filled_ += n;
            run.remove_prefix(n);
            if (filled_ == kBlock) flush();
        }
    }

    void flush() {
        if (filling_ == kNone) return;
        push({std::string_view(blocks_[filling_].get(), filled_), filling_});
        filling_ = kNone;
        filled_ = 0;
    }

    // The hashing thread's part; ends when close() was called and all is
    // hashed. What stops it is passed on to the other thread's next wait.
    crypto::Digest hash() {
        try {
            return hashAll();
        } catch (...) {
            std::lock_guard lock(m_);
            failed_ = std::current_exception();
            changed_.notify_all();
            throw;
        }
    }

    // No more bytes come: once what was handed over is hashed, hash()
    // returns.
    void close() {
        flush();
        std::lock_guard lock(m_);
        closed_ = true;
        changed_.notify_all();
    }
    // The same, dropping what was not hashed yet; never throws.
    void abandon() noexcept {
        std::lock_guard lock(m_);
        full_.clear();
        closed_ = true;
        changed_.notify_all();
    }

    std::array<std::unique_ptr<char[]>, kBlocks> blocks_{};

private:
    static constexpr size_t kNone = SIZE_MAX;
    struct Item {
        std::string_view bytes;
        size_t block = kNone;  // the block to give back once hashed
    };

    crypto::Digest hashAll() {
        crypto::Sha256 sha;
        for (;;) {
            Item item;
            {
                std::unique_lock lock(m_);
                changed_.wait(lock, [&] { return !full_.empty() || closed_; });
                if (full_.empty()) break;
                item = full_.front();
                full_.pop_front();
            }
            sha.update(item.bytes);
            if (item.block != kNone) {
                std::lock_guard lock(m_);
                free_.push_back(item.block);
                changed_.notify_all();
            }
        }
        return sha.finish();
    }

    size_t take() {
        std::unique_lock lock(m_);
        changed_.wait(lock, [&] { return !free_.empty() || failed_; });
        if (failed_) std::rethrow_exception(failed_);
        const size_t b = free_.back();
        free_.pop_back();
        return b;
    }
    void push(Item item) {
        std::lock_guard lock(m_);
        if (failed_) std::rethrow_exception(failed_);
        full_.push_back(item);
        changed_.notify_all();
    }

    std::mutex m_;
    std::condition_variable changed_;
    std::deque<Item> full_;
    std::vector<size_t> free_;
    bool closed_ = false;
    std::exception_ptr failed_;
    size_t filling_ = kNone;
    size_t filled_ = 0;
};

}  // namespace

crypto::Digest PipedDigest(const plugin::SigningPayload& payload) {
    Pipe pipe;
    for (auto& b : pipe.blocks_) b.reset(new char[kBlock]);
    crypto::Digest digest{};
    std::exception_ptr failed;
    std::jthread hasher;
    try {
        hasher = std::jthread([&] {
            try {
                digest = pipe.hash();
            } catch (...) {
                failed = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return plugin::SigningPayloadDigest(payload);
    }
    // Whatever stops this thread, the other is let go before it is thrown.
    try {
        payload.forEachRun([&](std::string_view run) {
            if (run.size() >= kDirect) {
                pipe.flush();
                pipe.pass(run);
            } else {
                pipe.gather(run);
            }
        });
        pipe.close();
    } catch (...) {
        pipe.abandon();
        hasher.join();
        throw;
    }
    hasher.join();
    if (failed) std::rethrow_exception(failed);
    return digest;
}

}  // namespace ferok::cli
