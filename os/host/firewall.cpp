// The firewall as the machine folder's records: see os/firewall.hpp.
#include "os/firewall.hpp"

#include <sys/stat.h>

#include "os/host/machine.hpp"
#include "os/host/records.hpp"
#include "os/os_error.hpp"

namespace pnl::os {

struct FirewallPolicy::Impl {
    std::string records;
    std::string off_marker;
};

namespace {

Result<std::vector<FirewallRule>> read_all(const FirewallPolicy::Impl& impl) {
    TRY_ASSIGN(const auto text, host::read_record(impl.records));
    if (!text) return std::vector<FirewallRule>();
    return parse_firewall_records(*text);
}

}  // namespace

FirewallPolicy::FirewallPolicy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FirewallPolicy::FirewallPolicy(FirewallPolicy&&) noexcept = default;
FirewallPolicy& FirewallPolicy::operator=(FirewallPolicy&&) noexcept = default;
FirewallPolicy::~FirewallPolicy() = default;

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
    return ::lstat(impl_->off_marker.c_str(), &st) != 0;
}

Result<void> FirewallPolicy::put_rule(const FirewallRule& rule) {
    TRY_ASSIGN(std::vector<FirewallRule> rules, read_all(*impl_));
    std::erase_if(rules, [&](const FirewallRule& r) { return r.name == rule.name; });
    rules.push_back(rule);
    TRY_ASSIGN(const std::string text, format_firewall_records(rules));
    return host::write_record(impl_->records, text);
}

Result<std::optional<FirewallRule>> FirewallPolicy::read_rule(std::string_view name) const {
    TRY_ASSIGN(const std::vector<FirewallRule> rules, read_all(*impl_));
    for (const auto& r : rules) {
        if (r.name == name) return std::optional<FirewallRule>(r);
    }
    return std::optional<FirewallRule>();
}

}  // namespace pnl::os
