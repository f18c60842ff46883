/*
 * Builds and reads the layered chain declared in error.hpp. Every wrapping call appends a Layer,
 * so the root stays at index 0 and the outermost layer sits at the back, and each reader walks the
 * vector in reverse to go outermost first. The & and && overloads push the same layer and differ
 * only in whether they return an lvalue or an rvalue, so chaining works on named errors and on
 * temporaries alike.
 */
#include "common/error.hpp"

namespace pnl {

Error Error::from_os(std::string_view what, std::uint32_t code) {
    Error e;
    // from_os("open", 2) yields the message "open (os error 2)" with os_code 2, so the code is
    // both displayed and kept raw.
    e.layers_.push_back({std::string(what) + " (os error " + std::to_string(code) + ")", code});
    return e;
}

Error& Error::context(std::string message) & {
    layers_.push_back({std::move(message), std::nullopt});
    return *this;
}

Error&& Error::context(std::string message) && {
    layers_.push_back({std::move(message), std::nullopt});
    return std::move(*this);
}

Error& Error::context_os(std::string_view what, std::uint32_t code) & {
    // Reusing from_os gives an OS layer the same format whether it is the root or a context.
    layers_.push_back(from_os(what, code).layers_.front());
    return *this;
}

Error&& Error::context_os(std::string_view what, std::uint32_t code) && {
    layers_.push_back(from_os(what, code).layers_.front());
    return std::move(*this);
}

Error& Error::context(Code code) & {
    layers_.push_back({std::string(code.text), std::nullopt, true});
    return *this;
}

Error&& Error::context(Code code) && {
    layers_.push_back({std::string(code.text), std::nullopt, true});
    return std::move(*this);
}

bool Error::has_code(std::string_view code) const {
    for (const Layer& layer : layers_) {
        if (layer.is_code && layer.message == code) return true;
    }
    return false;
}

std::vector<std::string_view> Error::messages() const {
    std::vector<std::string_view> out;
    out.reserve(layers_.size());
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) out.emplace_back(it->message);
    return out;
}

std::optional<std::uint32_t> Error::first_os_code() const {
    // Walking in reverse makes the outer code win when context_os has added a second one.
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        if (it->os_code) return it->os_code;
    }
    return std::nullopt;
}

std::string Error::display_chain() const {
    std::string out;
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
        if (!out.empty()) out += ": ";
        out += it->message;
    }
    return out;
}

}  // namespace pnl
