// Absolute-path parsing. A parsed path holds its promises (a prefix and a
// root, no `.` or `..` left), prints to text that parses back to itself, and
// its parents and joins stay consistent with the component-wise prefix test
// that the permission model's containment checks rest on.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/utf.hpp"
#include "common/json_value.hpp"
#include "fuzz_support.hpp"
#include "permissions/absolute_path.hpp"
#include "permissions/absolute_path_json.hpp"

namespace {

using namespace pnl;
using namespace pnl::permissions;

// Fixed, so that home expansion never depends on the machine running the fuzzer.
constexpr const char* kHome = R"(C:\Users\fuzz)";
constexpr const char* kBase = R"(C:\work\base)";

void check_invariants(const AbsolutePathBuf& path) {
    const WindowsPath& parsed = path.parsed();
    FUZZ_CHECK(parsed.is_absolute());
    for (const auto& component : parsed.components) {
        FUZZ_CHECK(component.kind == ComponentKind::normal);
        FUZZ_CHECK(!component.text.empty() && component.text != "." && component.text != "..");
    }
    // The text and the components agree.
    FUZZ_CHECK(WindowsPath::parse(path.as_str()) == parsed);
}

void check_reparse(const AbsolutePathBuf& path) {
    auto again = AbsolutePathBuf::from_absolute_path_checked(path.as_str());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == path);
    FUZZ_CHECK(again->as_str() == path.as_str());
}

// A name that, written alone, reads back as the same single component.
bool joins_as_one_component(const AbsolutePathBuf& path, const std::string& name) {
    if (path.parsed().prefix && path.parsed().prefix->verbatim()) return false;
    return name.find(':') == std::string::npos && !name.starts_with('~');
}

void check_ancestry(const AbsolutePathBuf& path) {
    const auto ancestors = path.ancestors();
    FUZZ_CHECK(ancestors.size() == path.parsed().components.size() + 1);
    for (const auto& ancestor : ancestors) {
        check_invariants(ancestor);
        check_reparse(ancestor);
        FUZZ_CHECK(path.starts_with(ancestor));
    }
    FUZZ_CHECK(!ancestors.back().parent().has_value());
    FUZZ_CHECK(!ancestors.back().file_name().has_value());

    auto parent = path.parent();
    if (!parent) return;
    const auto name = path.file_name();
    FUZZ_CHECK(name.has_value());
    FUZZ_CHECK(path.strip_prefix(*parent) == name);
    FUZZ_CHECK(!parent->starts_with(path));
    if (joins_as_one_component(path, *name)) FUZZ_CHECK(parent->join(*name) == path);
}

// Relative text without `..`, a prefix, a root or a home marker cannot leave
// the base it is resolved against.
void check_resolution(std::string_view text) {
    auto base = AbsolutePathBuf::from_absolute_path_checked(kBase);
    FUZZ_CHECK(base.has_value());
    const AbsolutePathBuf resolved = AbsolutePathBuf::resolve_path_against_base(text, *base);
    check_invariants(resolved);
    if (utf::valid_utf8(text)) check_reparse(resolved);
    const WindowsPath parsed = WindowsPath::parse(text);
    bool climbs = false;
    for (const auto& component : parsed.components) climbs |= component.kind == ComponentKind::parent;
    if (!parsed.prefix && !parsed.has_root() && !climbs && !text.starts_with('~')) {
        FUZZ_CHECK(resolved.starts_with(*base));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    AbsolutePathBufGuard guard(std::nullopt, kHome);

    (void)WindowsPath::parse(text).normalized().to_string();
    check_resolution(text);

    auto path = AbsolutePathBuf::from_absolute_path_checked(text);
    if (!path) return 0;
    {
        // The unchecked reader differs only in accepting relative text.
        auto unchecked = AbsolutePathBuf::from_absolute_path(text);
        FUZZ_CHECK(unchecked.has_value() && *unchecked == *path);
        // The JSON reader with no base reads absolute text the same way.
        auto from_json = absolute_path_from_json(json::Value(std::string(text)));
        FUZZ_CHECK(from_json.has_value() && *from_json == *path);
    }
    check_invariants(*path);
    // Ill-formed UTF-8 is held as written, device prefix and all; once a
    // parent drops the ill-formed component, the rest is simplified on reading
    // and no longer prints the same. Such text names no file (paths arrive
    // from the system as UTF-16), so only well-formed text is held to it.
    if (!utf::valid_utf8(text)) return 0;
    check_reparse(*path);
    check_ancestry(*path);
    return 0;
}
