// Windows Firewall rules, as the setup program makes them for the offline
// sandbox account and as every refresh checks them.
//
// On Windows these are the firewall's own rules (INetFwPolicy2 through COM,
// each rule an INetFwRule3 scoped to one account by its
// LocalUserAuthorizedList). The host layer, and the Windows test programs
// under Wine (whose firewall does not filter by account), keep them as the
// machine folder's record "firewall": one rule a line, fields separated by one
// tab, in the order of FirewallRule below, with "*" for every user; a rule's
// description is not kept. The file "firewall-off" in the machine folder
// stands for a firewall that is switched off on a current profile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/expected.hpp"

namespace pnl::os {

enum class FirewallDirection { inbound, outbound };
enum class FirewallAction { allow, block };
// The IP protocol numbers the firewall uses; `any` is its NET_FW_IP_PROTOCOL_ANY.
enum class FirewallProtocol : std::uint16_t { tcp = 6, udp = 17, any = 256 };

struct FirewallRule {
    // Unique among the machine's rules: a rule is replaced by its name.
    std::string name;
    FirewallDirection direction = FirewallDirection::outbound;
    FirewallAction action = FirewallAction::block;
    FirewallProtocol protocol = FirewallProtocol::any;
    // The account whose processes the rule applies to, as a SID string;
    // empty for every account.
    std::string user_sid;
    // The firewall's own text: "*", or addresses and ranges ("a-b") joined
    // by commas.
    std::string remote_addresses = "*";
    // "*", or ports and ranges joined by commas; only for tcp and udp.
    std::string remote_ports = "*";
    bool enabled = true;
    // Shown to a person in the firewall's console; not kept in the records.
    std::string description;
};

// The record file's text and back. A field holding a tab or a line break is
// refused (it would forge a field or a rule); a malformed line makes the
// whole file unreadable, so that a damaged record is noticed rather than a
// rule lost.
[[nodiscard]] Result<std::string> format_firewall_records(const std::vector<FirewallRule>& rules);
[[nodiscard]] Result<std::vector<FirewallRule>> parse_firewall_records(std::string_view text);

// The two things a records file is asked, for the host layer and the Windows
// test programs alike: its text with `rule` in place of any rule of the same
// name (added when there is none), and the rule of a name. A missing file is
// nullopt, and holds no rule.
[[nodiscard]] Result<std::string> firewall_records_with(const std::optional<std::string>& text,
                                                        const FirewallRule& rule);
[[nodiscard]] Result<std::optional<FirewallRule>> firewall_record_named(const std::optional<std::string>& text,
                                                                         std::string_view name);

// Which step of opening the firewall failed: each has its setup error code.
enum class FirewallOpenStep { com_init, policy_access };
struct FirewallOpenError {
    FirewallOpenStep step = FirewallOpenStep::policy_access;
    Error error;
};

// The machine's firewall policy, open for reading and changing rules.
// Changing rules needs an administrator on Windows; reading does not.
class FirewallPolicy {
public:
    struct Impl;
    // CoInitializeEx and CoCreateInstance(NetFwPolicy2); natively, the
    // machine folder must exist.
    [[nodiscard]] static pnl::expected<FirewallPolicy, FirewallOpenError> open();
    FirewallPolicy(FirewallPolicy&&) noexcept;
    FirewallPolicy& operator=(FirewallPolicy&&) noexcept;
    ~FirewallPolicy();

    // Whether the firewall is on for every profile that is current: rules
    // of a profile whose firewall is off filter nothing.
    [[nodiscard]] Result<bool> enabled_on_current_profiles() const;
    // Adds the rule, replacing any rule of the same name.
    [[nodiscard]] Result<void> put_rule(const FirewallRule& rule);
    // The rule of that name, or nullopt when there is none.
    [[nodiscard]] Result<std::optional<FirewallRule>> read_rule(std::string_view name) const;

private:
    explicit FirewallPolicy(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace pnl::os
