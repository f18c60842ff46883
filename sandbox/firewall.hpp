// The offline sandbox account's network, as Windows Firewall rules: the
// account reaches nothing beyond this machine, and on this machine only the
// proxy ports the setup marker names, unless local binding is allowed.
//
// Windows Firewall lets outbound traffic pass unless a rule blocks it, and a
// block rule wins over every allow rule ("Windows Firewall rules", Microsoft
// Learn: rule precedence), so the exceptions cannot be allow rules beside a
// block-all rule: the block rules themselves leave the allowed addresses and
// ports out.
//
//   beyond loopback    outbound, any protocol, every address but 127.0.0.0/8 and ::1
//   loopback tcp       outbound, tcp, loopback, every port but the proxy ports
//   loopback udp       outbound, udp, loopback
//   inbound            inbound, any protocol: nothing may connect to the account
//
// The last three are on only without local binding; with it they are kept,
// switched off, so that a machine set up once with and once without them
// holds exactly the rules of its last setup.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "os/firewall.hpp"

namespace pnl::sandbox {

inline constexpr std::string_view kFirewallRulePrefix = "Quarn Sandbox Offline - ";

// The four rules for the account `offline_sid`, in the order above.
[[nodiscard]] std::vector<os::FirewallRule> offline_firewall_rules(std::string_view offline_sid,
                                                                   const std::vector<std::uint16_t>& proxy_ports,
                                                                   bool allow_local_binding);

// The rules of the names offline_firewall_rules gives, as `policy` holds
// them; a name the machine does not hold is left out (and so blocks
// nothing).
[[nodiscard]] Result<std::vector<os::FirewallRule>> machine_offline_firewall_rules(const os::FirewallPolicy& policy);

// Whether a TCP connection from a process of `user_sid` to `address`
// (IPv4 dotted or IPv6 text) on `port` passes `rules`: refused when an
// enabled outbound block rule for that account (or for every account)
// matches its address and port. An address or a rule text this cannot read
// is an error, never a pass.
[[nodiscard]] Result<bool> connect_allowed(const std::vector<os::FirewallRule>& rules, std::string_view user_sid,
                                           std::string_view address, std::uint16_t port);

// Whether the rule found on the machine is the one wanted: the same name,
// direction, action, protocol, account (SIDs ignore case) and state, and the
// same addresses and ports in whatever form the firewall wrote them back
// ("127.0.0.0/255.0.0.0" for "127.0.0.0-127.255.255.255"). A text that
// cannot be read does not hold.
[[nodiscard]] bool firewall_rule_holds(const os::FirewallRule& wanted, const os::FirewallRule& found);

}  // namespace pnl::sandbox
