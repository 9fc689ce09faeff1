#pragma once
// One error type for the whole program: a message with the contexts it passed through.
#include <expected>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace pellumo {

class Error {
public:
    // What callers tell apart without reading the words: work stopped at the user's request is no failure.
    enum class Kind { Failure, Cancelled };

    explicit Error(std::string message, Kind kind = Kind::Failure) : chain_{std::move(message)}, kind_(kind) {}

    // Wraps this error in an outer context: "Reading the project" + "No such file" shows as
    // "Reading the project: No such file".
    Error context(std::string outer) const& {
        Error e = *this;
        e.chain_.insert(e.chain_.begin(), std::move(outer));
        return e;
    }
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }

    // The whole chain, outermost first, joined by ": ". This is what the user sees.
    std::string text() const;
    // The innermost message, the cause at the bottom of the chain.
    const std::string& root() const { return chain_.back(); }
    const std::vector<std::string>& chain() const { return chain_; }
    Kind kind() const { return kind_; }
    bool cancelled() const { return kind_ == Kind::Cancelled; }

    bool operator==(const Error&) const = default;

private:
    std::vector<std::string> chain_;  // outermost first, never empty
    Kind kind_;                       // kept through contexts
};

// A value, or the error that kept it from being made. Dropping one unread would lose its error, so the compiler
// refuses that ([[nodiscard]], which std::expected lacks); `std::ignore = ...` drops one on purpose.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using std::expected<T, Error>::expected;
    // What and_then, transform and the like give back.
    Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }
// The error of work the user stopped: "Cancelled".
inline Error cancelled_error() { return Error("Cancelled", Error::Kind::Cancelled); }
inline std::unexpected<Error> cancelled() { return std::unexpected(cancelled_error()); }

// The system's text for errno, as strerror gives it.
std::string errno_text(int err);

}  // namespace pellumo

// TRY(expr): the value of a successful Result, or return its error from the enclosing function.
#define TRY(...)                                                                    \
    ({                                                                              \
        auto&& pellumo_try_ = (__VA_ARGS__);                                        \
        if (!pellumo_try_) return std::unexpected(std::move(pellumo_try_).error()); \
        std::move(pellumo_try_).value();                                            \
    })

// TRY_CONTEXT(expr, "outer"): as TRY, wrapping the error in a context first.
#define TRY_CONTEXT(expr, outer)                                                                   \
    ({                                                                                             \
        auto&& pellumo_try_ = (expr);                                                              \
        if (!pellumo_try_) return std::unexpected(std::move(pellumo_try_).error().context(outer)); \
        std::move(pellumo_try_).value();                                                           \
    })
