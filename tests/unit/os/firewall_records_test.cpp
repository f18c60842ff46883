// The firewall's records: what one rule becomes in the machine folder and
// back, and the texts that would forge a field or a rule.
#include <gtest/gtest.h>

#include "os/firewall.hpp"

namespace pnl::os {
namespace {

// Formats two rules and parses the text back to see which fields survive. The first rule sets a
// user SID and address and port ranges. The second sets only a name, direction and action.
TEST(FirewallRecords, RoundTripAndRefusals) {
    FirewallRule rule;
    rule.name = "Quarn Sandbox Offline - block loopback tcp but proxy ports";
    rule.protocol = FirewallProtocol::tcp;
    rule.user_sid = "S-1-5-21-7-7-7-1002";
    rule.remote_addresses = "127.0.0.0-127.255.255.255,::1";
    rule.remote_ports = "0-8079,8081-65535";
    rule.enabled = false;
    // The description is set so the check below can show the records do not keep it.
    rule.description = "not kept";
    FirewallRule every_user;
    every_user.name = "inbound";
    every_user.direction = FirewallDirection::inbound;
    every_user.action = FirewallAction::allow;
    const auto text = format_firewall_records({rule, every_user});
    ASSERT_TRUE(text.has_value());
    const auto back = parse_firewall_records(*text);
    ASSERT_TRUE(back.has_value()) << back.error().display_chain();
    ASSERT_EQ(back->size(), 2u);
    const FirewallRule& r = (*back)[0];
    EXPECT_EQ(r.name, rule.name);
    EXPECT_EQ(r.protocol, FirewallProtocol::tcp);
    EXPECT_EQ(r.user_sid, rule.user_sid);
    EXPECT_EQ(r.remote_addresses, rule.remote_addresses);
    EXPECT_EQ(r.remote_ports, rule.remote_ports);
    EXPECT_FALSE(r.enabled);
    EXPECT_TRUE(r.description.empty());
    // The second rule never had a user_sid set, and it stays empty after parsing.
    EXPECT_TRUE((*back)[1].user_sid.empty());
    EXPECT_EQ((*back)[1].direction, FirewallDirection::inbound);
    EXPECT_EQ((*back)[1].action, FirewallAction::allow);

    // A name holding a tab, a line feed or a carriage return, or an empty name, must make
    // formatting fail, since a separator inside a name could add a field or a whole rule.
    for (const char* name : {"a\tb", "a\nout\tallow\tany\t*\t*\t*\t1", "", "a\rb"}) {
        FirewallRule forged = rule;
        forged.name = name;
        EXPECT_FALSE(format_firewall_records({forged}).has_value()) << name;
    }
    FirewallRule forged_ports = rule;
    forged_ports.remote_ports = "1\n";
    EXPECT_FALSE(format_firewall_records({forged_ports}).has_value());

    // Each line is malformed in one way: seven fields, nine fields, an unknown word in the second,
    // third or fourth field, a last field of "yes", or an empty fifth field. Parsing must reject
    // each one.
    for (const char* line : {"a\tout\tblock\tany\t*\t*\t*", "a\tout\tblock\tany\t*\t*\t*\t1\textra",
                             "a\tsideways\tblock\tany\t*\t*\t*\t1", "a\tout\tmaybe\tany\t*\t*\t*\t1",
                             "a\tout\tblock\ticmp\t*\t*\t*\t1", "a\tout\tblock\tany\t*\t*\t*\tyes",
                             "a\tout\tblock\tany\t\t*\t*\t1"}) {
        EXPECT_FALSE(parse_firewall_records(std::string(line) + "\n").has_value()) << line;
    }
    // A comment line and a blank line parse to an empty list, not to an error.
    const auto commented = parse_firewall_records("# a comment\n\n");
    ASSERT_TRUE(commented.has_value());
    EXPECT_TRUE(commented->empty());
}

}  // namespace
}  // namespace pnl::os
