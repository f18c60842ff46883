/*
 * Creates and verifies the offline account's firewall rules for the setup program. Both entry
 * points open the firewall policy, resolve the offline user's SID to text, build the rule set with
 * sandbox::offline_firewall_rules and read each rule back against it. make_offline_firewall_rules
 * takes its settings from the payload and writes the rules first. verify_offline_firewall_rules
 * takes them from the setup marker and only checks. Every failure becomes a SetupErrorCode through
 * failed(), with the cause's chain in the message.
 */
#include "setup_program/firewall.hpp"

#include "common/json.hpp"
#include "common/path_text.hpp"
#include "os/accounts.hpp"
#include "os/filesystem.hpp"
#include "os/firewall.hpp"
#include "os/security.hpp"
#include "sandbox/firewall.hpp"
#include "sandbox/root_gathering.hpp"

namespace pnl::setup_program {
namespace {

using protocol::SetupErrorCode;

// Upper bound on the marker's size when it is read for verification (64 KiB).
constexpr std::size_t kMarkerMaxBytes = 64 * 1024;

Outcome<os::FirewallPolicy> open_policy() {
    auto policy = os::FirewallPolicy::open();
    if (!policy) {
        // Only a failure at the COM initialisation step gets its own code; a failure at any other
        // opening step is reported as a policy access failure.
        const auto code = policy.error().step == os::FirewallOpenStep::com_init
                              ? SetupErrorCode::HelperFirewallComInitFailed
                              : SetupErrorCode::HelperFirewallPolicyAccessFailed;
        return failed(code, "open the firewall policy: " + policy.error().error.display_chain());
    }
    auto on = policy->enabled_on_current_profiles();
    if (!on) {
        return failed(SetupErrorCode::HelperFirewallPolicyAccessFailed,
                      "read the firewall's state: " + on.error().display_chain());
    }
    // Rules of a profile whose firewall is off filter nothing: a setup that
    // relied on them would claim a confinement that does not exist.
    if (!*on) {
        return failed(SetupErrorCode::HelperFirewallPolicyIneffective,
                      "the firewall is off for a current network profile");
    }
    return std::move(*policy);
}

Outcome<std::string> offline_sid(std::string_view username) {
    auto sid = os::lookup_account_sid(username);
    if (!sid) {
        return failed(SetupErrorCode::HelperSidResolveFailed,
                      "look up " + std::string(username) + ": " + sid.error().display_chain());
    }
    auto text = os::sid_to_string(*sid);
    // Both the lookup and the text conversion report HelperSidResolveFailed, so a caller sees one
    // code for "no usable SID".
    if (!text) return failed(SetupErrorCode::HelperSidResolveFailed, text.error().display_chain());
    return std::move(*text);
}

Outcome<void> check_rules(const os::FirewallPolicy& policy, const std::vector<os::FirewallRule>& wanted) {
    // Rules are checked in order and the first problem stops the check. A read error, a missing
    // rule and a rule whose settings differ share one code but have distinct messages.
    for (const auto& rule : wanted) {
        auto found = policy.read_rule(rule.name);
        if (!found) {
            return failed(SetupErrorCode::HelperFirewallRuleVerifyFailed,
                          "read the firewall rule '" + rule.name + "': " + found.error().display_chain());
        }
        if (!*found) return failed(SetupErrorCode::HelperFirewallRuleVerifyFailed, "no firewall rule '" + rule.name + "'");
        if (!sandbox::firewall_rule_holds(rule, **found)) {
            return failed(SetupErrorCode::HelperFirewallRuleVerifyFailed,
                          "the firewall rule '" + rule.name + "' is not the one this setup made");
        }
    }
    return {};
}

// The marker fields needed to rebuild the same rule set that make_offline_firewall_rules put in
// place.
struct MarkerSettings {
    std::string offline_username;
    std::vector<std::uint16_t> proxy_ports;
    bool allow_local_binding = false;
};

Result<MarkerSettings> read_marker_settings(const std::string& text) {
    TRY_ASSIGN(const json::View doc, json::check(text));
    // Only these three keys are read, and unknown keys are ignored, so other marker fields never
    // fail the parse. offline_username is required; an absent proxy_ports means no ports, and an
    // absent allow_local_binding means false.
    TRY_ASSIGN(const json::Record record,
               json::Record::read(doc, "SetupMarker", {"offline_username", "proxy_ports", "allow_local_binding"},
                                  json::UnknownKeys::ignore));
    MarkerSettings settings;
    TRY_ASSIGN(settings.offline_username, record.required<std::string>("offline_username"));
    TRY_ASSIGN(settings.proxy_ports, record.value_or<std::vector<std::uint16_t>>("proxy_ports", {}));
    TRY_ASSIGN(settings.allow_local_binding, record.value_or<bool>("allow_local_binding", false));
    return settings;
}

}  // namespace

Outcome<void> make_offline_firewall_rules(const protocol::ElevationPayload& payload) {
    auto policy = open_policy();
    if (!policy) return pnl::unexpected(std::move(policy).error());
    auto sid = offline_sid(payload.offline_username);
    if (!sid) return pnl::unexpected(std::move(sid).error());
    const auto rules = sandbox::offline_firewall_rules(*sid, payload.proxy_ports, payload.allow_local_binding);
    for (const auto& rule : rules) {
        // The first rule that cannot be put ends the run; rules put before it are not removed
        // here.
        if (auto put = policy->put_rule(rule); !put) {
            return failed(SetupErrorCode::HelperFirewallRuleCreateOrAddFailed,
                          "put the firewall rule '" + rule.name + "': " + put.error().display_chain());
        }
    }
    // The rules are read back after writing, so a put that returned success but left a different
    // rule still fails with HelperFirewallRuleVerifyFailed.
    return check_rules(*policy, rules);
}

Outcome<void> verify_offline_firewall_rules(std::string_view quarn_home) {
    const std::string marker_path = join_path(sandbox_dir_of(quarn_home), sandbox::kSetupMarkerFileName);
    auto exists = os::symlink_metadata(marker_path);
    // No marker means no setup to verify, so this succeeds. A metadata error does not return here:
    // it falls through to the read, which then reports the failure.
    if (exists && !exists->has_value()) return {};
    auto text = os::read_small_file(marker_path, kMarkerMaxBytes);
    if (!text) {
        return failed(SetupErrorCode::HelperFirewallRuleVerifyFailed,
                      "read the setup marker " + marker_path + ": " + text.error().display_chain());
    }
    auto settings = read_marker_settings(*text);
    if (!settings) {
        return failed(SetupErrorCode::HelperFirewallRuleVerifyFailed,
                      "read the setup marker " + marker_path + ": " + settings.error().display_chain());
    }
    // The policy is opened only after the marker parses, so a firewall that is off is also
    // reported here as HelperFirewallPolicyIneffective.
    auto policy = open_policy();
    if (!policy) return pnl::unexpected(std::move(policy).error());
    auto sid = offline_sid(settings->offline_username);
    if (!sid) return pnl::unexpected(std::move(sid).error());
    // The rule set is rebuilt from the marker's settings exactly as make_offline_firewall_rules
    // builds it from the payload, so it is compared with what that run would have put.
    return check_rules(*policy, sandbox::offline_firewall_rules(*sid, settings->proxy_ports,
                                                                settings->allow_local_binding));
}

}  // namespace pnl::setup_program
