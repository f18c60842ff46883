#include "os/long_path.hpp"

#include <array>

#include "common/ascii.hpp"

namespace pnl::os {
namespace {

constexpr std::string_view kVerbatim = R"(\\?\)";
constexpr std::string_view kVerbatimUnc = R"(\\?\UNC\)";

// CON, PRN, AUX, NUL, COM1..COM9 and LPT1..LPT9 name devices in a normal
// path whatever extension follows ("nul.txt"), and trailing spaces are
// dropped before the test.
bool is_device_name(std::string_view component) {
    std::string_view base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
    for (std::string_view name : kPlain) {
        if (ascii_iequal(base, name)) return true;
    }
    if (base.size() == 4 && base[3] >= '1' && base[3] <= '9') {
        const std::string_view stem = base.substr(0, 3);
        return ascii_iequal(stem, "COM") || ascii_iequal(stem, "LPT");
    }
    return false;
}

// The components after the root ("a\b", or "a\b\" for a folder) are as
// Windows would leave them after normalising.
bool already_normal(std::string_view rest) {
    while (!rest.empty()) {
        const std::size_t sep = rest.find('\\');
        const std::string_view component = rest.substr(0, sep);
        const bool last = sep == std::string_view::npos || sep + 1 == rest.size();
        if (component.empty()) return false;  // a repeated separator
        if (component == "." || component == "..") return false;
        if (component.back() == '.' || component.back() == ' ') return false;
        if (is_device_name(component)) return false;
        if (last) return true;
        rest.remove_prefix(sep + 1);
    }
    return true;
}

}  // namespace

std::string extended_length_path(std::string_view path) {
    const std::string unchanged(path);
    if (path.find('/') != std::string_view::npos) return unchanged;
    // \\?\ and \??\ are past normalisation already; \\.\ names devices and pipes.
    if (path.starts_with(kVerbatim) || path.starts_with(R"(\??\)") || path.starts_with(R"(\\.\)")) return unchanged;

    if (path.size() >= 3 && ascii_is_alpha(path[0]) && path[1] == ':' && path[2] == '\\') {
        if (!already_normal(path.substr(3))) return unchanged;
        return std::string(kVerbatim) + unchanged;
    }

    if (path.starts_with(R"(\\)")) {
        // \\server\share, then the components under the share.
        const std::string_view unc = path.substr(2);
        const std::size_t server_end = unc.find('\\');
        if (server_end == 0 || server_end == std::string_view::npos) return unchanged;
        const std::string_view after_server = unc.substr(server_end + 1);
        const std::size_t share_end = after_server.find('\\');
        const std::string_view share = after_server.substr(0, share_end);
        if (share.empty()) return unchanged;
        if (!already_normal(unc.substr(0, server_end)) || !already_normal(share)) return unchanged;
        if (share_end != std::string_view::npos && !already_normal(after_server.substr(share_end + 1))) {
            return unchanged;
        }
        return std::string(kVerbatimUnc) + std::string(unc);
    }

    return unchanged;
}

}  // namespace pnl::os
