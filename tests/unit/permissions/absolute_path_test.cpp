/*
 * Exercises AbsolutePathBuf, which holds absolute Windows-style path text in a normalised form,
 * mostly through table-driven cases. Checked construction is tested for lexical normalisation of
 * separators, dot components and device or verbatim prefixes, and for refusing non-absolute text
 * with a fixed message. Further tests cover `~` expansion, resolution against a base,
 * component-wise equality, parent and ancestor walks, and the JSON form with its deserialization
 * base. AbsolutePathBufGuard sets the deserialization base and home folder for one scope, and is
 * created before any path that depends on them. The disk cases run on a scratch drive and compare
 * case-insensitively wherever the system may report its own spelling of a folder.
 */
#include "permissions/absolute_path.hpp"
#include "permissions/absolute_path_json.hpp"
#include "common/json_value.hpp"

#include <gtest/gtest.h>

#include "os/filesystem.hpp"
#include "tests/support/platform.hpp"
#include "tests/support/scratch_drive_test.hpp"

namespace pnl::permissions {
namespace {

// Home folder that the guards install; the home-expansion rows expect `~` to become exactly this
// text.
constexpr const char* kHome = R"(C:\Users\me)";

// Folds only ASCII A–Z and leaves every other byte alone, so disk tests can compare paths whose
// case the system may report differently.
std::string to_lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Builds a path through checked construction; the streamed text names the offending literal in the
// failure output when a row's input is refused.
AbsolutePathBuf abs(std::string_view text) {
    auto r = AbsolutePathBuf::from_absolute_path_checked(text);
    EXPECT_TRUE(r.has_value()) << text;
    return *r;
}

TEST(AbsolutePath, CheckedConstructionNormalisesLexically) {
    struct Row {
        const char* name;
        const char* input;
        const char* expected;
    };
    // Each row pairs an input with its single normal form. Forward and doubled separators become
    // one backslash, `.` is dropped, and `..` removes the previous component but cannot climb
    // above the root. `\\?\` or `\\.\` prefixes are removed when an ordinary drive or UNC path
    // with a separator follows.
    const Row rows[] = {
        {"dots, doubled and forward separators", "C:/a//b/./c/../", R"(C:\a\b)"},
        {"parent above the root is dropped", R"(C:\..\x)", R"(C:\x)"},
        {"drive letter case is kept", R"(c:\X\y)", R"(c:\X\y)"},
        {"verbatim drive is simplified", R"(\\?\C:\x)", R"(C:\x)"},
        {"device drive is simplified", R"(\\.\C:\x\..\y)", R"(C:\y)"},
        {"verbatim UNC is simplified", R"(\\?\UNC\srv\share\x)", R"(\\srv\share\x)"},
        {"device UNC is simplified", R"(\\.\UNC\srv\share\x)", R"(\\srv\share\x)"},
        // Text that prints, or simplifies, into text naming another path is
        // taken to the path it names, so that it reads back as itself.
        {"device UNC with forward slashes is the share", R"(\\.\UNC/srv/share/x)", R"(\\srv/share\x)"},
        {"nested verbatim UNC settles on the share", R"(\\?\UNC\?\UNC\srv\share\x)", R"(\\srv\share\x)"},
        {"verbatim drive inside a verbatim UNC", R"(\\?\UNC\?\C:\x)", R"(C:\x)"},
        {"verbatim drive without separator stays", R"(\\?\C:)", R"(\\?\C:)"},
        {"device drive without separator stays the volume", R"(\\.\C:)", R"(\\.\C:)"},
        {"device name keeps its components", R"(\\.\pipe\p)", R"(\\.\pipe\p)"},
        {"volume path stays verbatim", R"(\\?\Volume{x}\y\..\z)", R"(\\?\Volume{x}\z)"},
        {"verbatim paths do not split at slashes", R"(\\?\Volume{x}\a/b)", R"(\\?\Volume{x}\a/b)"},
        {"UNC share root gains its root", R"(\\srv\share)", R"(\\srv\share\)"},
        {"UNC parent stops at the share", R"(\\srv\share\a\..\..\b)", R"(\\srv\share\b)"},
        {"drive root", "C:/", R"(C:\)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = AbsolutePathBuf::from_absolute_path_checked(row.input);
        // The error message is streamed so that a refused row shows why it was refused.
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->as_str(), row.expected);
        // A normalised path is its own normal form.
        EXPECT_EQ(AbsolutePathBuf::from_absolute_path_checked(r->as_str())->as_str(), row.expected);
    }
}

TEST(AbsolutePath, CheckedConstructionRefusesRelativeText) {
    // Each input lacks a drive, a root or a share: `C:x` and `C:` are drive-relative, `\rooted`
    // has no drive, `\\srv` names no share, and `~user` is not expanded.
    for (const char* input : {"relative", R"(\rooted)", "C:x", "C:", "", R"(\\srv)", "~user", R"(\\.\UNC/\)"}) {
        SCOPED_TRACE(input);
        // A home folder is installed for every row, so `~user` is refused even though a bare `~`
        // could expand.
        AbsolutePathBufGuard guard(std::nullopt, kHome);
        auto r = AbsolutePathBuf::from_absolute_path_checked(input);
        ASSERT_FALSE(r.has_value());
        // The message is the fixed prefix followed by the input exactly as given.
        EXPECT_EQ(r.error().message(), std::string("path is not absolute: ") + input);
    }
}

TEST(AbsolutePath, HomeExpansion) {
    AbsolutePathBufGuard guard(std::nullopt, kHome);
    struct Row {
        const char* input;
        const char* expected;
    };
    // `~` followed by a run of separators of either kind expands to the home, and the rest is then
    // normalised. For example, `~\\a\..\b` becomes C:\Users\me\a\..\b, and `..` then drops `a`,
    // giving C:\Users\me\b.
    const Row rows[] = {
        {"~", R"(C:\Users\me)"},
        {"~/a", R"(C:\Users\me\a)"},
        {R"(~\a)", R"(C:\Users\me\a)"},
        {"~//a", R"(C:\Users\me\a)"},
        {R"(~\\a\..\b)", R"(C:\Users\me\b)"},
        // Only the run of the first separator goes: the backslash that
        // follows makes the rest rooted at the home's drive.
        {R"(~/\x)", R"(C:\x)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(abs(row.input).as_str(), row.expected);
    }
    // Only a leading `~`, alone or followed by a separator, is expanded: `~user` and a `~` later
    // in the path come back unchanged.
    EXPECT_EQ(maybe_expand_home_directory("~user"), "~user");
    EXPECT_EQ(maybe_expand_home_directory(R"(C:\~)"), R"(C:\~)");
}

TEST(AbsolutePath, ResolveAgainstBase) {
    const AbsolutePathBuf base = abs(R"(C:\work)");
    struct Row {
        const char* input;
        const char* expected;
    };
    // `D:` alone is taken as that drive's root, while `D:foo` keeps the base's components under
    // drive D (C:\work gives D:\work\foo). A rooted `\foo` keeps the base's drive, and `..` past
    // the root stops at C:\.
    const Row rows[] = {
        {"D:", R"(D:\)"},
        {"D:foo", R"(D:\work\foo)"},
        {R"(\foo)", R"(C:\foo)"},
        {"a/b", R"(C:\work\a\b)"},
        {R"(..\..\..\x)", R"(C:\x)"},
        {R"(E:\abs\.\y)", R"(E:\abs\y)"},
        {R"(\\srv\share\z)", R"(\\srv\share\z)"},
        {"", R"(C:\work)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(AbsolutePathBuf::resolve_path_against_base(row.input, base).as_str(), row.expected);
        // resolve_path_against_base and join must agree on every row, including the empty input,
        // which yields the base itself.
        EXPECT_EQ(base.join(row.input).as_str(), row.expected);
    }
    // A rooted path keeps a share as its prefix.
    EXPECT_EQ(abs(R"(\\srv\share\a)").join(R"(\x)").as_str(), R"(\\srv\share\x)");
}

TEST(AbsolutePath, EqualityIsComponentWiseAndCaseSensitive) {
    // Trailing and forward separators disappear in normalisation, so both sides spell the same
    // components.
    EXPECT_EQ(abs(R"(C:\a\b)"), abs("C:/a/b/"));
    EXPECT_EQ(abs(R"(c:\a)"), abs(R"(C:\a)"));  // the drive letter names one drive
    // Apart from the drive letter, components compare case-sensitively, and so does the server
    // name of a share.
    EXPECT_FALSE(abs(R"(C:\A)") == abs(R"(C:\a)"));
    EXPECT_FALSE(abs(R"(\\srv\share\a)") == abs(R"(\\SRV\share\a)"));
    EXPECT_EQ(abs(R"(\\srv\share\a)"), abs("//srv/share/a"));
}

TEST(AbsolutePath, ParentsAncestorsAndPrefixes) {
    const AbsolutePathBuf p = abs(R"(C:\a\b)");
    ASSERT_TRUE(p.parent().has_value());
    EXPECT_EQ(p.parent()->as_str(), R"(C:\a)");
    const auto ancestors = p.ancestors();
    // C:\a\b yields three ancestors, counting itself: C:\a\b, C:\a and C:\. The last of these has
    // no parent.
    ASSERT_EQ(ancestors.size(), 3u);
    EXPECT_EQ(ancestors.back().as_str(), R"(C:\)");
    EXPECT_FALSE(ancestors.back().parent().has_value());
    EXPECT_TRUE(p.starts_with(abs(R"(C:\a)")));
    // The drive letter's case is ignored for prefixes too.
    EXPECT_TRUE(p.starts_with(abs(R"(c:\)")));
    // starts_with compares whole components, so C:\ab is not under C:\a even though its text
    // begins with it.
    EXPECT_FALSE(abs(R"(C:\ab)").starts_with(abs(R"(C:\a)")));
    EXPECT_FALSE(p.starts_with(abs(R"(D:\a)")));
    // strip_prefix returns the remainder as relative text, without a leading separator.
    EXPECT_EQ(p.strip_prefix(abs(R"(C:\)")), std::optional<std::string>(R"(a\b)"));
    // A share's root keeps its trailing separator and, like a drive root, has no parent.
    EXPECT_EQ(abs(R"(\\srv\share\x)").parent()->as_str(), R"(\\srv\share\)");
    EXPECT_FALSE(abs(R"(\\srv\share)").parent().has_value());
    EXPECT_EQ(p.debug_string(), R"(AbsolutePathBuf("C:\a\b"))");
}

// The walk makes each ancestor from the one before by cutting its text; each
// must be the very path its text reads as, whatever the prefix.
TEST(AbsolutePath, AncestorsAreThePathsTheirTextNames) {
    struct Row {
        const char* name;
        const char* path;
        std::vector<const char*> expected;
    };
    // Expected lists run from the path itself down to its root. The verbatim volume row checks
    // that a slash inside a component is not treated as a cut point.
    const Row rows[] = {
        {"drive", R"(C:\a\b\c)", {R"(C:\a\b\c)", R"(C:\a\b)", R"(C:\a)", R"(C:\)"}},
        {"drive root", R"(C:\)", {R"(C:\)"}},
        {"share", R"(\\srv\share\a\b)", {R"(\\srv\share\a\b)", R"(\\srv\share\a)", R"(\\srv\share\)"}},
        {"verbatim volume, a slash inside a name", R"(\\?\Volume{x}\a/b\c)",
         {R"(\\?\Volume{x}\a/b\c)", R"(\\?\Volume{x}\a/b)", R"(\\?\Volume{x}\)"}},
        {"device", R"(\\.\pipe\x\y)", {R"(\\.\pipe\x\y)", R"(\\.\pipe\x)", R"(\\.\pipe\)"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const AbsolutePathBuf p = abs(row.path);
        std::vector<std::string> walked;
        for (const AbsolutePathBuf& a : p.ancestors()) {
            walked.push_back(a.as_str());
            // Each ancestor must equal, and print the same as, the path rebuilt from its own text.
            EXPECT_EQ(a, abs(a.as_str()));
            EXPECT_EQ(a.as_str(), abs(a.as_str()).as_str());
        }
        EXPECT_EQ(walked, std::vector<std::string>(row.expected.begin(), row.expected.end()));
        EXPECT_EQ(p.ancestors().size(), row.expected.size());
        EXPECT_EQ(p.ancestors().back().as_str(), row.expected.back());
    }
}

// Deep enough that holding every ancestor at once would take gigabytes.
TEST(AbsolutePath, AncestorsOfAVeryDeepPathAreWalkedOneAtATime) {
    constexpr std::size_t kDepth = 16000;
    std::string text = "C:";
    for (std::size_t i = 0; i < kDepth; ++i) text += "\\d" + std::to_string(i % 10);
    const AbsolutePathBuf deep = abs(text);
    std::size_t seen = 0;
    std::size_t expected_length = text.size();
    for (const AbsolutePathBuf& a : deep.ancestors()) {
        if (seen < kDepth) {
            ASSERT_EQ(a.as_str().size(), expected_length) << seen;
            expected_length -= 3;
        }
        ++seen;
    }
    // kDepth ancestors that end in a component, plus the root.
    EXPECT_EQ(seen, kDepth + 1);
    EXPECT_EQ(deep.ancestors().back().as_str(), R"(C:\)");
}

TEST(AbsolutePath, JsonForm) {
    auto ok = absolute_path_from_json(json::Value(R"(C:\x\..\y)"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->as_str(), R"(C:\y)");
    // Writing the normalised path back to JSON gives its normalised text, not the original input.
    EXPECT_EQ(*to_json(*ok), json::Value(R"(C:\y)"));

    auto relative = absolute_path_from_json(json::Value("x"));
    ASSERT_FALSE(relative.has_value());
    // Relative text is refused with this message while no deserialization base is set.
    EXPECT_EQ(relative.error().message(), "AbsolutePathBuf deserialized without a base path");

    auto not_string = absolute_path_from_json(json::Value(3));
    ASSERT_FALSE(not_string.has_value());
    EXPECT_EQ(not_string.error().message(), "invalid type: an integer, expected a string");

    {
        // While the base is set, relative JSON text is resolved against it and then normalised.
        AbsolutePathBufGuard guard(std::string(R"(D:\base)"), std::nullopt);
        auto based = absolute_path_from_json(json::Value(R"(x\..\y)"));
        ASSERT_TRUE(based.has_value());
        EXPECT_EQ(based->as_str(), R"(D:\base\y)");
    }
    // The guard restored the empty setting.
    EXPECT_FALSE(AbsolutePathBufGuard::deserialization_base().has_value());

    // A 0xFF byte cannot occur in valid UTF-8, so this path can be constructed but cannot be
    // written as JSON.
    const std::string invalid = std::string("C:\\") + "\xff";
    EXPECT_EQ(to_json(abs(invalid)).error().message(), "path contains invalid UTF-8 characters");
}

using AbsolutePathDisk = test::ScratchDriveTest;

TEST_F(AbsolutePathDisk, RelativeTextResolvesAgainstTheCurrentDirectory) {
    mkdir("work");
    // The current directory is changed only for the two constructions and is restored before any
    // ASSERT can return early. This way a failing check does not leave the process inside the
    // scratch folder.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(host("work"));
    auto r = AbsolutePathBuf::from_absolute_path("~a");
    auto drive_relative = AbsolutePathBuf::from_absolute_path("D:x");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // `~a` is not a home reference; it names an entry of the current folder.
    EXPECT_EQ(to_lower_ascii(r->as_str()), to_lower_ascii(abs(win("work")).join("~a").as_str()));
    ASSERT_TRUE(drive_relative.has_value());
    // `D:x` is drive-relative, so only its drive root and its trailing components are checked; the
    // middle depends on where the scratch tree sits.
    EXPECT_EQ(drive_relative->as_str().substr(0, 3), R"(D:\)");
    EXPECT_TRUE(drive_relative->as_str().ends_with(R"(\work\x)"));
}

TEST_F(AbsolutePathDisk, HomeComesFromTheProfileFolder) {
    set_profile(win("profile"));
    auto profile = os::user_profile_folder();
    ASSERT_TRUE(profile.has_value()) << profile.error().message();
    // `~/x` must resolve under whatever folder the platform layer reports as the user profile.
    EXPECT_EQ(abs("~/x"), abs(*profile).join("x"));
}

TEST_F(AbsolutePathDisk, TopLevelLinkIsAnAliasAndDeeperLinksAreKept) {
    mkdir(R"(real\sub)");
    mkdir("a");
    // Skipped where the system cannot create real directory links.
    if (!dir_link("top", "real") || !dir_link(R"(a\deep)", "real")) GTEST_SKIP() << "no symbolic links here";
    // The scratch tree's root must be a drive root for "top" to be a
    // top-level folder; natively it is.
    if (test::kWindows) GTEST_SKIP() << "the scratch tree is not a drive root";

    // normalize_system_aliases replaces the top-level link `top` with its target. It keeps a link
    // found deeper, such as a\deep, and returns a path that does not exist unchanged.
    EXPECT_EQ(*abs(win(R"(top\sub)")).normalize_system_aliases(), abs(win(R"(real\sub)")));
    EXPECT_EQ(*abs(win(R"(a\deep\sub)")).normalize_system_aliases(), abs(win(R"(a\deep\sub)")));
    EXPECT_EQ(*abs(win(R"(missing\x)")).normalize_system_aliases(), abs(win(R"(missing\x)")));

    // canonicalize_preserving_symlinks also keeps the deeper link, while the top-level link still
    // resolves to its target.
    EXPECT_EQ(abs(*canonicalize_preserving_symlinks(win(R"(a\deep\sub)"))), abs(win(R"(a\deep\sub)")));
    EXPECT_EQ(abs(*canonicalize_preserving_symlinks(win(R"(top\sub)"))), abs(win(R"(real\sub)")));
    // Nothing there: the logical path, no error.
    EXPECT_EQ(abs(*canonicalize_preserving_symlinks(win(R"(a\.\nothing\..\gone)"))), abs(win(R"(a\gone)")));
}

TEST_F(AbsolutePathDisk, CanonicalFormOfAPlainFolderIsItsOwnPath) {
    mkdir(R"(plain\dir)");
    auto c = canonicalize_preserving_symlinks(win(R"(plain\.\dir)"));
    ASSERT_TRUE(c.has_value());
    // Compared without regard to case: the system may report the temporary
    // folder's own spelling.
    EXPECT_EQ(to_lower_ascii(*c), to_lower_ascii(abs(win(R"(plain\dir)")).as_str()));
    // The canonical form comes back without the verbatim `\\?\` prefix.
    EXPECT_FALSE(c->starts_with(R"(\\?\)"));
}

}  // namespace
}  // namespace pnl::permissions
