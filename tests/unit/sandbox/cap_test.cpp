/*
 * Tests the capability SID file and the Windows helpers around tokens, argument quoting, SIDs and
 * local accounts. The cap_sid file in the state folder is created or migrated by
 * load_or_create_cap_sids, extended by per-root lookups that must not lose each other's writes,
 * and read back with parse_cap_sids to check what was stored. The remaining tests run
 * decode_token_user against hand-built buffers and check quote_windows_arg through
 * command_line_to_argv. They also compare the SID conversions with the portable codec in os, and
 * check account lookups against records written by the fixture.
 */
#include "sandbox/cap.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "os/command_line.hpp"
#include "os/random.hpp"
#include "os/sid_text.hpp"
#include "sandbox/root_gathering.hpp"
#include "tests/support/platform.hpp"
#include "tests/unit/sandbox/grants_fixture.hpp"

namespace pnl::sandbox {
namespace {

using ::testing::ElementsAre;

// Accepts only S-1-5-21 followed by exactly four decimal values. The parse-then-format round trip
// through the portable codec must reproduce the text exactly.
bool is_fresh_sid(const std::string& sid) {
    static const std::regex form("S-1-5-21-[0-9]+-[0-9]+-[0-9]+-[0-9]+");
    if (!std::regex_match(sid, form)) return false;
    // Each value fits in 32 bits: the text round-trips through the binary form.
    return os::format_sid_bytes(*os::parse_sid_string(sid)) == sid;
}

class CapSidFile : public test::GrantsFixture {
protected:
    // The state folder is passed as the cap SID home. file_text reads the stored file directly, so
    // tests can compare disk contents with what the loader returned.
    std::string home() const { return win("state"); }
    std::string file_text() const { return read("state\\cap_sid"); }
};

// Missing, blank or damaged content yields a fresh pair, and a duplicated key counts as damage. A
// bare SID line is migrated into the workspace field with a new readonly SID, and a valid object
// is used as it is, even with an unknown key.
TEST_F(CapSidFile, EveryStateOfTheFile) {
    enum class Expect { fresh, migrated, kept };
    struct Row {
        const char* name;
        std::optional<std::string> content;
        Expect expect;
    };
    // This text has surrounding spaces, irregular spacing and an unknown "extra" key. The kept
    // case compares the file byte for byte, so the loader must not rewrite a file it can parse.
    const std::string kept_json =
        R"( {"readonly": "S-1-5-21-5-6-7-8", "workspace":"S-1-5-21-1-2-3-4", "extra": [1],)"
        R"( "writable_root_by_path": {"c:/w": "S-1-5-21-9-9-9-9"}} )";
    const Row rows[] = {
        {"missing", std::nullopt, Expect::fresh},
        {"empty", "", Expect::fresh},
        {"only whitespace", " \n\t", Expect::fresh},
        {"older single SID with whitespace", "  S-1-5-21-1-2-3-4\r\n", Expect::migrated},
        {"empty object", "{}", Expect::fresh},
        {"cut short", R"({"workspace":"S-1-5-21-1-2-3-4","read)", Expect::fresh},
        {"workspace not a string", R"({"workspace":1,"readonly":"S-1-5-21-5-6-7-8"})", Expect::fresh},
        {"map of numbers", R"({"workspace":"S-1-5-21-1-2-3-4","readonly":"S-1-5-21-5-6-7-8","workspace_by_cwd":{"c:/a":1}})",
         Expect::fresh},
        {"workspace written twice",
         R"({"workspace":"S-1-5-21-1-2-3-4","workspace":"S-1-5-21-0-0-0-0","readonly":"S-1-5-21-5-6-7-8"})", Expect::fresh},
        {"current form, unknown key ignored", kept_json, Expect::kept},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing the state folder per row keeps one row's written file from feeding the next
        // row.
        std::filesystem::remove_all(host("state"));
        if (row.content) write("state\\cap_sid", *row.content);
        const auto caps = load_or_create_cap_sids(home());
        ASSERT_TRUE(caps.has_value()) << caps.error().display_chain();
        switch (row.expect) {
            // A fresh result holds two new, distinct SIDs and empty maps, and the file written for
            // it must parse back to the same value.
            case Expect::fresh:
                EXPECT_TRUE(is_fresh_sid(caps->workspace)) << caps->workspace;
                EXPECT_NE(caps->workspace, "S-1-5-21-1-2-3-4");
                EXPECT_TRUE(is_fresh_sid(caps->readonly)) << caps->readonly;
                EXPECT_NE(caps->workspace, caps->readonly);
                EXPECT_TRUE(caps->workspace_by_cwd.empty());
                EXPECT_TRUE(caps->writable_root_by_path.empty());
                EXPECT_EQ(parse_cap_sids(file_text()), caps);
                break;
            // A migrated file is rewritten in the current serialized form, so later loads take the
            // kept path.
            case Expect::migrated:
                EXPECT_EQ(caps->workspace, "S-1-5-21-1-2-3-4");
                EXPECT_TRUE(is_fresh_sid(caps->readonly));
                EXPECT_EQ(file_text(), serialize_cap_sids(*caps));
                break;
            case Expect::kept:
                EXPECT_EQ(caps->workspace, "S-1-5-21-1-2-3-4");
                EXPECT_EQ(caps->readonly, "S-1-5-21-5-6-7-8");
                EXPECT_EQ(caps->writable_root_by_path.at("c:/w"), "S-1-5-21-9-9-9-9");
                // Read, not rewritten.
                EXPECT_EQ(file_text(), *row.content);
                break;
        }
    }
}

TEST_F(CapSidFile, UnreadableFileIsAnError) {
    // A folder where the file should be: it is there and cannot be read.
    mkdir("state\\cap_sid");
    const auto caps = load_or_create_cap_sids(home());
    ASSERT_FALSE(caps.has_value());
    // The error names the file path, and a folder in its place is reported rather than replaced
    // with a fresh file.
    EXPECT_EQ(caps.error().message(), "read cap sid file " + win("state\\cap_sid"));
}

// The serialized form has no whitespace and puts the keys in the order workspace, readonly,
// workspace_by_cwd, writable_root_by_path, which matches the CapSids field order used to build it;
// the value must round-trip through parse_cap_sids.
TEST(CapSidFormat, CompactInKeyOrder) {
    CapSids caps{"S-1-5-21-1-2-3-4", "S-1-5-21-5-6-7-8", {{"c:/w", "S-1-5-21-1-1-1-1"}}, {}};
    EXPECT_EQ(serialize_cap_sids(caps),
              R"({"workspace":"S-1-5-21-1-2-3-4","readonly":"S-1-5-21-5-6-7-8",)"
              R"("workspace_by_cwd":{"c:/w":"S-1-5-21-1-1-1-1"},"writable_root_by_path":{}})");
    EXPECT_EQ(parse_cap_sids(serialize_cap_sids(caps)), caps);
}

// The second lookup spells the same root with forward slashes, a trailing slash and, on Windows,
// different case. It must find the first SID by canonical key and leave the file untouched.
TEST_F(CapSidFile, OneSidPerRootWhateverItsSpelling) {
    mkdir("work\\Sub");
    mkdir("other");
    const auto first = writable_root_cap_sid_for_path(home(), win("work\\Sub"));
    ASSERT_TRUE(first.has_value()) << first.error().display_chain();
    const std::string after_first = file_text();

    // The host layer's file system keeps letter case apart, so only the
    // Windows build can also change the case.
    std::string spelled = win(test::kWindows ? "work/SUB/" : "work/Sub/");
    const auto again = writable_root_cap_sid_for_path(home(), spelled);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(file_text(), after_first);  // found, so not written again

    // The working directory's own root comes from the other map.
    const auto cwd_sid = workspace_write_cap_sid_for_root(home(), win("work\\Sub"), win("work\\sub"));
    const auto other_sid = workspace_write_cap_sid_for_root(home(), win("work\\Sub"), win("other"));
    ASSERT_TRUE(cwd_sid.has_value() && other_sid.has_value());
    const auto caps = parse_cap_sids(file_text());
    ASSERT_TRUE(caps.has_value());
    EXPECT_EQ(caps->workspace_by_cwd.at(canonical_path_key(win("work\\Sub"))), *cwd_sid);
    EXPECT_EQ(caps->writable_root_by_path.at(canonical_path_key(win("other"))), *other_sid);
    EXPECT_EQ(caps->writable_root_by_path.at(canonical_path_key(win("work\\Sub"))), *first);
    EXPECT_NE(*cwd_sid, *first);
}

// Six threads each look up eight distinct roots, so 48 SIDs are handed out against one file. Every
// one must be stored under its own root's key.
TEST_F(CapSidFile, SidsHandedOutAtTheSameTimeAreAllKept) {
    // Launches adding SIDs at once: without the lock, one's read-then-write
    // drops what another added between its read and its write.
    constexpr int kThreads = 6;
    constexpr int kRootsEach = 8;
    for (int t = 0; t < kThreads; ++t) {
        for (int r = 0; r < kRootsEach; ++r) mkdir("roots\\t" + std::to_string(t) + "-" + std::to_string(r));
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> handed_out(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRootsEach; ++r) {
                const std::string root = win("roots\\t" + std::to_string(t) + "-" + std::to_string(r));
                const auto sid = writable_root_cap_sid_for_path(home(), root);
                // A failed lookup is not recorded, so the final count of 48 also proves that no
                // lookup failed.
                if (sid) handed_out[static_cast<std::size_t>(t)].emplace_back(root, *sid);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto caps = parse_cap_sids(file_text());
    ASSERT_TRUE(caps.has_value()) << file_text();
    std::size_t count = 0;
    for (const auto& each : handed_out) {
        for (const auto& [root, sid] : each) {
            ++count;
            const auto it = caps->writable_root_by_path.find(canonical_path_key(root));
            ASSERT_NE(it, caps->writable_root_by_path.end()) << root << " was lost";
            EXPECT_EQ(it->second, sid) << root;
        }
    }
    EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kRootsEach));
}

TEST_F(CapSidFile, RootsThatAreOneFolderShareOneSid) {
    mkdir("work");
    mkdir("b");
    // work is given twice, once with a trailing backslash, so three roots fold into two entries. b
    // comes first and work second, matching the slot order that capability_sid_slots returns for
    // the same input.
    const auto sids = root_capability_sids(home(), win("work"), {win("work"), win("b"), win("work\\")});
    ASSERT_TRUE(sids.has_value()) << sids.error().display_chain();
    ASSERT_EQ(sids->size(), 2u);
    EXPECT_EQ(canonical_path_key((*sids)[0].root), canonical_path_key(win("b")));
    EXPECT_EQ(canonical_path_key((*sids)[1].root), canonical_path_key(win("work")));
    for (const auto& s : *sids) {
        // Each entry's binary SID must be the parse of its text, so the two forms cannot disagree.
        EXPECT_EQ(s.local_sid.bytes(), *os::parse_sid_string(s.sid));
    }
    const auto slots = capability_sid_slots(win("work"), {win("work"), win("b"), win("work\\")});
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].map, CapSidMap::writable_root_by_path);
    // The workspace folder, which is also the cwd, draws from workspace_by_cwd, and the other root
    // draws from writable_root_by_path.
    EXPECT_EQ(slots[1].map, CapSidMap::workspace_by_cwd);
}

// ---- Token user ----------------------------------------------------------------

TEST(TokenUser, CraftedBuffersAreCheckedBeforeTheyAreTrusted) {
    // Five sub-authorities make a 28-byte SID (8 + 4 × 5), the size that each accepted row must
    // decode to.
    const os::SidBytes five = *os::parse_sid_string("S-1-5-21-1-2-3-1000");
    struct Row {
        const char* name;
        std::size_t size;
        // The smallest value of std::ptrdiff_t is a marker that writes a null pointer instead of
        // an offset.
        std::ptrdiff_t pointer;  // offset from the buffer, written as the SID pointer
        std::size_t sid_at;      // where the SID bytes are placed
        os::SidBytes sid;
        // An empty error means the buffer must decode to `sid`.
        std::string error;       // empty: decodes to `sid`
    };
    os::SidBytes revision_two = five;
    // Byte 0 is the revision: changing it to 2 must give the revision error.
    revision_two[0] = 2;
    // A header with revision 1 and a count of 16, followed by 64 zero bytes. It fits in its
    // 88-byte buffer yet must be refused, so the count itself is bounded.
    os::SidBytes sixteen(8 + 64, 0);
    sixteen[0] = 1;
    sixteen[1] = 16;
    os::SidBytes claims_more = five;
    // The count byte claims 6 values, which needs 8 + 24 = 32 bytes, while only 28 remain after
    // offset 16 in a 44-byte buffer.
    claims_more[1] = 6;
    const Row rows[] = {
        {"5 sub-authorities", 16 + 28, 16, 16, five, ""},
        {"room to spare after the SID", 100, 16, 16, five, ""},
        {"SID right at the end", 16 + 28 + 4, 20, 20, five, ""},
        {"fewer than 16 bytes", 15, 8, 8, {}, "truncated TokenUser"},
        {"pointer before the buffer", 64, -8, 16, five, "invalid token SID pointer"},
        {"pointer at a null address", 64, std::numeric_limits<std::ptrdiff_t>::min(), 16, five, "invalid token SID pointer"},
        {"pointer leaves under 8 bytes", 64, 57, 16, five, "invalid token SID pointer"},
        {"revision 2", 64, 16, 16, revision_two, "invalid token SID revision"},
        {"16 sub-authorities", 16 + 72, 16, 16, sixteen, "invalid token SID size"},
        {"count runs past the end", 16 + 28, 16, 16, claims_more, "invalid token SID size"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::uint8_t> buffer(row.size, 0);
        const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
        // The pointer field holds a real address: the buffer's base plus the row offset, or zero
        // for the null row.
        const std::uintptr_t pointer = row.pointer == std::numeric_limits<std::ptrdiff_t>::min()
                                           ? 0
                                           : base + static_cast<std::uintptr_t>(row.pointer);
        // The pointer is written at offset 0 only when the buffer can hold it. The SID bytes are
        // then copied at sid_at, and anything that would run past the buffer's end is cut off.
        if (buffer.size() >= sizeof pointer) std::memcpy(buffer.data(), &pointer, sizeof pointer);
        for (std::size_t i = 0; i < row.sid.size() && row.sid_at + i < buffer.size(); ++i) buffer[row.sid_at + i] = row.sid[i];
        const auto decoded = decode_token_user(buffer);
        if (row.error.empty()) {
            ASSERT_TRUE(decoded.has_value()) << decoded.error().display_chain();
            EXPECT_EQ(*decoded, row.sid);
            EXPECT_EQ(decoded->size(), 28u);
        } else {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error().message(), row.error);
        }
    }
}

// Uses the real process token. Its user SID must read as an S-1-5- string and convert back to the
// same bytes.
TEST(TokenUser, TheProcessTokenNamesItsUser) {
    const auto token = get_current_token_for_restriction();
    ASSERT_TRUE(token.has_value()) << token.error().display_chain();
    const auto sid = get_user_sid_bytes(*token);
    ASSERT_TRUE(sid.has_value()) << sid.error().display_chain();
    const auto text = string_from_sid_bytes(*sid);
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->starts_with("S-1-5-")) << *text;
    EXPECT_EQ(sid_bytes_from_string(*text), *sid);
}

// ---- Quoting -------------------------------------------------------------------

TEST(QuoteWindowsArg, EveryArgumentComesBackExactly) {
    // Rows cover the quoting rules: an argument is wrapped only when it is empty or holds a space,
    // tab, line feed, carriage return or quote, and bytes above 127 pass through. Backslashes are
    // doubled only before a quote: two backslashes before a quote become five plus the quote
    // (2n+1). Three at the end become six before the closing quote.
    struct Row {
        const char* name;
        std::string arg;
        std::string quoted;
    };
    const Row rows[] = {
        {"plain", "abc", "abc"},
        {"plain with backslashes", R"(C:\a\b\)", R"(C:\a\b\)"},
        {"empty", "", R"("")"},
        {"space", "a b", R"("a b")"},
        {"tab", "a\tb", "\"a\tb\""},
        {"line feed", "a\nb", "\"a\nb\""},
        {"carriage return", "a\rb", "\"a\rb\""},
        {"quote", R"(a"b)", R"("a\"b")"},
        {"only a quote", R"(")", R"("\"")"},
        {"backslashes before a quote", R"(a\\"b)", R"("a\\\\\"b")"},
        {"path with a space and a trailing backslash", R"(C:\Program Files\)", R"("C:\Program Files\\")"},
        {"run of backslashes at the end", "a b\\\\\\", "\"a b\\\\\\\\\\\\\""},
        {"backslashes not before a quote", R"(a\\b c)", R"("a\\b c")"},
        {"non-ASCII", "d\xC3\xA9j\xC3\xA0 vu \xE6\x97\xA5\xE6\x9C\xAC", "\"d\xC3\xA9j\xC3\xA0 vu \xE6\x97\xA5\xE6\x9C\xAC\""},
        {"non-ASCII plain", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    // The whole line collects every quoted argument so they can be split together at the end.
    std::string line = "prog.exe";
    std::vector<std::string> args = {"prog.exe"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(quote_windows_arg(row.arg), row.quoted);
        line += " " + quote_windows_arg(row.arg);
        args.push_back(row.arg);
        // Alone, so that a failure names its row.
        const auto alone = os::command_line_to_argv("prog.exe " + quote_windows_arg(row.arg));
        ASSERT_TRUE(alone.has_value());
        EXPECT_THAT(*alone, ElementsAre("prog.exe", row.arg));
    }
    // All at once: no argument leaks into its neighbour.
    const auto all = os::command_line_to_argv(line);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, args);
}

// The length counts the terminating zero. An invalid byte becomes U+FFFD, and empty input gives
// just the zero.
TEST(ToWide, Utf16WithATerminatingZero) {
    EXPECT_EQ(to_wide("a\xC3\xA9"), std::u16string(u"a\u00e9\0", 3));
    EXPECT_EQ(to_wide("\xFF"), std::u16string(u"\ufffd\0", 2));
    EXPECT_EQ(to_wide(""), std::u16string(1, u'\0'));
}

// ---- SIDs and accounts -----------------------------------------------------------

// The system's conversions (in the Windows build) on SIDs of every shape
// this program meets; the portable codec's own table is in the os tests.
TEST(SidConversion, TextAndBytes) {
    struct Row {
        const char* name;
        std::string text;
        os::SidBytes bytes;
    };
    const Row rows[] = {
        {"SYSTEM", "S-1-5-18", {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}},
        {"Everyone", "S-1-1-0", {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"Administrators", "S-1-5-32-544", {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 0x02, 0, 0}},
        {"largest values", "S-1-5-21-4294967295", {1, 2, 0, 0, 0, 0, 0, 5, 21, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(sid_bytes_from_string(row.text), row.bytes);
        const auto text = string_from_sid_bytes(row.bytes);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, row.text);
    }
    // Wine's conversion accepts more malformed text than these (empty text,
    // a trailing dash, an overflowing value, 16 sub-authorities); the
    // portable codec refuses those too (os tests).
    for (std::string bad : {"S-1", "S-2-5-18", "X-1-5-18", "not a sid"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(sid_bytes_from_string(bad).has_value());
        EXPECT_FALSE(LocalSid::from_string(bad).has_value());
    }
    const auto refused = LocalSid::from_string("not a sid");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid SID string: not a sid");
    // These are the SYSTEM bytes with the count byte raised to 2 and no room for a second value,
    // so they must not convert.
    EXPECT_FALSE(string_from_sid_bytes(os::SidBytes{1, 2, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0}).has_value());
}

// In the Windows build the conversions above are the system's own; they must
// agree with the portable codec that the host layer uses, for well-known and
// random SIDs alike.
TEST(SidConversion, SystemAndPortableCodecAgree) {
    // Well-known SIDs and the 20 random ones below must survive the system and portable
    // conversions unchanged.
    std::vector<std::string> texts = {"S-1-1-0", "S-1-5-18", "S-1-5-11", "S-1-5-32-544", "S-1-5-32-545",
                                      "S-1-5-21-0-0-0-1000", "S-1-16-12288", "S-1-15-2-1"};
    for (int i = 0; i < 20; ++i) {
        std::uint8_t random[60];
        ASSERT_TRUE(os::fill_random(random).has_value());
        // Authority is 0 to 15 and the count is 1 to 15. k % 14 keeps reads within bytes 4 to 59
        // of the 60-byte buffer, so with a count of 15 the last value repeats the first.
        std::string text = "S-1-" + std::to_string(random[0] % 16);
        const int count = 1 + random[1] % 15;
        for (int k = 0; k < count; ++k) {
            std::uint32_t value = 0;
            std::memcpy(&value, random + 4 + 4 * (k % 14), sizeof value);
            text += "-" + std::to_string(value);
        }
        texts.push_back(text);
    }
    for (int i = 0; i < 5; ++i) {
        // Five SIDs from the generator used for capability SIDs are added, so its output is
        // checked as well.
        auto fresh = make_random_cap_sid_string();
        ASSERT_TRUE(fresh.has_value());
        texts.push_back(*fresh);
    }
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const auto system = sid_bytes_from_string(text);
        ASSERT_TRUE(system.has_value()) << system.error().display_chain();
        EXPECT_EQ(*system, *os::parse_sid_string(text));
        const auto back = string_from_sid_bytes(*system);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, text);
        EXPECT_EQ(std::optional<std::string>(*back), os::format_sid_bytes(*system));
        const auto local = LocalSid::from_string(text);
        ASSERT_TRUE(local.has_value());
        EXPECT_EQ(local->bytes(), *system);
    }
}

// Lookup is exact: lower-case "system", a trailing space and names outside the table all give
// nullopt.
TEST(WellKnownSids, ExactNamesOnly) {
    struct Row {
        const char* name;
        std::optional<std::string_view> sid;
    };
    const Row rows[] = {
        {"Administrators", "S-1-5-32-544"}, {"Users", "S-1-5-32-545"},   {"Authenticated Users", "S-1-5-11"},
        {"Everyone", "S-1-1-0"},            {"SYSTEM", "S-1-5-18"},       {"system", std::nullopt},
        {"Guests", std::nullopt},           {"Everyone ", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(well_known_sid_str(row.name), row.sid);
    }
}

class Accounts : public test::GrantsFixture {};

TEST_F(Accounts, NamesAndSidsOfTheMachinesAccounts) {
    // Each record holds a name, a SID, a flags value and a list; the tests check only names, SIDs
    // and flags.
    write_accounts({{"TolvaBOffline", "S-1-5-21-7-7-7-1001", 0x201, {"cHJvdGVjdGVk"}},
                    {"TolvaBOnline", "S-1-5-21-7-7-7-1002", 0x10203, {}}});
    // Name lookup ignores case here and falls back to well-known names. An unknown name fails with
    // kErrorNoneMapped rather than returning an empty value.
    EXPECT_EQ(resolve_sid("tolvaboffline"), *os::parse_sid_string("S-1-5-21-7-7-7-1001"));
    EXPECT_EQ(resolve_sid("SYSTEM"), *os::parse_sid_string("S-1-5-18"));
    const auto missing = resolve_sid("Nobody");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().first_os_code(), os::kErrorNoneMapped);

    EXPECT_EQ(account_name_from_sid(*os::parse_sid_string("S-1-5-21-7-7-7-1002")),
              std::string(os::kAccountRecordsDomain) + "\\TolvaBOnline");
    const auto unknown = account_name_from_sid(*os::parse_sid_string("S-1-5-21-7-7-7-9"));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().message(), "resolve Windows account name");

    const auto present = local_user_flags("TolvaBOnline");
    ASSERT_TRUE(present.has_value()) << present.error().display_chain();
    EXPECT_EQ(*present, std::optional<std::uint32_t>(0x10203));
    // An absent user succeeds with nullopt, which is how callers tell "no such account" apart from
    // a read failure.
    const auto absent = local_user_flags("Nobody");
    ASSERT_TRUE(absent.has_value()) << absent.error().display_chain();
    EXPECT_EQ(*absent, std::nullopt);
}

TEST_F(Accounts, DamagedRecordsAreAnErrorNotAMissingAccount) {
    // After valid records are written, the file is replaced by a line with only a name and a SID.
    // Reading that user's flags must then fail instead of reporting a missing account, and name
    // lookup must fail too.
    write_accounts({{"TolvaBOffline", "S-1-5-21-7-7-7-1001", 0, {}}});
#ifdef _WIN32
    write("machine\\accounts", "TolvaBOffline\tS-1-5-21-7-7-7-1001\n");
#else
    std::ofstream(machine_host() / "accounts") << "TolvaBOffline\tS-1-5-21-7-7-7-1001\n";
#endif
    const auto flags = local_user_flags("TolvaBOffline");
    ASSERT_FALSE(flags.has_value());
    EXPECT_EQ(flags.error().message(), "read local sandbox user TolvaBOffline");
    EXPECT_FALSE(resolve_sid("TolvaBOffline").has_value());
}

}  // namespace
}  // namespace pnl::sandbox
