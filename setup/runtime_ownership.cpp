/*
 * Reads the JSON installation record that the provisioning service keeps in the machine registry,
 * and decides from it whether a registered runtime can be resumed or is ready for a given package.
 * Loading goes from the registry value, through checks on the length and terminator of its UTF-16
 * units, to UTF-8 decoding and then parsing. Unknown JSON keys are ignored at every level of the
 * record. A missing value gives an empty optional rather than an error. The registered-runtime key
 * is tried first, and the older key only when the first has no record.
 */
#include "setup/runtime_ownership.hpp"

#include "common/json.hpp"
#include "common/utf.hpp"
#include "os/os_error.hpp"

namespace pnl::setup {
namespace {


Result<RuntimeAccountRegistration> parse_account(json::View value) {
    TRY_ASSIGN(const json::Record record,
               json::Record::read(value, "RuntimeAccountRegistration",
                                  {"cleanup_logon_pending", "account", "user_sid", "alias_path"},
                                  json::UnknownKeys::ignore));
    RuntimeAccountRegistration out;
    // An absent flag reads as false, so a record without it parses as having no pending cleanup.
    TRY_ASSIGN(out.cleanup_logon_pending, record.value_or<bool>("cleanup_logon_pending", false));
    TRY_ASSIGN(const std::string account, record.required<std::string>("account"));
    // The kind must be exactly "offline" or "online". Any other text, including the same word in a
    // different case, fails with an unknown-variant error that lists both.
    if (account == "offline") {
        out.account = SandboxRuntimeAccount::offline;
    } else if (account == "online") {
        out.account = SandboxRuntimeAccount::online;
    } else {
        return pnl::unexpected(json::unknown_variant(account, {"offline", "online"}));
    }
    TRY_ASSIGN(out.user_sid, record.required<std::string>("user_sid"));
    // The alias may be absent here; its absence matters only to can_resume_registration.
    TRY_ASSIGN(out.alias_path, record.optional<std::string>("alias_path"));
    return out;
}

Result<RuntimeRegistration> parse_registration(const json::Record& parent) {
    TRY_ASSIGN(const json::Record record,
               parent.record("runtime", "RuntimeRegistration",
                             {"package_family", "accounts", "metadata_roots", "ready_package", "retiring", "cleanup"},
                             json::UnknownKeys::ignore));
    RuntimeRegistration out;
    TRY_ASSIGN(out.package_family, record.required<std::string>("package_family"));
    // The array is looked up by hand so that a missing key and a non-array value give distinct
    // errors. An empty array parses, and can_resume_registration rejects it later.
    const auto accounts = record.find("accounts");
    if (!accounts) return pnl::unexpected(record.missing("accounts"));
    if (!accounts->is_array()) return pnl::unexpected(record.invalid_type("accounts", *accounts, "a sequence"));
    // One element that fails to parse fails the whole registration.
    for (const json::View element : accounts->elements()) {
        TRY_ASSIGN(auto account, parse_account(element));
        out.accounts.push_back(std::move(account));
    }
    TRY_ASSIGN(out.metadata_roots, record.value_or<std::vector<std::string>>("metadata_roots", {}));
    TRY_ASSIGN(out.ready_package, record.optional<std::string>("ready_package"));
    TRY_ASSIGN(auto retiring, record.optional<std::string>("retiring"));
    TRY_ASSIGN(auto cleanup, record.optional<std::string>("cleanup"));
    // The two names are one field: given twice, it is given twice.
    if (retiring && cleanup) return fail("duplicate field `retiring` in RuntimeRegistration");
    // Whichever of the two names is present fills `retiring`; when neither is present it stays
    // empty.
    out.retiring = retiring ? std::move(retiring) : std::move(cleanup);
    return out;
}

}  // namespace

bool RuntimeRegistration::can_resume_registration() const {
    if (retiring) return false;
    // The registration needs exactly two accounts of different kinds, in either order. Three
    // accounts, or two offline ones, fail.
    if (accounts.size() != 2 || accounts[0].account == accounts[1].account) return false;
    for (const auto& entry : accounts) {
        // A missing runner alias or a pending cleanup logon on either account blocks resumption.
        if (!entry.alias_path || entry.cleanup_logon_pending) return false;
    }
    return true;
}

bool RuntimeRegistration::ready_for_package(std::string_view package_full_name) const {
    // A registration with no recorded ready package is never ready, even when it can be resumed.
    return can_resume_registration() && ready_package && *ready_package == package_full_name;
}

Result<const RuntimeRegistration*> InstallationRecord::runtime() const {
    // Lets callers that require the registration pass an error on instead of testing the optional
    // themselves.
    if (!runtime_registration) return fail("registered runtime ownership is missing");
    return &*runtime_registration;
}

Result<InstallationRecord> parse_installation_record(std::string_view json_text) {
    // The whole text must be well-formed JSON before any field is read.
    TRY_ASSIGN(const json::View doc, json::check(json_text));
    TRY_ASSIGN(const json::Record record,
               json::Record::read(doc, "InstallationRecord",
                                  {"user_sid", "quarn_home", "session_id", "desktop_installation", "runtime"},
                                  json::UnknownKeys::ignore));
    InstallationRecord out;
    TRY_ASSIGN(out.user_sid, record.required<std::string>("user_sid"));
    TRY_ASSIGN(out.quarn_home, record.required<std::string>("quarn_home"));
    TRY_ASSIGN(out.session_id, record.required<std::uint32_t>("session_id"));
    // A null desktop_installation is treated like a missing key and leaves the optional empty.
    if (const auto desktop = record.find("desktop_installation"); desktop && !desktop->is_null()) {
        TRY_ASSIGN(const json::Record d,
                   record.record("desktop_installation", "DesktopInstallation", {"created_quarn_home", "cache_home"},
                                 json::UnknownKeys::ignore));
        DesktopInstallation installation;
        TRY_ASSIGN(installation.created_quarn_home, d.required<bool>("created_quarn_home"));
        TRY_ASSIGN(installation.cache_home, d.required<std::string>("cache_home"));
        out.desktop_installation = std::move(installation);
    }
    // parse_registration reads the `runtime` key from the parent record itself, which is why
    // `record` is passed rather than the found view.
    if (const auto runtime = record.find("runtime"); runtime && !runtime->is_null()) {
        TRY_ASSIGN(auto registration, parse_registration(record));
        out.runtime_registration = std::move(registration);
    }
    return out;
}

Result<std::optional<InstallationRecord>> installation_record_from(const Result<os::RegistryString>& value) {
    if (!value) {
        const auto code = value.error().first_os_code();
        // File-not-found or path-not-found means no record was ever written, which gives an empty
        // optional. Any other OS error, such as access denied, fails with context.
        if (code == os::kErrorFileNotFound || code == os::kErrorPathNotFound) return std::optional<InstallationRecord>();
        return pnl::unexpected(Error(value.error()).context("read protected sandbox installation record"));
    }
    // The reported byte count must be even, at most the limit, and exactly twice the number of
    // units. For example, 10 bytes need exactly 5 units.
    if (value->byte_count > kInstallationRecordMaxBytes || value->byte_count % 2 != 0 ||
        value->units.size() * 2 != value->byte_count) {
        return fail("sandbox installation record has an invalid length");
    }
    std::u16string_view units = value->units;
    // The final unit must be NUL. It is dropped before decoding so the JSON text does not end in a
    // NUL character.
    if (units.empty() || units.back() != u'\0') return fail("sandbox installation record is not null-terminated");
    units.remove_suffix(1);
    TRY_ASSIGN_CONTEXT(const std::string text, utf::to_utf8(units), "decode sandbox installation record");
    TRY_ASSIGN_CONTEXT(InstallationRecord record, parse_installation_record(text), "parse sandbox installation record");
    return std::optional<InstallationRecord>(std::move(record));
}

Result<std::optional<InstallationRecord>> load_installation_from(std::string_view key) {
    return installation_record_from(
        os::read_machine_string_value(key, kInstallationRecordValue, kInstallationRecordMaxBytes));
}

Result<std::optional<InstallationRecord>> load_installation() {
    TRY_ASSIGN(auto registered, load_installation_from(kRegisteredCoreRecordKey));
    if (registered) {
        // A record under the registered key that lacks runtime state is an error, not a reason to
        // fall back to the older key.
        if (!registered->runtime_registration) return fail("Core installation record is missing runtime state");
        return registered;
    }
    // Reached only when the registered key holds no record; this result, empty or not, is returned
    // unchanged.
    return load_installation_from(kLegacyInstallationRecordKey);
}

}  // namespace pnl::setup
