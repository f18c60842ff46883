/*
 * Tests how the sandbox gathers the folders it will grant for reading and writing. Canonical and
 * lexical path keys fold case, separators and verbatim prefixes, so that roots can be compared and
 * filtered by prefix. The fixture builds a profile folder holding SSH, cloud and look-alike
 * folders, a workspace, and a state folder holding launcher-owned subfolders. Write roots pass
 * through several filters: missing paths, sensitive profile names, SSH config dependencies, the
 * launcher's state folders, and links judged by their targets. Each removal can be recorded in a
 * RootTrace with a reason constant. Read-root and payload gathering then drop the cwd's drive
 * root, write roots and deny-read paths.
 */
#include "sandbox/root_gathering.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sandbox/ssh_config.hpp"
#include "tests/support/platform.hpp"
#include "tests/unit/sandbox/grants_fixture.hpp"

namespace pnl::sandbox {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Mode = permissions::FileSystemAccessMode;

// Converting to canonical keys makes the comparisons below ignore case and separator spelling, as
// KeysIgnoreCaseAndSeparators shows.
std::vector<std::string> keys_of(const PathList& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(canonical_path_key(p));
    return out;
}

// Pairs each removed path's key with its reason, so traces can be compared without depending on
// how the path was spelled.
std::vector<std::pair<std::string, std::string>> keyed_trace(const RootTrace& trace) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : trace) out.emplace_back(canonical_path_key(r.path), r.step);
    return out;
}

// plain_form_is_faithful is false wherever the plain Win32 spelling could name a different object
// or needs the verbatim form. That covers trailing dots or spaces, reserved device names (with or
// without an extension), colons, embedded slashes, empty components, drive-relative paths,
// leftover verbatim prefixes and 260 or more characters. com10 is not a device name.
TEST(RootKeys, PlainFormOnlyWhereItNamesTheSameObject) {
    struct Row {
        const char* name;
        std::string path;
        bool faithful;
    };
    // The length rows work out as follows: 3 characters for "C:\" plus 257 gives 260, which is
    // refused, and plus 256 gives 259, which is accepted.
    const Row rows[] = {
        {"ordinary", R"(C:\Users\ada\work)", true},
        {"share", R"(\\server\share\dir)", true},
        {"trailing dot", R"(C:\Users\ada\work.)", false},
        {"trailing space", R"(C:\Users\ada\work )", false},
        {"device name", R"(C:\dir\NUL)", false},
        {"device name with extension", R"(C:\dir\com1.txt)", false},
        {"device-like name", R"(C:\dir\com10)", true},
        {"colon in a component", R"(C:\dir\a:b)", false},
        {"260 characters", "C:\\" + std::string(257, 'a'), false},
        {"259 characters", "C:\\" + std::string(256, 'a'), true},
        {"slash inside a name", R"(C:\dir\a/b)", false},
        {"empty component", R"(C:\dir\\b)", false},
        {"share server with a trailing dot", R"(\\server.\share\dir)", false},
        {"drive-relative", R"(C:dir)", false},
        {"verbatim prefix left over", R"(\\?\C:\dir)", false},
        {"drive root", R"(C:\)", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(plain_form_is_faithful(row.path), row.faithful);
    }
}

class RootGathering : public test::GrantsFixture {
protected:
    // Creates, beside the real .ssh and .aws, look-alikes such as .sshx and an upper-case
    // .SSH\keys. The state folder gets .sandbox, .sandbox-bin, .sandbox-secrets and an unrelated
    // folder. The default SSH config names ~/keys/id_x, which makes home\keys an SSH dependency.
    void SetUp() override {
        for (const char* dir : {"home\\Documents", "home\\keys", "home\\My Keys", "home\\.ssh", "home\\.sshx",
                                "home\\.aws", "home\\.SSH\\keys", "work", "state\\.sandbox\\logs", "state\\.sandbox-bin",
                                "state\\.sandbox-secrets", "state\\other"}) {
            mkdir(dir);
        }
        write("home\\notes.txt", "n");
        write("home\\.ssh\\config", "Host x\n  IdentityFile ~/keys/id_x\n");
    }
    std::string profile() const { return win("home"); }
    RootRequest request(const ResolvedWindowsSandboxPermissions& permissions, UserProfile user_profile) const {
        // The state folder is the argument that the state-folder filter later measures against.
        // The profile is optional, and some tests pass nullopt.
        return RootRequest{permissions, win("work"), {}, win("state"), std::move(user_profile)};
    }
};

// The key is lower-case, uses forward slashes and drops a trailing separator, so all three
// spellings meet in one key.
TEST_F(RootGathering, KeysIgnoreCaseAndSeparators) {
    mkdir("work\\Sub");
    const std::string key = canonical_path_key(win("work\\Sub"));
    EXPECT_EQ(canonical_path_key(win("work/Sub/")), key);
    EXPECT_EQ(canonical_path_key(win("WORK\\SUB")), key);
    EXPECT_EQ(key.find('\\'), std::string::npos);
    EXPECT_TRUE(key.ends_with("/work/sub"));
}

TEST_F(RootGathering, KeysHaveOneFormWhateverTheLength) {
    // The system names a path of 260 characters or more in its verbatim
    // form; a key that kept that form would meet no prefix filter. The
    // paths are missing, so their spelling is all there is to go on.
    const std::string tail = "\\" + std::string(120, 'a') + "\\" + std::string(120, 'b') + "\\c";
    const std::string in_ssh = win("home\\.ssh") + tail;
    const std::string in_state = win("state\\.sandbox") + tail;
    const std::string verbatim = "\\\\?\\";
    ASSERT_GE(in_ssh.size(), 260u);
    EXPECT_EQ(canonical_path_key(verbatim + in_ssh), canonical_path_key(in_ssh));
    EXPECT_EQ(lexical_path_key(verbatim + in_ssh), lexical_path_key(in_ssh));
    EXPECT_EQ(canonical_path_key(R"(\\?\UNC\Server\Share\dir)"), canonical_path_key(R"(\\server\share\dir)"));
    EXPECT_EQ(lexical_path_key(R"(\\?\UNC\Server\Share\dir\)"), lexical_path_key(R"(\\server\share\dir)"));

    // Because the keys agree, the verbatim spelling is still caught as a profile exclusion, and
    // the verbatim state path is still filtered, while verbatim work survives in its original
    // spelling.
    EXPECT_TRUE(is_user_profile_root_exclusion(verbatim + in_ssh, profile()));
    EXPECT_THAT(filter_sensitive_write_roots({verbatim + in_state, verbatim + win("work")}, win("state")),
                ElementsAre(verbatim + win("work")));
}

TEST_F(RootGathering, ProfileIsGrantedChildByChildWithoutSecrets) {
    // The profile spelled in upper case with forward slashes is still the profile.
    std::string spelled = profile();
    for (char& c : spelled) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The profile root is replaced by its direct children, files included. Roots outside the
    // profile, such as work, are kept. The profile is recognised even when spelled in upper case
    // with forward slashes.
    const PathList out = expand_user_profile_root({win("work"), spelled}, profile());
    std::vector<std::string> names;
    // Strips the key of the fixture root so the expected names stay independent of where the
    // fixture lives.
    for (const auto& p : out) names.push_back(canonical_path_key(p).substr(canonical_path_key(win("")).size()));
    // Sorted by key; .ssh, .aws and the upper-case .SSH are left out.
    EXPECT_THAT(names, ElementsAre("/home/.sshx", "/home/documents", "/home/keys", "/home/my keys", "/home/notes.txt",
                                   "/work"));
}

// Only the first component below the profile is checked, without regard to case. .sshx is a
// different name, the profile itself is allowed, and a .ssh deeper down or outside the profile is
// not excluded.
TEST_F(RootGathering, SensitiveNamesAreMatchedOnTheFirstComponentOnly) {
    struct Row {
        const char* name;
        std::string path;
        bool excluded;
    };
    const Row rows[] = {
        {".ssh below the profile", win("home\\.ssh\\keys"), true},
        {".SSH in upper case", win("home\\.SSH\\keys"), true},
        {".sshx is another name", win("home\\.sshx"), false},
        {".terraform.d", win("home\\.terraform.d"), true},
        {"the profile itself", win("home"), false},
        {".ssh further down", win("home\\Documents\\.ssh"), false},
        {"outside the profile", win("work\\.ssh"), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(is_user_profile_root_exclusion(row.path, profile()), row.excluded);
    }
}

TEST_F(RootGathering, SshConfigDependenciesFollowIncludesOnce) {
    write("elsewhere\\cert", "c");
    // The parser accepts quoted values with spaces and both "key value" and "key=value" forms. It
    // skips "none" and the relative relative_id, expands ~, %d and ${HOME} to the profile, and
    // splits UserKnownHostsFile into two paths. It keeps an absolute CertificateFile as written
    // and ignores HostName. Include globs are resolved under .ssh, and only .conf files match.
    write("home\\.ssh\\config",
          "Host a\n"
          "  IdentityFile \"~/My Keys/id_a\"\n"
          "  identityfile=none\n"
          "  IdentityFile relative_id\n"
          "  UserKnownHostsFile = ~/known/hosts %d/other\n"
          "  CertificateFile " + win("elsewhere\\cert") + "\n"
          "  HostName ~/not-a-path\n"
          "Include conf.d/*.conf\n"
          "Include config\n");
    write("home\\.ssh\\conf.d\\a.conf", "IdentityFile ${HOME}\\from_a\n");
    write("home\\.ssh\\conf.d\\b.conf", "Include ~/.ssh/conf.d/a.conf\n");
    write("home\\.ssh\\conf.d\\skip.txt", "IdentityFile ~/skipped\n");
    const std::string ssh = profile() + "\\.ssh";
    // Each file appears before the paths it names. A file included a second time (a.conf through
    // b.conf, and config including itself) is listed again but not re-read, so from_a appears only
    // once.
    EXPECT_THAT(ssh_config_dependency_paths(profile()),
                ElementsAre(ssh + "\\config", profile() + "\\My Keys/id_a", profile() + "\\known/hosts",
                            profile() + "\\other", win("elsewhere\\cert"), ssh + "\\conf.d\\a.conf",
                            profile() + "\\from_a", ssh + "\\conf.d\\b.conf", ssh + "\\conf.d\\a.conf",
                            ssh + "\\config"));
}

TEST_F(RootGathering, SshIncludesStopAtDepth32) {
    write("home\\.ssh\\config", "Include f1\n");
    // config includes f1, and each fN names ~/dN/id and includes fN+1, so fN sits at include depth
    // N. The limit cuts the chain at f32.
    for (int n = 1; n <= 34; ++n) {
        write("home\\.ssh\\f" + std::to_string(n),
              "IdentityFile ~/d" + std::to_string(n) + "/id\nInclude f" + std::to_string(n + 1) + "\n");
    }
    const PathList deps = ssh_config_dependency_paths(profile());
    const auto has = [&](int n) {
        return std::find(deps.begin(), deps.end(), profile() + "\\d" + std::to_string(n) + "/id") != deps.end();
    };
    EXPECT_TRUE(has(31));   // read at depth 31
    EXPECT_FALSE(has(32));  // named, but at depth 32 it is not read
}

TEST_F(RootGathering, EveryWriteFilterInItsPlace) {
    // Each write root meets exactly one filter. gone is missing, .SSH\keys has a sensitive profile
    // name, and home\keys holds the configured id_x. state and its .sandbox and .sandbox-secrets
    // children belong to the launcher. .sshx, Documents, state\other and work survive, in key
    // order.
    const auto permissions = resolve(profile_of({{win("work"), Mode::Write},
                                                 {win("home\\keys"), Mode::Write},
                                                 {win("home\\.SSH\\keys"), Mode::Write},
                                                 {win("home\\.sshx"), Mode::Write},
                                                 {win("home\\Documents"), Mode::Write},
                                                 {win("state"), Mode::Write},
                                                 {win("state\\.sandbox\\logs"), Mode::Write},
                                                 {win("state\\.sandbox-secrets"), Mode::Write},
                                                 {win("state\\other"), Mode::Write},
                                                 {win("gone"), Mode::Write}}),
                                     win("work"));
    RootTrace trace;
    const PathList out = effective_write_roots_for_permissions(request(permissions, profile()), std::nullopt, &trace);
    EXPECT_THAT(keys_of(out), ElementsAre(canonical_path_key(win("home\\.sshx")), canonical_path_key(win("home\\Documents")),
                                          canonical_path_key(win("state\\other")), canonical_path_key(win("work"))));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {canonical_path_key(win("gone")), std::string(kRemovedMissing)},
        {canonical_path_key(win("home\\.SSH\\keys")), std::string(kRemovedSensitiveProfileName)},
        {canonical_path_key(win("home\\keys")), std::string(kRemovedSshDependency)},
        {canonical_path_key(win("state")), std::string(kRemovedStateDir)},
        {canonical_path_key(win("state\\.sandbox\\logs")), std::string(kRemovedStateDir)},
        {canonical_path_key(win("state\\.sandbox-secrets")), std::string(kRemovedStateDir)},
    };
    EXPECT_THAT(keyed_trace(trace), ::testing::UnorderedElementsAreArray(expected));
}

TEST_F(RootGathering, WithoutAProfileOnlyTheStateFoldersAreFiltered) {
    const auto permissions = resolve(profile_of({{win("work"), Mode::Write},
                                                 {win("home"), Mode::Write},
                                                 {win("home\\.ssh"), Mode::Write},
                                                 {win("state\\.sandbox-bin"), Mode::Write}}),
                                     win("work"));
    // With no user profile, neither profile names nor SSH dependencies are checked, so home and
    // home\.ssh stay writable. .sandbox-bin is still removed as a state folder.
    const PathList out = effective_write_roots_for_permissions(request(permissions, std::nullopt), std::nullopt);
    EXPECT_THAT(keys_of(out), ::testing::UnorderedElementsAre(canonical_path_key(win("work")), canonical_path_key(win("home")),
                                                            canonical_path_key(win("home\\.ssh"))));
}

TEST_F(RootGathering, StateFolderFilterKeepsOtherFoldersAndParents) {
    mkdir("state\\.sandboxed");
    const PathList roots = {win("state"),          win("state\\.sandbox"),       win("state\\.SANDBOX-BIN"),
                            win("state\\.sandbox-secrets\\x"), win("state\\other"), win("state\\.sandboxed"),
                            win("")};
    // The state folder itself and anything at or under .sandbox, .sandbox-bin or .sandbox-secrets
    // is removed, without regard to case. .sandboxed only shares a text prefix and is kept. The
    // fixture root above the state folder is kept, and input order is preserved.
    EXPECT_THAT(filter_sensitive_write_roots(roots, win("state")),
                ElementsAre(win("state\\other"), win("state\\.sandboxed"), win("")));
}

TEST_F(RootGathering, AnUnreadableSshConfigClosesTheWholeProfile) {
    // A folder where the file should be: it exists, and cannot be read.
    std::filesystem::remove(host("home\\.ssh\\config"));
    // Because the config exists but cannot be read, its dependencies are unknown, so every root
    // inside the profile is refused and only work remains.
    mkdir("home\\.ssh\\config");
    const auto permissions = resolve(profile_of({{win("work"), Mode::Write}, {win("home\\Documents"), Mode::Write}}),
                                     win("work"));
    const PathList out = effective_write_roots_for_permissions(request(permissions, profile()), std::nullopt);
    EXPECT_THAT(keys_of(out), ElementsAre(canonical_path_key(win("work"))));
}

TEST_F(RootGathering, LinksAreJudgedByWhereTheyLead) {
    // innocent leads into .ssh and is dropped along with its target. dangling leads nowhere, so it
    // cannot be checked and is traced as kRemovedUncheckable. Documents, an ordinary child of the
    // expanded profile, stays.
    if (test::kWindows) GTEST_SKIP() << "Wine creates no symbolic links";
    std::filesystem::create_directory_symlink(host("home\\.ssh"), host("home\\innocent"));
    std::filesystem::create_directory_symlink(host("nowhere"), host("home\\dangling"));
    const auto permissions = resolve(profile_of({{win("work"), Mode::Write}, {win("home"), Mode::Write}}), win("work"));
    RootTrace trace;
    const PathList out = effective_write_roots_for_permissions(request(permissions, profile()), std::nullopt, &trace);
    const auto keys = keys_of(out);
    EXPECT_THAT(keys, ::testing::Not(::testing::Contains(canonical_path_key(win("home\\.ssh")))));
    EXPECT_THAT(out, ::testing::Not(::testing::Contains(win("home\\innocent"))));
    EXPECT_THAT(out, ::testing::Not(::testing::Contains(win("home\\dangling"))));
    EXPECT_THAT(keyed_trace(trace), ::testing::Contains(std::make_pair(canonical_path_key(win("home\\dangling")),
                                                                       std::string(kRemovedUncheckable))));
    EXPECT_THAT(keys, ::testing::Contains(canonical_path_key(win("home\\Documents"))));
}

TEST_F(RootGathering, AnSshFileNotYetMadeBehindALinkChargesTheFolderTheLinkLeadsTo) {
    if (test::kWindows) GTEST_SKIP() << "Wine creates no symbolic links";
    // The configuration names id_new through the link "via"; the file
    // does not exist, so only its folder's link can tell where it will be.
    std::filesystem::create_directory_symlink(host("home\\Documents"), host("home\\via"));
    write("home\\.ssh\\config", "Host x\n  IdentityFile ~/via/id_new\n");
    const auto permissions = resolve(profile_of({{win("work"), Mode::Write}, {win("home\\Documents"), Mode::Write}}),
                                     win("work"));
    // Documents is charged as the folder the link via leads to, so only work stays writable. With
    // the same dependency list, home\keys is not an SSH dependency root.
    const PathList out = effective_write_roots_for_permissions(request(permissions, profile()), std::nullopt);
    EXPECT_THAT(keys_of(out), ElementsAre(canonical_path_key(win("work"))));
    EXPECT_TRUE(is_ssh_config_dependency_root(win("home\\Documents"), profile(), {profile() + "\\via\\id_new"}));
    EXPECT_FALSE(is_ssh_config_dependency_root(win("home\\keys"), profile(), {profile() + "\\via\\id_new"}));
}

TEST_F(RootGathering, FullReadDropsOnlyTheDriveRootOfTheWorkingDirectory) {
    if (test::kWindows) GTEST_SKIP() << "needs a second drive of the host-layer machine";
    const auto drive_d = machine_host().parent_path() / "drive-d";
    std::filesystem::create_directories(drive_d);
    {
        std::ofstream drives(machine_host() / "drives", std::ios::app);
        drives << "D=" << drive_d.string() << "\n";
    }
    const auto root_read = permissions::FileSystemSandboxEntry::make(
        permissions::FileSystemSpecialPath{permissions::FileSystemSpecialPath::Kind::Root, std::nullopt, {}}, Mode::Read);
    // A denied folder keeps the policy from being plain full-disk read, so
    // the drive roots stand among the readable roots.
    auto profile_entries = profile_of(
        {{win("work"), Mode::Write}, {"D:\\", Mode::Read}, {"C:\\", Mode::Read}, {win("state"), Mode::Deny}});
    // profile_of takes only path entries, so the symbolic Root read is pushed onto the runtime
    // file-system policy before the profile is rebuilt.
    auto runtime = profile_entries.to_runtime_permissions();
    runtime.first.entries.push_back(root_read);
    const auto permissions =
        resolve(permissions::PermissionProfile::from_runtime_permissions(runtime.first, runtime.second), win("work"));
    ASSERT_TRUE(permissions.has_symbolic_root_read_access(win("work")));
    const PathList out = gather_read_roots(request(permissions, std::nullopt), SetupRuntime::legacy);
    EXPECT_THAT(out, ::testing::Contains("D:\\"));
    EXPECT_THAT(out, ::testing::Not(::testing::Contains("C:\\")));
    EXPECT_THAT(out, ::testing::Contains(win("state\\.sandbox-bin")));
    EXPECT_THAT(keys_of(out), ::testing::Contains(canonical_path_key(win("work"))));
}

TEST_F(RootGathering, PayloadGrantsAPathOnceAndHonoursDenyRead) {
    mkdir("shared");
    mkdir("private\\inner");
    const auto permissions = resolve(profile_of({{win("work"), Mode::Write}, {win("shared"), Mode::Read}}), win("work"));
    SetupRootOverrides overrides;
    // The read overrides are checked against the write roots and the deny-read list. private2 is
    // created after the overrides are set but before gathering.
    overrides.read_roots = PathList{win("work"), win("shared"), win("private\\inner"), win("private2")};
    overrides.deny_read_paths = PathList{win("PRIVATE")};
    mkdir("private2");
    RootTrace read_trace;
    const PayloadRoots roots = build_payload_roots(request(permissions, profile()), overrides, SetupRuntime::registered,
                                                   &read_trace);
    // work is granted once, as a write root, and its read entry is traced as
    // kRemovedAlsoWriteRoot. private\inner lies under the denied PRIVATE, matched without regard
    // to case. Read roots come back in key order.
    EXPECT_THAT(keys_of(roots.write_roots), ElementsAre(canonical_path_key(win("work"))));
    // "private2" only shares a prefix of text with the denied folder.
    EXPECT_THAT(keys_of(roots.read_roots),
                ElementsAre(canonical_path_key(win("private2")), canonical_path_key(win("shared"))));
    EXPECT_THAT(keyed_trace(read_trace),
                ::testing::UnorderedElementsAre(
                    std::make_pair(canonical_path_key(win("work")), std::string(kRemovedAlsoWriteRoot)),
                    std::make_pair(canonical_path_key(win("private\\inner")), std::string(kRemovedDenyRead))));
}

TEST_F(RootGathering, HelperFolderIsMadeForTheLegacyRuntimeOnly) {
    // The registered runtime needs no helper folder and creates nothing. With HelperBinDir::leave,
    // the legacy runtime names .sandbox-bin without creating it. The default legacy call both
    // names it and creates it.
    EXPECT_TRUE(gather_helper_read_roots(win("fresh"), SetupRuntime::registered).empty());
    EXPECT_FALSE(std::filesystem::exists(host("fresh")));
    EXPECT_THAT(gather_helper_read_roots(win("fresh"), SetupRuntime::legacy, HelperBinDir::leave),
                ElementsAre(win("fresh\\.sandbox-bin")));
    EXPECT_FALSE(std::filesystem::exists(host("fresh")));
    EXPECT_THAT(gather_helper_read_roots(win("fresh"), SetupRuntime::legacy), ElementsAre(win("fresh\\.sandbox-bin")));
    EXPECT_TRUE(std::filesystem::is_directory(host("fresh\\.sandbox-bin")));
}

}  // namespace
}  // namespace pnl::sandbox
