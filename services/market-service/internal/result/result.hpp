// Error values and results. A failure is a value carrying one message;
// context is added in front of the cause with wrap(). Nothing here throws.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace ferok {

// One failure message, lower-case and without a final full stop.
class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }

    // Returns a new error whose message is context followed by this one.
    Error wrap(std::string_view context) const {
        std::string m;
        m.reserve(context.size() + message_.size());
        m.append(context);
        m.append(message_);
        return Error(std::move(m));
    }

private:
    std::string message_;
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
