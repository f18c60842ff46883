/*
 * Turns Windows path text into a prefix, a root flag and components, and rebuilds canonical text
 * from them, so that every platform reads paths alike. Text passes through home expansion and
 * device-path simplification, is made absolute against the current directory or a given base, has
 * `..` applied lexically, and then becomes an AbsolutePathBuf whose text is rebuilt and parsed
 * again. The ancestor walk trims that text in place. A per-thread base and home, set by
 * AbsolutePathBufGuard, steer deserialisation. Only the symlink checks and canonicalisation touch
 * the disk.
 */
#include "permissions/absolute_path.hpp"

#include <utility>

#include "common/ascii.hpp"
#include "common/utf.hpp"
#include "os/filesystem.hpp"
#include "permissions/absolute_path_json.hpp"

namespace pnl::permissions {
namespace {


// Splits at the first separator: the component and what follows it.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
    // With `verbatim`, only a backslash splits: "srv\share\x" gives ("srv", "share\x"), and text
    // with no separator gives the whole text and an empty rest.
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (verbatim ? path[i] == '\\' : is_windows_separator(path[i])) {
            return {path.substr(0, i), path.substr(i + 1)};
        }
    }
    return {path, {}};
}

// Verbatim forms are tried first, then the `\\.\` device form, then UNC, then a drive letter; any
// other text has no prefix.
std::optional<WindowsPrefix> parse_prefix(std::string_view t) {
    if (t.size() >= 2 && is_windows_separator(t[0]) && is_windows_separator(t[1])) {
        // A verbatim prefix is only that when written with backslashes: the
        // system passes such a path on without reinterpreting it.
        if (t.size() >= 4 && t[0] == '\\' && t[1] == '\\' && t[2] == '?' && t[3] == '\\') {
            const std::string_view rest = t.substr(4);
            if (rest.size() >= 4 && rest.substr(0, 3) == "UNC" && is_windows_separator(rest[3])) {
                auto [server, after] = next_component(rest.substr(4), true);
                auto [share, unused] = next_component(after, true);
                // 8 is the length of `\\?\UNC\`. For `\\?\UNC\srv\share\x` the length is 8+3+1+5 =
                // 17, so raw is `\\?\UNC\srv\share`; with no share, raw ends after the server.
                std::size_t len = 8 + server.size() + (share.empty() ? 0 : 1 + share.size());
                return WindowsPrefix{PrefixKind::verbatim_unc, std::string(t.substr(0, len)), 0,
                                     std::string(server), std::string(share)};
            }
            if (rest.size() >= 3 && ascii_is_alpha(rest[0]) && rest[1] == ':' && rest[2] == '\\') {
                // 6 is the length of `\\?\C:`; the backslash after the colon is left for the root
                // flag.
                return WindowsPrefix{PrefixKind::verbatim_disk, std::string(t.substr(0, 6)), ascii_to_upper(rest[0]), {}, {}};
            }
            auto [name, unused] = next_component(rest, true);
            return WindowsPrefix{PrefixKind::verbatim, std::string(t.substr(0, 4 + name.size())), 0,
                                 std::string(name), {}};
        }
        // Here either separator is accepted at every position, so `//./x` is a device path as
        // well.
        if (t.size() >= 4 && t[2] == '.' && is_windows_separator(t[3])) {
            auto [name, unused] = next_component(t.substr(4), false);
            return WindowsPrefix{PrefixKind::device_ns, std::string(t.substr(0, 4 + name.size())), 0,
                                 std::string(name), {}};
        }
        auto [server, after] = next_component(t.substr(2), false);
        auto [share, unused] = next_component(after, false);
        // `\\srv` alone, or a missing server, gives no prefix, and the text is then read as a
        // rooted path that is not absolute.
        if (server.empty() || share.empty()) return std::nullopt;
        return WindowsPrefix{PrefixKind::unc, std::string(t.substr(0, 2 + server.size() + 1 + share.size())), 0,
                             std::string(server), std::string(share)};
    }
    // Only `C:` is taken; a separator after it becomes the root flag, so `C:x` stays
    // drive-relative.
    if (t.size() >= 2 && ascii_is_alpha(t[0]) && t[1] == ':') {
        return WindowsPrefix{PrefixKind::disk, std::string(t.substr(0, 2)), ascii_to_upper(t[0]), {}, {}};
    }
    return std::nullopt;
}

// The per-thread settings of AbsolutePathBufGuard.
thread_local std::optional<std::string> t_base;
// Each thread has its own pair, and only AbsolutePathBufGuard sets them.
thread_local std::optional<std::string> t_home;

// Home expansion comes first, so a home folder given in device form is simplified too.
WindowsPath simplified_parse(std::string_view text) {
    return WindowsPath::parse(normalize_path_for_platform(maybe_expand_home_directory(text)));
}

// Drive-relative text (`D:foo`) reuses the base's folders under its own
// drive; everything else is the platform's join.
WindowsPath path_with_base(const WindowsPath& path, const WindowsPath& base) {
    // With base `C:\a\b`, `D:foo` becomes `D:\a\b\foo`, while a bare `D:` becomes `D:\`. Without
    // this branch, joined() would return `D:foo` unchanged, because it has a prefix.
    if (!path.has_root() && path.prefix && path.prefix->kind == PrefixKind::disk) {
        WindowsPath out;
        out.prefix = path.prefix;
        out.physical_root = true;
        if (!path.components.empty()) {
            out.components = base.components;
            out.components.insert(out.components.end(), path.components.begin(), path.components.end());
        }
        return out;
    }
    return base.joined(path);
}

bool is_symlink(const AbsolutePathBuf& path) {
    // A failed lookup and a missing file both count as not a link.
    auto meta = os::symlink_metadata(path.as_str());
    return meta && meta->has_value() && (*meta)->kind == os::FileKind::symlink;
}

// A link on the path at least two levels below the root: canonicalising would
// replace the spelling the policy was written against.
bool should_preserve_logical_path(const AbsolutePathBuf& logical) {
    // A link with at least two components counts: `C:\Users\me` qualifies, while `C:\Users` does
    // not, because the parent of `C:\` is nullopt.
    for (const auto& ancestor : logical.ancestors()) {
        if (!is_symlink(ancestor)) continue;
        auto parent = ancestor.parent();
        if (parent && parent->parent()) return true;
    }
    return false;
}

// The device prefix that canonicalisation may return is simplified, so `\\?\C:\x` comes back as
// `C:\x`.
Result<std::string> canonical_plain(std::string_view path) {
    TRY_ASSIGN(std::string canonical, os::canonical_path(path));
    return normalize_path_for_platform(canonical);
}

}  // namespace

bool operator==(const WindowsPrefix& a, const WindowsPrefix& b) {
    // Only the fields that matter for each kind are compared, and `raw` is not among them, so
    // `\\srv/share` equals `\\srv\share` and `c:` equals `C:`, the drive being stored in upper
    // case.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case PrefixKind::disk:
        case PrefixKind::verbatim_disk:
            return a.drive == b.drive;
        case PrefixKind::unc:
        case PrefixKind::verbatim_unc:
            return a.first == b.first && a.second == b.second;
        case PrefixKind::verbatim:
        case PrefixKind::device_ns:
            return a.first == b.first;
    }
    // Reached only for a kind outside the enumeration.
    return false;
}

bool is_windows_separator(char c) { return c == '\\' || c == '/'; }

bool is_windows_drive_absolute_path(std::string_view text) {
    return text.size() >= 3 && ascii_is_alpha(text[0]) && text[1] == ':' && is_windows_separator(text[2]);
}

namespace {

// UNC forms are tried before drive forms. A drive form is stripped only when a separator follows
// the colon, so the bare volume `\\.\C:` is kept.
std::optional<std::string> simplify_device_path_once(std::string_view text) {
    // A device path (`\\.\`) is normalised by the system, `/` included, so
    // `\\.\UNC/srv/share` is the share as much as `\\.\UNC\srv\share`;
    // and it prints with a backslash there, which would otherwise read back
    // as the share while the parsed path stayed a device path.
    for (std::string_view unc : {std::string_view(R"(\\?\UNC\)"), std::string_view(R"(\\.\UNC\)"),
                                 std::string_view(R"(\\.\UNC/)")}) {
        if (text.starts_with(unc)) return std::string(R"(\\)") + std::string(text.substr(unc.size()));
    }
    for (std::string_view device : {std::string_view(R"(\\?\)"), std::string_view(R"(\\.\)")}) {
        if (text.starts_with(device) && is_windows_drive_absolute_path(text.substr(device.size()))) {
            return std::string(text.substr(device.size()));
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> normalize_windows_device_path(std::string_view text) {
    // Until nothing changes: `\\?\UNC\?\UNC\srv\share` simplified once is
    // `\\?\UNC\srv\share`, text that itself names the share. Stopping there
    // would keep a path whose text, read again, is another path. Each step
    // shortens the text, so this ends.
    auto simplified = simplify_device_path_once(text);
    if (!simplified) return std::nullopt;
    while (auto again = simplify_device_path_once(*simplified)) simplified = std::move(again);
    return simplified;
}

std::string normalize_path_for_platform(std::string_view text) {
    // Text that is not valid UTF-8 is returned untouched.
    if (!utf::valid_utf8(text)) return std::string(text);
    if (auto simplified = normalize_windows_device_path(text)) return *simplified;
    return std::string(text);
}

// `C:\a\\.\b\..\` parses to prefix `C:`, a root, and the components a, b and a parent. Empty and
// `.` parts are dropped, and `..` is kept for normalized() to resolve.
WindowsPath WindowsPath::parse(std::string_view text) {
    WindowsPath out;
    out.prefix = parse_prefix(text);
    const bool verbatim = out.prefix && out.prefix->verbatim();
    std::string_view rest = text.substr(out.prefix ? out.prefix->raw.size() : 0);
    auto is_sep = [verbatim](char c) { return verbatim ? c == '\\' : is_windows_separator(c); };
    if (!rest.empty() && is_sep(rest.front())) out.physical_root = true;
    std::size_t i = 0;
    while (i < rest.size()) {
        std::size_t j = i;
        while (j < rest.size() && !is_sep(rest[j])) ++j;
        const std::string_view part = rest.substr(i, j - i);
        if (part == "..") out.components.push_back({ComponentKind::parent, std::string(part)});
        else if (!part.empty() && part != ".") out.components.push_back({ComponentKind::normal, std::string(part)});
        // Steps past the separator; at the end of the text j equals the size, so i goes past it
        // and the loop stops.
        i = j + 1;
    }
    return out;
}

std::string WindowsPath::to_string() const {
    std::string out = prefix ? prefix->raw : std::string();
    // A UNC or device prefix brings its root even when none was written. A
    // bare device name is the exception: `\\.\C:` is the volume itself, and
    // written as `\\.\C:\` it would read back as the folder `C:\`.
    const bool bare_device = prefix && prefix->kind == PrefixKind::device_ns && components.empty();
    // `\\srv\share` prints as `\\srv\share\`. A verbatim prefix prints a root only when one was
    // parsed after it.
    const bool root = physical_root || (prefix && prefix->implicit_root() && !prefix->verbatim() && !bare_device);
    if (root) out += '\\';
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) out += '\\';
        out += components[i].text;
    }
    return out;
}

// `C:\a\..\..\b` becomes `C:\b`.
WindowsPath WindowsPath::normalized() const {
    WindowsPath out;
    out.prefix = prefix;
    out.physical_root = physical_root;
    for (const auto& c : components) {
        if (c.kind == ComponentKind::parent) {
            // Only a folder pushed before can be climbed out of; a `..` at the
            // root (or at the start of relative text) has nothing to remove.
            if (!out.components.empty()) out.components.pop_back();
        } else {
            out.components.push_back(c);
        }
    }
    return out;
}

WindowsPath WindowsPath::joined(const WindowsPath& other) const {
    // Any prefix, even that of drive-relative `D:foo`, replaces this path; path_with_base handles
    // that case first.
    if (other.is_absolute() || other.prefix) return other;
    WindowsPath out;
    out.prefix = prefix;
    // `C:\a` joined with `\x` gives `C:\x`.
    if (other.has_root()) {
        out.physical_root = true;
        out.components = other.components;
        return out;
    }
    out.physical_root = physical_root;
    out.components = components;
    out.components.insert(out.components.end(), other.components.begin(), other.components.end());
    return out;
}

// Every caller in this file passes a normalized() path, so no `..` survives into a value.
AbsolutePathBuf::AbsolutePathBuf(WindowsPath parsed) : parsed_(std::move(parsed)) {
    text_ = parsed_.to_string();
    // Rebuilt text reparses to itself, so the stored components always agree
    // with the text (a UNC prefix gains its root, for one).
    parsed_ = WindowsPath::parse(text_);
}

// With a current directory of `C:\work`, `x\..\y` becomes `C:\work\y`. A failure to read the
// current directory is returned as the error.
Result<AbsolutePathBuf> AbsolutePathBuf::from_absolute_path(std::string_view path) {
    WindowsPath parsed = simplified_parse(path);
    if (parsed.is_absolute()) return AbsolutePathBuf(parsed.normalized());
    TRY_ASSIGN(const std::string cwd, os::current_directory());
    return AbsolutePathBuf(path_with_base(parsed, WindowsPath::parse(cwd)).normalized());
}

Result<AbsolutePathBuf> AbsolutePathBuf::from_absolute_path_checked(std::string_view path) {
    WindowsPath parsed = simplified_parse(path);
    if (!parsed.is_absolute()) return fail("path is not absolute: " + std::string(path));
    return AbsolutePathBuf(parsed.normalized());
}

// A `..` that climbs past the base's root stops at the root, as normalized() does.
AbsolutePathBuf AbsolutePathBuf::resolve_path_against_base(std::string_view path, const AbsolutePathBuf& base) {
    const WindowsPath parsed = simplified_parse(path);
    const WindowsPath base_parsed = WindowsPath::parse(normalize_path_for_platform(base.as_str()));
    return AbsolutePathBuf(path_with_base(parsed, base_parsed).normalized());
}

AbsolutePathBuf AbsolutePathBuf::join(std::string_view path) const { return resolve_path_against_base(path, *this); }

// The text is rebuilt but not parsed again.
AbsolutePathBuf::AbsolutePathBuf(Trusted, WindowsPath parsed) : parsed_(std::move(parsed)) { text_ = parsed_.to_string(); }

// `C:\a\b` gives `C:\a`; a root gives nullopt.
std::optional<AbsolutePathBuf> AbsolutePathBuf::parent() const {
    if (parsed_.components.empty()) return std::nullopt;
    WindowsPath p = parsed_;
    p.components.pop_back();
    return AbsolutePathBuf(Trusted{}, std::move(p));
}

AbsolutePathAncestors AbsolutePathBuf::ancestors() const { return AbsolutePathAncestors(*this); }

// `C:\a\b` yields three ancestors: `C:\a\b`, `C:\a` and `C:\`.
AbsolutePathAncestors::iterator::iterator(const AbsolutePathBuf& path)
    : current_(path), remaining_(path.parsed().components.size() + 1) {}

AbsolutePathAncestors::iterator& AbsolutePathAncestors::iterator::operator++() {
    // Equality compares only `remaining_`, so an iterator at 0 equals a default-made end() and
    // stays there.
    if (remaining_ == 0) return *this;
    --remaining_;
    if (remaining_ == 0) {
        current_.reset();
    } else {
        drop_last_component(*current_);
    }
    return *this;
}

void AbsolutePathAncestors::drop_last_component(AbsolutePathBuf& path) {
    path.parsed_.components.pop_back();
    // Cutting `C:\a` at its last backslash would leave `C:` with no root, so the root's text is
    // rebuilt instead.
    if (path.parsed_.components.empty()) {
        path.text_ = path.parsed_.to_string();
        return;
    }
    // The text is rebuilt with one backslash before each component, and no
    // component holds one: cutting at the last backslash drops exactly the
    // last component, so a whole walk costs the length of the path, not its
    // square.
    path.text_.resize(path.text_.rfind('\\'));
}

// The same prefix and root with every component removed.
AbsolutePathBuf AbsolutePathAncestors::back() const {
    WindowsPath root = path_.parsed();
    root.components.clear();
    return AbsolutePathBuf(AbsolutePathBuf::Trusted{}, std::move(root));
}

std::optional<std::string> AbsolutePathBuf::file_name() const {
    if (parsed_.components.empty()) return std::nullopt;
    return parsed_.components.back().text;
}

bool AbsolutePathBuf::starts_with(const AbsolutePathBuf& base) const { return strip_prefix(base).has_value(); }

// `C:\a\b\c` under `C:\a` gives `b\c`, and equal paths give an empty string. A longer base, or a
// different prefix or root, gives nullopt.
std::optional<std::string> AbsolutePathBuf::strip_prefix(const AbsolutePathBuf& base) const {
    const WindowsPath& b = base.parsed_;
    if (!(parsed_.prefix == b.prefix) || parsed_.has_root() != b.has_root()) return std::nullopt;
    if (parsed_.components.size() < b.components.size()) return std::nullopt;
    for (std::size_t i = 0; i < b.components.size(); ++i) {
        if (!(parsed_.components[i] == b.components[i])) return std::nullopt;
    }
    std::string rest;
    for (std::size_t i = b.components.size(); i < parsed_.components.size(); ++i) {
        if (!rest.empty()) rest += '\\';
        rest += parsed_.components[i].text;
    }
    return rest;
}

// The folder checked is the ancestor just below the root, such as `C:\x` for `C:\x\y\z`. A root,
// or a path whose top folder is missing or not a link, is returned unchanged, while a failed
// lookup is returned as an error.
Result<AbsolutePathBuf> AbsolutePathBuf::normalize_system_aliases() const {
    std::optional<AbsolutePathBuf> top;
    for (const auto& ancestor : ancestors()) {
        auto parent = ancestor.parent();
        if (parent && !parent->parent()) {
            top = ancestor;
            break;
        }
    }
    if (!top) return *this;
    TRY_ASSIGN(const auto meta, os::symlink_metadata(top->as_str()));
    if (!meta || meta->kind != os::FileKind::symlink) return *this;
    TRY_ASSIGN(const std::string target, canonical_plain(top->as_str()));
    // This cannot be nullopt, because `top` is an ancestor of this path.
    const std::string rest = *strip_prefix(*top);
    const WindowsPath joined = WindowsPath::parse(target).joined(WindowsPath::parse(rest));
    return from_absolute_path(joined.to_string());
}

Result<json::Value> to_json(const AbsolutePathBuf& path) {
    if (!utf::valid_utf8(path.as_str())) return fail("path contains invalid UTF-8 characters");
    return json::Value(path.as_str());
}

// With a base set, relative text resolves against it and absolute text replaces it; the base
// itself goes through from_absolute_path, so a relative base resolves against the current
// directory. With no base, relative text fails rather than using the current directory.
Result<AbsolutePathBuf> absolute_path_from_json(const json::Value& value) {
    if (!value.is_string()) {
        return fail("invalid type: " + std::string(json::type_name(value)) + ", expected a string");
    }
    const auto& text = value.get_ref<const std::string&>();
    if (auto base = AbsolutePathBufGuard::deserialization_base()) {
        TRY_ASSIGN(const AbsolutePathBuf base_path, AbsolutePathBuf::from_absolute_path(*base));
        return AbsolutePathBuf::resolve_path_against_base(text, base_path);
    }
    if (!simplified_parse(text).is_absolute()) return fail("AbsolutePathBuf deserialized without a base path");
    return AbsolutePathBuf::from_absolute_path(text);
}

// Both values are replaced even when nullopt, so an inner guard hides an outer guard's values
// until it ends; guards must end in reverse order.
AbsolutePathBufGuard::AbsolutePathBufGuard(std::optional<std::string> base, std::optional<std::string> home)
    : previous_base_(std::exchange(t_base, std::move(base))), previous_home_(std::exchange(t_home, std::move(home))) {}

AbsolutePathBufGuard::~AbsolutePathBufGuard() {
    t_base = std::move(previous_base_);
    t_home = std::move(previous_home_);
}

std::optional<std::string> AbsolutePathBufGuard::deserialization_base() { return t_base; }
std::optional<std::string> AbsolutePathBufGuard::home_directory() { return t_home; }

// With home `C:\Users\me`, `~\docs` becomes `C:\Users\me\docs` and `~` alone returns the home text
// as it is. `~user`, or a missing home and profile folder, leaves the text unchanged.
std::string maybe_expand_home_directory(std::string_view path) {
    if (!utf::valid_utf8(path) || !path.starts_with('~')) return std::string(path);
    const std::string_view rest = path.substr(1);
    if (!rest.empty() && !is_windows_separator(rest.front())) return std::string(path);  // `~user`
    std::optional<std::string> home = AbsolutePathBufGuard::home_directory();
    if (!home) {
        auto profile = os::user_profile_folder();
        if (!profile) return std::string(path);
        home = std::move(*profile);
    }
    if (rest.empty()) return *home;
    // Only the run of the separator that follows `~` is stripped: `~/\x`
    // keeps its backslash and so names a rooted path.
    const char sep = rest.front();
    // `~//x` skips both slashes and gives home plus `x`. `~/\x` leaves `\x`, which is rooted, so
    // only the home's drive is kept: `C:\x`.
    std::size_t skip = 0;
    while (skip < rest.size() && rest[skip] == sep) ++skip;
    return WindowsPath::parse(*home).joined(WindowsPath::parse(rest.substr(skip))).to_string();
}

// A failure to build the logical path is returned as the error, while a failed canonicalisation
// falls back to the logical text. When the two parse equal, the canonical text is returned.
Result<std::string> canonicalize_preserving_symlinks(std::string_view path) {
    TRY_ASSIGN(const AbsolutePathBuf logical, AbsolutePathBuf::from_absolute_path(path));
    auto canonical = canonical_plain(path);
    if (!canonical) return logical.as_str();
    if (should_preserve_logical_path(logical) && !(WindowsPath::parse(*canonical) == logical.parsed())) {
        return logical.as_str();
    }
    return *canonical;
}

}  // namespace pnl::permissions
