// The one error type of the program: a chain of context messages over a root
// cause, an optional operating-system code per layer, and typed payloads that
// callers can find again through any number of context layers.
#pragma once

#include <any>
#include <cstdint>
#include "common/expected.hpp"
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pnl {

// A code of the program's own (a stage code, a detail code), as opposed to a
// message. Messages often quote outside text (a path, a JSON key, a line of
// the request), so a code is only ever recognised where the program attached
// it as one: `Error::has_code`, never a search of the messages.
struct Code {
    std::string_view text;
};

class [[nodiscard]] Error {
public:
    // One layer of the chain. A layer that came from the operating system keeps
    // its raw code so that the driver can report it without parsing text.
    struct Layer {
        std::string message;
        std::optional<std::uint32_t> os_code;
        // Attached as a Code: the message is the code's text and nothing else.
        bool is_code = false;
    };

    explicit Error(std::string message) { layers_.push_back({std::move(message), std::nullopt}); }
    // An error whose root cause is one of the program's own codes.
    explicit Error(Code code) { layers_.push_back({std::string(code.text), std::nullopt, true}); }

    // An operating-system failure of `what` with its raw code (errno natively,
    // the Win32 error code on Windows).
    static Error from_os(std::string_view what, std::uint32_t code);

    // Wraps this error with an outer message. Returns the error so that a call
    // site can write `return pnl::unexpected(e.context("..."))`.
    Error& context(std::string message) &;
    Error&& context(std::string message) &&;
    // Wraps this error with an operating-system failure of `what`: a step
    // whose own call failed while it handled the inner error. The chain then
    // holds two OS codes, and the outer one is the one reported.
    Error& context_os(std::string_view what, std::uint32_t code) &;
    Error&& context_os(std::string_view what, std::uint32_t code) &&;
    // Wraps this error with a code layer (a stage code, say), which
    // `has_code` finds again and which displays as the code's text.
    Error& context(Code code) &;
    Error&& context(Code code) &&;

    template <class T>
    Error& with_payload(T payload) & {
        payloads_.emplace_back(std::move(payload));
        return *this;
    }
    template <class T>
    Error&& with_payload(T payload) && {
        payloads_.emplace_back(std::move(payload));
        return std::move(*this);
    }

    // A payload of type T attached at any depth, or nullptr.
    template <class T>
    [[nodiscard]] const T* find() const {
        for (const auto& p : payloads_) {
            if (const T* found = std::any_cast<T>(&p)) return found;
        }
        return nullptr;
    }

    // Messages outermost first, as the chain is displayed.
    [[nodiscard]] std::vector<std::string_view> messages() const;
    // Whether `code` was attached as a code at any depth. Only code layers
    // count: a message that merely contains the text does not.
    [[nodiscard]] bool has_code(std::string_view code) const;
    // The first raw OS code found walking from the outermost layer inward.
    [[nodiscard]] std::optional<std::uint32_t> first_os_code() const;
    // The outermost message.
    [[nodiscard]] const std::string& message() const { return layers_.back().message; }
    // The root cause's message.
    [[nodiscard]] const std::string& root_message() const { return layers_.front().message; }
    // "outer: inner: root", for logs and test failure output.
    [[nodiscard]] std::string display_chain() const;

private:
    Error() = default;
    // Root first; context() appends, so the outermost layer is last.
    std::vector<Layer> layers_;
    std::vector<std::any> payloads_;
};

template <class T>
using Result = pnl::expected<T, Error>;

[[nodiscard]] inline pnl::unexpected<Error> fail(std::string message) {
    return pnl::unexpected(Error(std::move(message)));
}

[[nodiscard]] inline pnl::unexpected<Error> fail(Code code) { return pnl::unexpected(Error(code)); }

}  // namespace pnl

#define PNL_CONCAT_INNER(a, b) a##b
#define PNL_CONCAT(a, b) PNL_CONCAT_INNER(a, b)
#define PNL_TMP PNL_CONCAT(pnl_try_, __LINE__)

// Propagates the error of a Result-returning expression.
#define TRY(expr)                                                     \
    do {                                                              \
        auto&& pnl_try_r = (expr);                                    \
        if (!pnl_try_r) return pnl::unexpected(std::move(pnl_try_r).error()); \
    } while (0)

// Propagates the error of `expr` wrapped in the context `ctx`.
#define TRY_CONTEXT(expr, ctx)                                                        \
    do {                                                                              \
        auto&& pnl_try_r = (expr);                                                    \
        if (!pnl_try_r) return pnl::unexpected(std::move(pnl_try_r).error().context(ctx)); \
    } while (0)

// Declares `decl` from the value of `expr`, or propagates its error.
#define TRY_ASSIGN(decl, expr)                                          \
    auto PNL_TMP = (expr);                                              \
    if (!PNL_TMP) return pnl::unexpected(std::move(PNL_TMP).error());   \
    decl = std::move(*PNL_TMP)

#define TRY_ASSIGN_CONTEXT(decl, expr, ctx)                                          \
    auto PNL_TMP = (expr);                                                           \
    if (!PNL_TMP) return pnl::unexpected(std::move(PNL_TMP).error().context(ctx));   \
    decl = std::move(*PNL_TMP)
