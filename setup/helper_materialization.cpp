#include "setup/helper_materialization.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/ascii.hpp"
#include "common/path_text.hpp"
#include "os/win32_errors.hpp"
#include "os/directory.hpp"
#include "os/file_copy.hpp"
#include "os/file_store.hpp"
#include "os/files.hpp"
#include "os/filesystem.hpp"
#include "os/hashing.hpp"
#include "os/process.hpp"
#include "sandbox/root_gathering.hpp"
#include "setup/helper_build_facts.inc"
#include "setup/identity.hpp"

namespace pnl::setup {
namespace {

// A pinned library is a few hundred kilobytes; this bounds what a damaged
// or hostile file can make the launcher read into memory.
constexpr std::size_t kMaxDependencyBytes = 64 * 1024 * 1024;
constexpr std::size_t kCopyChunkBytes = 64 * 1024;
// ERROR_FILE_NOT_FOUND, for "nothing there" where the caller needs a file.

std::optional<std::string_view> parent_of(std::string_view path) {
    const auto sep = path.find_last_of("\\/");
    if (sep == std::string_view::npos) return std::nullopt;
    // "C:\x" has the parent "C:\"; keep the root's separator.
    if (sep == 2 && path.size() > 1 && path[1] == ':') return path.substr(0, 3);
    return path.substr(0, sep);
}

std::string_view file_name_of(std::string_view path) {
    const auto sep = path.find_last_of("\\/");
    return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

std::string with_file_name(std::string_view path, std::string_view name) {
    const auto parent = parent_of(path);
    return parent ? join_path(*parent, name) : std::string(name);
}

bool is_existing_file(const std::string& path) {
    const auto stat = os::file_stat(path, os::FollowLinks::yes);
    return stat && *stat && (*stat)->kind == os::FileKind::file;
}

std::optional<std::string> probe(std::string_view exe, std::string_view file_name) {
    const auto dir = parent_of(exe);
    if (!dir) return std::nullopt;
    std::string beside = join_path(*dir, file_name);
    if (is_existing_file(beside)) return beside;
    // A launcher installed in X\bin keeps its helpers in X\quarn-resources.
    // The comparison is exact: "Bin" is some other folder.
    if (file_name_of(*dir) == kBinDirName) {
        if (const auto grand = parent_of(*dir)) {
            std::string shared = join_path(join_path(*grand, kResourcesDirName), file_name);
            if (is_existing_file(shared)) return shared;
        }
    }
    std::string resources = join_path(join_path(*dir, kResourcesDirName), file_name);
    if (is_existing_file(resources)) return resources;
    return std::nullopt;
}

Error not_found(std::string_view path) {
    return Error::from_os("nothing at " + std::string(path), os::kErrorFileNotFound);
}

// The temporary copy is deleted unless it was renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (armed_) (void)os::remove_file_entry(path_);
    }
    [[nodiscard]] const std::string& path() const { return path_; }
    void disarm() { armed_ = false; }

private:
    std::string path_;
    bool armed_ = true;
};

Result<void> copy_content(std::string_view source, const std::string& temp) {
    TRY_ASSIGN_CONTEXT(os::InputFile in, os::InputFile::open(source),
                       "open helper source for read " + std::string(source));
    TRY_ASSIGN_CONTEXT(os::OutputFile out, os::OutputFile::open_truncate(temp), "open temporary helper file " + temp);
    std::string buffer(kCopyChunkBytes, '\0');
    const std::string copy_context = "copy helper from " + std::string(source) + " to " + temp;
    for (;;) {
        TRY_ASSIGN_CONTEXT(const std::size_t n, in.read(buffer), copy_context);
        if (n == 0) break;
        TRY_CONTEXT(out.write_all(std::string_view(buffer).substr(0, n)), copy_context);
    }
    TRY_CONTEXT(out.flush(), "flush temporary helper file " + temp);
    out.close();
    return {};
}

// Whether the destination holds exactly the source's bytes, the two read
// side by side. This runs at every start, and costs a fraction of hashing
// both files. A source that cannot be read fails; a destination that cannot
// be read through a plain handle is no match: what cannot be checked is
// replaced, never started.
Result<bool> same_content(std::string_view source, std::string_view destination) {
    const std::string context = "read helper source " + std::string(source);
    TRY_ASSIGN_CONTEXT(const os::FileHandle from, os::open_plain_file(source), context);
    TRY_ASSIGN_CONTEXT(const os::HandleMetadata source_meta, os::handle_metadata(from), context);
    const auto to = os::open_plain_file(destination);
    if (!to) return false;
    const auto destination_meta = os::handle_metadata(*to);
    if (!destination_meta || destination_meta->size != source_meta.size) return false;
    std::string ours(kCopyChunkBytes, '\0');
    std::string theirs(kCopyChunkBytes, '\0');
    for (;;) {
        TRY_ASSIGN_CONTEXT(const std::size_t n, os::read_file_until_full(from, ours), context);
        const auto m = os::read_file_until_full(*to, theirs);
        if (!m || *m != n || std::memcmp(ours.data(), theirs.data(), n) != 0) return false;
        if (n == 0) return true;
    }
}

}  // namespace

std::string plain_canonical_form(std::string_view canonical) {
    constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
    constexpr std::string_view kVerbatim = "\\\\?\\";
    // One prefix comes off, once: "\\?\UNC\?\UNC\s\x" is a share named
    // "UNC" on a server named "?", and taking the prefix off again would name
    // another server.
    std::string plain;
    if (canonical.starts_with(kVerbatimUnc)) {
        plain = "\\\\" + std::string(canonical.substr(kVerbatimUnc.size()));
    } else if (canonical.starts_with(kVerbatim)) {
        plain = std::string(canonical.substr(kVerbatim.size()));
    } else {
        return std::string(canonical);
    }
    // The system passes verbatim text on as it stands but reads plain text
    // again (separators, "." and "..", trailing dots and spaces, device
    // names, the length limit); where that reading could change it, the
    // plain text would name some other file, and the verbatim form stays.
    if (!sandbox::plain_form_is_faithful(plain)) return std::string(canonical);
    return plain;
}

HelperBuild this_helper_build() {
    return HelperBuild{kBuildProgramVersion, std::span<const PinnedDependency>(kBuildRunnerDependencies)};
}

RunnerLookup current_runner_lookup(RegisteredCore registered_core) {
    return RunnerLookup{os::current_exe_path(), registered_core, this_helper_build()};
}

std::string helper_bin_dir(std::string_view quarn_home) { return sandbox_bin_dir(quarn_home); }

std::string materialized_file_name(std::string_view suffix) {
    return "quarn-command-runner-" + std::string(suffix) + ".exe";
}

Result<std::string> sha256_hex(std::string_view bytes) {
    TRY_ASSIGN(const os::Sha256Provider provider, os::Sha256Provider::open());
    TRY_ASSIGN(const os::Sha256Digest digest, provider.hash(bytes));
    return lower_hex(digest);
}

std::optional<std::string> bundled_executable_path_for_exe(std::string_view exe, std::string_view file_name) {
    if (auto found = probe(exe, file_name)) return found;
    // Started through a link: the helpers lie beside the program itself.
    auto canonical = os::canonical_path(exe);
    if (!canonical) return std::nullopt;
    return probe(plain_canonical_form(*canonical), file_name);
}

Result<std::string> sibling_source_path(const RunnerLookup& lookup) {
    if (!lookup.current_exe) {
        return pnl::unexpected(Error(lookup.current_exe.error()).context("resolve current executable for helper lookup"));
    }
    const std::string& exe = *lookup.current_exe;
    if (auto found = bundled_executable_path_for_exe(exe, kRunnerFileName)) return std::move(*found);
    return fail("helper not found next to current executable or under quarn-resources: " + exe);
}

std::string legacy_lookup(const RunnerLookup& lookup) {
    if (lookup.current_exe) {
        if (auto found = bundled_executable_path_for_exe(*lookup.current_exe, kRunnerFileName)) return std::move(*found);
    }
    return std::string(kRunnerFileName);
}

Result<std::string> dev_build_suffix(std::string_view source) {
    const std::string metadata_context = "read helper source metadata " + std::string(source);
    TRY_ASSIGN_CONTEXT(const auto stat, os::file_stat(source, os::FollowLinks::yes), metadata_context);
    if (!stat) return pnl::unexpected(not_found(source).context(metadata_context));
    if (stat->modified_ns < 0) return fail("convert helper source mtime " + std::string(source));
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(stat->modified_ns / 1'000'000'000));
    return std::to_string(stat->size) + "-" + hex;
}

Result<std::string> helper_version_suffix(std::string_view program_version, std::string_view source) {
    if (program_version == kDevelopmentVersion) return dev_build_suffix(source);
    return std::string(program_version);
}

Result<bool> destination_is_fresh(std::string_view source, std::string_view destination) {
    const std::string source_context = "read helper source metadata " + std::string(source);
    TRY_ASSIGN_CONTEXT(const auto source_stat, os::file_stat(source, os::FollowLinks::yes), source_context);
    if (!source_stat) return pnl::unexpected(not_found(source).context(source_context));
    TRY_ASSIGN_CONTEXT(const auto destination_stat, os::file_stat(destination, os::FollowLinks::yes),
                       "read helper destination metadata " + std::string(destination));
    if (!destination_stat) return false;
    if (destination_stat->size != source_stat->size) return false;
    return destination_stat->modified_ns >= source_stat->modified_ns;
}

Result<bool> copy_from_source_if_needed(std::string_view source, std::string_view destination) {
    TRY_ASSIGN(const bool fresh, destination_is_fresh(source, destination));
    // Size and time say whether a copy is outdated, not whether it is ours:
    // whoever could write the destination chose what the sandbox account
    // starts. A copy is therefore reused only with the source's own bytes.
    if (fresh) {
        TRY_ASSIGN(const bool same, same_content(source, destination));
        if (same) return false;
    }

    const auto parent = parent_of(destination);
    if (!parent) return fail("helper destination has no parent: " + std::string(destination));
    TRY_CONTEXT(os::create_directories(*parent), "create helper destination directory " + std::string(*parent));
    TRY_ASSIGN_CONTEXT(std::string temp_path,
                       os::create_unique_file(*parent, "." + std::string(file_name_of(destination)) + "."),
                       "create temporary helper file in " + std::string(*parent));
    TemporaryFile temp(std::move(temp_path));

    TRY(copy_content(source, temp.path()));

    // A destination that cannot even be looked at is left to the rename to refuse.
    const auto existing = os::file_stat(destination, os::FollowLinks::no);
    if (existing && *existing) {
        TRY_CONTEXT(os::remove_file_entry(destination), "remove stale helper destination " + std::string(destination));
    }
    auto renamed = os::rename_no_replace(temp.path(), destination);
    if (renamed) {
        temp.disarm();
        // The source may have changed while it was copied, or the copy been
        // swapped since the rename: either way the copy does not hold the
        // source's bytes.
        TRY_ASSIGN(const bool same, same_content(source, destination));
        if (!same) return fail("materialized helper content " + std::string(destination));
        return true;
    }
    // Another launcher may have put its copy in place between the delete
    // and the rename; a fresh one with the source's bytes is as good as ours.
    TRY_ASSIGN(const bool fresh_now, destination_is_fresh(source, destination));
    if (fresh_now) {
        TRY_ASSIGN(const bool same, same_content(source, destination));
        if (same) return false;
    }
    return pnl::unexpected(
        std::move(renamed).error().context("rename helper temp file " + temp.path() + " to " + std::string(destination)));
}

Result<void> copy_pinned_dependency(std::string_view source, std::string_view destination,
                                    std::string_view expected_sha256) {
    TRY_ASSIGN_CONTEXT(const auto source_stat, os::file_stat(source, os::FollowLinks::no),
                       "runner dependency source metadata");
    if (!source_stat) return pnl::unexpected(not_found(source).context("runner dependency source metadata"));
    if (source_stat->kind != os::FileKind::file) return fail("runner dependency source type");
    TRY_ASSIGN_CONTEXT(const std::string source_bytes, os::read_small_file(source, kMaxDependencyBytes),
                       "read runner dependency source");
    TRY_ASSIGN(const std::string source_digest, sha256_hex(source_bytes));
    if (source_digest != expected_sha256) return fail("runner dependency source digest");

    TRY_ASSIGN_CONTEXT(const auto destination_stat, os::file_stat(destination, os::FollowLinks::no),
                       "runner dependency destination metadata");
    if (!destination_stat) {
        TRY(copy_from_source_if_needed(source, destination));
        TRY_ASSIGN(const std::string copied, os::read_small_file(destination, kMaxDependencyBytes));
        TRY_ASSIGN(const std::string copied_digest, sha256_hex(copied));
        if (copied_digest != expected_sha256) return fail("materialized runner dependency digest");
        return {};
    }
    // An existing library is checked, never replaced: whatever put another
    // one there is not ours to overrule.
    if (destination_stat->kind != os::FileKind::file) return fail("runner dependency destination type");
    TRY_ASSIGN(const std::string existing, os::read_small_file(destination, kMaxDependencyBytes));
    TRY_ASSIGN(const std::string existing_digest, sha256_hex(existing));
    if (existing_digest != expected_sha256) return fail("runner dependency destination digest");
    return {};
}

Result<void> materialize_runner_dependencies(std::string_view source_runner, std::string_view destination_runner,
                                             std::span<const PinnedDependency> dependencies) {
    for (const PinnedDependency& dependency : dependencies) {
        TRY(copy_pinned_dependency(with_file_name(source_runner, dependency.file_name),
                                   with_file_name(destination_runner, dependency.file_name), dependency.sha256));
    }
    return {};
}

Result<std::string> copy_runner_if_needed(std::string_view quarn_home, sandbox::LogDir log_dir,
                                          const RunnerLookup& lookup) {
    TRY_ASSIGN(const std::string source, sibling_source_path(lookup));
    TRY_ASSIGN(const std::string suffix, helper_version_suffix(lookup.build.program_version, source));
    const std::string destination = join_path(helper_bin_dir(quarn_home), materialized_file_name(suffix));
    TRY(materialize_runner_dependencies(source, destination, lookup.build.runner_dependencies));
    sandbox::log_note("helper copy: validating command-runner source=" + source + " destination=" + destination, log_dir);
    TRY_ASSIGN(const bool recopied, copy_from_source_if_needed(source, destination));
    sandbox::log_note(std::string("helper copy: ") + (recopied ? "recopied" : "reused") +
                          " command-runner source=" + source + " destination=" + destination,
                      log_dir);
    return destination;
}

Result<std::string> resolve_command_runner(std::string_view quarn_home, sandbox::LogDir log_dir,
                                           const RunnerLookup& lookup) {
    if (lookup.registered_core == RegisteredCore::requested) {
        // The installed package's own runner is used in place; it is not
        // checked here, and nothing is copied.
        if (!lookup.current_exe) {
            return pnl::unexpected(Error(lookup.current_exe.error()).context("resolve registered Core helper source"));
        }
        const std::string runner = with_file_name(*lookup.current_exe, kRunnerFileName);
        sandbox::log_note("helper launch resolution: using app-contained command-runner path " + runner, log_dir);
        return runner;
    }
    auto copied = copy_runner_if_needed(quarn_home, log_dir, lookup);
    if (copied) {
        sandbox::log_note("helper launch resolution: using copied command-runner path " + *copied, log_dir);
        return std::move(*copied);
    }
    std::string legacy = legacy_lookup(lookup);
    sandbox::log_note("helper copy failed for command-runner: " + copied.error().display_chain() +
                          "; falling back to legacy path " + legacy,
                      log_dir);
    return legacy;
}

}  // namespace pnl::setup
