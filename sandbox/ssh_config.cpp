/*
 * Collects the files a user's ssh configuration depends on, starting at profile\.ssh\config. Each
 * line is split into words with ssh-style quoting, turned into a keyword and its arguments, and
 * path-valued keywords are resolved against the profile. Include arguments are expanded against
 * the file system, and the included files are walked recursively up to a depth limit, with each
 * canonical file read at most once. A configuration file that exists but cannot be read marks the
 * result incomplete.
 */
#include "sandbox/ssh_config.hpp"

#include <algorithm>
#include <set>

#include "common/ascii.hpp"
#include "common/path_text.hpp"
#include "common/utf.hpp"
#include "os/directory.hpp"
#include "os/file_store.hpp"
#include "os/filesystem.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/glob.hpp"
#include "sandbox/root_gathering.hpp"

namespace pnl::sandbox {

using permissions::WindowsPath;

std::vector<std::string> split_ssh_config_words(std::string_view line) {
    enum class Quote { none, single, dbl };
    std::vector<std::string> words;
    std::string word;
    Quote quote = Quote::none;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            const char next = line[i + 1];
            if (next == '"' || next == '\'' || next == '\\' || (next == ' ' && quote == Quote::none)) {
                word += next;
                ++i;
                continue;
            }
            word += c;
            continue;
        }
        if (c == '"' && quote != Quote::single) {
            quote = quote == Quote::dbl ? Quote::none : Quote::dbl;
            continue;
        }
        if (c == '\'' && quote != Quote::dbl) {
            quote = quote == Quote::single ? Quote::none : Quote::single;
            continue;
        }
        if (quote == Quote::none) {
            if (c == '#') break;
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
                if (!word.empty()) words.push_back(std::move(word));
                word.clear();
                continue;
            }
        }
        word += c;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// In the keyword=value form the first word is split at its first '='. A leading '=' on the second
// word is dropped, and empty arguments are removed afterwards. Example: "Key= v" gives keyword Key
// and argument v, and "Key = v" gives the same.
std::optional<SshDirective> ssh_directive(const std::vector<std::string>& words) {
    if (words.empty()) return std::nullopt;
    SshDirective directive;
    const auto eq = words[0].find('=');
    if (eq != std::string::npos && eq > 0) {
        directive.keyword = words[0].substr(0, eq);
        if (eq + 1 < words[0].size()) directive.arguments.push_back(words[0].substr(eq + 1));
        directive.arguments.insert(directive.arguments.end(), words.begin() + 1, words.end());
    } else {
        directive.keyword = words[0];
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string arg = words[i];
            if (i == 1 && arg.starts_with('=')) arg.erase(0, 1);
            directive.arguments.push_back(std::move(arg));
        }
    }
    std::erase_if(directive.arguments, [](const std::string& a) { return a.empty(); });
    return directive;
}

// Home tokens are tested alone first, then followed by / or \, which joins the rest to the
// profile: ~/.ssh/id gives the profile joined with .ssh/id. "none" matches in any ASCII case.
// Without base, a relative path gives nothing.
std::optional<std::string> resolve_ssh_profile_path(std::string_view argument, std::string_view profile,
                                                    const std::optional<std::string>& base) {
    if (ascii_iequal(argument, "none")) return std::nullopt;
    if (argument == "~" || argument == "%d" || argument == "${HOME}") return std::string(profile);
    for (std::string_view home : {"~", "%d", "${HOME}"}) {
        for (const char sep : {'/', '\\'}) {
            if (argument.size() > home.size() && argument.starts_with(home) && argument[home.size()] == sep) {
                return join_path(profile, argument.substr(home.size() + 1));
            }
        }
    }
    if (WindowsPath::parse(argument).is_absolute()) return std::string(argument);
    if (base) return join_path(*base, argument);
    return std::nullopt;
}

// The argument is resolved relative to ssh_dir and its slashes are unified to '/'. It is then
// expanded one component at a time: a plain component is appended to every candidate, while a
// wildcard one (*, ? or [) is globbed against the sorted names of each candidate folder, and
// unlistable folders are skipped. An invalid glob or a non-absolute result gives nothing.
PathList expand_ssh_include(std::string_view argument, std::string_view profile, std::string_view ssh_dir) {
    const auto resolved = resolve_ssh_profile_path(argument, profile, std::string(ssh_dir));
    if (!resolved) return {};
    std::string pattern = *resolved;
    std::replace(pattern.begin(), pattern.end(), '\\', '/');

    // The root ("C:" or "//server/share") is taken as written; the
    // components below it are matched one folder at a time.
    const WindowsPath parsed = WindowsPath::parse(pattern);
    if (!parsed.is_absolute()) return {};
    std::string root = parsed.prefix->raw;
    for (char& c : root) {
        if (c == '/') c = '\\';
    }
    // Ensures the first join starts below the root: "C:" becomes "C:\".
    if (!root.ends_with('\\')) root += '\\';
    PathList current = {root};
    for (const auto& component : parsed.components) {
        const bool wildcard = component.text.find_first_of("*?[") != std::string::npos;
        PathList next;
        if (!wildcard) {
            for (const auto& dir : current) next.push_back(join_path(dir, component.text));
        } else {
            auto matcher = permissions::GlobMatcher::compile(component.text, {.backslash_escape = false});
            if (!matcher) return {};
            for (const auto& dir : current) {
                auto names = os::list_directory_names(dir);
                if (!names) continue;
                std::sort(names->begin(), names->end());
                for (const auto& name : *names) {
                    if (matcher->matches(name)) next.push_back(join_path(dir, name));
                }
            }
        }
        current = std::move(next);
    }
    // Only candidates with an actual entry on disk survive; a failed metadata lookup drops the
    // path too.
    std::erase_if(current, [](const std::string& p) {
        auto meta = os::symlink_metadata(p);
        return !meta || !meta->has_value();
    });
    return current;
}

namespace {

// State shared across the recursive visits. visited holds canonical names, so a file reached
// twice, including through an Include cycle, is read once; result collects paths in discovery
// order.
struct SshConfigWalk {
    std::string profile;
    std::string ssh_dir;
    std::set<std::string> visited;
    SshConfigDependencies result;

    void visit(const std::string& file, std::size_t depth) {
        // Depth 0 is the top config; files at kSshConfigMaxDepth or deeper are skipped without
        // marking the result incomplete.
        if (depth >= kSshConfigMaxDepth) return;
        if (!visited.insert(canonicalize_path(file)).second) return;
        auto text = os::read_small_file(file, kSshConfigMaxBytes);
        if (!text || !utf::valid_utf8(*text)) {
            // A file that is there but cannot be read hides what it names.
            auto meta = os::symlink_metadata(file);
            // A file absent from disk leaves complete as it is; an entry that exists, or one whose
            // metadata cannot be read, clears it.
            if (!meta || meta->has_value()) result.complete = false;
            return;
        }
        std::string_view rest = *text;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            // Lines end at \n; a trailing \r is then dropped by the word splitter as white space.
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            const auto directive = ssh_directive(split_ssh_config_words(line));
            if (!directive) continue;
            const std::string keyword = ascii_lowercase(directive->keyword);
            // Keywords compare ignoring ASCII case. An included path is recorded before it is
            // visited, so it is listed even when the visit skips it for depth or repetition.
            if (keyword == "include") {
                for (const auto& arg : directive->arguments) {
                    for (const auto& included : expand_ssh_include(arg, profile, ssh_dir)) {
                        result.paths.push_back(included);
                        visit(included, depth + 1);
                    }
                }
            } else if (keyword == "certificatefile" || keyword == "controlpath" || keyword == "globalknownhostsfile" ||
                       keyword == "identityagent" || keyword == "identityfile" || keyword == "revokedhostkeys" ||
                       keyword == "userknownhostsfile") {
                for (const auto& arg : directive->arguments) {
                    // With no base, only home-relative or absolute arguments yield a path;
                    // relative ones are dropped.
                    if (auto path = resolve_ssh_profile_path(arg, profile, std::nullopt)) result.paths.push_back(std::move(*path));
                }
            }
        }
    }
};

}  // namespace

SshConfigDependencies ssh_config_dependencies(std::string_view profile) {
    SshConfigWalk walk;
    walk.profile = std::string(profile);
    walk.ssh_dir = join_path(profile, ".ssh");
    const std::string config = join_path(walk.ssh_dir, "config");
    // The config file itself is listed first, whether it exists or not.
    walk.result.paths.push_back(config);
    walk.visit(config, 0);
    return std::move(walk.result);
}

PathList ssh_config_dependency_paths(std::string_view profile) { return ssh_config_dependencies(profile).paths; }

}  // namespace pnl::sandbox
