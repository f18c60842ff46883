#include "setup_program/refresh.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>

#include "common/ascii.hpp"
#include "common/base64.hpp"
#include "common/json_value.hpp"
#include "common/path_text.hpp"
#include "os/win32_errors.hpp"
#include "os/file_copy.hpp"
#include "os/file_store.hpp"
#include "os/files.hpp"
#include "os/filesystem.hpp"
#include "os/security.hpp"
#include "protocol/json_writer.hpp"
#include "sandbox/acl.hpp"
#include "sandbox/cap.hpp"
#include "sandbox/logging.hpp"
#include "sandbox/root_gathering.hpp"
#include "setup_program/firewall.hpp"
#include "setup_program/state_folders.hpp"

namespace pnl::setup_program {
namespace {

using protocol::SetupErrorCode;

// ERROR_ACCESS_DENIED.
// The sandbox accounts, for a payload that does not name them.
constexpr std::string_view kOfflineAccountName = "TolvaBOffline";
constexpr std::string_view kOnlineAccountName = "TolvaBOnline";
constexpr std::size_t kDenyReadRecordMaxBytes = 16 * 1024 * 1024;

bool exists(std::string_view path) {
    auto stat = os::file_stat(path, os::FollowLinks::yes);
    return stat && stat->has_value();
}

// A symbolic link or junction, dangling or not.
bool is_link(std::string_view path) {
    auto meta = os::symlink_metadata(path);
    return meta && meta->has_value() && (*meta)->kind == os::FileKind::symlink;
}

// The encoded payload the command line points at.
Result<std::string> encoded_payload(const std::vector<std::string>& args, const protocol::EnvironmentLookup& env) {
    if (args.size() != 1) return fail("expected one argument, the encoded payload, not " + std::to_string(args.size()));
    if (args[0] == protocol::kLaunchPayloadEnvArgument) return protocol::decode_from_environment(env);
    return args[0];
}

// Paths of the record of deny-read entries; an unreadable record counts as
// empty, since lifting entries is the only thing it serves.
std::vector<std::string> read_deny_read_record(const std::string& path) {
    std::vector<std::string> out;
    if (!exists(path)) return out;
    auto text = os::read_small_file(path, kDenyReadRecordMaxBytes);
    if (!text) return out;
    auto value = json::parse(*text);
    if (!value || !value->is_array()) return out;
    for (const auto& item : *value) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

// Whether the file itself holds exactly `text`.
bool holds_exactly(const std::string& path, std::string_view text) {
    const auto handle = os::open_plain_file(path);
    if (!handle) return false;
    std::string held(text.size() + 1, '\0');
    const auto n = os::read_file_until_full(*handle, held);
    return n && *n == text.size() && std::string_view(held).substr(0, *n) == text;
}

Result<void> write_deny_read_record(const std::string& path, const std::vector<std::string>& paths) {
    std::string text;
    protocol::JsonWriter writer(text);
    writer.begin_array();
    for (const auto& p : paths) {
        if (!writer.string(p)) return fail("deny-read path is not valid UTF-8");
    }
    writer.end_array();
    // A record that already says this is left as it is: most refreshes
    // change nothing, and rewriting the file costs more than reading it. The
    // record is read as itself: a link in its place is no match, and the
    // write below refuses it, as before.
    if (holds_exactly(path, text)) return {};
    return os::write_file_replacing(path, text);
}

enum class Applied { skipped, unchanged, written };
enum class AccessDenied { fails, skips };

#define TRY_OUTCOME(expr)                                                   \
    do {                                                                    \
        auto pnl_outcome = (expr);                                          \
        if (!pnl_outcome) return pnl::unexpected(std::move(pnl_outcome).error()); \
    } while (0)

// The entries the path's list does not already hold: an entry of the same
// kind for the same SID whose mask covers the one wanted counts as held. A
// list that cannot be read holds nothing, so everything is set.
enum class Object { reached, link_itself };

std::vector<os::PathAccessEntry> entries_not_in_place(const std::string& path,
                                                      const std::vector<os::PathAccessEntry>& wanted,
                                                      Object object = Object::reached) {
    const auto dacl = object == Object::link_itself ? os::read_link_dacl(path) : os::read_path_dacl(path);
    if (!dacl || dacl->null_dacl) return wanted;
    // Only an explicit entry of the path's own is in place: an inherited one
    // goes when its folder's list changes, an inherit-only one does not apply
    // to the path, and one that is not passed on would leave what lies below
    // a root without it (a denial that stops at the folder fails open).
    namespace ac = os::access;
    const std::uint8_t passed_on = object == Object::link_itself ? 0 : ac::kObjectInherit | ac::kContainerInherit;
    std::vector<os::PathAccessEntry> out;
    for (const auto& entry : wanted) {
        const auto sid = os::sid_to_string(entry.sid);
        const bool held = sid && std::any_of(dacl->entries.begin(), dacl->entries.end(), [&](const os::AccessEntry& e) {
                              return e.kind == entry.kind && (e.flags & (ac::kInherited | ac::kInheritOnly)) == 0 &&
                                     (e.flags & passed_on) == passed_on && ascii_iequal(e.sid, *sid) &&
                                     (e.mask & entry.mask) == entry.mask;
                          });
        if (!held) out.push_back(entry);
    }
    return out;
}

std::vector<os::PathAccessEntry> entries_for(os::AccessEntry::Kind kind, std::uint32_t mask,
                                             const std::vector<os::SidBytes>& sids) {
    std::vector<os::PathAccessEntry> out;
    for (const auto& sid : sids) out.push_back({kind, mask, sid});
    return out;
}

std::vector<os::SidBytes> joined(std::vector<os::SidBytes> first, const std::vector<os::SidBytes>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The SIDs of the two sandbox accounts. An account that cannot be resolved
// ends the refresh: without its SID a deny-read entry would bind nothing.
Outcome<std::vector<os::SidBytes>> sandbox_account_sids(const protocol::ElevationPayload& payload) {
    std::vector<os::SidBytes> out;
    for (const std::string_view name :
         {payload.offline_username.empty() ? kOfflineAccountName : std::string_view(payload.offline_username),
          payload.online_username.empty() ? kOnlineAccountName : std::string_view(payload.online_username)}) {
        auto sid = sandbox::resolve_sid(name);
        if (!sid) {
            return failed(SetupErrorCode::HelperSidResolveFailed,
                          "resolve sandbox account " + std::string(name) + ": " + sid.error().display_chain());
        }
        if (std::find(out.begin(), out.end(), *sid) == out.end()) out.push_back(std::move(*sid));
    }
    return out;
}

}  // namespace

std::string sandbox_dir_of(std::string_view quarn_home) { return join_path(quarn_home, sandbox::kSandboxDirName); }

std::string setup_error_path_of(std::string_view quarn_home) {
    return join_path(sandbox_dir_of(quarn_home), protocol::kSetupErrorReportFileName);
}

Outcome<protocol::ElevationPayload> read_payload(const std::vector<std::string>& args,
                                                 const protocol::EnvironmentLookup& env) {
    auto encoded = encoded_payload(args, env);
    if (!encoded) {
        return failed(SetupErrorCode::HelperRequestArgsFailed, "read setup payload: " + encoded.error().display_chain());
    }
    auto payload = protocol::decode_elevation_payload(*encoded);
    if (!payload) {
        return failed(SetupErrorCode::HelperRequestArgsFailed, "decode setup payload: " + payload.error().display_chain());
    }
    if (payload->version != protocol::kElevationPayloadVersion) {
        return failed(SetupErrorCode::HelperRequestArgsFailed,
                      "setup payload version " + std::to_string(payload->version) + " is not supported (expected " +
                          std::to_string(protocol::kElevationPayloadVersion) + ")");
    }
    return std::move(*payload);
}

std::optional<std::string> salvage_quarn_home(const std::vector<std::string>& args,
                                              const protocol::EnvironmentLookup& env) {
    auto encoded = encoded_payload(args, env);
    if (!encoded) return std::nullopt;
    auto text = base64::decode(*encoded);
    if (!text) return std::nullopt;
    auto doc = json::check(*text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto home = doc->find("quarn_home");
    if (!home || !home->is_string()) return std::nullopt;
    std::string value = home->string();
    // The report goes where the home names, written by a run that may be
    // elevated: a home the payload's rules refuse ("C:\a\..\..\Windows")
    // gets none.
    if (!protocol::validate_payload_path(value)) return std::nullopt;
    return value;
}

bool write_failure_report(std::string_view quarn_home, const Failure& failure) {
    auto text = protocol::serialize_setup_error_report(failure);
    if (!text) text = protocol::serialize_setup_error_report({failure.code, "(message not valid UTF-8)"});
    if (!text) return false;
    if (!os::create_directories(sandbox_dir_of(quarn_home))) return false;
    // A linked state folder would carry the report elsewhere; the exit code
    // alone must then tell.
    if (!sandbox_dir_free_of_links(quarn_home)) return false;
    return os::write_file_atomically(setup_error_path_of(quarn_home), *text).has_value();
}

Outcome<RefreshSummary> run_refresh(const protocol::ElevationPayload& payload) {
    if (!payload.refresh_only) {
        return failed(SetupErrorCode::HelperRequestArgsFailed,
                      "setup mode " + std::string(protocol::setup_mode_str(payload.mode)) +
                          " with refresh_only false is a provisioning run, not a refresh");
    }
    if (auto rules = verify_offline_firewall_rules(payload.quarn_home); !rules) {
        return pnl::unexpected(std::move(rules).error());
    }
    return run_grants(payload);
}

bool payload_has_roots(const protocol::ElevationPayload& payload) {
    return !payload.read_roots.empty() || !payload.write_roots.empty() || !payload.deny_read_paths.empty() ||
           !payload.deny_write_paths.empty();
}

Outcome<RefreshSummary> run_grants(const protocol::ElevationPayload& payload) {
    const std::string& home = payload.quarn_home;
    const std::string sandbox_dir = sandbox_dir_of(home);
    if (auto made = os::create_directories(sandbox_dir); !made) {
        return failed(SetupErrorCode::HelperSandboxDirCreateFailed,
                      "create sandbox dir " + sandbox_dir + ": " + made.error().display_chain());
    }

    // The SIDs the child's token may be restricted to.
    auto caps = sandbox::load_or_create_cap_sids(home);
    if (!caps) return failed(SetupErrorCode::HelperCapabilitySidFailed, caps.error().display_chain());
    auto roots = sandbox::root_capability_sids(home, payload.command_cwd, payload.write_roots);
    if (!roots) return failed(SetupErrorCode::HelperCapabilitySidFailed, roots.error().display_chain());
    std::vector<std::string> sid_texts{caps->readonly};
    for (const auto& root : *roots) {
        if (std::find(sid_texts.begin(), sid_texts.end(), root.sid) == sid_texts.end()) sid_texts.push_back(root.sid);
    }
    std::vector<os::SidBytes> sids;
    for (const auto& text : sid_texts) {
        auto sid = os::sid_from_string(text);
        if (!sid) return failed(SetupErrorCode::HelperSidResolveFailed, sid.error().display_chain());
        sids.push_back(std::move(*sid));
    }

    auto deny_read = sandbox::plan_deny_read_acl_paths(payload.deny_read_paths);
    if (!deny_read) return failed(SetupErrorCode::HelperUnknownError, deny_read.error().display_chain());

    auto accounts = sandbox_account_sids(payload);
    if (!accounts) return pnl::unexpected(std::move(accounts).error());
    // A read is decided by the token's own SIDs alone: the restricting SIDs
    // of a write-restricted token take part only when write access is asked
    // for. Read grants and denials therefore name the accounts as well; a
    // write needs both checks to pass, so a write grant names the account
    // and the root's capability SID.
    const std::vector<os::SidBytes> every_sid = joined(*accounts, sids);

    // Deny-read rules of earlier refreshes: kept, or lifted where no longer
    // asked for. Lifting removes the SIDs' whole deny entry on the path (a
    // SID's read and write denials are one entry), so it comes before this
    // refresh's denials, which put back whatever is still asked for.
    const std::string record_path = join_path(sandbox_dir, kDenyReadRecordFileName);
    const std::vector<std::string> recorded = read_deny_read_record(record_path);
    std::set<std::string> planned_keys;
    for (const auto& path : *deny_read) planned_keys.insert(sandbox::lexical_path_key(path));
    std::vector<std::string> keep = *deny_read;
    RefreshSummary summary;
    for (const auto& path : recorded) {
        if (planned_keys.contains(sandbox::lexical_path_key(path))) continue;
        if (payload.preserve_existing_deny_read) {
            keep.push_back(path);
            planned_keys.insert(sandbox::lexical_path_key(path));
            continue;
        }
        if (!exists(path)) continue;
        if (auto lifted = os::remove_path_deny_entries(path, every_sid); !lifted) {
            return failed(SetupErrorCode::HelperUnknownError,
                          "lift deny read on " + path + ": " + lifted.error().display_chain());
        }
        ++summary.lifted_deny_reads;
    }
    if (auto recorded_now = write_deny_read_record(record_path, keep); !recorded_now) {
        return failed(SetupErrorCode::HelperUnknownError,
                      "record deny-read paths in " + record_path + ": " + recorded_now.error().display_chain());
    }

    const auto deny_read_entries = entries_for(os::AccessEntry::Kind::deny, kDenyReadMask, every_sid);
    const auto deny_write_entries = entries_for(os::AccessEntry::Kind::deny, kDenyWriteMask, every_sid);
    // Every denial of this run by the object it lands on. A grant merged into
    // a list takes the granted rights out of the same SID's denial there, so
    // a grant on a denied path carries that path's denials after it.
    std::map<std::string, std::vector<os::PathAccessEntry>> denials;
    for (const auto& path : keep) {
        auto& on = denials[sandbox::canonical_path_key(path)];
        on.insert(on.end(), deny_read_entries.begin(), deny_read_entries.end());
    }
    for (const auto& path : payload.deny_write_paths) {
        auto& on = denials[sandbox::canonical_path_key(path)];
        on.insert(on.end(), deny_write_entries.begin(), deny_write_entries.end());
    }

    // Setting a folder's list makes the system carry inheritable entries
    // down the whole tree below it, every time; entries already in place
    // are therefore not set again.
    const auto apply = [&](const std::string& path, const std::vector<os::PathAccessEntry>& entries,
                           std::string_view what, AccessDenied access_denied) -> Outcome<Applied> {
        const bool denial = !entries.empty() && entries.front().kind == os::AccessEntry::Kind::deny;
        // A denied link or junction is protected as an object, dangling or
        // not: an entry on its target alone would leave the link to be
        // deleted and replaced under the inherited grants of its folder.
        const bool link = denial && is_link(path);
        const bool reached = exists(path);
        if (!link && !reached) {
            summary.skipped.push_back(std::string(what) + " " + path + ": missing");
            return Applied::skipped;
        }
        const auto refused = [&](const Error& error) -> Outcome<Applied> {
            // A grant the user may not make (a system folder) leaves the
            // sandbox with less access, never more: noted, not fatal.
            if (access_denied == AccessDenied::skips && error.first_os_code() == os::kErrorAccessDenied) {
                summary.skipped.push_back(std::string(what) + " " + path + ": access denied");
                return Applied::skipped;
            }
            return failed(SetupErrorCode::HelperUnknownError, std::string(what) + " " + path + ": " + error.display_chain());
        };
        bool written = false;
        if (link) {
            const auto needed = entries_not_in_place(path, entries, Object::link_itself);
            if (!needed.empty()) {
                if (auto done = os::add_link_access_entries(path, needed); !done) return refused(done.error());
                written = true;
            }
        }
        if (reached) {
            std::vector<os::PathAccessEntry> needed = entries_not_in_place(path, entries);
            if (!needed.empty()) {
                if (!denial) {
                    if (const auto on = denials.find(sandbox::canonical_path_key(path)); on != denials.end()) {
                        needed.insert(needed.end(), on->second.begin(), on->second.end());
                    }
                }
                if (auto done = os::add_path_access_entries(path, needed); !done) return refused(done.error());
                written = true;
            }
        }
        if (!written) {
            ++summary.unchanged;
            return Applied::unchanged;
        }
        return Applied::written;
    };

    // Denials first: a denied path is never merely granted, not even for a moment.
    const auto count = [](Outcome<Applied> done, std::size_t& counter) -> Outcome<void> {
        if (!done) return pnl::unexpected(std::move(done).error());
        if (*done == Applied::written) ++counter;
        return {};
    };
    for (const auto& path : *deny_read) {
        TRY_OUTCOME(count(apply(path, deny_read_entries, "deny read on", AccessDenied::fails), summary.deny_read_entries));
    }
    for (const auto& path : payload.deny_write_paths) {
        TRY_OUTCOME(count(apply(path, deny_write_entries, "deny write on", AccessDenied::fails), summary.deny_write_entries));
    }
    for (const auto& root : payload.read_roots) {
        TRY_OUTCOME(count(apply(root, entries_for(os::AccessEntry::Kind::allow, kReadGrantMask, every_sid),
                                "read grant on", AccessDenied::skips),
                          summary.read_grants));
    }
    for (const auto& root : *roots) {
        const auto write_sids = joined(*accounts, {root.local_sid.bytes()});
        TRY_OUTCOME(count(apply(root.root, entries_for(os::AccessEntry::Kind::allow, kWriteGrantMask, write_sids),
                                "grant write on", AccessDenied::fails),
                          summary.write_grants));
    }
    return summary;
}

std::string grants_summary_text(const RefreshSummary& summary) {
    return "read grants " + std::to_string(summary.read_grants) + ", write grants " +
           std::to_string(summary.write_grants) + ", deny-read entries " + std::to_string(summary.deny_read_entries) +
           ", deny-write entries " + std::to_string(summary.deny_write_entries) + ", lifted deny-reads " +
           std::to_string(summary.lifted_deny_reads) + ", already in place " + std::to_string(summary.unchanged);
}

}  // namespace pnl::setup_program
