// The firewall of the Windows test programs: the machine folder's records
// (os/firewall.hpp), read through LAUNCH_HOST_MACHINE as Windows path text,
// because Wine's firewall filters nothing by account.
#include "os/env.hpp"
#include "os/file_store.hpp"
#include "os/filesystem.hpp"
#include "os/firewall.hpp"
#include "os/os_error.hpp"

namespace pnl::os {

struct FirewallPolicy::Impl {
    std::string records;
    std::string off_marker;
};

namespace {

constexpr std::size_t kMaxRecordsFile = 1024 * 1024;

bool exists(const std::string& path) {
    auto meta = symlink_metadata(path);
    return meta && meta->has_value();
}

Result<std::vector<FirewallRule>> read_all(const FirewallPolicy::Impl& impl) {
    if (!exists(impl.records)) return std::vector<FirewallRule>();
    TRY_ASSIGN(const std::string text, read_small_file(impl.records, kMaxRecordsFile));
    return parse_firewall_records(text);
}

}  // namespace

FirewallPolicy::FirewallPolicy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FirewallPolicy::FirewallPolicy(FirewallPolicy&&) noexcept = default;
FirewallPolicy& FirewallPolicy::operator=(FirewallPolicy&&) noexcept = default;
FirewallPolicy::~FirewallPolicy() = default;

pnl::expected<FirewallPolicy, FirewallOpenError> FirewallPolicy::open() {
    const auto machine = env_var("LAUNCH_HOST_MACHINE");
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

Result<bool> FirewallPolicy::enabled_on_current_profiles() const { return !exists(impl_->off_marker); }

Result<void> FirewallPolicy::put_rule(const FirewallRule& rule) {
    TRY_ASSIGN(std::vector<FirewallRule> rules, read_all(*impl_));
    std::erase_if(rules, [&](const FirewallRule& r) { return r.name == rule.name; });
    rules.push_back(rule);
    TRY_ASSIGN(const std::string text, format_firewall_records(rules));
    return write_file_atomically(impl_->records, text);
}

Result<std::optional<FirewallRule>> FirewallPolicy::read_rule(std::string_view name) const {
    TRY_ASSIGN(const std::vector<FirewallRule> rules, read_all(*impl_));
    for (const auto& r : rules) {
        if (r.name == name) return std::optional<FirewallRule>(r);
    }
    return std::optional<FirewallRule>();
}

}  // namespace pnl::os
