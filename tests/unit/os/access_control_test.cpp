/*
 * Tests a model of Windows-style access control: SDDL parsing and canonical formatting, the access
 * check for plain, restricted and write-restricted tokens, deletion through an object or its
 * folder, inheritance into new objects and re-propagation, merging explicit entries into a list,
 * and the default descriptors of a fresh machine. Tokens come from user_token and
 * write_restricted_sandbox, descriptors from sd over SDDL text, and with fills SIDs into SDDL
 * templates, so most tests are tables of rows run under SCOPED_TRACE. Results are compared either
 * as an AccessResult of granted mask and verdict or as canonical SDDL text, so the canonical form
 * pinned by the first test underlies many later comparisons.
 */
#include "os/access_control.hpp"

#include <gtest/gtest.h>

namespace pnl::os::access {
namespace {

// Fixed SIDs for the tests: kAlice, kBob and kSandbox share one domain prefix and differ only in
// their last number, kCapA and kCapB are used only as restricting SIDs, and kLogon is given the
// logon-id attribute in user_token.
constexpr std::string_view kAlice = "S-1-5-21-1-2-3-1001";
constexpr std::string_view kBob = "S-1-5-21-1-2-3-1002";
constexpr std::string_view kSandbox = "S-1-5-21-1-2-3-1003";
constexpr std::string_view kCapA = "S-1-5-21-9-9-9-1";
constexpr std::string_view kCapB = "S-1-5-21-9-9-9-2";
constexpr std::string_view kLogon = "S-1-5-5-0-12345";

// Parses SDDL that a test expects to be well formed. A parse failure is recorded as a non-fatal
// expectation carrying the text and the error chain, and an empty SecurityDescriptor is returned
// instead, so the calling row still runs and fails again on its own comparison rather than
// aborting the table.
SecurityDescriptor sd(std::string_view text) {
    auto parsed = parse_sddl(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error().display_chain());
    return parsed ? *parsed : SecurityDescriptor{};
}

// A standard user's token as a logon gives it: the user, Everyone, Users,
// Interactive, Authenticated Users and the logon SID.
Token user_token(std::string_view user) {
    Token t;
    t.user = std::string(user);
    for (auto s : {sid::kEveryone, sid::kUsers, sid::kInteractive, sid::kAuthenticatedUsers}) {
        t.groups.push_back({std::string(s)});
    }
    // Only the logon SID is given explicit attributes, default and logon-id; the four groups
    // before it are built from the SID alone. Because Everyone is pushed first, groups[1] is
    // Users, which DocumentedCases relies on when it changes that group's attributes.
    t.groups.push_back({std::string(kLogon), kGroupDefault | kGroupLogonId});
    return t;
}

// The sandbox account, write-restricted to capability SIDs, as the runner makes it.
Token write_restricted_sandbox(std::vector<std::string> caps) {
    // Same user and groups as any user token; the caps become restricting SIDs, and
    // write_restricted limits the second check over them to write rights, as
    // RestrictedTokensNeedBothChecks shows.
    Token t = user_token(kSandbox);
    t.restricting_sids = std::move(caps);
    t.write_restricted = true;
    return t;
}

// Replaces every $A with sid_a and then every $B with sid_b, each search starting again at the
// beginning of the string. With the default empty sid_b a $B is simply removed. Example:
// with("O:$AD:", kAlice) gives "O:S-1-5-21-1-2-3-1001D:".
std::string with(std::string_view text, std::string_view sid_a, std::string_view sid_b = "") {
    std::string out(text);
    for (std::size_t at; (at = out.find("$A")) != std::string::npos;) out.replace(at, 2, sid_a);
    for (std::size_t at; (at = out.find("$B")) != std::string::npos;) out.replace(at, 2, sid_b);
    return out;
}

TEST(AccessControlSddl, RoundTripsInCanonicalForm) {
    struct Row {
        const char* name;
        std::string in;
        std::string canonical;
    };
    const Row rows[] = {
        {"aliases and abbreviations", "O:SYG:BAD:PAI(A;OICI;FA;;;SY)(D;;SD;;;WD)", "O:SYG:BAD:PAI(A;OICI;FA;;;SY)(D;;SD;;;WD)"},
        {"SIDs written out become aliases", "O:S-1-5-18D:(A;;0x1f01ff;;;s-1-5-32-544)", "O:SYD:(A;;FA;;;BA)"},
        {"hex that has no abbreviation stays hex", "D:(A;;0x1200A9;;;BU)", "D:(A;;0x1200a9;;;BU)"},
        {"single-bit rights in a fixed order", "D:(A;CIIO;GRGWGXSD;;;AU)", "D:(A;CIIO;SDGXGWGR;;;AU)"},
        {"hex of single bits is written as their names", "D:(A;;0x6;;;AU)", "D:(A;;DCLC;;;AU)"},
        {"flags in a fixed order", "D:(A;IDIOCIOINP;FR;;;BU)", "D:(A;OICINPIOID;FR;;;BU)"},
        {"AI before P is accepted", "D:AIP(A;;FA;;;SY)", "D:PAI(A;;FA;;;SY)"},
        {"empty DACL", "D:", "D:"},
        {"protected empty DACL", "D:P", "D:P"},
        {"NULL DACL", "D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL"},
        {"no DACL part is a NULL DACL", "O:BA", "O:BAD:NO_ACCESS_CONTROL"},
        {"zero rights", "D:(D;;0x0;;;WD)", "D:(D;;0x0;;;WD)"},
        {"SID without alias", "D:(A;;FA;;;S-1-5-21-1-2-3-1001)", "D:(A;;FA;;;S-1-5-21-1-2-3-1001)"},
    };
    // Each row checks two things: formatting the parsed input gives the canonical text, and
    // parsing that canonical text yields a descriptor equal to the first, so format_sddl is a
    // fixed point on its own output. The rows show SIDs matched without regard to case
    // (s-1-5-32-544 becomes BA), hex written in lower case, and an absent D: part read as a NULL
    // DACL.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = parse_sddl(row.in);
        // The error chain is streamed only when the assertion fails, that is only when parsed
        // holds an error, so error() is never called on a value.
        ASSERT_TRUE(parsed.has_value()) << parsed.error().display_chain();
        EXPECT_EQ(format_sddl(*parsed), row.canonical);
        const auto again = parse_sddl(row.canonical);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(*again, *parsed);
    }
    // Checks the parsed structure itself rather than its text: the alias SY is stored as the full
    // SID S-1-5-18, P sets protection without adding an entry, and the hex mask compares equal to
    // kFileModify with OI and CI stored as the kObjectInherit and kContainerInherit bits.
    const auto parsed = parse_sddl("O:SYD:P(A;OICI;0x1301bf;;;S-1-5-21-1-2-3-1001)");
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->owner, "S-1-5-18");
    ASSERT_TRUE(parsed->dacl.has_value());
    EXPECT_EQ(*parsed->dacl, (Acl{{AceType::allow, kObjectInherit | kContainerInherit, kFileModify, std::string(kAlice)}}));
}

TEST(AccessControlSddl, MalformedTextIsRefused) {
    // Every string must be refused. The list covers the layout of parts (unknown, SACL, out of
    // order, repeated, empty), ACE field counts and brackets, unsupported ACE types and flags,
    // rights syntax including the 32-bit limit, SIDs, DACL flags, whitespace and trailing text.
    for (const char* bad : {
             "",
             "X:SY",                          // unknown part
             "S:(AU;SA;FA;;;WD)",             // SACL
             "D:(A;;FA;;;SY)O:SY",            // out of order
             "O:SYO:SY",                      // repeated
             "O:",                            // empty owner
             "O:ZZ",                          // unknown alias
             "O:DA",                          // domain-relative alias
             "D:(A;;FA;;SY)",                 // five fields
             "D:(A;;FA;;;SY;x)",              // seven fields
             "D:(A;;FA;;;SY",                 // not closed
             "D:(OA;;FA;;;SY)",               // object ACE type
             "D:(AU;;FA;;;SY)",               // audit ACE in a DACL
             "D:(A;XX;FA;;;SY)",              // unknown flag
             "D:(A;OIOI;FA;;;SY)",            // repeated flag
             "D:(A;SA;FA;;;SY)",              // audit flag
             "D:(A;;ZZ;;;SY)",                // unknown right
             "D:(A;;F;;;SY)",                 // odd-length rights
             "D:(A;;0x;;;SY)",                // empty hex
             "D:(A;;0x100000000;;;SY)",       // beyond 32 bits
             "D:(A;;0xg;;;SY)",               // not hex
             "D:(A;;;;;SY)",                  // no rights
             "D:(A;;FA;guid;;SY)",            // object GUID
             "D:(A;;FA;;;S-1-5-)",            // broken SID
             "D:(A;;FA;;;)",                  // no SID
             "D: (A;;FA;;;SY)",               // whitespace
             "D:PP(A;;FA;;;SY)",              // repeated flag
             "D:AR(A;;FA;;;SY)",              // unsupported DACL flag
             "D:(A;;FA;;;SY)x",               // trailing text
         }) {
        SCOPED_TRACE(bad);
        const auto parsed = parse_sddl(bad);
        // The message is built only when the expectation fails, which here means parsing wrongly
        // succeeded, so the dereference always has a value and the log shows what was accepted.
        EXPECT_FALSE(parsed.has_value()) << format_sddl(*parsed);
    }
}

TEST(AccessControlCheck, DocumentedCases) {
    struct Row {
        const char* name;
        std::string sddl;
        Token token;
        std::uint32_t desired;
        ObjectType type;
        AccessResult expected;
    };
    const Token alice = user_token(kAlice);
    Token deny_only_users = alice;
    // groups[1] is Users; with only use-for-deny-only set, its deny entries still match the token
    // but its allow entries do not.
    deny_only_users.groups[1].attributes = kGroupUseForDenyOnly;
    Token disabled_users = alice;
    // Zero attributes leave Users disabled, so neither its allow nor its deny entries count for
    // this token.
    disabled_users.groups[1].attributes = 0;
    // Each expectation pairs the granted mask with the verdict. A refusal always grants 0 even
    // when some requested rights were allowed, so a request is all or nothing; kMaximumAllowed
    // asks for every right the type's mapping yields and is refused only when that comes to
    // nothing or a further named right is missing. The owner rows show READ_CONTROL and WRITE_DAC
    // granted implicitly unless an effective OWNER RIGHTS entry replaces them.
    const Row rows[] = {
        {"NULL DACL grants everything", "O:BAD:NO_ACCESS_CONTROL", alice, kFileAllAccess, ObjectType::file,
         {kFileAllAccess, true}},
        {"NULL DACL, maximum allowed is the type's all", "D:NO_ACCESS_CONTROL", alice, kMaximumAllowed,
         ObjectType::desktop, {0xF01FF, true}},
        {"empty DACL grants nothing", "O:BAD:", alice, kFileReadData, ObjectType::file, {0, false}},
        {"empty DACL still lets the owner read and change the list", with("O:$AD:", kAlice), alice,
         kReadControl | kWriteDac, ObjectType::file, {kReadControl | kWriteDac, true}},
        {"owner gets nothing more than that", with("O:$AD:", kAlice), alice, kFileReadData, ObjectType::file, {0, false}},
        {"OWNER RIGHTS takes the owner's implicit rights away", with("O:$AD:(A;;FR;;;OW)", kAlice), alice, kWriteDac,
         ObjectType::file, {0, false}},
        {"OWNER RIGHTS grants the owner what it names", with("O:$AD:(A;;FR;;;OW)", kAlice), alice, kFileGenericRead,
         ObjectType::file, {kFileGenericRead, true}},
        {"inherit-only OWNER RIGHTS leaves the implicit rights", with("O:$AD:(A;OIIO;FR;;;OW)", kAlice), alice,
         kWriteDac, ObjectType::file, {kWriteDac, true}},
        {"a deny entry cannot take the owner's implicit rights", with("O:$AD:(D;;WD;;;$A)", kAlice), alice, kWriteDac,
         ObjectType::file, {kWriteDac, true}},
        {"deny before allow refuses", with("D:(D;;CC;;;$A)(A;;FA;;;$A)", kAlice), alice, kFileReadData,
         ObjectType::file, {0, false}},
        {"allow before deny grants (order decides)", with("D:(A;;FA;;;$A)(D;;CC;;;$A)", kAlice), alice, kFileReadData,
         ObjectType::file, {kFileReadData, true}},
        {"a denial of other rights does not stop the walk", with("D:(D;;WD;;;$A)(A;;FR;;;$A)", kAlice), alice,
         kFileGenericRead, ObjectType::file, {kFileGenericRead, true}},
        {"rights add up across entries and groups", "D:(A;;CC;;;BU)(A;;0x120088;;;AU)", alice, kFileGenericRead,
         ObjectType::file, {kFileGenericRead, true}},
        {"one right missing refuses all", "D:(A;;FR;;;BU)", alice, kFileGenericRead | kFileWriteData, ObjectType::file,
         {0, false}},
        {"entry of another SID does not apply", with("D:(A;;FA;;;$A)", kBob), alice, kFileReadData, ObjectType::file,
         {0, false}},
        {"inherit-only entries do not apply", "D:(A;OICIIO;FA;;;WD)", alice, kFileReadData, ObjectType::file, {0, false}},
        {"deny-only group: its allow entries are ignored", "D:(A;;FA;;;BU)", deny_only_users, kFileReadData,
         ObjectType::file, {0, false}},
        {"deny-only group: its deny entries apply", "D:(D;;CC;;;BU)(A;;FA;;;WD)", deny_only_users, kFileReadData,
         ObjectType::file, {0, false}},
        {"disabled group is ignored, deny entries too", "D:(D;;CC;;;BU)(A;;FA;;;WD)", disabled_users, kFileReadData,
         ObjectType::file, {kFileReadData, true}},
        {"generic desired rights are mapped", "D:(A;;FR;;;WD)", alice, kGenericRead, ObjectType::file,
         {kFileGenericRead, true}},
        {"generic rights in an entry are mapped", "D:(A;;GR;;;WD)", alice, kFileGenericRead, ObjectType::file,
         {kFileGenericRead, true}},
        {"generic mapping differs by type: desktop", "D:(A;;GW;;;WD)", alice, 0x2 /* DESKTOP_CREATEWINDOW */,
         ObjectType::desktop, {0x2, true}},
        {"GA on a window station", "D:(A;;GA;;;WD)", alice, kMaximumAllowed, ObjectType::window_station,
         {0xF037F, true}},
        {"token: TOKEN_QUERY is in GENERIC_READ", "D:(A;;GR;;;WD)", alice, 0x8, ObjectType::token, {0x8, true}},
        {"process: PROCESS_TERMINATE is in GENERIC_EXECUTE, not GENERIC_WRITE", "D:(A;;GW;;;WD)", alice, 0x1,
         ObjectType::process, {0, false}},
        {"maximum allowed: everything granted before a denial", with("D:(A;;FR;;;$A)(D;;FA;;;$A)(A;;FA;;;WD)", kAlice),
         alice, kMaximumAllowed, ObjectType::file, {kFileGenericRead, true}},
        {"maximum allowed: denial first removes those rights", with("D:(D;;SD;;;$A)(A;;FA;;;WD)", kAlice), alice,
         kMaximumAllowed, ObjectType::file, {kFileAllAccess & ~kDelete, true}},
        {"maximum allowed with a further right that is missing", "D:(A;;FR;;;WD)", alice, kMaximumAllowed | kDelete,
         ObjectType::file, {0, false}},
        {"maximum allowed with nothing allowed is a refusal", with("D:(A;;FA;;;$A)", kBob), alice, kMaximumAllowed,
         ObjectType::file, {0, false}},
        {"ACCESS_SYSTEM_SECURITY is never granted by a DACL", "D:(A;;0x11f01ff;;;WD)", alice,
         kAccessSystemSecurity, ObjectType::file, {0, false}},
        {"an empty request is refused", "D:(A;;FA;;;WD)", alice, 0, ObjectType::file, {0, false}},
    };
    // Every row is parsed afresh through sd, so a malformed SDDL in the table fails under that
    // row's trace.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(access_check(sd(row.sddl), row.token, row.desired, row.type), row.expected);
    }
}

TEST(AccessControlCheck, RestrictedTokensNeedBothChecks) {
    Token restricted = user_token(kSandbox);
    // restricted has a restricting SID but is not write-restricted, so every requested right must
    // pass both the normal check over user and groups and a second check over kCapA; a grant to
    // only one side, or a denial on either, refuses.
    restricted.restricting_sids = {std::string(kCapA)};
    const Token write_restricted = write_restricted_sandbox({std::string(kCapA)});
    struct Row {
        const char* name;
        std::string sddl;
        // Tokens are held by reference; both locals are declared before the rows array and outlive
        // it.
        const Token& token;
        std::uint32_t desired;
        AccessResult expected;
    };
    const Row rows[] = {
        {"restricted: the user's grant alone is not enough", with("D:(A;;FA;;;$A)", kSandbox), restricted, kFileGenericRead,
         {0, false}},
        {"restricted: the capability's grant alone is not enough", with("D:(A;;FA;;;$A)", kCapA), restricted,
         kFileGenericRead, {0, false}},
        {"restricted: both grant", with("D:(A;;FR;;;$A)(A;;FR;;;$B)", kSandbox, kCapA), restricted, kFileGenericRead,
         {kFileGenericRead, true}},
        {"restricted: maximum allowed is the intersection",
         with("D:(A;;FA;;;$A)(A;;FR;;;$B)", kSandbox, kCapA), restricted, kMaximumAllowed, {kFileGenericRead, true}},
        {"restricted: a denial for a capability refuses", with("D:(D;;CC;;;$B)(A;;FA;;;WD)", kSandbox, kCapA),
         restricted, kFileReadData, {0, false}},
        {"write-restricted: reads need only the normal SIDs", with("D:(A;;FR;;;$A)", kSandbox), write_restricted,
         kFileGenericRead, {kFileGenericRead, true}},
        {"write-restricted: a capability's deny-read is never consulted",
         with("D:(D;;FR;;;$B)(A;;FR;;;$A)", kSandbox, kCapA), write_restricted, kFileGenericRead,
         {kFileGenericRead, true}},
        {"write-restricted: a capability's read grant grants nothing", with("D:(A;;FR;;;$B)", kSandbox, kCapA),
         write_restricted, kFileGenericRead, {0, false}},
        {"write-restricted: writing needs the capability", with("D:(A;;FA;;;$A)", kSandbox), write_restricted,
         kFileGenericWrite, {0, false}},
        {"write-restricted: and the account", with("D:(A;;FA;;;$B)", kSandbox, kCapA), write_restricted,
         kFileGenericWrite, {0, false}},
        {"write-restricted: both grant writing", with("D:(A;;0x1301bf;;;$A)(A;;0x1301bf;;;$B)", kSandbox, kCapA),
         write_restricted, kFileGenericWrite, {kFileGenericWrite, true}},
        {"write-restricted: DELETE counts as a write", with("D:(A;;FA;;;$A)(A;;FR;;;$B)", kSandbox, kCapA),
         write_restricted, kDelete, {0, false}},
        {"write-restricted: maximum allowed keeps the reads and drops the writes",
         with("D:(A;;0x1301bf;;;$A)", kSandbox), write_restricted, kMaximumAllowed, {kFileReadExecute, true}},
        {"write-restricted: owner's WRITE_DAC needs a restricting owner", with("O:$AD:", kSandbox), write_restricted,
         kWriteDac, {0, false}},
        {"write-restricted: owner's READ_CONTROL needs only the normal check", with("O:$AD:", kSandbox),
         write_restricted, kReadControl, {kReadControl, true}},
    };
    // Every row uses the file type; with the write-restricted token, reads pass on the normal SIDs
    // alone while DELETE and the write rights must also be granted to kCapA.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(access_check(sd(row.sddl), row.token, row.desired, ObjectType::file), row.expected);
    }
}

TEST(AccessControlCheck, WriteRightsAreTheWritesNotTheReads) {
    // The exact file mask is pinned, and SYNCHRONIZE and READ_CONTROL are confirmed to lie outside
    // it.
    EXPECT_EQ(write_rights(ObjectType::file), 0x000D'0116u);
    EXPECT_EQ(write_rights(ObjectType::file) & (kSynchronize | kReadControl), 0u);
    // Creating a window is a write right on a desktop; switching to it is not.
    EXPECT_NE(write_rights(ObjectType::desktop) & 0x2, 0u);
    EXPECT_EQ(write_rights(ObjectType::desktop) & 0x100, 0u);
}

TEST(AccessControlCheck, DeletionByTheObjectOrItsFolder) {
    const Token alice = user_token(kAlice);
    struct Row {
        const char* name;
        std::string child;
        std::string parent;
        bool expected;
    };
    // can_delete takes the object's descriptor, its folder's, the token and the type. It is true
    // when the object grants DELETE or the folder grants FILE_DELETE_CHILD, and the folder's grant
    // wins even over the object's own denial of DELETE.
    const Row rows[] = {
        {"DELETE on the object", with("D:(A;;SD;;;$A)", kAlice), "D:", true},
        {"FILE_DELETE_CHILD on the folder", "D:", with("D:(A;;DT;;;$A)", kAlice), true},
        {"FILE_DELETE_CHILD overrides the object's denial", with("D:(D;;SD;;;$A)", kAlice), with("D:(A;;DT;;;$A)", kAlice),
         true},
        {"Modify on the folder holds no FILE_DELETE_CHILD", "D:", with("D:(A;;0x1301bf;;;$A)", kAlice), false},
        {"neither", with("D:(A;;FR;;;$A)", kAlice), with("D:(A;;FR;;;$A)", kAlice), false},
    };
    // "D:" is an empty DACL and grants nothing, so in the first rows one side alone decides the
    // result.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(can_delete(sd(row.child), sd(row.parent), alice, ObjectType::file), row.expected);
    }
}

TEST(AccessControlInheritance, NewObjectsTakeWhatTheFlagsSay) {
    struct Row {
        const char* name;
        std::string parent_dacl;
        std::string file_dacl;
        std::string folder_dacl;
    };
    // Files drop every inheritance flag and keep only ID; folders keep OI and CI to pass entries
    // on, adding IO where the entry applies only to files. With NP nothing is passed further, and
    // an entry carrying generic rights becomes a mapped effective entry on folders plus an
    // inherit-only copy that still holds the generic rights.
    const Row rows[] = {
        {"OI|CI: both, kept inheritable on folders", "D:(A;OICI;FR;;;BU)", "D:(A;ID;FR;;;BU)", "D:(A;OICIID;FR;;;BU)"},
        {"OI only: files; folders pass it on inherit-only", "D:(A;OI;FR;;;BU)", "D:(A;ID;FR;;;BU)",
         "D:(A;OIIOID;FR;;;BU)"},
        {"CI only: folders only", "D:(A;CI;FR;;;BU)", "D:", "D:(A;CIID;FR;;;BU)"},
        {"no flags: nothing", "D:(A;;FR;;;BU)", "D:", "D:"},
        {"NP: one level, no flags left", "D:(A;OICINP;FR;;;BU)", "D:(A;ID;FR;;;BU)", "D:(A;ID;FR;;;BU)"},
        {"NP on OI only: folders get nothing", "D:(A;OINP;FR;;;BU)", "D:(A;ID;FR;;;BU)", "D:"},
        {"IO on the parent: still inherited, effective on the child", "D:(A;OICIIO;FR;;;BU)", "D:(A;ID;FR;;;BU)",
         "D:(A;OICIID;FR;;;BU)"},
        {"generic rights are mapped; folders also carry the original on", "D:(A;OICI;GA;;;SY)", "D:(A;ID;FA;;;SY)",
         "D:(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)"},
        {"CREATOR OWNER becomes the owner", "D:(A;OICIIO;GA;;;CO)", with("D:(A;ID;FA;;;$A)", kAlice),
         with("D:(A;ID;FA;;;$A)(A;OICIIOID;GA;;;CO)", kAlice)},
        {"inherited entries of the parent are inherited again", "D:(A;OICIID;FR;;;BU)", "D:(A;ID;FR;;;BU)",
         "D:(A;OICIID;FR;;;BU)"},
        {"order follows the parent", "D:(D;OICI;SD;;;WD)(A;OICI;FR;;;BU)", "D:(D;ID;SD;;;WD)(A;ID;FR;;;BU)",
         "D:(D;OICIID;SD;;;WD)(A;OICIID;FR;;;BU)"},
    };
    Token creator = user_token(kAlice);
    creator.default_dacl = Acl{{AceType::allow, 0, kFileAllAccess, std::string(kAlice)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const SecurityDescriptor parent = sd(row.parent_dacl);
        // Both SID arguments are kAlice, so the CREATOR OWNER row resolves to kAlice whichever of
        // them is used.
        const Acl file = inherited_entries(*parent.dacl, false, kAlice, kAlice);
        const Acl folder = inherited_entries(*parent.dacl, true, kAlice, kAlice);
        // Only .dacl is set, so the formatted text holds just the D: part, which the expected
        // strings rely on.
        EXPECT_EQ(format_sddl({.dacl = file}), row.file_dacl);
        EXPECT_EQ(format_sddl({.dacl = folder}), row.folder_dacl);
    }
}

TEST(AccessControlInheritance, NewObjectsWithoutInheritableEntriesTakeTheDefaultDacl) {
    Token creator = user_token(kAlice);
    // The default DACL grants full access to kAlice and to SYSTEM; it applies only when the parent
    // passes nothing down.
    creator.default_dacl = Acl{{AceType::allow, 0, kFileAllAccess, std::string(kAlice)},
                               {AceType::allow, 0, kFileAllAccess, std::string(sid::kSystem)}};
    // The parent's only entry has no inheritance flags, so nothing inherits: the new file takes
    // the creator as owner and the default DACL unchanged, and none of the parent's list.
    const SecurityDescriptor made = inherit_for_new_object(sd("O:BAD:PAI(A;;FA;;;BA)"), false, creator);
    EXPECT_EQ(made.owner, std::string(kAlice));
    EXPECT_EQ(made.dacl, creator.default_dacl);
    // With OI and CI the folder inherits instead of taking the default DACL; owner and group both
    // come from the creator, and the list is marked AI but not P, so the parent's protection is
    // not copied.
    const SecurityDescriptor inherited = inherit_for_new_object(sd("O:BAD:PAI(A;OICI;FA;;;BA)"), true, creator);
    EXPECT_EQ(format_sddl(inherited), with("O:$AG:$AD:AI(A;OICIID;FA;;;BA)", kAlice));
}

TEST(AccessControlInheritance, PropagationReplacesInheritedEntriesUnlessProtected) {
    const SecurityDescriptor parent = sd("D:PAI(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;AU)");
    struct Row {
        const char* name;
        std::string child;
        std::string expected;
    };
    const Row rows[] = {
        {"explicit entries stay first, old inherited ones go", "D:AI(D;;SD;;;WD)(A;ID;FR;;;BU)",
         "D:AI(D;;SD;;;WD)(A;OICIID;FA;;;SY)(A;OICIID;0x1301bf;;;AU)"},
        {"a protected child keeps its list and takes nothing", "D:P(A;;FR;;;BU)", "D:P(A;;FR;;;BU)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // reinherit takes the child's descriptor, the new parent and whether the child is a
        // folder. In the first row the explicit deny stays first, the old inherited BU entry is
        // dropped, and the parent's two entries are appended carrying OICIID because the child is
        // a folder; P on the second row blocks all of it.
        EXPECT_EQ(format_sddl(reinherit(sd(row.child), parent, true)), row.expected);
    }
}

TEST(AccessControlSetEntries, ModesAsDocumented) {
    const std::string A(kAlice);
    const std::string B(kBob);
    struct Row {
        const char* name;
        std::optional<std::string> old;
        std::vector<ExplicitAccess> entries;
        std::string expected;
    };
    // ExplicitAccess is rights, mode, inheritance flags and trustee SID. A grant merges only into
    // the trustee's allow entry with the same inheritance flags and otherwise adds a new one; it
    // also removes the rights it grants from the trustee's denials, dropping a denial left empty.
    // set and revoke drop every explicit allow of the trustee, and set also its denials; inherited
    // entries are never changed.
    const Row rows[] = {
        {"grant merges with the trustee's allowed rights", with("D:(A;OICI;CC;;;$A)", kAlice),
         {{kFileWriteData, AccessMode::grant, kObjectInherit | kContainerInherit, A}}, with("D:(A;OICI;CCDC;;;$A)", kAlice)},
        {"grant with other inheritance is a second entry", with("D:(A;;CC;;;$A)", kAlice),
         {{kFileWriteData, AccessMode::grant, kContainerInherit, A}}, with("D:(A;;CC;;;$A)(A;CI;DC;;;$A)", kAlice)},
        {"grant after deny removes the denial", "D:",
         {{0x29, AccessMode::deny, 3, A}, {kFileReadExecute, AccessMode::grant, 3, A}},
         with("D:(A;OICI;0x1200a9;;;$A)", kAlice)},
        {"grant removes only the rights it grants from a denial", with("D:(D;;0x116;;;$A)", kAlice),
         {{kFileWriteData, AccessMode::grant, 0, A}}, with("D:(D;;LCRPCR;;;$A)(A;;DC;;;$A)", kAlice)},
        {"deny adds to the trustee's denial and keeps its grants", with("D:(A;;FA;;;$A)(D;;CC;;;$A)", kAlice),
         {{kDelete, AccessMode::deny, 0, A}}, with("D:(D;;SDCC;;;$A)(A;;FA;;;$A)", kAlice)},
        {"set replaces all of the trustee's entries", with("D:(D;;CC;;;$A)(A;;FA;;;$A)(A;;FA;;;$B)", kAlice, kBob),
         {{kFileGenericRead, AccessMode::set, 0, A}}, with("D:(A;;FA;;;$B)(A;;FR;;;$A)", kAlice, kBob)},
        {"revoke removes grants and keeps denials", with("D:(D;;CC;;;$A)(A;;FA;;;$A)(A;OICI;FR;;;$A)", kAlice),
         {{0, AccessMode::revoke, 0, A}}, with("D:(D;;CC;;;$A)", kAlice)},
        {"inherited entries are untouched and stay last",
         with("D:(A;ID;FA;;;$A)(A;;FR;;;BU)", kAlice),
         {{kFileGenericRead, AccessMode::deny, 0, A}, {0, AccessMode::revoke, 0, A}},
         with("D:(D;;FR;;;$A)(A;;FR;;;BU)(A;ID;FA;;;$A)", kAlice)},
        {"order: explicit denials, explicit grants, inherited", with("D:(A;;FR;;;BU)(A;ID;FR;;;WD)", kAlice),
         {{kDelete, AccessMode::deny, 0, B}}, with("D:(D;;SD;;;$B)(A;;FR;;;BU)(A;ID;FR;;;WD)", kAlice, kBob)},
        {"a NULL DACL is replaced by the new entries alone", std::nullopt,
         {{kFileGenericRead, AccessMode::grant, 0, A}}, with("D:(A;;FR;;;$A)", kAlice)},
    };
    // The results come back sorted as explicit denials, then explicit grants, then inherited
    // entries, which is why a merged denial moves to the front.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<Acl> old;
        // A row without old text leaves old empty, the NULL DACL case; otherwise the parsed
        // descriptor's dacl is passed as it is.
        if (row.old) old = sd(*row.old).dacl;
        const auto acl = set_entries_in_acl(row.entries, old);
        ASSERT_TRUE(acl.has_value()) << acl.error().display_chain();
        EXPECT_EQ(format_sddl({.dacl = *acl}), row.expected);
    }
    // Trustees must be SID strings: a name such as Everyone is refused even against an empty list.
    const ExplicitAccess bad_trustee[] = {{kFileGenericRead, AccessMode::grant, 0, "Everyone"}};
    EXPECT_FALSE(set_entries_in_acl(bad_trustee, Acl{}).has_value());
}

TEST(AccessControlDefaults, AFreshMachineAsDocumented) {
    const Token alice = user_token(kAlice);
    const Token bob = user_token(kBob);
    // The sandbox token's only restricting SID is kCapA, and it is write-restricted.
    const Token sandbox = write_restricted_sandbox({std::string(kCapA)});
    const auto root = sd(default_system_drive_root_sddl());
    const auto users = sd(default_users_sddl());
    const auto profile = sd(default_profile_sddl(kAlice));
    const auto program_files = sd(default_program_files_sddl());
    const auto program_data = sd(default_program_data_sddl());
    const auto data_root = sd(default_data_drive_root_sddl());
    // Every default is protected, so none takes entries from above, and each one's canonical text
    // is stable: formatting, parsing and formatting again yields the same string.
    for (const auto* d : {&root, &users, &profile, &program_files, &program_data, &data_root}) {
        EXPECT_TRUE(d->dacl_protected);
        EXPECT_EQ(format_sddl(sd(format_sddl(*d))), format_sddl(*d));
    }
    // folder_in and file_in create a folder or a file in a parent as the given creator, so nested
    // calls such as file_in(folder_in(program_data, alice), alice) build descriptors two levels
    // below a default.
    const auto folder_in = [&](const SecurityDescriptor& parent, const Token& creator) {
        return inherit_for_new_object(parent, true, creator);
    };
    const auto file_in = [&](const SecurityDescriptor& parent, const Token& creator) {
        return inherit_for_new_object(parent, false, creator);
    };
    struct Row {
        const char* name;
        SecurityDescriptor object;
        const Token& token;
        std::uint32_t desired;
        bool allowed;
    };
    // Only the verdict is compared, not the granted mask.
    const Row rows[] = {
        {"users read the system drive's root", root, alice, kFileGenericRead, true},
        {"users may make a folder in the root", root, alice, kFileAppendData, true},
        {"users may not put files in the root", root, alice, kFileWriteData, false},
        {"a folder a user made in the root is theirs to modify", folder_in(root, alice), alice, kFileModify, true},
        {"... and every authenticated user's", folder_in(root, alice), bob, kFileModify, true},
        {"... but nobody else may change its list", folder_in(root, alice), bob, kWriteDac, false},
        {"C:\\Users is readable", users, alice, kFileReadExecute, true},
        {"C:\\Users is not writable", users, alice, kFileWriteData, false},
        {"the own profile is full control", profile, alice, kFileAllAccess, true},
        {"another user's profile is closed", profile, bob, kFileReadData, false},
        {"a file in another's profile is closed", file_in(profile, alice), bob, kFileReadData, false},
        {"the sandbox account cannot read the profile", profile, sandbox, kFileGenericRead, false},
        {"Program Files is read and execute for users", program_files, alice, kFileReadExecute, true},
        {"Program Files is not writable for users", program_files, alice, kFileAppendData, false},
        {"a program folder inside is read-only too", folder_in(program_files, alice), bob, kFileGenericWrite, false},
        {"ProgramData lets users make folders", program_data, alice, kFileAppendData, true},
        {"a folder made in ProgramData is the creator's", folder_in(program_data, alice), alice, kFileModify, true},
        {"... where other users may add files", folder_in(program_data, alice), bob, kFileWriteData, true},
        {"... but not change the creator's files", file_in(folder_in(program_data, alice), alice), bob, kFileWriteData,
         false},
        {"a second drive's root: Authenticated Users may modify", data_root, alice, kFileModify, true},
        {"a file on a second drive: others may modify it too", file_in(data_root, alice), bob, kFileModify, true},
        {"... and the sandbox account reads it", file_in(data_root, alice), sandbox, kFileGenericRead, true},
        {"... but does not write it without a capability", file_in(data_root, alice), sandbox, kFileWriteData, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All rows use the directory type, including the descriptors built by file_in, so every
        // object here is checked under the same generic mapping.
        EXPECT_EQ(access_check(row.object, row.token, row.desired, ObjectType::directory).allowed, row.allowed);
    }
}

}  // namespace
}  // namespace pnl::os::access
