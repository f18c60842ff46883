/*
 * Gathers the read and write roots for a sandbox launch and passes them through filters that
 * compare paths by lower-cased, slash-separated keys of their canonical form. Candidates come from
 * the resolved permissions, the helper folder, the platform defaults and the profile's children.
 * canonical_existing turns them into canonical paths and drops missing ones. apply_profile_filters
 * then expands and screens profile entries, and the write chain also removes the launcher's state
 * folders and roots that no longer canonicalise. build_payload_roots runs the write chain before
 * the read chain, and every step can record what it removed, with a step name, into an optional
 * trace that is skipped when null.
 */
#include "sandbox/root_gathering.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/ascii.hpp"
#include "common/path_text.hpp"
#include "common/utf.hpp"
#include "os/directory.hpp"
#include "os/env.hpp"
#include "os/file_store.hpp"
#include "os/filesystem.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/glob.hpp"
#include "sandbox/acl.hpp"
#include "sandbox/ssh_config.hpp"

namespace pnl::sandbox {

using permissions::WindowsPath;

namespace {

bool is_sensitive_profile_name(std::string_view name) {
    // Matching ignores ASCII case, so ".SSH" and ".Ssh" are caught like ".ssh".
    return std::any_of(kSensitiveProfileNames.begin(), kSensitiveProfileNames.end(),
                       [&](std::string_view s) { return ascii_iequal(s, name); });
}

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Names that Windows takes for devices in any folder, with or without an
// extension.
bool is_reserved_device_name(std::string_view component) {
    // Only the text before the first dot counts and trailing spaces are dropped, so "nul.txt" and
    // "CON .log" both reduce to a device stem.
    std::string_view stem = component.substr(0, component.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (ascii_iequal(stem, device)) return true;
    }
    // COM and LPT names take a single digit 1 to 9: "LPT1" matches, "COM0" and "COM10" do not.
    if (stem.size() == 4 && (ascii_iequal(stem.substr(0, 3), "COM") || ascii_iequal(stem.substr(0, 3), "LPT")) &&
        stem[3] >= '1' && stem[3] <= '9') {
        return true;
    }
    return false;
}

// The removals from `before` to `after` (each element counted), recorded
// under `step`; `name_of` may give a finer reason for one path.
template <class Reason>
void record_removed(RootTrace* trace, const PathList& before, const PathList& after, Reason reason) {
    if (trace == nullptr) return;
    // Counts what survives, so removal is a multiset difference: before [a, a, b] and after [a]
    // records the second a and b, and a step that only reorders records nothing.
    std::map<std::string, std::size_t> remaining;
    for (const auto& p : after) ++remaining[p];
    for (const auto& p : before) {
        auto it = remaining.find(p);
        if (it != remaining.end() && it->second > 0) {
            --it->second;
        } else {
            trace->push_back({p, std::string(reason(p))});
        }
    }
}

void record_step(RootTrace* trace, const PathList& before, const PathList& after, std::string_view step) {
    record_removed(trace, before, after, [&](const std::string&) { return step; });
}

// Keeps the first of each exact text in input order; spellings that differ only in case or
// separators are not merged here.
PathList dedup_exact(const PathList& paths) {
    PathList out;
    std::set<std::string> seen;
    for (const auto& p : paths) {
        if (seen.insert(p).second) out.push_back(p);
    }
    return out;
}

// True for an absolute path with no components below its prefix, such as a drive root.
bool has_no_parent(std::string_view path) {
    const WindowsPath parsed = WindowsPath::parse(path);
    return parsed.is_absolute() && parsed.components.empty();
}

std::optional<std::string> child_name_by_key(std::string_view path_key, std::string_view profile_prefix) {
    // Example: prefix "c:/users/u/" and key "c:/users/u/.ssh/id" give ".ssh"; the key "c:/users/u"
    // lacks the trailing slash and gives nullopt, as does any key outside the profile.
    if (!path_key.starts_with(profile_prefix)) return std::nullopt;
    std::string_view rest = path_key.substr(profile_prefix.size());
    rest = rest.substr(0, rest.find('/'));
    // A key equal to the prefix, trailing slash included, has no child name.
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace

// ---- Paths and keys ---------------------------------------------------------

UserProfile launcher_user_profile() {
    auto value = os::env_var(kUserProfileVariable);
    // An unset variable and one that is not valid UTF-8 both give nullopt.
    if (!value || !utf::valid_utf8(*value)) return std::nullopt;
    return value;
}

bool plain_form_is_faithful(std::string_view plain) {
    // MAX_PATH counts the terminating zero.
    if (plain.size() >= 260) return false;
    const WindowsPath parsed = WindowsPath::parse(plain);
    // Only a rooted drive path or a share is plain text that the system reads
    // back as that file; anything else (a device or verbatim prefix left
    // over, a drive-relative path) is not.
    if (!parsed.prefix || !parsed.has_root() ||
        (parsed.prefix->kind != permissions::PrefixKind::disk && parsed.prefix->kind != permissions::PrefixKind::unc)) {
        return false;
    }
    // Past "C:" or the leading "\\\\": a share's server and share are names
    // too, and checked as such.
    std::string_view rest = plain.substr(2);
    // A verbatim path passes "/" on as a character and keeps an empty
    // component; plain text makes the first a separator and drops the second.
    if (rest.find('/') != std::string_view::npos || rest.find("\\\\") != std::string_view::npos) return false;
    // Example: "C:\Data\report." fails on the trailing dot and "C:\Data\aux.log" on the device
    // name, while "C:\Data\report.txt" passes every test.
    while (!rest.empty()) {
        while (!rest.empty() && is_separator(rest.front())) rest.remove_prefix(1);
        const auto end = std::find_if(rest.begin(), rest.end(), is_separator);
        const std::string_view component = rest.substr(0, static_cast<std::size_t>(end - rest.begin()));
        rest.remove_prefix(component.size());
        if (component.empty()) continue;
        if (component == "." || component == "..") return false;
        // Plain text trims trailing dots and spaces from a component, so such a name would be read
        // back as another file.
        if (component.back() == '.' || component.back() == ' ') return false;
        if (is_reserved_device_name(component)) return false;
        for (const char c : component) {
            // Control characters and <>:"|?* are rejected; a colon past the drive letter would be
            // read as a stream name.
            if (static_cast<unsigned char>(c) < 0x20 || std::string_view(R"(<>:"|?*)").find(c) != std::string_view::npos) {
                return false;
            }
        }
    }
    return true;
}

std::optional<std::string> try_canonicalize_path(std::string_view path) {
    auto canonical = os::canonical_path(path);
    if (!canonical) return std::nullopt;
    // The plain form is used only when it reads back as the same object; otherwise the verbatim
    // canonical text is returned.
    if (auto plain = permissions::normalize_windows_device_path(*canonical); plain && plain_form_is_faithful(*plain)) {
        return *plain;
    }
    return std::move(*canonical);
}

std::string canonicalize_path(std::string_view path) {
    auto canonical = try_canonicalize_path(path);
    // Falling back to the input means a missing path is keyed by its own spelling, not by any
    // target.
    return canonical ? std::move(*canonical) : std::string(path);
}

namespace {

// A key has one form whatever the path's length: the system names a path of
// 260 characters or more in its verbatim form (\\?\C:\..., \\?\UNC\...),
// and a key that kept that form would meet none of the prefix filters,
// whose keys are plain.
std::string plain_key_text(std::string_view path) {
    if (auto plain = permissions::normalize_windows_device_path(path)) return std::move(*plain);
    return std::string(path);
}

}  // namespace

std::string lexical_path_key(std::string_view path) {
    // Example: "C:\Work\Repo\" becomes "c:/work/repo"; a drive root "C:\" becomes just "c:", which
    // is why containment checks append "/".
    std::string key = ascii_lowercase(plain_key_text(path));
    std::replace(key.begin(), key.end(), '\\', '/');
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

std::string canonical_path_key(std::string_view path) {
    // Unlike lexical_path_key this touches the disk and keeps any trailing separator; a path that
    // cannot be canonicalised falls back to its own text.
    std::string key = plain_key_text(canonicalize_path(path));
    std::replace(key.begin(), key.end(), '\\', '/');
    for (char& c : key) c = ascii_to_lower(c);
    return key;
}

namespace {

// The key of a path that need not exist yet: its nearest existing ancestor
// canonicalised (links followed) with the rest appended. A file the ssh
// configuration names through a linked folder, before the file is made,
// belongs to the folder the link leads to; keyed by its own spelling it
// would be charged to the link's name and leave the real folder writable.
std::string effective_path_key(std::string_view path) {
    const auto abs = permissions::AbsolutePathBuf::from_absolute_path(path);
    // A path that is not absolute falls back to the plain canonical key.
    if (!abs) return canonical_path_key(path);
    for (const auto& ancestor : abs->ancestors()) {
        const auto canonical = try_canonicalize_path(ancestor.as_str());
        if (!canonical) continue;
        const auto rest = abs->strip_prefix(ancestor);
        if (!rest) continue;
        std::string key = rest->empty() ? *canonical : WindowsPath::parse(*canonical).joined(WindowsPath::parse(*rest)).to_string();
        std::replace(key.begin(), key.end(), '\\', '/');
        return ascii_lowercase(key);
    }
    // Reached when no ancestor can be canonicalised.
    return canonical_path_key(path);
}

}  // namespace

// Example: "c:/users/u//" and "c:/users/u" both give "c:/users/u/", so a sibling key such as
// "c:/users/u2" never matches the prefix.
std::string key_prefix_inside(std::string_view dir_key) {
    std::string prefix(dir_key);
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return prefix + "/";
}

bool path_exists(std::string_view path) { return os::canonical_path(path).has_value(); }

// Order: raw prefix text first, then a rootless path before a rooted one, then components as
// case-sensitive text, so a path sorts before its own children.
bool path_less(std::string_view a, std::string_view b) {
    const WindowsPath pa = WindowsPath::parse(a);
    const WindowsPath pb = WindowsPath::parse(b);
    const std::string prefix_a = pa.prefix ? pa.prefix->raw : std::string();
    const std::string prefix_b = pb.prefix ? pb.prefix->raw : std::string();
    if (prefix_a != prefix_b) return prefix_a < prefix_b;
    if (pa.has_root() != pb.has_root()) return !pa.has_root();
    return std::lexicographical_compare(pa.components.begin(), pa.components.end(), pb.components.begin(),
                                        pb.components.end(),
                                        [](const auto& x, const auto& y) { return x.text < y.text; });
}

// ---- Gathering --------------------------------------------------------------

PathList canonical_existing(const PathList& paths, RootTrace* trace) {
    PathList out;
    for (const auto& path : paths) {
        if (auto canonical = try_canonicalize_path(path)) {
            out.push_back(std::move(*canonical));
        } else if (trace != nullptr) {
            trace->push_back({path, std::string(kRemovedMissing)});
        }
    }
    return out;
}

PathList gather_helper_read_roots(std::string_view quarn_home, SetupRuntime runtime, HelperBinDir helper_bin_dir) {
    if (runtime == SetupRuntime::registered) return {};
    std::string dir = join_path(quarn_home, kHelperBinDirName);
    // A folder that cannot be made is simply not granted: canonical_existing
    // drops it later.
    if (helper_bin_dir == HelperBinDir::create) (void)os::create_directories(dir);
    return {std::move(dir)};
}

PathList profile_read_roots(std::string_view profile) {
    auto names = os::list_directory_names(profile);
    // An unlistable profile yields the profile itself; expansion reinserts it unchanged and
    // filter_user_profile_root removes it, so no profile child is granted from that listing.
    if (!names) return {std::string(profile)};
    PathList out;
    for (const auto& name : *names) {
        if (!is_sensitive_profile_name(name)) out.push_back(join_path(profile, name));
    }
    return out;
}

PathList gather_read_roots(const RootRequest& request, SetupRuntime runtime, RootTrace* trace) {
    // Symbolic read access to the root switches to the broad gathering; otherwise only the helper
    // folder, optional platform defaults and the readable roots for cwd are used.
    if (request.permissions.has_symbolic_root_read_access(request.cwd)) {
        return gather_full_read_roots_for_permissions(request, runtime, trace);
    }
    PathList roots = gather_helper_read_roots(request.quarn_home, runtime, request.helper_bin_dir);
    if (request.permissions.include_platform_defaults()) {
        roots.insert(roots.end(), kPlatformDefaultReadRoots.begin(), kPlatformDefaultReadRoots.end());
    }
    for (auto& root : request.permissions.readable_roots_for_cwd(request.cwd)) roots.push_back(std::move(root));
    return canonical_existing(roots, trace);
}

PathList gather_full_read_roots_for_permissions(const RootRequest& request, SetupRuntime runtime, RootTrace* trace) {
    PathList roots = gather_helper_read_roots(request.quarn_home, runtime, request.helper_bin_dir);
    // Platform defaults are added unconditionally here, unlike gather_read_roots, which checks
    // include_platform_defaults.
    roots.insert(roots.end(), kPlatformDefaultReadRoots.begin(), kPlatformDefaultReadRoots.end());
    if (request.user_profile) {
        for (auto& child : profile_read_roots(*request.user_profile)) roots.push_back(std::move(child));
    }
    // The working directory and every writable root are readable as well.
    roots.push_back(request.cwd);
    for (auto& writable : request.permissions.writable_roots_for_cwd(request.cwd, request.env)) {
        roots.push_back(std::move(writable.root));
    }
    // A drive root that holds the working directory would make the whole
    // drive readable through the grant; the children granted above suffice.
    const std::string cwd_key = lexical_path_key(request.cwd);
    for (auto& readable : request.permissions.readable_roots_for_cwd(request.cwd)) {
        const std::string root_key = lexical_path_key(readable);
        const bool contains_cwd = cwd_key == root_key || cwd_key.starts_with(root_key + "/");
        if (has_no_parent(readable) && contains_cwd) continue;
        roots.push_back(std::move(readable));
    }
    return canonical_existing(roots, trace);
}

PathList gather_write_roots_for_permissions(const ResolvedWindowsSandboxPermissions& permissions, std::string_view cwd,
                                            const Environment& env, RootTrace* trace) {
    PathList roots;
    for (auto& writable : permissions.writable_roots_for_cwd(cwd, env)) roots.push_back(std::move(writable.root));
    const PathList existing = canonical_existing(roots, trace);
    // Entries are canonical by now, so two spellings of one folder meet as the same text; the
    // dropped copies are traced as duplicates.
    PathList out = dedup_exact(existing);
    record_step(trace, existing, out, kRemovedDuplicate);
    return out;
}

namespace {

// The profile filters shared by the read and the write chain, each step
// traced under its own name.
PathList apply_profile_filters(PathList roots, const UserProfile& profile, RootTrace* trace) {
    // Expansion runs first so a granted profile becomes its children before the profile root
    // filter could drop it whole; the children then pass the sensitive-name and ssh filters.
    PathList next = expand_user_profile_root(roots, profile);
    const std::string profile_key = profile ? canonical_path_key(*profile) : std::string();
    // A removed entry whose key is the profile's was expanded; any other removal here came from
    // expansion's key dedup. Children that expansion adds are not traced, since only removals are.
    record_removed(trace, roots, next, [&](const std::string& p) {
        return profile && canonical_path_key(p) == profile_key ? kRemovedProfileExpanded : kRemovedDuplicate;
    });
    roots = std::move(next);

    // Catches a profile that survived expansion, which happens when its folder could not be
    // listed.
    next = filter_user_profile_root(roots, profile);
    record_step(trace, roots, next, kRemovedProfileRoot);
    roots = std::move(next);

    next = filter_user_profile_root_exclusions(roots, profile);
    record_step(trace, roots, next, kRemovedSensitiveProfileName);
    roots = std::move(next);

    next = filter_ssh_config_dependency_roots(roots, profile);
    record_step(trace, roots, next, kRemovedSshDependency);
    return next;
}

}  // namespace

PathList effective_write_roots_for_permissions(const RootRequest& request, const std::optional<PathList>& override_roots,
                                               RootTrace* trace) {
    // Override roots skip the exact dedup of the gathered path; the keyed dedup inside expansion
    // still merges them when a profile is known.
    PathList roots = override_roots ? canonical_existing(*override_roots, trace)
                                    : gather_write_roots_for_permissions(request.permissions, request.cwd, request.env, trace);
    roots = apply_profile_filters(std::move(roots), request.user_profile, trace);

    // State folders are filtered only on this write chain; the read chain never runs this step.
    PathList next = filter_sensitive_write_roots(roots, request.quarn_home);
    record_step(trace, roots, next, kRemovedStateDir);
    roots = std::move(next);

    // Runs last because expanded profile children enter as joined text, not canonical paths; a
    // child that cannot be canonicalised, or a root gone since gathering, is dropped here.
    next = filter_uncheckable_write_roots(roots);
    record_step(trace, roots, next, kRemovedUncheckable);
    return next;
}

PathList effective_write_roots_for_setup(const RootRequest& request, const std::optional<PathList>& override_roots,
                                         RootTrace* trace) {
    // Runs the same chain as effective_write_roots_for_permissions.
    return effective_write_roots_for_permissions(request, override_roots, trace);
}

// ---- Filters ----------------------------------------------------------------

PathList expand_user_profile_root(const PathList& roots, const UserProfile& profile) {
    if (!profile) return roots;
    return expand_user_profile_root_for(roots, *profile);
}

PathList expand_user_profile_root_for(const PathList& roots, std::string_view profile) {
    const std::string profile_key = canonical_path_key(profile);
    std::vector<std::pair<std::string, std::string>> keyed;
    for (const auto& root : roots) {
        std::string key = canonical_path_key(root);
        if (key == profile_key) {
            for (auto& child : profile_read_roots(profile)) {
                std::string child_key = canonical_path_key(child);
                keyed.emplace_back(std::move(child_key), std::move(child));
            }
        } else {
            keyed.emplace_back(std::move(key), root);
        }
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    PathList out;
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        if (i > 0 && keyed[i].first == keyed[i - 1].first) continue;
        out.push_back(std::move(keyed[i].second));
    }
    return out;
}

PathList filter_user_profile_root(const PathList& roots, const UserProfile& profile) {
    if (!profile) return roots;
    const std::string profile_key = canonical_path_key(*profile);
    PathList out;
    for (const auto& root : roots) {
        // Equality only: roots inside the profile are kept here.
        if (canonical_path_key(root) != profile_key) out.push_back(root);
    }
    return out;
}

PathList filter_user_profile_root_exclusions(const PathList& roots, const UserProfile& profile) {
    if (!profile) return roots;
    PathList out;
    for (const auto& root : roots) {
        if (!is_user_profile_root_exclusion(root, *profile)) out.push_back(root);
    }
    return out;
}

PathList filter_ssh_config_dependency_roots(const PathList& roots, const UserProfile& profile) {
    if (!profile) return roots;
    const SshConfigDependencies dependencies = ssh_config_dependencies(*profile);
    const std::string prefix = key_prefix_inside(canonical_path_key(*profile));
    std::set<std::string> dependency_children;
    for (const auto& dep : dependencies.paths) {
        // Only the first component below the profile is kept, so one dependency anywhere inside a
        // child marks that whole child.
        if (auto child = child_name_by_key(effective_path_key(dep), prefix)) dependency_children.insert(std::move(*child));
    }
    PathList out;
    for (const auto& root : roots) {
        const auto child = child_name_by_key(canonical_path_key(root), prefix);
        // Keys are already lower case, so set lookup compares ignoring ASCII case.
        const bool dependency = child && (!dependencies.complete || dependency_children.contains(*child));
        if (!dependency) out.push_back(root);
    }
    return out;
}

PathList filter_sensitive_write_roots(const PathList& roots, std::string_view quarn_home) {
    const std::string home_key = canonical_path_key(quarn_home);
    std::vector<std::string> state_keys;
    for (const auto name : kSandboxStateDirNames) state_keys.push_back(canonical_path_key(join_path(quarn_home, name)));
    PathList out;
    for (const auto& root : roots) {
        const std::string key = canonical_path_key(root);
        // The home itself is sensitive only as an exact match, while each state folder also covers
        // everything inside it.
        bool sensitive = key == home_key;
        for (const auto& state : state_keys) {
            // Example: with home C:\Q the root C:\Q\.sandbox\logs matches the prefix
            // "c:/q/.sandbox/", while C:\Q\.sandbox-binx matches no state key or prefix.
            if (key == state || key.starts_with(key_prefix_inside(state))) sensitive = true;
        }
        if (!sensitive) out.push_back(root);
    }
    return out;
}

PathList filter_uncheckable_write_roots(const PathList& roots) {
    PathList out;
    for (const auto& root : roots) {
        // The root's own text is kept, not the canonical form just computed.
        if (try_canonicalize_path(root)) out.push_back(root);
    }
    return out;
}

std::optional<std::string> user_profile_child_name(std::string_view path, std::string_view profile) {
    return child_name_by_key(canonical_path_key(path), key_prefix_inside(canonical_path_key(profile)));
}

bool is_user_profile_root_exclusion(std::string_view path, std::string_view profile) {
    const auto child = user_profile_child_name(path, profile);
    // Only the first component is checked, so a nested name such as Documents\.ssh does not count
    // here.
    return child && is_sensitive_profile_name(*child);
}

bool is_ssh_config_dependency_root(std::string_view path, std::string_view profile, const PathList& dependencies) {
    const auto child = user_profile_child_name(path, profile);
    if (!child) return false;
    const std::string prefix = key_prefix_inside(canonical_path_key(profile));
    // Unlike filter_ssh_config_dependency_roots this ignores completeness and compares child names
    // with ascii_iequal against the given list.
    return std::any_of(dependencies.begin(), dependencies.end(), [&](const std::string& dep) {
        const auto dep_child = child_name_by_key(effective_path_key(dep), prefix);
        return dep_child && ascii_iequal(*dep_child, *child);
    });
}

// ---- The setup payload --------------------------------------------------------

PayloadRoots build_payload_roots(const RootRequest& request, const SetupRootOverrides& overrides, SetupRuntime runtime,
                                 RootTrace* read_trace, RootTrace* write_trace) {
    PayloadRoots out;
    // Write roots come first because the read loop below drops any read root that is also among
    // them.
    out.write_roots = effective_write_roots_for_setup(request, overrides.write_roots, write_trace);

    PathList read;
    if (overrides.read_roots) {
        // Override read roots still get the helper folder, and platform defaults only when asked.
        PathList listed = gather_helper_read_roots(request.quarn_home, runtime, request.helper_bin_dir);
        if (overrides.read_roots_include_platform_defaults) {
            listed.insert(listed.end(), kPlatformDefaultReadRoots.begin(), kPlatformDefaultReadRoots.end());
        }
        listed.insert(listed.end(), overrides.read_roots->begin(), overrides.read_roots->end());
        read = canonical_existing(listed, read_trace);
    } else {
        read = gather_read_roots(request, runtime, read_trace);
    }
    read = apply_profile_filters(std::move(read), request.user_profile, read_trace);

    // A root both readable and writable is granted once, as a write root.
    const std::set<std::string> writes(out.write_roots.begin(), out.write_roots.end());
    std::vector<WindowsPath> denied;
    if (overrides.deny_read_paths) {
        // Deny paths are parsed from their canonical keys, the same form the read roots are
        // compared in below.
        for (const auto& deny : *overrides.deny_read_paths) denied.push_back(WindowsPath::parse(canonical_path_key(deny)));
    }
    for (auto& root : read) {
        if (writes.contains(root)) {
            if (read_trace != nullptr) read_trace->push_back({root, std::string(kRemovedAlsoWriteRoot)});
            continue;
        }
        const WindowsPath key = WindowsPath::parse(canonical_path_key(root));
        // A read root is dropped when a deny path equals it or lies above it, component by
        // component: deny c:/data drops c:/data and c:/data/x but not c:/database or c:/, so a
        // root that merely contains a deny path stays readable.
        const bool under_deny = std::any_of(denied.begin(), denied.end(), [&](const WindowsPath& deny) {
            // Prefixes must agree: a drive path never falls under a share deny.
            if (deny.prefix.has_value() != key.prefix.has_value()) return false;
            if (deny.prefix && deny.prefix->raw != key.prefix->raw) return false;
            if (deny.components.size() > key.components.size()) return false;
            return std::equal(deny.components.begin(), deny.components.end(), key.components.begin());
        });
        if (under_deny) {
            if (read_trace != nullptr) read_trace->push_back({root, std::string(kRemovedDenyRead)});
            continue;
        }
        out.read_roots.push_back(std::move(root));
    }
    return out;
}

PathList build_payload_deny_read_paths(const std::optional<PathList>& override_paths) {
    // Passed through as given, without canonicalisation.
    return override_paths ? *override_paths : PathList();
}

PathList build_payload_deny_write_paths(const RootRequest& request, const std::optional<PathList>& override_paths) {
    PathList out;
    if (override_paths) {
        for (const auto& path : *override_paths) {
            // A link is denied as an object too: its target's entry alone
            // would leave the link to be removed and replaced.
            const auto meta = os::symlink_metadata(path);
            // The link path is added only when the lookup succeeds and finds a link; every
            // override also gets its canonical form.
            if (meta && meta->has_value() && (*meta)->kind == os::FileKind::symlink) out.push_back(path);
            out.push_back(canonicalize_path(path));
        }
    }
    // The permissions' own deny list follows the overrides, as given.
    for (const auto& deny : compute_allow_paths_for_permissions(request.permissions, request.cwd, request.env).deny) {
        out.push_back(deny);
    }
    return out;
}

}  // namespace pnl::sandbox
