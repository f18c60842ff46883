/*
 * Keeps firewall rules as text records, one rule a line, with eight tab-separated fields: name, in
 * or out, allow or block, tcp, udp or any, a user SID or "*" for none, remote addresses, remote
 * ports, and 1 or 0 for enabled. Formatting checks that each field can be held, then writes the
 * lines. Parsing skips empty lines and lines starting with "#", and fails on any other line that
 * lacks exactly eight fields in their allowed words. firewall_records_with and
 * firewall_record_named take record text that may be absent; the first replaces the rule of a
 * name, the second looks one up by name.
 */
#include "os/firewall.hpp"

#include <array>

namespace pnl::os {
namespace {

constexpr std::size_t kFields = 8;

std::string_view direction_text(FirewallDirection d) { return d == FirewallDirection::inbound ? "in" : "out"; }
std::string_view action_text(FirewallAction a) { return a == FirewallAction::allow ? "allow" : "block"; }
std::string_view protocol_text(FirewallProtocol p) {
    switch (p) {
        case FirewallProtocol::tcp: return "tcp";
        case FirewallProtocol::udp: return "udp";
        case FirewallProtocol::any: break;
    }
    return "any";
}

// Tabs and line feeds would break a record's fields apart.
bool plain_field(std::string_view text) {
    return !text.empty() && text.find_first_of("\t\n\r") == std::string_view::npos;
}

// Splits on tabs into at most kFields pieces. Text left after the eighth piece fails the count
// check, as does a short line: "a\tin" gives a count of 2.
Result<FirewallRule> parse_line(std::string_view line, std::size_t number) {
    std::array<std::string_view, kFields> f{};
    std::size_t count = 0;
    while (count < kFields) {
        const std::size_t tab = line.find('\t');
        f[count++] = line.substr(0, tab);
        if (tab == std::string_view::npos) {
            line = {};
            break;
        }
        line.remove_prefix(tab + 1);
    }
    const std::string where = "firewall record line " + std::to_string(number);
    if (count != kFields || !line.empty()) return fail(where + ": expected " + std::to_string(kFields) + " fields");
    for (const auto field : f) {
        if (field.empty()) return fail(where + ": an empty field");
    }
    // The texts out, block, any and 1 leave their members as FirewallRule initializes them.
    FirewallRule rule;
    rule.name = std::string(f[0]);
    if (f[1] == "in") {
        rule.direction = FirewallDirection::inbound;
    } else if (f[1] != "out") {
        return fail(where + ": direction is neither in nor out");
    }
    if (f[2] == "allow") {
        rule.action = FirewallAction::allow;
    } else if (f[2] != "block") {
        return fail(where + ": action is neither allow nor block");
    }
    if (f[3] == "tcp") {
        rule.protocol = FirewallProtocol::tcp;
    } else if (f[3] == "udp") {
        rule.protocol = FirewallProtocol::udp;
    } else if (f[3] != "any") {
        return fail(where + ": protocol is not tcp, udp or any");
    }
    // "*" is read back as an empty SID, the form format_firewall_records writes "*" for.
    rule.user_sid = f[4] == "*" ? std::string() : std::string(f[4]);
    rule.remote_addresses = std::string(f[5]);
    rule.remote_ports = std::string(f[6]);
    if (f[7] == "0") {
        rule.enabled = false;
    } else if (f[7] != "1") {
        return fail(where + ": enabled is neither 1 nor 0");
    }
    return rule;
}

}  // namespace

Result<std::string> format_firewall_records(const std::vector<FirewallRule>& rules) {
    std::string out;
    for (const auto& r : rules) {
        // These three must be non-empty and free of tabs and line breaks, or the line would not
        // parse back as eight non-empty fields.
        for (const std::string_view field : {std::string_view(r.name), std::string_view(r.remote_addresses),
                                             std::string_view(r.remote_ports)}) {
            if (!plain_field(field)) return fail("firewall rule '" + r.name + "': a field the record cannot hold");
        }
        // An empty user_sid needs no check, since it is written as "*".
        if (!r.user_sid.empty() && !plain_field(r.user_sid)) {
            return fail("firewall rule '" + r.name + "': a user the record cannot hold");
        }
        out += r.name;
        out += '\t';
        out += direction_text(r.direction);
        out += '\t';
        out += action_text(r.action);
        out += '\t';
        out += protocol_text(r.protocol);
        out += '\t';
        out += r.user_sid.empty() ? std::string("*") : r.user_sid;
        out += '\t';
        out += r.remote_addresses;
        out += '\t';
        out += r.remote_ports;
        out += '\t';
        out += r.enabled ? '1' : '0';
        out += '\n';
    }
    return out;
}

Result<std::vector<FirewallRule>> parse_firewall_records(std::string_view text) {
    std::vector<FirewallRule> rules;
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // end + 1 also drops the line feed, and a last line without one takes the rest. number
        // counts comment and empty lines too, so an error names the line as it stands in the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        if (line.empty() || line.front() == '#') continue;
        TRY_ASSIGN(FirewallRule rule, parse_line(line, number));
        rules.push_back(std::move(rule));
    }
    return rules;
}

// Absent text starts from no rules, while malformed text fails the whole call. Every rule of the
// same name is dropped and the new one appended, so the name appears once, at the end.
Result<std::string> firewall_records_with(const std::optional<std::string>& text, const FirewallRule& rule) {
    std::vector<FirewallRule> rules;
    if (text) {
        TRY_ASSIGN(rules, parse_firewall_records(*text));
    }
    std::erase_if(rules, [&](const FirewallRule& r) { return r.name == rule.name; });
    rules.push_back(rule);
    return format_firewall_records(rules);
}

// Absent text means no rule, not an error. The first rule with the name wins.
Result<std::optional<FirewallRule>> firewall_record_named(const std::optional<std::string>& text,
                                                           std::string_view name) {
    if (!text) return std::optional<FirewallRule>();
    TRY_ASSIGN(const std::vector<FirewallRule> rules, parse_firewall_records(*text));
    for (const auto& r : rules) {
        if (r.name == name) return std::optional<FirewallRule>(r);
    }
    return std::optional<FirewallRule>();
}

}  // namespace pnl::os
