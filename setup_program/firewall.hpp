// The offline account's firewall rules (sandbox/firewall.hpp) as the setup
// program makes them in a provisioning run and checks them in every refresh.
//
// Provisioning puts the four rules for the offline account with the
// payload's proxy settings and reads each back before the marker is
// written, so that no marker claims rules the machine does not hold. A
// refresh reads the marker of the setup it serves (whose settings the
// launcher has already held against the request) and fails unless the
// machine holds exactly the rules that marker claims; without a marker there
// is no setup to serve and nothing to check (the launcher never gets that
// far).
#pragma once

#include <string_view>

#include "protocol/setup_payload.hpp"
#include "setup_program/refresh.hpp"

namespace pnl::setup_program {

// Errors: helper_firewall_com_init_failed, helper_firewall_policy_access_failed,
// helper_firewall_policy_ineffective, helper_sid_resolve_failed (the offline
// account), helper_firewall_rule_create_or_add_failed, and
// helper_firewall_rule_verify_failed when a rule does not read back as made.
[[nodiscard]] Outcome<void> make_offline_firewall_rules(const protocol::ElevationPayload& payload);

// Errors: those of opening the firewall, helper_sid_resolve_failed, and
// helper_firewall_rule_verify_failed for a marker that cannot be read or a
// rule that is missing or differs.
[[nodiscard]] Outcome<void> verify_offline_firewall_rules(std::string_view quarn_home);

}  // namespace pnl::setup_program
