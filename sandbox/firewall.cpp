/*
 * Builds the block rules that keep the offline sandbox account off the network, and checks rules
 * read back from the machine against them. offline_firewall_rules makes four named rules, and
 * machine_offline_firewall_rules reads rules with those names from a policy. firewall_rule_holds
 * compares a wanted rule with a found one, and connect_allowed decides whether a user's TCP
 * connection gets past a set of rules. Both go through parse_range, address_ranges and
 * port_ranges, which turn the firewall's address and port text into sorted, merged ranges so that
 * different spellings of the same set compare equal.
 */
#include "sandbox/firewall.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include "common/ascii.hpp"

namespace pnl::sandbox {
namespace {

constexpr std::string_view kEverywhereButLoopback =
    "0.0.0.0-126.255.255.255,128.0.0.0-255.255.255.255,::,::2-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
constexpr std::string_view kLoopback = "127.0.0.0-127.255.255.255,::1";

// Every port from 0 to 65535 but `allowed`, as the firewall writes ranges;
// empty when nothing is left.
std::string ports_except(const std::vector<std::uint16_t>& allowed) {
    // Sorts and removes repeats, so neither order nor duplicates in the input matter.
    std::vector<std::uint16_t> sorted(allowed.begin(), allowed.end());
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    // With no allowed port every port is blocked, and this is written as "*" rather than as a
    // range list.
    if (sorted.empty()) return "*";
    std::string out;
    // Appends "from" or "from-to"; an empty span (from above to) adds nothing, which covers
    // adjacent allowed ports and an allowed 65535.
    auto add = [&](unsigned from, unsigned to) {
        if (from > to) return;
        if (!out.empty()) out += ',';
        out += std::to_string(from);
        if (to != from) out += '-' + std::to_string(to);
    };
    // next is the first port not yet written or allowed; for example allowed {8081, 80, 8080}
    // gives "0-79,81-8079,8082-65535", and if every port is allowed nothing is added and the
    // result is empty.
    unsigned next = 0;
    for (const std::uint16_t port : sorted) {
        if (port > next) add(next, port - 1u);
        next = port + 1u;
    }
    add(next, 65535);
    return out;
}

// An address of either family as 16 bytes; IPv4 and IPv6 never compare.
struct Address {
    // An IPv4 address fills bytes 12 to 15 and leaves the rest zero, while IPv6 uses all 16; the
    // defaulted ordering compares v6 first, so every IPv4 address sorts before every IPv6 one.
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    friend auto operator<=>(const Address&, const Address&) = default;
};

std::optional<Address> parse_v4(std::string_view text) {
    Address a;
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        // The first three parts must end at a dot and the fourth must not, so "1.2.3" and
        // "1.2.3.4.5" both fail.
        if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
        unsigned value = 0;
        // Each part is one to three decimal digits, consumed whole and at most 255; a leading zero
        // is still read as decimal.
        if (part.empty() || part.size() > 3) return std::nullopt;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
        a.bytes[12 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
        text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    }
    return a;
}

std::optional<Address> parse_v6(std::string_view input) {
    // An IPv4 address may stand for the last two groups ("::ffff:1.2.3.4"):
    // read as two groups of zeros, then filled in.
    std::string spelled(input);
    std::optional<Address> embedded;
    if (spelled.find('.') != std::string::npos) {
        const std::size_t colon = spelled.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        embedded = parse_v4(std::string_view(spelled).substr(colon + 1));
        if (!embedded) return std::nullopt;
        spelled.replace(colon + 1, std::string::npos, "0:0");
    }
    const std::string_view text = spelled;
    std::vector<std::uint16_t> head, tail;
    bool gap = false;
    const std::size_t gap_at = text.find("::");
    // Reads colon-separated hex groups of one to four digits; an empty group or a trailing colon
    // fails.
    auto groups = [](std::string_view part, std::vector<std::uint16_t>& out) {
        while (!part.empty()) {
            const std::size_t colon = part.find(':');
            const std::string_view g = part.substr(0, colon);
            unsigned value = 0;
            if (g.empty() || g.size() > 4) return false;
            const auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), value, 16);
            if (ec != std::errc() || end != g.data() + g.size()) return false;
            out.push_back(static_cast<std::uint16_t>(value));
            if (colon == std::string_view::npos) break;
            part.remove_prefix(colon + 1);
            if (part.empty()) return false;
        }
        return true;
    };
    if (gap_at != std::string_view::npos) {
        gap = true;
        // A second "::" is refused, and so is ":::", because the search starts one past the first.
        if (text.find("::", gap_at + 1) != std::string_view::npos) return std::nullopt;
        if (!groups(text.substr(0, gap_at), head) || !groups(text.substr(gap_at + 2), tail)) return std::nullopt;
    } else if (!groups(text, head)) {
        return std::nullopt;
    }
    const std::size_t n = head.size() + tail.size();
    // With "::", seven groups or fewer may be given, since the gap stands for at least one group
    // of zeros; without it exactly eight are needed, and "::" on its own is all zeros.
    if (gap ? n > 7 : n != 8) return std::nullopt;
    Address a;
    a.v6 = true;
    for (std::size_t i = 0; i < head.size(); ++i) {
        a.bytes[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
        a.bytes[2 * i + 1] = static_cast<std::uint8_t>(head[i] & 0xff);
    }
    // Groups after the gap are placed against the end, so "1::2" has 1 in group 0 and 2 in group
    // 7.
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const std::size_t at = 8 - tail.size() + i;
        a.bytes[2 * at] = static_cast<std::uint8_t>(tail[i] >> 8);
        a.bytes[2 * at + 1] = static_cast<std::uint8_t>(tail[i] & 0xff);
    }
    if (embedded) std::copy(embedded->bytes.begin() + 12, embedded->bytes.end(), a.bytes.begin() + 12);
    return a;
}

std::optional<Address> parse_address(std::string_view text) {
    // A colon picks IPv6; anything else is read as IPv4.
    if (text.find(':') != std::string_view::npos) return parse_v6(text);
    return parse_v4(text);
}

using Range = std::pair<Address, Address>;

// Gives the family's highest address; for IPv4 the unused first twelve bytes stay zero to match
// parse_v4.
Address all_ones(bool v6) {
    Address a;
    a.v6 = v6;
    a.bytes.fill(0xff);
    if (!v6) std::fill(a.bytes.begin(), a.bytes.begin() + 12, 0);
    return a;
}

// The address after `a`, or nullopt past the family's last one.
std::optional<Address> next_address(Address a) {
    const std::size_t first = a.v6 ? 0 : 12;
    // Adds one at the last byte and carries leftward over the family's own bytes only.
    for (std::size_t i = 16; i-- > first;) {
        if (++a.bytes[i] != 0) return a;
    }
    return std::nullopt;
}

// "a", "a-b", "a/prefix-length" or "a/mask" (the forms the firewall writes
// back, whatever form it was given) as one range.
std::optional<Range> parse_range(std::string_view item) {
    const std::size_t slash = item.find('/');
    if (slash != std::string_view::npos) {
        const auto base = parse_address(item.substr(0, slash));
        if (!base) return std::nullopt;
        const std::string_view tail = item.substr(slash + 1);
        Address mask;
        mask.v6 = base->v6;
        // A mask containing a dot or colon is read as an address of the base's family; anything
        // else must be a prefix length of at most 32 or 128.
        if (const auto dotted = tail.find_first_of(".:") != std::string_view::npos ? parse_address(tail) : std::nullopt) {
            if (dotted->v6 != base->v6) return std::nullopt;
            mask = *dotted;
        } else {
            unsigned bits = 0;
            const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), bits);
            if (tail.empty() || ec != std::errc() || end != tail.data() + tail.size() || bits > (base->v6 ? 128u : 32u)) {
                return std::nullopt;
            }
            const std::size_t first = base->v6 ? 0 : 12;
            // Sets the top `bits` bits of the family's bytes; for example "/20" on IPv4 fills byte
            // 12, byte 13 and the top four bits of byte 14.
            for (std::size_t i = 0; i < bits; ++i) {
                mask.bytes[first + i / 8] = static_cast<std::uint8_t>(mask.bytes[first + i / 8] | (0x80u >> (i % 8)));
            }
        }
        Range r{*base, *base};
        for (std::size_t i = 0; i < 16; ++i) {
            r.first.bytes[i] = static_cast<std::uint8_t>(r.first.bytes[i] & mask.bytes[i]);
            r.second.bytes[i] = static_cast<std::uint8_t>(r.first.bytes[i] | (~mask.bytes[i] & 0xff));
        }
        // For IPv4 the inverted mask would set the twelve unused bytes, so they are cleared to
        // keep the IPv4 layout.
        if (!base->v6) std::fill(r.second.bytes.begin(), r.second.bytes.begin() + 12, 0);
        return r;
    }
    const std::size_t dash = item.find('-');
    const auto low = parse_address(item.substr(0, dash));
    const auto high = dash == std::string_view::npos ? low : parse_address(item.substr(dash + 1));
    // Both ends must be the same family and in order; a single address is a range of one.
    if (!low || !high || low->v6 != high->v6 || *high < *low) return std::nullopt;
    return Range{*low, *high};
}

// A list of addresses as sorted, merged ranges, so that two texts naming
// the same addresses compare equal.
Result<std::vector<Range>> address_ranges(std::string_view list) {
    std::vector<Range> ranges;
    // "*" means the whole of both families, as two ranges.
    if (list == "*") {
        ranges.push_back({Address{}, all_ones(false)});
        Address zero6;
        zero6.v6 = true;
        ranges.push_back({zero6, all_ones(true)});
        return ranges;
    }
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        const auto range = parse_range(item);
        // One unreadable item fails the whole list; an empty list fails too, because its single
        // empty item is not an address.
        if (!range) return fail("a firewall address the check cannot read: " + std::string(item));
        ranges.push_back(*range);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<Range> merged;
    for (const auto& r : ranges) {
        if (!merged.empty() && merged.back().first.v6 == r.first.v6) {
            const auto after = next_address(merged.back().second);
            if (!after || r.first <= *after) {
                merged.back().second = std::max(merged.back().second, r.second);
                continue;
            }
        }
        merged.push_back(r);
    }
    return merged;
}

using PortRange = std::pair<unsigned, unsigned>;

Result<std::vector<PortRange>> port_ranges(std::string_view list) {
    std::vector<PortRange> ranges;
    if (list == "*") return std::vector<PortRange>{{0, 65535}};
    // Accepts a decimal number from 0 to 65535 with nothing else in the text.
    auto number = [](std::string_view t) -> std::optional<unsigned> {
        unsigned v = 0;
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v > 65535) return std::nullopt;
        return v;
    };
    while (true) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        const std::size_t dash = item.find('-');
        const auto low = number(item.substr(0, dash));
        const auto high = dash == std::string_view::npos ? low : number(item.substr(dash + 1));
        if (!low || !high || *high < *low) return fail("a firewall port the check cannot read: " + std::string(item));
        ranges.push_back({*low, *high});
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    std::sort(ranges.begin(), ranges.end());
    std::vector<PortRange> merged;
    for (const auto& r : ranges) {
        // Overlapping or adjacent ranges merge; for example "80,81-90,100" becomes 80-90 and 100.
        if (!merged.empty() && r.first <= merged.back().second + 1) {
            merged.back().second = std::max(merged.back().second, r.second);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

}  // namespace

std::vector<os::FirewallRule> offline_firewall_rules(std::string_view offline_sid,
                                                     const std::vector<std::uint16_t>& proxy_ports,
                                                     bool allow_local_binding) {
    using os::FirewallAction;
    using os::FirewallDirection;
    using os::FirewallProtocol;
    // Makes four rules, for everything beyond loopback, loopback TCP except the proxy ports,
    // loopback UDP, and all inbound traffic; all of them block and all are scoped to the offline
    // SID below.
    std::vector<os::FirewallRule> rules(4);
    const std::string prefix(kFirewallRulePrefix);
    rules[0].name = prefix + "block outbound beyond loopback";
    rules[0].remote_addresses = std::string(kEverywhereButLoopback);
    rules[0].description = "The offline sandbox account reaches nothing beyond this machine.";
    rules[1].name = prefix + "block loopback tcp but proxy ports";
    rules[1].protocol = FirewallProtocol::tcp;
    rules[1].remote_addresses = std::string(kLoopback);
    rules[1].remote_ports = ports_except(proxy_ports);
    rules[1].description = "The offline sandbox account reaches only the local proxy ports on this machine.";
    rules[2].name = prefix + "block loopback udp";
    rules[2].protocol = FirewallProtocol::udp;
    rules[2].remote_addresses = std::string(kLoopback);
    rules[2].description = "The offline sandbox account sends no datagrams on this machine.";
    rules[3].name = prefix + "block inbound";
    rules[3].direction = FirewallDirection::inbound;
    rules[3].description = "Nothing connects to the offline sandbox account.";
    for (auto& rule : rules) {
        rule.action = FirewallAction::block;
        rule.user_sid = std::string(offline_sid);
    }
    // Every port a proxy port: nothing left for the loopback rule to block.
    if (rules[1].remote_ports.empty()) {
        // ports_except gave empty text, which port_ranges cannot read; "*" keeps the rule
        // comparable in firewall_rule_holds, and disabling it keeps it from blocking anything.
        rules[1].remote_ports = "*";
        rules[1].enabled = false;
    }
    // With local binding, only the rule against addresses beyond loopback stays enabled.
    if (allow_local_binding) {
        for (std::size_t i = 1; i < rules.size(); ++i) rules[i].enabled = false;
    }
    return rules;
}

Result<std::vector<os::FirewallRule>> machine_offline_firewall_rules(const os::FirewallPolicy& policy) {
    std::vector<os::FirewallRule> found;
    // The rules are built only for their names, which do not depend on the arguments; rules
    // missing from the policy are left out, so 0 to 4 rules come back in offline_firewall_rules
    // order.
    for (const auto& wanted : offline_firewall_rules("", {}, false)) {
        TRY_ASSIGN(auto rule, policy.read_rule(wanted.name));
        if (rule) found.push_back(std::move(*rule));
    }
    return found;
}

Result<bool> connect_allowed(const std::vector<os::FirewallRule>& rules, std::string_view user_sid,
                             std::string_view address, std::uint16_t port) {
    const auto target = parse_address(address);
    if (!target) return fail("not an IP address: " + std::string(address));
    // Tries rules in order; the first enabled outbound block rule that matches the user, the
    // address and, for TCP, the port refuses the connection. Allow rules are never consulted.
    for (const auto& rule : rules) {
        if (!rule.enabled || rule.direction != os::FirewallDirection::outbound ||
            rule.action != os::FirewallAction::block) {
            continue;
        }
        // A rule with an empty user SID applies to every user; SIDs are compared ignoring ASCII
        // case.
        if (!rule.user_sid.empty() && !ascii_iequal(rule.user_sid, user_sid)) continue;
        // A UDP rule cannot stop a TCP connection.
        if (rule.protocol == os::FirewallProtocol::udp) continue;
        TRY_ASSIGN(const auto addresses, address_ranges(rule.remote_addresses));
        const bool address_hit = std::any_of(addresses.begin(), addresses.end(), [&](const Range& r) {
            return r.first.v6 == target->v6 && r.first <= *target && *target <= r.second;
        });
        if (!address_hit) continue;
        // Only TCP rules narrow by port; a rule of any other protocol blocks every port of its
        // addresses.
        if (rule.protocol == os::FirewallProtocol::tcp) {
            TRY_ASSIGN(const auto ports, port_ranges(rule.remote_ports));
            const bool port_hit = std::any_of(ports.begin(), ports.end(),
                                              [&](const PortRange& r) { return r.first <= port && port <= r.second; });
            if (!port_hit) continue;
        }
        return false;
    }
    return true;
}

bool firewall_rule_holds(const os::FirewallRule& wanted, const os::FirewallRule& found) {
    // The description is not compared; every other field must match exactly, except the SID, which
    // ignores ASCII case.
    if (wanted.name != found.name || wanted.direction != found.direction || wanted.action != found.action ||
        wanted.protocol != found.protocol || !ascii_iequal(wanted.user_sid, found.user_sid) ||
        wanted.enabled != found.enabled) {
        return false;
    }
    const auto wanted_addresses = address_ranges(wanted.remote_addresses);
    const auto found_addresses = address_ranges(found.remote_addresses);
    if (!wanted_addresses || !found_addresses || *wanted_addresses != *found_addresses) return false;
    // Ports are compared only when the rule names a protocol.
    if (wanted.protocol == os::FirewallProtocol::any) return true;
    const auto wanted_ports = port_ranges(wanted.remote_ports);
    const auto found_ports = port_ranges(found.remote_ports);
    return wanted_ports && found_ports && *wanted_ports == *found_ports;
}

}  // namespace pnl::sandbox
