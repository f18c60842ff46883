// Permission-profile JSON. Whichever accepted form a text reads in (tagged or
// legacy), the profile is written in the tagged form, reads back equal, and
// writing it again gives the same text. Reading the text whole and reading
// its parsed document must agree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/profile.hpp"
#include "permissions/profile_json.hpp"

namespace {

using namespace pnl;
using namespace pnl::permissions;

void check_round_trip(const PermissionProfile& profile) {
    auto written = to_json(profile);
    // Paths read from JSON text are valid UTF-8, so they can be written.
    FUZZ_CHECK(written.has_value());
    const std::string text = written->dump();
    FUZZ_CHECK((*written)["type"].is_string());
    auto again = PermissionProfile::parse(text);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == profile);
    auto rewritten = to_json(*again);
    FUZZ_CHECK(rewritten.has_value() && rewritten->dump() == text);
    // The runtime pair gives the same profile back under the enforcement that
    // the profile's kind stands for.
    const auto [fs, network] = profile.to_runtime_permissions();
    const SandboxEnforcement enforcement = profile.kind == PermissionProfile::Kind::Disabled
                                               ? SandboxEnforcement::Disabled
                                               : (profile.kind == PermissionProfile::Kind::External
                                                      ? SandboxEnforcement::External
                                                      : SandboxEnforcement::Managed);
    FUZZ_CHECK(PermissionProfile::from_runtime_permissions_with_enforcement(enforcement, fs, network) == profile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    // Legacy roots may start with `~`: a fixed home keeps runs reproducible.
    AbsolutePathBufGuard guard(std::nullopt, R"(C:\Users\fuzz)");
    auto profile = PermissionProfile::parse(text);
    if (auto doc = json::check(text)) {
        auto from_doc = PermissionProfile::from_json(*doc);
        FUZZ_CHECK(from_doc.has_value() == profile.has_value());
        if (profile) FUZZ_CHECK(*from_doc == *profile);
    } else {
        FUZZ_CHECK(!profile.has_value());
    }
    if (profile) check_round_trip(*profile);
    return 0;
}
