// setup_error.json, which the setup program leaves and the launcher reports:
// whatever decodes survives writing and reading back unchanged, and its code
// is one of the closed list.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "protocol/setup_error_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pnl::protocol;
    const auto report = parse_setup_error_report(pnl::fuzz::as_text(data, size));
    if (!report) return 0;
    const auto& codes = all_setup_error_codes();
    FUZZ_CHECK(std::find(codes.begin(), codes.end(), report->code) != codes.end());
    FUZZ_CHECK(setup_error_code_from_str(as_str(report->code)) == report->code);
    const auto text = serialize_setup_error_report(*report);
    FUZZ_CHECK(text.has_value());
    const auto again = parse_setup_error_report(*text);
    FUZZ_CHECK(again.has_value() && *again == *report);
    return 0;
}
