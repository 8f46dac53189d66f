// A minimal value-or-error type: the framework's failures are values that a
// reporting site turns into one server report (C++20 has no std::expected).
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "zebx/pure/panic.hpp"

namespace zeb {

// Wraps an error so that Result's constructors can tell it apart from a value, even when T and E
// are the same type.
template <class E>
struct Unexpected {
    E error;
};

// Decays the argument type, so fail(err) on a const lvalue yields Unexpected<E> holding a copy,
// and fail("x") yields Unexpected<const char*>.
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
    return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

// Holds either a T (variant index 0) or an E (index 1); reading the side that is not held raises
// an internal fault through panic.
template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Excludes Result itself, so copying or moving a Result uses the implicit constructors instead
    // of building a T from it.
    template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                !std::is_same_v<std::decay_t<U>, Result>>>
    Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
    // Accepts an Unexpected of any G that E can be built from; this is what lets ZEB_TRY pass an
    // inner error up to a Result with another error type.
    template <class G>
    Result(Unexpected<G>&& e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { check_value(); return *std::get_if<0>(&v_); }
    const T& value() const& { check_value(); return *std::get_if<0>(&v_); }
    // The rvalue overloads move the held value out, as ZEB_TRY does with std::move(r).value().
    T&& value() && { check_value(); return std::move(*std::get_if<0>(&v_)); }
    E& error() & { check_error(); return *std::get_if<1>(&v_); }
    const E& error() const& { check_error(); return *std::get_if<1>(&v_); }
    E&& error() && { check_error(); return std::move(*std::get_if<1>(&v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

private:
    void check_value() const {
        if (!ok()) panic("called `value()` on an error result");
    }
    void check_error() const {
        if (ok()) panic("called `error()` on a value result");
    }
    std::variant<T, E> v_;
};

// void cannot be a variant member, so only the error is stored, and failed_ rather than the
// presence of e_ decides ok().
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class G>
    Result(Unexpected<G>&& e) : e_(E(std::move(e.error))), failed_(true) {}

    bool ok() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return ok(); }
    void value() const {
        if (failed_) panic("called `value()` on an error result");
    }
    E& error() & { check_error(); return *e_; }
    const E& error() const& { check_error(); return *e_; }
    E&& error() && { check_error(); return std::move(*e_); }

private:
    void check_error() const {
        if (!failed_) panic("called `error()` on a value result");
    }
    // Set only by the Unexpected constructor, together with failed_.
    std::optional<E> e_;
    bool failed_ = false;
};

}  // namespace zeb

// Propagate the error of a Result expression to the caller (which must return
// a Result whose error type is constructible from it); yields the value.
#define ZEB_TRY(expr)                                              \
    ({                                                             \
        auto&& zeb_try_r_ = (expr);                                \
        if (!zeb_try_r_.ok()) return ::zeb::fail(std::move(zeb_try_r_).error()); \
        std::move(zeb_try_r_).value();                             \
    })
