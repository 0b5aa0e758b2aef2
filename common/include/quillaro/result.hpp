#pragma once

// The outcome of an operation that can fail: a value, or the one text that
// says why not (for the page, the user or the log; callers and tests rely on
// the exact texts). The one error convention at the boundaries of the host,
// the engine link and the bridge. std::expected would do, but it needs C++23.
//
//   Result<Target> check(...) { if (bad) return failure("…"); return Target{…}; }
//   if (auto target = check(...); !target) show(target.error()); else use(*target);

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quillaro {

// A failure on its way into a Result of any type.
struct Failure {
    std::string text;
};
inline Failure failure(std::string text) { return Failure{std::move(text)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    // A failure without text: asio's co_spawn needs a default-constructible
    // result type, which it pairs with the exception that ended a coroutine.
    Result() : state_(std::in_place_index<1>) {}
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure.text)) {}

    bool ok() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    // The value; only when ok().
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    // The failure's text; empty when ok().
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(state_);
    }

private:
    std::variant<T, std::string> state_;
};

// An operation without a value: success, or the text of its failure.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;  // success
    Result(Failure failure) : error_(std::move(failure.text)) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }
    const std::string& error() const {
        static const std::string none;
        return error_ ? *error_ : none;
    }

private:
    std::optional<std::string> error_;
};

}  // namespace quillaro
