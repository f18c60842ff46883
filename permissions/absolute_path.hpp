// AbsolutePathBuf: an absolute, lexically normalised Windows path, and the
// Windows path rules it rests on (prefixes, roots, components), written here
// in portable code so that every platform parses paths the same way.
//
// Holding a value proves the path has a prefix and a root, no `.` or `..`
// component, single backslash separators and no trailing separator; so the
// permission model can compare and nest paths component by component without
// touching the disk. The two operations that do touch the disk, where symbolic
// links matter, are canonicalize_preserving_symlinks and
// AbsolutePathBuf::normalize_system_aliases.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pnl::permissions {

// ---- Windows path syntax -------------------------------------------------

enum class PrefixKind {
    verbatim,       // \\?\name
    verbatim_unc,   // \\?\UNC\server\share
    verbatim_disk,  // \\?\C:\ (only with a backslash after the colon)
    device_ns,      // \\.\name
    unc,            // \\server\share
    disk,           // C:
};

struct WindowsPrefix {
    PrefixKind kind = PrefixKind::disk;
    std::string raw;     // the prefix text as written
    char drive = 0;      // upper case, for disk and verbatim_disk
    std::string first;   // server, or the verbatim / device name
    std::string second;  // share
    [[nodiscard]] bool verbatim() const {
        return kind == PrefixKind::verbatim || kind == PrefixKind::verbatim_unc || kind == PrefixKind::verbatim_disk;
    }
    // Every prefix but a plain drive implies a root.
    [[nodiscard]] bool implicit_root() const { return kind != PrefixKind::disk; }
    friend bool operator==(const WindowsPrefix& a, const WindowsPrefix& b);
};

enum class ComponentKind { parent, normal };

struct PathComponent {
    ComponentKind kind = ComponentKind::normal;
    std::string text;
    friend bool operator==(const PathComponent&, const PathComponent&) = default;
};

// A path split the way Windows reads it. `.` components are dropped: nothing
// here gives them a meaning.
struct WindowsPath {
    std::optional<WindowsPrefix> prefix;
    bool physical_root = false;  // a separator right after the prefix
    std::vector<PathComponent> components;

    static WindowsPath parse(std::string_view text);
    [[nodiscard]] bool has_root() const { return physical_root || (prefix && prefix->implicit_root()); }
    [[nodiscard]] bool is_absolute() const { return prefix.has_value() && has_root(); }
    // The text rebuilt from the components: backslash separators, no trailing
    // separator, the prefix as written.
    [[nodiscard]] std::string to_string() const;
    // `..` applied lexically (never above the root), as normalize_path does.
    [[nodiscard]] WindowsPath normalized() const;
    // The platform's join: an absolute `other` (or one with a prefix)
    // replaces this path, a rooted one keeps only this prefix, a relative one
    // is appended.
    [[nodiscard]] WindowsPath joined(const WindowsPath& other) const;
    friend bool operator==(const WindowsPath&, const WindowsPath&) = default;
};

[[nodiscard]] bool is_windows_separator(char c);
// Letter, colon, separator.
[[nodiscard]] bool is_windows_drive_absolute_path(std::string_view text);
// `\\?\UNC\x` and `\\.\UNC\x` (or `\\.\UNC/x`) become `\\x`; `\\?\C:\x` and
// `\\.\C:\x` become `C:\x`; repeated until nothing applies; nullopt when
// nothing was simplified.
[[nodiscard]] std::optional<std::string> normalize_windows_device_path(std::string_view text);
// The same, returning the text unchanged when nothing applies.
[[nodiscard]] std::string normalize_path_for_platform(std::string_view text);

// ---- AbsolutePathBuf -------------------------------------------------------

class AbsolutePathAncestors;

class AbsolutePathBuf {
public:
    // Home expansion, device-path simplification, then absolutising against
    // the current directory: accepts relative text too.
    [[nodiscard]] static Result<AbsolutePathBuf> from_absolute_path(std::string_view path);
    // Home expansion and device-path simplification; relative text fails with
    // "path is not absolute: <path>".
    [[nodiscard]] static Result<AbsolutePathBuf> from_absolute_path_checked(std::string_view path);
    [[nodiscard]] static AbsolutePathBuf resolve_path_against_base(std::string_view path,
                                                                   const AbsolutePathBuf& base);

    // An absolute `path` replaces this one; a relative one is appended with
    // `..` applied lexically.
    [[nodiscard]] AbsolutePathBuf join(std::string_view path) const;

    [[nodiscard]] const std::string& as_str() const { return text_; }
    [[nodiscard]] const WindowsPath& parsed() const { return parsed_; }
    // The path without its last component; nullopt at a root.
    [[nodiscard]] std::optional<AbsolutePathBuf> parent() const;
    // The path itself, then each parent in turn, made one at a time.
    [[nodiscard]] AbsolutePathAncestors ancestors() const;
    [[nodiscard]] std::optional<std::string> file_name() const;
    // Component-wise prefix test, case-sensitive.
    [[nodiscard]] bool starts_with(const AbsolutePathBuf& base) const;
    // The components below `base`, joined by backslashes; nullopt unless this
    // path starts with `base`.
    [[nodiscard]] std::optional<std::string> strip_prefix(const AbsolutePathBuf& base) const;

    // A symbolically linked top-level folder replaced by its target.
    [[nodiscard]] Result<AbsolutePathBuf> normalize_system_aliases() const;

    [[nodiscard]] std::string debug_string() const { return "AbsolutePathBuf(\"" + text_ + "\")"; }

    // Native path equality: component by component, case-sensitive.
    friend bool operator==(const AbsolutePathBuf& a, const AbsolutePathBuf& b) { return a.parsed_ == b.parsed_; }

private:
    friend class AbsolutePathAncestors;
    explicit AbsolutePathBuf(WindowsPath parsed);
    // For a path taken from a valid one by dropping its last components: it
    // keeps every invariant, so the text is rebuilt without parsing again.
    struct Trusted {};
    AbsolutePathBuf(Trusted, WindowsPath parsed);
    WindowsPath parsed_;
    std::string text_;
};

// The ancestors of a path, nearest first, ending with its root. Each is made
// when the walk reaches it and dropped when it moves on: a path of n
// components never holds n copies of itself at once, however deep a policy
// entry is.
class AbsolutePathAncestors {
public:
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = AbsolutePathBuf;
        using difference_type = std::ptrdiff_t;
        using pointer = const AbsolutePathBuf*;
        using reference = const AbsolutePathBuf&;

        iterator() = default;
        reference operator*() const { return *current_; }
        pointer operator->() const { return &*current_; }
        iterator& operator++();
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator& a, const iterator& b) { return a.remaining_ == b.remaining_; }

    private:
        friend class AbsolutePathAncestors;
        explicit iterator(const AbsolutePathBuf& path);
        std::optional<AbsolutePathBuf> current_;
        // Ancestors still to come, the current one included; 0 at the end.
        std::size_t remaining_ = 0;
    };

    explicit AbsolutePathAncestors(AbsolutePathBuf path) : path_(std::move(path)) {}
    [[nodiscard]] iterator begin() const { return iterator(path_); }
    [[nodiscard]] iterator end() const { return iterator(); }
    // The path and every parent: one more than its components.
    [[nodiscard]] std::size_t size() const { return path_.parsed().components.size() + 1; }
    [[nodiscard]] bool empty() const { return false; }
    [[nodiscard]] const AbsolutePathBuf& front() const { return path_; }
    // The last ancestor, the root, made directly.
    [[nodiscard]] AbsolutePathBuf back() const;

private:
    // The iterator's step: the last component dropped in place.
    static void drop_last_component(AbsolutePathBuf& path);
    AbsolutePathBuf path_;
};

// The per-thread settings read while deserialising: the base for relative
// text and an override of the home directory. Empty unless a guard is alive;
// a guard restores the previous values when it ends.
class AbsolutePathBufGuard {
public:
    AbsolutePathBufGuard(std::optional<std::string> base, std::optional<std::string> home);
    ~AbsolutePathBufGuard();
    AbsolutePathBufGuard(const AbsolutePathBufGuard&) = delete;
    AbsolutePathBufGuard& operator=(const AbsolutePathBufGuard&) = delete;

    [[nodiscard]] static std::optional<std::string> deserialization_base();
    [[nodiscard]] static std::optional<std::string> home_directory();

private:
    std::optional<std::string> previous_base_;
    std::optional<std::string> previous_home_;
};

// `~`, `~/x` and `~\x` with the home folder (the per-thread override, else
// the user's profile folder); anything else unchanged.
[[nodiscard]] std::string maybe_expand_home_directory(std::string_view path);

// The canonical form of `path` (links resolved, in plain drive or UNC form
// where possible), unless a symbolic link two or more levels below the root
// would be hidden by it: then the logical path. A failed canonicalisation
// also gives the logical path.
[[nodiscard]] Result<std::string> canonicalize_preserving_symlinks(std::string_view path);

}  // namespace pnl::permissions
