// The firewall of the Windows test programs: the machine folder's records
// (os/firewall.hpp), read through LAUNCH_HOST_MACHINE as Windows path text,
// because Wine's firewall filters nothing by account.
#include "os/account_records.hpp"
#include "os/env.hpp"
#include "os/file_store.hpp"
#include "os/filesystem.hpp"
#include "os/firewall.hpp"
#include "os/os_error.hpp"

namespace pnl::os {

// Holds the two paths open() builds from the machine folder: the rules file, and a marker whose
// presence turns the firewall off.
struct FirewallPolicy::Impl {
    std::string records;
    std::string off_marker;
};

namespace {

// True only when the metadata lookup succeeded and found an entry; a failed lookup counts as
// absent.
bool exists(const std::string& path) {
    auto meta = symlink_metadata(path);
    return meta && meta->has_value();
}

Result<std::optional<std::string>> read_records(const FirewallPolicy::Impl& impl) {
    // A missing rules file gives an empty optional, not an error, so the first put_rule starts
    // from nothing.
    if (!exists(impl.records)) return std::optional<std::string>();
    TRY_ASSIGN(std::string text, read_small_file(impl.records, kMaxRecordsFile));
    return std::optional<std::string>(std::move(text));
}

}  // namespace

FirewallPolicy::FirewallPolicy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FirewallPolicy::FirewallPolicy(FirewallPolicy&&) noexcept = default;
FirewallPolicy& FirewallPolicy::operator=(FirewallPolicy&&) noexcept = default;
FirewallPolicy::~FirewallPolicy() = default;

pnl::expected<FirewallPolicy, FirewallOpenError> FirewallPolicy::open() {
    const auto machine = env_var("LAUNCH_HOST_MACHINE");
    // An unset or empty variable fails at the policy_access step with the file-not-found code.
    if (!machine || machine->empty()) {
        return pnl::unexpected(FirewallOpenError{
            FirewallOpenStep::policy_access,
            Error::from_os("open the firewall policy: LAUNCH_HOST_MACHINE names no machine", kErrorFileNotFound)});
    }
    auto impl = std::make_unique<Impl>();
    impl->records = *machine + "\\firewall";
    impl->off_marker = *machine + "\\firewall-off";
    return FirewallPolicy(std::move(impl));
}

// The firewall counts as enabled unless the off marker exists, and this call never returns an
// error.
Result<bool> FirewallPolicy::enabled_on_current_profiles() const { return !exists(impl_->off_marker); }

Result<void> FirewallPolicy::put_rule(const FirewallRule& rule) {
    // Reads the current rules, lets firewall_records_with merge this rule into the text, and
    // writes the whole text back.
    TRY_ASSIGN(const auto text, read_records(*impl_));
    TRY_ASSIGN(const std::string updated, firewall_records_with(text, rule));
    return write_file_atomically(impl_->records, updated);
}

Result<std::optional<FirewallRule>> FirewallPolicy::read_rule(std::string_view name) const {
    TRY_ASSIGN(const auto text, read_records(*impl_));
    return firewall_record_named(text, name);
}

}  // namespace pnl::os
