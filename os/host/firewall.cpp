// The firewall as the machine folder's records: see os/firewall.hpp.
#include "os/firewall.hpp"

#include <sys/stat.h>

#include "os/host/machine.hpp"
#include "os/host/records.hpp"
#include "os/os_error.hpp"

namespace pnl::os {

// Holds the two host paths that every call uses: the rule record and the marker file that turns
// the firewall off.
struct FirewallPolicy::Impl {
    std::string records;
    std::string off_marker;
};

FirewallPolicy::FirewallPolicy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FirewallPolicy::FirewallPolicy(FirewallPolicy&&) noexcept = default;
FirewallPolicy& FirewallPolicy::operator=(FirewallPolicy&&) noexcept = default;
FirewallPolicy::~FirewallPolicy() = default;

// Opening only builds the paths and touches no file; the only failure is when there is no machine
// folder.
pnl::expected<FirewallPolicy, FirewallOpenError> FirewallPolicy::open() {
    const auto machine = host::machine_dir();
    if (!machine) {
        return pnl::unexpected(FirewallOpenError{FirewallOpenStep::policy_access,
                                                 Error::from_os("open the firewall policy: no machine", kErrorFileNotFound)});
    }
    auto impl = std::make_unique<Impl>();
    impl->records = *machine + "/firewall";
    impl->off_marker = *machine + "/firewall-off";
    return FirewallPolicy(std::move(impl));
}

Result<bool> FirewallPolicy::enabled_on_current_profiles() const {
    struct stat st{};
    // The firewall counts as enabled unless something, a link included, exists at the marker path;
    // any lstat failure reads as enabled.
    return ::lstat(impl_->off_marker.c_str(), &st) != 0;
}

Result<void> FirewallPolicy::put_rule(const FirewallRule& rule) {
    // Read-modify-write of the whole record: the current text, which may be absent, is merged with
    // the rule and written back in full.
    TRY_ASSIGN(const auto text, host::read_record(impl_->records));
    TRY_ASSIGN(const std::string updated, firewall_records_with(text, rule));
    return host::write_record(impl_->records, updated);
}

Result<std::optional<FirewallRule>> FirewallPolicy::read_rule(std::string_view name) const {
    TRY_ASSIGN(const auto text, host::read_record(impl_->records));
    return firewall_record_named(text, name);
}

}  // namespace pnl::os
