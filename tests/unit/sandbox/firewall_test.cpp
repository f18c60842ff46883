// The offline account's firewall rules and the connect check that reads
// them: which ports the loopback rule leaves open, and the firewall's
// address and port forms, ranges and lists.
#include "sandbox/firewall.hpp"

#include <gtest/gtest.h>

namespace pnl::sandbox {
namespace {

// The offline account whose SID every rule built here carries.
constexpr std::string_view kSid = "S-1-5-21-7-7-7-1002";

// rules[1] is the loopback rule; its remote ports are 0-65535 minus the proxy ports, so order and
// duplicates do not matter, e.g. {9090, 8080, 8080} leaves the gaps 0-8079, 8081-9089 and
// 9091-65535, and no proxy ports give "*".
TEST(OfflineFirewallRules, TheLoopbackRuleLeavesOutExactlyTheProxyPorts) {
    struct Row {
        std::vector<std::uint16_t> proxy_ports;
        std::string remote_ports;
        bool enabled;
    };
    const Row rows[] = {
        {{}, "*", true},
        {{8080}, "0-8079,8081-65535", true},
        {{9090, 8080, 8080}, "0-8079,8081-9089,9091-65535", true},
        {{0, 65535}, "1-65534", true},
        {{0}, "1-65535", true},
        {{65535}, "0-65534", true},
    };
    for (const auto& row : rows) {
        const auto rules = offline_firewall_rules(kSid, row.proxy_ports, false);
        // Exactly four rules come back, whatever the ports, and every one is a block rule for the
        // account carrying the shared name prefix.
        ASSERT_EQ(rules.size(), 4u);
        EXPECT_EQ(rules[1].remote_ports, row.remote_ports);
        EXPECT_EQ(rules[1].enabled, row.enabled);
        for (const auto& rule : rules) {
            EXPECT_EQ(rule.user_sid, kSid);
            EXPECT_EQ(rule.action, os::FirewallAction::block);
            EXPECT_TRUE(rule.name.starts_with(kFirewallRulePrefix));
        }
    }
    // With all 65536 ports as proxy ports nothing is left to block on loopback, so rule 1 is
    // switched off rather than given an empty port list; rule 0 is unaffected.
    std::vector<std::uint16_t> every_port(65536);
    for (std::size_t i = 0; i < every_port.size(); ++i) every_port[i] = static_cast<std::uint16_t>(i);
    const auto open = offline_firewall_rules(kSid, every_port, false);
    EXPECT_FALSE(open[1].enabled);
    EXPECT_TRUE(open[0].enabled) << "every loopback port open still keeps the rest of the network closed";
}

// With local binding only rules[0] stays on, and rules 1 to 3 are all off.
TEST(OfflineFirewallRules, LocalBindingSwitchesOffAllButTheOutboundRule) {
    const auto rules = offline_firewall_rules(kSid, {8080}, true);
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_TRUE(rules[0].enabled);
    for (std::size_t i = 1; i < rules.size(); ++i) EXPECT_FALSE(rules[i].enabled) << rules[i].name;
}

TEST(ConnectAllowed, ReadsTheFirewallsFormsAndFailsOnWhatItCannotRead) {
    os::FirewallRule rule;
    rule.name = "r";
    rule.user_sid = std::string(kSid);
    rule.protocol = os::FirewallProtocol::tcp;
    struct Row {
        const char* addresses;
        const char* ports;
        const char* to;
        std::uint16_t port;
        // 0 means the rule matches and the connection is blocked, 1 means it is allowed.
        int allowed;  // -1: an error
    };
    // The rows cover CIDR and dotted-mask prefixes, inclusive address and port ranges (2000
    // matches 1000-2000), comma lists, IPv6 prefixes and "*" matching "::"; the -1 rows are a
    // malformed target, the LocalSubnet keyword, a /33 prefix, a reversed range and a port above
    // 65535.
    const Row rows[] = {
        {"10.0.0.0/8", "*", "10.255.1.1", 1, 0},
        {"10.0.0.0/8", "*", "11.0.0.0", 1, 1},
        {"10.0.0.0/255.0.0.0", "*", "10.1.1.1", 1, 0},
        {"10.0.0.1-10.0.0.9", "80,443", "10.0.0.5", 443, 0},
        {"10.0.0.1-10.0.0.9", "80,443", "10.0.0.5", 444, 1},
        {"10.0.0.1-10.0.0.9", "1000-2000", "10.0.0.5", 2000, 0},
        {"fe80::/10", "*", "fe80::1", 1, 0},
        {"fe80::/10", "*", "fec0::1", 1, 1},
        {"*", "*", "::", 1, 0},
        {"10.0.0.0/8", "*", "10.0.0.1.5", 1, -1},
        {"10.0.0.0/8", "*", "1:2:3:4:5:6:7:8:9", 1, -1},
        {"LocalSubnet", "*", "10.0.0.1", 1, -1},
        {"10.0.0.0/33", "*", "10.0.0.1", 1, -1},
        {"10.0.0.9-10.0.0.1", "*", "10.0.0.5", 1, -1},
        {"*", "70000", "10.0.0.5", 1, -1},
    };
    // One rule is reused; only its addresses and ports change from row to row.
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.addresses) + " " + row.ports + " -> " + row.to);
        rule.remote_addresses = row.addresses;
        rule.remote_ports = row.ports;
        const auto allowed = connect_allowed({rule}, kSid, row.to, row.port);
        if (row.allowed < 0) {
            EXPECT_FALSE(allowed.has_value());
        } else {
            ASSERT_TRUE(allowed.has_value()) << allowed.error().display_chain();
            EXPECT_EQ(*allowed, row.allowed == 1);
        }
    }
}

// Starting from the default blocking rule, each step changes one field and shows whether the rule
// still applies to a TCP connect from the account.
TEST(ConnectAllowed, OnlyEnabledOutboundBlockRulesOfTheAccountCount) {
    os::FirewallRule rule;
    rule.name = "r";
    rule.user_sid = std::string(kSid);
    // value() throws on an error, so every rule below must read without one.
    const auto allowed = [&] { return connect_allowed({rule}, kSid, "8.8.8.8", 53).value(); };
    EXPECT_FALSE(allowed());
    rule.enabled = false;
    EXPECT_TRUE(allowed());
    rule.enabled = true;
    rule.direction = os::FirewallDirection::inbound;
    EXPECT_TRUE(allowed());
    rule.direction = os::FirewallDirection::outbound;
    rule.action = os::FirewallAction::allow;
    EXPECT_TRUE(allowed());
    rule.action = os::FirewallAction::block;
    rule.protocol = os::FirewallProtocol::udp;
    EXPECT_TRUE(allowed()) << "a connection is TCP";
    rule.protocol = os::FirewallProtocol::any;
    // An empty SID applies the rule to every account, and SIDs match whatever their case.
    rule.user_sid = "S-1-5-21-7-7-7-1999";
    EXPECT_TRUE(allowed());
    rule.user_sid.clear();
    EXPECT_FALSE(allowed()) << "a rule for every account holds for this one too";
    rule.user_sid = "s-1-5-21-7-7-7-1002";
    EXPECT_FALSE(allowed()) << "SIDs compare ignoring case";
}

TEST(FirewallRuleHolds, ComparesWhatTheRuleDoesNotHowItIsWritten) {
    const auto wanted = offline_firewall_rules(kSid, {8080}, false)[1];
    auto found = wanted;
    found.remote_addresses = "::1,127.0.0.0/8";
    found.remote_ports = "8081-65535,0-8079";
    found.description = "written by someone else";
    EXPECT_TRUE(firewall_rule_holds(wanted, found));
    // 0-8078 leaves port 8079 unblocked, so the rule no longer does the same thing.
    found.remote_ports = "8081-65535,0-8078";
    EXPECT_FALSE(firewall_rule_holds(wanted, found));
    found = wanted;
    found.remote_addresses = "127.0.0.0/8";
    EXPECT_FALSE(firewall_rule_holds(wanted, found)) << "::1 left out";
    // A keyword is not accepted in place of the wanted address list.
    found.remote_addresses = "LocalSubnet";
    EXPECT_FALSE(firewall_rule_holds(wanted, found));
    found = wanted;
    // A rule for any protocol is not the TCP-only rule that is wanted.
    found.protocol = os::FirewallProtocol::any;
    EXPECT_FALSE(firewall_rule_holds(wanted, found));
}

}  // namespace
}  // namespace pnl::sandbox
