/*
 * Reads and checks package identity for the registered Core runner. UTF-16 replies from OS query
 * callbacks are checked for size and termination before conversion to UTF-8. The results feed
 * three checks: registered_setup_is_ready, registered_runner_alias and
 * verify_registered_core_runner. The first two compare the installation record against the sandbox
 * accounts, the current package, the canonical home and the setup owner's SID. The third ties a
 * started runner process back to the alias through its package's staged root and its image path.
 */
#include "setup/app_package.hpp"

#include <vector>

#include "common/ascii.hpp"
#include "common/utf.hpp"
#include "os/accounts.hpp"
#include "os/env.hpp"
#include "os/filesystem.hpp"
#include "os/win32_errors.hpp"
#include "permissions/absolute_path.hpp"
#include "sandbox/cap.hpp"
#include "setup/setup.hpp"

namespace pnl::setup {
namespace {

using os::kErrorInsufficientBuffer;

std::string code_text(std::uint32_t code) { return std::to_string(code); }

// The units of a reply, which must end in one NUL and hold no other.
Result<std::string> terminated_name(std::u16string_view units, std::string_view unterminated,
                                    std::string_view malformed) {
    // Example: units "ab\0" give "ab"; "ab" fails as unterminated; "\0" and "a\0b\0" fail as
    // malformed.
    if (units.empty() || units.back() != u'\0') return fail(std::string(unterminated));
    units.remove_suffix(1);
    if (units.empty() || units.find(u'\0') != std::u16string_view::npos) return fail(std::string(malformed));
    return utf::to_utf8(units);
}

// Canonical form of a path with the extended-length prefix dropped where
// the path means the same without it.
Result<std::string> simplified_canonical(std::string_view path) {
    TRY_ASSIGN(const std::string canonical, os::canonical_path(path));
    return permissions::normalize_path_for_platform(canonical);
}

Result<std::string> sid_string_of(std::string_view account_name) {
    TRY_ASSIGN(const os::SidBytes sid, os::lookup_account_sid(account_name));
    return sandbox::string_from_sid_bytes(sid);
}

}  // namespace

// Only the exact text "1" counts; unset, empty or "true" all read as not requested.
bool requested_value(const std::optional<std::string>& value) { return value && *value == "1"; }

bool registered_core_requested() {
    // Read once per process on the first call; later changes to the variable are not seen.
    static const bool requested = requested_value(os::env_var(kRegisteredCoreVariable));
    return requested;
}

// Works in two calls. The first, with an empty buffer, must report insufficient buffer and a size
// in units that includes the NUL; the second fills a buffer of that size. No package gives an
// empty optional, not an error. A size of 0, of 1 or above maximum is rejected before allocation.
Result<std::optional<std::string>> query_package_name(const PackageNameQuery& query, std::uint32_t maximum) {
    const os::QueryReply sized = query({});
    if (sized.code == os::kAppModelErrorNoPackage) return std::optional<std::string>();
    if (sized.code != kErrorInsufficientBuffer || sized.length <= 1 || sized.length > maximum) {
        return fail("package name query failed: " + code_text(sized.code));
    }
    std::vector<char16_t> buffer(sized.length);
    const os::QueryReply read = query(buffer);
    // The reported length must fit the buffer and hold at least one character plus the NUL.
    if (read.code != 0 || read.length < 2 || read.length > buffer.size()) {
        return fail("package name read failed: " + code_text(read.code));
    }
    TRY_ASSIGN(std::string name, terminated_name(std::u16string_view(buffer.data(), read.length),
                                                 "unterminated package name", "invalid package name"));
    return std::optional<std::string>(std::move(name));
}

// Uses the same two-call protocol as query_package_name, but OS failure codes become OS errors
// with context, and the bound is fixed at kMaxPackageFamilyUnits.
Result<std::optional<std::string>> query_package_family(const PackageNameQuery& query) {
    const os::QueryReply sized = query({});
    if (sized.code == os::kAppModelErrorNoPackage) return std::optional<std::string>();
    if (sized.code != kErrorInsufficientBuffer) {
        return pnl::unexpected(
            Error::from_os("package family query failed", sized.code).context("query the process package family"));
    }
    if (sized.length == 0 || sized.length > kMaxPackageFamilyUnits) {
        return fail("the process package family has an invalid length");
    }
    std::vector<char16_t> buffer(sized.length);
    const os::QueryReply read = query(buffer);
    if (read.code != 0) {
        return pnl::unexpected(
            Error::from_os("package family read failed", read.code).context("read the process package family"));
    }
    if (read.length > buffer.size()) return fail("the package-family API returned an invalid length");
    std::u16string_view units(buffer.data(), read.length);
    if (units.empty() || units.back() != u'\0') return fail("the process package family is not null-terminated");
    units.remove_suffix(1);
    if (units.empty() || units.find(u'\0') != std::u16string_view::npos) {
        return fail("the process package family is malformed");
    }
    TRY_ASSIGN_CONTEXT(std::string family, utf::to_utf8(units), "the package family contains invalid UTF-16");
    return std::optional<std::string>(std::move(family));
}

Result<std::optional<std::string>> process_package_name(const os::Process& process) {
    return query_package_name(
        [&](std::span<char16_t> buffer) {
            return os::query_package_name(&process, os::PackageNameKind::full_name, buffer);
        },
        kMaxPackageFullNameUnits);
}

Result<std::optional<std::string>> current_package_full_name() {
    return query_package_name(
        [](std::span<char16_t> buffer) {
            return os::query_package_name(nullptr, os::PackageNameKind::full_name, buffer);
        },
        kMaxPackageFullNameUnits);
}

Result<std::optional<std::string>> process_package_family(const os::Process* process) {
    return query_package_family([process](std::span<char16_t> buffer) {
        return os::query_package_name(process, os::PackageNameKind::family_name, buffer);
    });
}

// The path is read in a fixed-size buffer and then canonicalised with the extended prefix dropped
// where possible, so it can be compared as text with a canonical alias.
Result<std::string> staged_package_root(std::string_view package_full_name) {
    TRY_ASSIGN(const std::string path, read_staged_package_path([&](std::span<char16_t> buffer) {
                   return os::query_staged_package_path(package_full_name, buffer);
               }));
    TRY_ASSIGN_CONTEXT(std::string root, simplified_canonical(path), "resolve OS-staged package root");
    return root;
}

// Makes a single call with kPathQueryUnits units; the reply's length includes the terminating NUL,
// which must be last and unique.
Result<std::string> read_staged_package_path(const PathQuery& query) {
    std::vector<char16_t> buffer(kPathQueryUnits);
    const os::QueryReply reply = query(buffer);
    if (reply.code != 0 || reply.length < 2 || reply.length > buffer.size()) {
        return fail("registered Core staged package query failed: " + code_text(reply.code));
    }
    std::u16string_view units(buffer.data(), reply.length);
    if (units.back() != u'\0') return fail("invalid registered Core staged package path");
    units.remove_suffix(1);
    if (units.find(u'\0') != std::u16string_view::npos) return fail("invalid registered Core staged package path");
    TRY_ASSIGN_CONTEXT(std::string path, utf::to_utf8(units), "invalid registered Core staged package path");
    return path;
}

// Unlike the staged path, the image-name reply length holds no NUL: any NUL within it is rejected.
Result<std::string> read_runner_image_path(const PathQuery& query) {
    std::vector<char16_t> buffer(kPathQueryUnits);
    const os::QueryReply reply = query(buffer);
    if (reply.code != 0) {
        return pnl::unexpected(
            Error::from_os("QueryFullProcessImageNameW failed", reply.code).context("inspect registered Core runner image"));
    }
    if (reply.length == 0 || reply.length > buffer.size()) return fail("invalid registered Core image length");
    const std::u16string_view units(buffer.data(), reply.length);
    if (units.find(u'\0') != std::u16string_view::npos) return fail("invalid registered Core image path");
    return utf::to_utf8(units);
}

// Answers false rather than an error when setup is merely not ready: a managed account missing or
// disabled, no package identity, no installation record, a different canonical home, or a runtime
// not ready for this package. Errors come from a missing account directory or a failed lookup.
Result<bool> registered_setup_is_ready(std::string_view quarn_home, const AccountDirectory& accounts) {
    if (!accounts.local_user_flags) return fail("read local sandbox users: no account directory");
    for (std::string_view name : {kOfflineUsername, kOnlineUsername}) {
        TRY_ASSIGN(const auto flags, accounts.local_user_flags(name));
        // A missing account (no flags) counts as not ready, just like a disabled one.
        if (!flags || (*flags & kUfAccountDisable) != 0) return false;
    }
    TRY_ASSIGN(const auto package, current_package_full_name());
    if (!package) return false;
    TRY_ASSIGN(const auto record, load_installation());
    if (!record) return false;
    TRY_ASSIGN(const std::string home, os::canonical_path(quarn_home));
    if (home != record->quarn_home) return false;
    TRY_ASSIGN(const RuntimeRegistration* runtime, record->runtime());
    return runtime->ready_for_package(*package);
}

// Checks run in order: owner SID, canonical home, a runtime record that is present and not
// retiring, then readiness for the package; the first failing check's message is returned.
Result<void> authorize_runner_receipt(const InstallationRecord& record, std::string_view owner_sid,
                                      std::string_view canonical_home, std::string_view package_full_name) {
    if (record.user_sid != owner_sid) return fail("registered Core setup belongs to another owner");
    if (record.quarn_home != canonical_home) return fail("registered Core setup belongs to another Quarn home");
    TRY_ASSIGN(const RuntimeRegistration* runtime, record.runtime());
    if (runtime->retiring) return fail("registered Core setup is being removed");
    if (!runtime->ready_for_package(package_full_name)) {
        return fail("registered Core setup is not complete for the installed app; retry sandbox setup");
    }
    return {};
}

// The account name, compared ignoring ASCII case, picks the registration entry; any other account
// is refused before the record is read. The record must then pass authorize_runner_receipt for the
// setup user's SID, and the account's current SID must equal the registered one. Finally the alias
// must be absolute and end in a normal component named kRunnerAliasFileName.
Result<std::string> registered_runner_alias(std::string_view quarn_home, std::string_view account_name) {
    SandboxRuntimeAccount kind;
    if (ascii_iequal(account_name, kOfflineUsername)) {
        kind = SandboxRuntimeAccount::offline;
    } else if (ascii_iequal(account_name, kOnlineUsername)) {
        kind = SandboxRuntimeAccount::online;
    } else {
        return fail("app runtime registration requires a managed sandbox account");
    }
    TRY_ASSIGN(const auto record, load_installation());
    if (!record) return fail("registered Core setup has not completed");
    TRY_ASSIGN(const auto package, current_package_full_name());
    if (!package) return fail("registered Core launch requires an installed app");
    TRY_ASSIGN(const std::string owner, current_setup_user());
    TRY_ASSIGN(const std::string owner_sid, sid_string_of(owner));
    TRY_ASSIGN(const std::string home, os::canonical_path(quarn_home));
    TRY(authorize_runner_receipt(*record, owner_sid, home, *package));
    TRY_ASSIGN(const RuntimeRegistration* runtime, record->runtime());
    // The first registration entry of the matching account kind is used.
    const RuntimeAccountRegistration* entry = nullptr;
    for (const auto& candidate : runtime->accounts) {
        if (candidate.account == kind) {
            entry = &candidate;
            break;
        }
    }
    if (entry == nullptr) return fail("managed account registration is not ready; retry setup");
    TRY_ASSIGN(const std::string account_sid, sid_string_of(account_name));
    // Catches an account name that is now bound to a different SID than the one recorded when
    // setup registered it.
    if (account_sid != entry->user_sid) return fail("managed runtime account changed; retry setup");
    if (!entry->alias_path) return fail("registered Core alias is not ready; retry setup");
    const std::string& alias = *entry->alias_path;
    const auto parsed = permissions::WindowsPath::parse(alias);
    const bool named_as_alias = !parsed.components.empty() &&
                                parsed.components.back().kind == permissions::ComponentKind::normal &&
                                parsed.components.back().text == kRunnerAliasFileName;
    if (!parsed.is_absolute() || !named_as_alias) {
        return fail("registered Core setup contains an invalid alias");
    }
    return alias;
}

// The runner must carry a package identity. Its canonical alias must equal
// root\app\resources\quarn-command-runner.exe under that package's staged root, and the process's
// own canonical image must equal the canonical alias. Both comparisons ignore ASCII case.
Result<void> verify_registered_core_runner(const os::Process& runner, std::string_view alias) {
    TRY_ASSIGN(const auto package, process_package_name(runner));
    if (!package) return fail("registered Core runner has no package identity");
    TRY_ASSIGN(const std::string root, staged_package_root(*package));
    TRY_ASSIGN_CONTEXT(const std::string canonical_alias, simplified_canonical(alias), "resolve registered Core runner");
    std::string expected = root;
    // The separator is added only when missing, so a root such as "C:\" is not doubled.
    if (!expected.empty() && expected.back() != '\\') expected += '\\';
    expected += "app\\resources\\quarn-command-runner.exe";
    if (!ascii_iequal(canonical_alias, expected)) return fail("registered alias selected a different package identity");

    TRY_ASSIGN(const std::string image, read_runner_image_path([&](std::span<char16_t> buffer) {
                   return os::query_process_image_name(runner, buffer);
               }));
    TRY_ASSIGN(const std::string canonical_image, simplified_canonical(image));
    if (!ascii_iequal(canonical_image, canonical_alias)) return fail("registered alias selected a different runner image");
    return {};
}

}  // namespace pnl::setup
