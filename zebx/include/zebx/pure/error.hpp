// Error values: every failure of the libraries is an object with a fixed
// message and an optional cause, printed with its chain of causes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zeb {

class Error {
public:
    virtual ~Error() = default;
    virtual std::string message() const = 0;
    // The error this one was caused by, or null.
    virtual const Error* cause() const noexcept { return nullptr; }
};

// "any error, owned"
using BoxedError = std::unique_ptr<Error>;

// An error with a fixed text and an optional owned cause.
class MessageError final : public Error {
public:
    explicit MessageError(std::string msg, BoxedError cause = nullptr)
        : msg_(std::move(msg)), cause_(std::move(cause)) {}
    std::string message() const override { return msg_; }
    const Error* cause() const noexcept override { return cause_.get(); }

private:
    std::string msg_;
    BoxedError cause_;
};

template <class E, class... A>
BoxedError box(A&&... a) {
    return std::make_unique<E>(std::forward<A>(a)...);
}

// The error's message; then, if it has causes, "\nCaused by:\n" and one
// "  -> {cause}" line per cause, separated by "\n".
std::string chain_of_causes(const Error& e);

}  // namespace zeb
