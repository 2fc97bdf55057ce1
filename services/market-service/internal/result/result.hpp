// Error values and results. A failure is a value carrying one message;
// context is added in front of the cause with wrap(). Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ferok {

// One failure message, lower-case and without a final full stop, an
// optional code (0 when none) that a caller can act on without matching
// the text, and, for a failure met at a place in an input (the reader's),
// its byte offset there. Each layer that sets codes documents their
// values.
class Error {
public:
    // offset() of an error met at no place in an input.
    static constexpr size_t kNoOffset = SIZE_MAX;

    explicit Error(std::string message, int code = 0) : message_(std::move(message)), code_(code) {}

    const std::string& message() const { return message_; }
    int code() const { return code_; }
    // The byte offset in the input where the failure was met, or kNoOffset.
    size_t offset() const { return offset_; }

    // The same error, met at offset in its input.
    Error at(size_t offset) && {
        offset_ = offset;
        return std::move(*this);
    }

    // Returns a new error whose message is context followed by this one,
    // with the same code.
    Error wrap(std::string_view context) const {
        std::string m;
        m.reserve(context.size() + message_.size());
        m.append(context);
        m.append(message_);
        Error e(std::move(m), code_);
        e.offset_ = offset_;
        return e;
    }

    // The same message (and offset) under another code.
    Error withCode(int code) const {
        Error e(message_, code);
        e.offset_ = offset_;
        return e;
    }

private:
    std::string message_;
    int code_ = 0;
    size_t offset_ = kNoOffset;
};

// Either a value of type T or an Error. Check ok() before value().
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success or an Error, for operations that yield nothing.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::move(error)), failed_(true) {}

    static Status success() { return Status(); }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    Error error_{std::string()};
    bool failed_ = false;
};

}  // namespace ferok
