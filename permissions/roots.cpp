/*
 * Works out, from a sandbox policy and a working directory, which concrete roots are readable and
 * which are writable, and which places inside each writable root stay read-only.
 * resolved_entries_with_cwd turns path and special entries into absolute paths. The two root
 * getters then keep only entries whose declared access matches what a LocalFileSystemPolicyMatcher
 * resolves, normalize them through their nearest existing ancestor, and deduplicate them. For each
 * writable root, the metadata folders found on disk (.git, including the folder a gitdir pointer
 * file names, plus .agents, .quarn and .aws) and any read-only entries inside it or its aliases
 * become read-only subpaths. Problems with pointer files are reported to a process-wide diagnostic
 * sink, which may be set at any time.
 */
#include "permissions/roots.hpp"

#include <algorithm>
#include <span>
#include <mutex>

#include "os/env.hpp"
#include "os/files.hpp"
#include "os/filesystem.hpp"

namespace pnl::permissions {
namespace {

using SKind = FileSystemSpecialPath::Kind;

// Both set_diagnostic_sink and emit_error hold this lock, so the sink is never replaced while it
// is being called.
std::mutex g_sink_mutex;
DiagnosticSink g_sink;

void emit_error(const std::string& message) {
    std::lock_guard lock(g_sink_mutex);
    // With no sink installed, messages are dropped.
    if (g_sink) g_sink(message);
}

std::optional<os::FileKind> kind_at(const AbsolutePathBuf& path) {
    auto meta = os::symlink_metadata(path.as_str());
    // Does not follow links. A metadata error and an empty place both give nullopt.
    if (!meta || !meta->has_value()) return std::nullopt;
    return (*meta)->kind;
}

// What `path` leads to with every link followed; nullopt when nothing is
// there or it cannot be read.
std::optional<os::FileKind> followed_kind_at(const AbsolutePathBuf& path) {
    auto meta = os::metadata(path.as_str());
    if (!meta || !meta->has_value()) return std::nullopt;
    return (*meta)->kind;
}

// Whether a metadata folder inside a writable root is kept read-only. A link
// or junction is judged by what it leads to: host tools trust a linked folder
// as much as a real one, and a sandbox that could remove the link could put
// a folder of its own in its place. A link that cannot be followed (it leads
// nowhere, loops, or cannot be read), and a place whose metadata cannot be
// read at all, are kept read-only too: a read-only place takes away nothing
// the sandbox was granted, so the doubt costs nothing.
bool keep_read_only_as_folder(const AbsolutePathBuf& path) {
    const auto here = os::symlink_metadata(path.as_str());
    if (!here) return true;
    // An empty place is not protected; only a metadata error, handled above, is taken as doubt.
    if (!here->has_value()) return false;
    switch ((*here)->kind) {
        case os::FileKind::directory:
            return true;
        case os::FileKind::symlink: {
            const auto target = os::metadata(path.as_str());
            // A link counts as a folder when its target is a directory, is missing, or cannot be
            // read.
            return !target || !target->has_value() || (*target)->kind == os::FileKind::directory;
        }
        case os::FileKind::file:
        case os::FileKind::other:
            return false;
    }
    // Any kind not listed above is kept read-only.
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The first line of a git pointer file that has content: leading blank space
// skipped, read up to its line feed, the end of the file or
// kMaxGitPointerRead bytes, whichever comes first. The file is opened at its
// canonical place, so a `.git` link to a pointer file is read as the file.
Result<std::string> read_pointer_line(const AbsolutePathBuf& path) {
    TRY_ASSIGN(const std::string target, os::canonical_path(path.as_str()));
    // The file is opened at its canonical path, so a `.git` link to a pointer file is read as that
    // file.
    TRY_ASSIGN(const os::FileHandle file, os::open_pinned(target, false));
    std::string line;
    std::size_t consumed = 0;
    char buf[4096];
    while (consumed < kMaxGitPointerRead) {
        // Each read is capped so that the total never exceeds kMaxGitPointerRead.
        const std::size_t want = std::min(sizeof buf, kMaxGitPointerRead - consumed);
        TRY_ASSIGN(const std::size_t n, os::read_file(file, std::span<char>(buf, want)));
        if (n == 0) break;
        consumed += n;
        for (std::size_t i = 0; i < n; ++i) {
            // Skips whitespace, blank lines included, until content starts, so "\n\ngitdir: x\n"
            // yields "gitdir: x".
            if (line.empty() && is_space(buf[i])) continue;
            if (buf[i] == '\n') return line;
            line += buf[i];
        }
    }
    // When the file ends or the cap is reached before a line feed, the partial line is returned,
    // which may be empty.
    return line;
}

std::string trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

// A linear search, so deduplication takes quadratic time in the number of paths.
bool contains(const std::vector<AbsolutePathBuf>& list, const AbsolutePathBuf& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
}

}  // namespace

void set_diagnostic_sink(DiagnosticSink sink) {
    std::lock_guard lock(g_sink_mutex);
    g_sink = std::move(sink);
}

std::vector<ResolvedFileSystemEntry> resolved_entries_with_cwd(const FileSystemSandboxPolicy& policy, std::string_view cwd) {
    std::vector<ResolvedFileSystemEntry> out;
    // An invalid cwd drops only the special entries that need it; URI entries are still resolved.
    auto abs_cwd = AbsolutePathBuf::from_absolute_path(cwd);
    for (const auto& entry : policy.entries) {
        if (const auto* uri = std::get_if<PathUri>(&entry.path)) {
            // A URI with no absolute local path is dropped without any message.
            if (auto abs = uri->to_abs_path()) out.push_back({std::move(*abs), entry.access});
            continue;
        }
        const auto* special = std::get_if<FileSystemSpecialPath>(&entry.path);
        // Glob patterns and other path variants yield nothing here.
        if (special == nullptr) continue;
        switch (special->kind) {
            case SKind::Root:
                // The last ancestor is the filesystem root, so /home/u/p gives /.
                if (abs_cwd) out.push_back({abs_cwd->ancestors().back(), entry.access});
                break;
            case SKind::ProjectRoots:
                if (!abs_cwd) break;
                if (special->subpath) {
                    out.push_back({AbsolutePathBuf::resolve_path_against_base(*special->subpath, *abs_cwd), entry.access});
                } else {
                    out.push_back({*abs_cwd, entry.access});
                }
                break;
            case SKind::Tmpdir: {
                const auto tmpdir = os::env_var(kTmpdirVariable);
                // An unset or empty variable yields nothing, and a relative value fails the
                // absolute check and is dropped.
                if (!tmpdir || tmpdir->empty()) break;
                if (auto abs = AbsolutePathBuf::from_absolute_path(*tmpdir)) out.push_back({std::move(*abs), entry.access});
                break;
            }
            default:
                break;
        }
    }
    return out;
}

AbsolutePathBuf normalize_effective_absolute_path(const AbsolutePathBuf& path) {
    // Ancestors run from the path itself up to the root. The deepest one that exists is
    // canonicalized and the part that does not exist yet is joined back on, so a path not yet
    // created is still normalized through its existing parents.
    for (const auto& ancestor : path.ancestors()) {
        if (!kind_at(ancestor)) continue;
        auto canonical = canonicalize_preserving_symlinks(ancestor.as_str());
        if (!canonical) continue;
        const WindowsPath joined =
            WindowsPath::parse(*canonical).joined(WindowsPath::parse(*path.strip_prefix(ancestor)));
        // A join that is not absolute falls through to a higher ancestor.
        if (!joined.is_absolute()) continue;
        auto result = AbsolutePathBuf::from_absolute_path_checked(joined.to_string());
        if (result) return std::move(*result);
    }
    // When no ancestor can be canonicalized, the path comes back unchanged.
    return path;
}

// Keeps the first occurrence of each path and preserves the input order.
std::vector<AbsolutePathBuf> dedup_absolute_paths(const std::vector<AbsolutePathBuf>& paths, bool normalize) {
    std::vector<AbsolutePathBuf> out;
    for (const auto& p : paths) {
        AbsolutePathBuf candidate = normalize ? normalize_effective_absolute_path(p) : p;
        if (!contains(out, candidate)) out.push_back(std::move(candidate));
    }
    return out;
}

std::optional<AbsolutePathBuf> resolve_gitdir_from_file(const AbsolutePathBuf& path) {
    // The path must be named `.git` and must lead to a regular file once links are followed.
    if (followed_kind_at(path) != os::FileKind::file || path.file_name() != std::optional<std::string>(".git")) {
        return std::nullopt;
    }
    auto line = read_pointer_line(path);
    if (!line) {
        emit_error("Failed to read " + path.as_str() + " for gitdir pointer: " + line.error().display_chain());
        return std::nullopt;
    }
    const std::string text = trim(*line);
    const auto colon = text.find(':');
    // The key is taken from before the first colon, so "gitdir: C:/x" keeps "C:/x" whole as the
    // value.
    if (colon == std::string::npos || trim(std::string_view(text).substr(0, colon)) != "gitdir") {
        emit_error("Expected " + path.as_str() + " to contain a gitdir pointer, but it did not match `gitdir: <path>`.");
        return std::nullopt;
    }
    const std::string value = trim(std::string_view(text).substr(colon + 1));
    if (value.empty()) {
        emit_error("Expected " + path.as_str() + " to contain a gitdir pointer, but it was empty.");
        return std::nullopt;
    }
    const auto parent = path.parent();
    if (!parent) {
        emit_error("Unable to resolve parent directory for " + path.as_str() + ".");
        return std::nullopt;
    }
    // A relative value is resolved against the folder that holds `.git`; for example,
    // "../main/.git/worktrees/w" resolves from that folder.
    AbsolutePathBuf gitdir = AbsolutePathBuf::resolve_path_against_base(value, *parent);
    // This check does not follow links, so a gitdir that is a dangling link is still accepted.
    if (!kind_at(gitdir)) {
        emit_error("Resolved gitdir path " + gitdir.as_str() + " does not exist.");
        return std::nullopt;
    }
    return gitdir;
}

std::vector<AbsolutePathBuf> default_read_only_subpaths_for_writable_root(const AbsolutePathBuf& root, bool is_cwd_root) {
    std::vector<AbsolutePathBuf> out;
    const AbsolutePathBuf git = root.join(".git");
    // Anything at `.git` stays read-only, a link that leads nowhere and a
    // place that cannot be read included; a pointer file is found through
    // links.
    const auto at_git = os::symlink_metadata(git.as_str());
    // Protects `.git` when its metadata cannot be read or when anything is there, a dangling link
    // included. It is skipped only when the place is empty.
    if (!at_git || at_git->has_value()) {
        if (followed_kind_at(git) == os::FileKind::file) {
            // The folder a pointer file names is protected too, and is listed before `.git`
            // itself.
            if (auto gitdir = resolve_gitdir_from_file(git)) out.push_back(std::move(*gitdir));
        }
        out.push_back(git);
    }
    if (const AbsolutePathBuf agents = root.join(".agents"); keep_read_only_as_folder(agents)) out.push_back(agents);
    // Inside the working directory's own root, `.quarn` stays read-only even when it does not
    // exist yet.
    if (const AbsolutePathBuf quarn = root.join(".quarn"); is_cwd_root || keep_read_only_as_folder(quarn)) {
        out.push_back(quarn);
    }
    if (const AbsolutePathBuf aws = root.join(".aws"); keep_read_only_as_folder(aws)) out.push_back(aws);
    return dedup_absolute_paths(out, false);
}

std::vector<std::string> protected_metadata_names_for_writable_root(const LocalFileSystemPolicyMatcher& matcher,
                                                                    const AbsolutePathBuf& root,
                                                                    const std::vector<AbsolutePathBuf>& aliases) {
    std::vector<std::string> out;
    for (std::string_view name : kProtectedMetadataNames) {
        // A name is protected only when the matcher refuses writing it under the root and under
        // every alias. One writable spelling is enough to leave it out.
        bool writable = matcher.can_write_path(PathUri::from_abs_path(root.join(name)));
        for (const auto& alias : aliases) {
            writable = writable || matcher.can_write_path(PathUri::from_abs_path(alias.join(name)));
        }
        if (!writable) out.emplace_back(name);
    }
    return out;
}

std::vector<AbsolutePathBuf> get_readable_roots_with_cwd(const FileSystemSandboxPolicy& policy, std::string_view cwd) {
    // Full-disk read access needs no root list, so the list is empty.
    if (policy.has_full_disk_read_access()) return {};
    const auto context = LocalPolicyContext::make(cwd);
    if (!context) return {};
    const LocalFileSystemPolicyMatcher matcher = prepare_local_matching(policy, context->view());
    std::vector<AbsolutePathBuf> paths;
    for (const auto& entry : resolved_entries_with_cwd(policy, cwd)) {
        // The entry must grant read, and the matcher must agree at that path, so an entry
        // overruled by a deny is dropped.
        if (can_read(entry.access) && can_read(matcher.resolve_access(PathUri::from_abs_path(entry.path)))) {
            paths.push_back(entry.path);
        }
    }
    return dedup_absolute_paths(paths, true);
}

std::vector<WritableRoot> get_writable_roots_with_cwd(const FileSystemSandboxPolicy& policy, std::string_view cwd) {
    // Full-disk write access needs no root list, so the list is empty, as it also is when nothing
    // grants write or the working directory is unusable.
    if (policy.has_full_disk_write_access()) return {};
    const auto resolved = resolved_entries_with_cwd(policy, cwd);
    const auto context = LocalPolicyContext::make(cwd);
    const bool any_write = std::any_of(resolved.begin(), resolved.end(), [](auto& e) { return can_write(e.access); });
    if (!any_write || !context) return {};
    const LocalFileSystemPolicyMatcher matcher = prepare_local_matching(policy, context->view());

    // Declared and effective write permission must agree: a grant overruled
    // at its own path is dropped, and so is a read entry on a path that is
    // writable through another entry.
    struct Prepared {
        AbsolutePathBuf normalized;
        const ResolvedFileSystemEntry* entry;
    };
    std::vector<Prepared> prepared;
    for (const auto& e : resolved) {
        // For example, a read entry on /p/docs when /p is writable is dropped, because its
        // declared and effective access differ.
        if (can_write(e.access) == matcher.can_write_path(PathUri::from_abs_path(e.path))) {
            prepared.push_back({normalize_effective_absolute_path(e.path), &e});
        }
    }
    std::vector<AbsolutePathBuf> roots;
    for (const auto& p : prepared) {
        // Distinct normalized paths of write entries become the roots, in policy order.
        if (can_write(p.entry->access) && !contains(roots, p.normalized)) roots.push_back(p.normalized);
    }
    if (roots.empty()) return {};
    std::optional<AbsolutePathBuf> cwd_root;
    if (auto abs = AbsolutePathBuf::from_absolute_path(cwd)) cwd_root = normalize_effective_absolute_path(*abs);

    std::vector<WritableRoot> out;
    for (const auto& root : roots) {
        std::vector<AbsolutePathBuf> aliases;
        for (const auto& p : prepared) {
            // Aliases are the unnormalized spellings of write entries that normalize to this root,
            // such as a link path to it.
            if (can_write(p.entry->access) && p.normalized == root) aliases.push_back(p.entry->path);
        }
        std::vector<AbsolutePathBuf> subpaths;
        for (auto& d : default_read_only_subpaths_for_writable_root(root, cwd_root && *cwd_root == root)) {
            // A place some entry names itself is that entry's business.
            const bool named = std::any_of(resolved.begin(), resolved.end(), [&](auto& e) { return e.path == d; });
            if (!named) subpaths.push_back(std::move(d));
        }
        for (const auto& p : prepared) {
            // Only entries that are not writable, declared and effective alike, can become
            // read-only subpaths.
            if (can_write(p.entry->access)) continue;
            const AbsolutePathBuf& original = p.entry->path;
            std::optional<AbsolutePathBuf> sub;
            // A root with no parent (a filesystem root) skips matching by spelling and relies only
            // on the normalized path below.
            if (root.parent() && !(original == root)) {
                if (original.starts_with(root)) {
                    sub = original;
                } else {
                    for (const auto& alias : aliases) {
                        if (original.starts_with(alias) && !(original == alias)) {
                            // An entry reached through an alias is moved under the root: with
                            // alias /link/p for root /real/p, /link/p/secrets becomes
                            // /real/p/secrets.
                            sub = root.join(*original.strip_prefix(alias));
                            break;
                        }
                    }
                }
            }
            // As a fallback, the entry's normalized path is used when it lies strictly under the
            // root.
            if (!sub && !(p.normalized == root) && p.normalized.starts_with(root)) sub = p.normalized;
            if (sub) subpaths.push_back(std::move(*sub));
        }
        // Subpaths are deduplicated without being normalized again.
        out.push_back({root, dedup_absolute_paths(subpaths, false),
                       protected_metadata_names_for_writable_root(matcher, root, aliases)});
    }
    return out;
}

}  // namespace pnl::permissions
