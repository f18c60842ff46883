// What the child's write-restricted token may do, asked of the model: the
// rights that count, the restricting SIDs taking part in writes only, delete
// through the object or its folder, and links judged as objects.
#include "sandbox/effective_access.hpp"

#include "os/child_token.hpp"

#include <gtest/gtest.h>

namespace pnl::sandbox {
namespace {

namespace ac = os::access;

// kAccount is the child's account; kCap is the one restricting SID given to the token below, while
// kOtherCap never enters the token, so its grants count only in the normal check.
constexpr std::string_view kAccount = "S-1-5-21-7-7-7-1001";
constexpr std::string_view kCap = "S-1-5-21-9-9-9-9";
constexpr std::string_view kOtherCap = "S-1-5-21-9-9-9-8";

// Builds one SDDL ACE with both object-GUID fields empty, e.g. ace("A", "OICI", "FA", "SY") gives
// "(A;OICI;FA;;;SY)".
std::string ace(std::string_view type, std::string_view flags, std::string_view rights, std::string_view sid) {
    return "(" + std::string(type) + ";" + std::string(flags) + ";" + std::string(rights) + ";;;" + std::string(sid) +
           ")";
}

// Owner BA and a DACL of the given ACEs; folder("") is an empty DACL, which grants nothing, so the
// rows that use it make the parent give no delete-child.
std::string folder(const std::string& entries) { return "O:BAD:" + entries; }

// The model asked with the child's token, as the host layer's
// os::ChildToken asks it.
AccessAsk model_for(const ac::Token& token) {
    // The token is captured by value, so the callable stays valid after the caller's token is
    // gone.
    return [token](const std::string& sddl, std::uint32_t desired, ac::ObjectType type) {
        return os::model_access_check(sddl, token, desired, type);
    };
}

TEST(EffectiveAccess, TableOfDescriptors) {
    // The same mask goes to both the account and the capability, so a write can pass both the
    // normal check and the restricted one; users_rx grants the Users group only.
    const std::string modify_both =
        ace("A", "OICI", "0x1301bf", kAccount) + ace("A", "OICI", "0x1301bf", kCap) + ace("A", "OICI", "FA", "SY");
    const std::string users_rx = ace("A", "OICI", "0x1200a9", "BU") + ace("A", "OICI", "FA", "BA");
    struct Row {
        const char* name;
        PathDescriptors path;
        EffectiveAccess want;
    };
    // The flag defaults to true; only the dangling-link row passes false.
    const auto obj = [](std::string sddl, bool dir = true) { return DescribedObject{std::move(sddl), dir}; };
    // Each PathDescriptors holds the target, the link (empty when there is none) and the
    // containing folder, in that order; want lists the four expected flags.
    const Row rows[] = {
        {"write root granted to the account and its capability", {obj(folder(modify_both)), {}, obj(folder(users_rx))},
         {true, true, true, true}},
        // Read grants to a capability SID grant nothing to a write-restricted
        // token, and a write needs the account to pass too.
        {"granted to the capability alone, in an owner-only profile",
         {obj(folder(ace("A", "OICI", "0x1301bf", kCap) + ace("A", "OICI", "FA", "SY"))), {}, obj(folder(""))},
         {false, false, false, false}},
        {"granted to the account alone: the restricted check refuses writes",
         {obj(folder(ace("A", "OICI", "0x1301bf", kAccount))), {}, obj(folder(""))},
         {true, false, false, true}},
        {"a capability of another root does not write here",
         {obj(folder(ace("A", "OICI", "0x1301bf", kAccount) + ace("A", "OICI", "0x1301bf", kOtherCap))), {},
          obj(folder(""))},
         {true, false, false, true}},
        {"deny-read on the account beats the Users' read",
         {obj(folder(ace("D", "OICI", "0x120089", kAccount) + users_rx)), {}, obj(folder(users_rx))},
         // The denial takes SYNCHRONIZE and READ_CONTROL, which execute needs too.
         {false, false, false, false}},
        // The documented gap: restricting SIDs take no part in reads.
        {"deny-read on the capability alone does not stop a read",
         {obj(folder(ace("D", "OICI", "0x120089", kCap) + users_rx)), {}, obj(folder(users_rx))},
         {true, false, false, true}},
        {"read-only subpath: writes and DELETE denied, the folder gives no delete-child",
         {obj(folder(ace("D", "OICI", "0x10116", kAccount) + modify_both)), {}, obj(folder(modify_both))},
         {true, false, false, true}},
        {"FILE_DELETE_CHILD on the folder deletes what denies DELETE",
         {obj(folder(ace("D", "OICI", "0x10116", kAccount) + modify_both)), {},
          obj(folder(ace("A", "OICI", "FA", kAccount) + ace("A", "OICI", "FA", kCap)))},
         {true, false, true, true}},
        {"a protected link is not deletable although its target is",
         {obj(folder(modify_both)), obj(folder(ace("D", "", "0x10116", kAccount) + modify_both)),
          obj(folder(modify_both))},
         {true, true, false, true}},
        {"an unprotected link is deletable although its target is not",
         {obj(folder(users_rx)), obj(folder(modify_both)), obj(folder(users_rx))},
         {true, false, true, true}},
        {"a dangling link has nothing to open",
         {std::nullopt, obj(folder(ace("D", "", "0x10116", kAccount) + modify_both), false), obj(folder(modify_both))},
         {false, false, false, false}},
        {"a drive root has no folder to delete it from", {obj(folder(modify_both)), {}, {}}, {true, true, true, true}},
    };
    // The capability is the token's only restricting SID.
    const std::vector<std::string> caps = {std::string(kCap)};
    const AccessAsk model = model_for(os::child_model_token(kAccount, caps));
    // A failing row is named by its trace, and an errored check stops the whole test through the
    // ASSERT rather than going on to compare flags.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto got = effective_access(row.path, model);
        ASSERT_TRUE(got.has_value()) << got.error().display_chain();
        EXPECT_EQ(got->read, row.want.read);
        EXPECT_EQ(got->write, row.want.write);
        EXPECT_EQ(got->del, row.want.del);
        EXPECT_EQ(got->execute, row.want.execute);
    }
}

// A check that cannot be made must reach the caller as an error; reading it as "no access" would
// look like a real answer.
TEST(EffectiveAccess, AnAccessCheckThatFailsIsAnErrorNotAnAnswer) {
    const AccessAsk refusing = [](const std::string&, std::uint32_t, ac::ObjectType) -> Result<ac::AccessResult> {
        return fail("not supported here");
    };
    // Only the target is described: no link and no folder.
    const PathDescriptors path{DescribedObject{"O:BAD:", true}, {}, {}};
    EXPECT_FALSE(effective_access(path, refusing).has_value());
}

}  // namespace
}  // namespace pnl::sandbox
