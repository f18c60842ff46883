// The sandbox-policy inspector as a person uses it: arguments in, one JSON
// line out, exit code 0; bad input gives one error line and exit code 2.
// Natively the tree is drive C of a host-layer machine; under Wine it is the
// same Linux folder seen through drive Z. The program's own input files are
// named as files of the machine: host paths natively.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json_value.hpp"
#include "protocol/setup_payload.hpp"
#include "tests/e2e/launcher.hpp"

namespace pnl::test {
namespace {

namespace fs = std::filesystem;

// Each test gets its own tree under the temporary folder: base_/c serves as drive C and
// base_/drives maps C to it; run() hands base_ to the program as LAUNCH_HOST_MACHINE so the
// program finds that map.
class SandboxPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid keeps concurrent test processes apart and the static counter keeps successive
        // tests of one process apart, e.g. pnl-inspector-4242-0, then pnl-inspector-4242-1.
        static std::atomic<int> n{0};
        base_ = fs::temp_directory_path() / ("pnl-inspector-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
        fs::create_directories(base_ / "c");
        std::ofstream(base_ / "drives") << "C=" << (base_ / "c").string() << "\n";
    }
    void TearDown() override {
        // The error_code overload keeps teardown from throwing when removal fails.
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    // Windows path text of a place in the tree, as the program sees it.
    std::string win(std::string_view rel = "") const {
        // Natively the root is C:, which the drives map resolves to base_/c; under Wine it is Z:
        // plus the host path with slashes turned to backslashes, e.g. /tmp/pnl-inspector-7-0/c
        // becomes Z:\tmp\pnl-inspector-7-0\c.
        std::string root;
        if (under_wine()) {
            root = "Z:" + (base_ / "c").string();
            for (char& c : root) {
                if (c == '/') c = '\\';
            }
        } else {
            root = "C:";
        }
        return rel.empty() ? root + "\\" : root + "\\" + std::string(rel);
    }
    // A file of the tree as the program's own input: a host path natively,
    // Windows path text under Wine.
    std::string local(std::string_view rel) const { return under_wine() ? win(rel) : host(rel).string(); }
    // Turns Windows separators into slashes so a relative name like ws\docs maps to
    // base_/c/ws/docs on the host.
    fs::path host(std::string_view rel) const {
        std::string r(rel);
        for (char& c : r) {
            if (c == '\\') c = '/';
        }
        return base_ / "c" / r;
    }
    void write(std::string_view rel, std::string_view content) const {
        // Parent folders are made first so nested names like state\cap_sid can be written; binary
        // mode writes the content byte for byte.
        fs::create_directories(host(rel).parent_path());
        std::ofstream(host(rel), std::ios::binary) << content;
    }
    void mkdir(std::string_view rel) const { fs::create_directories(host(rel)); }

    RunResult run(const std::vector<std::string>& args, std::string input = "") const {
        RunOptions options;
        // LAUNCH_HOST_MACHINE is the folder holding the drives file, not the drive folder itself.
        options.env = {{"LAUNCH_HOST_MACHINE", base_.string()}};
        options.stdin_bytes = std::move(input);
        return run_process(program_argv("sandbox-policy", args), options);
    }
    // Runs a command that must succeed and returns its one JSON line.
    json::Value ok(const std::vector<std::string>& args) const {
        // Every check here is non-fatal; on unparsable output a null value is returned, so the
        // caller's comparisons fail rather than the test stopping here.
        const RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with("\n"));
        // The first line feed must be the last character, so together with the line before this
        // proves the output is exactly one line.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
        auto v = json::parse(r.out);
        EXPECT_TRUE(v.has_value()) << r.out;
        return v ? *v : json::Value();
    }
    // Doubles each backslash so Windows path text can sit inside a JSON string literal, e.g.
    // C:\repo becomes C:\\repo.
    static std::string esc(std::string s) {
        std::string out;
        for (char c : s) out += (c == '\\') ? std::string("\\\\") : std::string(1, c);
        return out;
    }

    fs::path base_;
};

TEST_F(SandboxPolicy, PathShowsAbsoluteFormsAndErrors) {
    // A per-path failure does not fail the command: the relative input gets an error member in its
    // own array slot and the exit code stays 0.
    const RunResult r = run({"path", "C:/a//b/./c/../", R"(\\?\UNC\srv\share\x)", "relative"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              R"([{"input":"C:/a//b/./c/../","absolute":"C:\\a\\b"},{"input":"\\\\?\\UNC\\srv\\share\\x","absolute":"\\\\srv\\share\\x"},)"
              R"({"input":"relative","error":"path is not absolute: relative"}])"
              "\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(SandboxPolicy, UriShowsTheUriAndWhatIsInferred) {
    struct Row {
        std::vector<std::string> args;
        const char* expected;
    };
    // Two .. segments beyond the drive root stop at C:\, a volume path is kept as given but marked
    // opaque with no depth, a localhost host is dropped and the drive letter uppercased, and the
    // last three inputs each give an error object, still with exit code 0.
    const Row rows[] = {
        {{"uri", R"(C:\a\..\..\b\)"}, R"({"uri":"file:///C:/b/","convention":"windows","depth":2,"native":"C:\\b\\","opaque":false})"},
        {{"uri", R"(\\?\Volume{x}\y)"},
         R"({"uri":"file:///%00/bad/path/XABcAD8AXABWAG8AbAB1AG0AZQB7AHgAfQBcAHkA","convention":"windows","depth":null,"native":"\\\\?\\Volume{x}\\y","opaque":true})"},
        {{"uri", "/usr/x", "--convention", "posix"}, R"({"uri":"file:///usr/x","convention":"posix","depth":2,"native":"/usr/x","opaque":false})"},
        {{"uri", "file://localhost/c:/x"}, R"({"uri":"file:///C:/x","convention":"windows","depth":2,"native":"C:\\x","opaque":false})"},
        {{"uri", "file:///x#frag"}, R"({"error":"fragments are not allowed in path URIs"})"},
        {{"uri", "smb://srv/x"}, R"({"error":"unsupported path URI scheme `smb`"})"},
        {{"uri", "C:x"}, R"({"error":"path `C:x` is not absolute using windows path syntax"})"},
    };
    for (const Row& row : rows) {
        // args[1] is the input in every row, so the trace names the failing row.
        SCOPED_TRACE(row.args[1]);
        const RunResult r = run(row.args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, std::string(row.expected) + "\n");
    }
}

TEST_F(SandboxPolicy, BadInputGivesOneErrorLineAndExitTwo) {
    // bad.json parses as JSON but names a relative read path; empty.json has no content at all.
    write("bad.json", R"({"file_system":{"read":["relative"]}})");
    write("empty.json", "");
    // Each row misuses a command one way: a missing operand, an unknown convention, an absent,
    // invalid or empty profile, access without --profile, roots without --cwd, and a stray
    // positional argument.
    const std::vector<std::vector<std::string>> rows = {
        {"path"},
        {"uri"},
        {"uri", "C:\\x", "--convention", "mac"},
        {"profile-json"},
        {"profile-json", local("missing.json")},
        {"profile-json", local("bad.json")},
        {"profile-json", local("empty.json")},
        {"access", "--profile", local("bad.json"), "--cwd", win(), "x"},
        {"access", "--cwd", win(), "x"},
        {"roots", "--profile", local("bad.json")},
        {"roots", "--profile", local("bad.json"), "--cwd", win(), "stray"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        // Exactly one error line: the only line feed is the final character.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    const RunResult bad = run({"profile-json", local("bad.json")});
    // The invalid profile's message comes from parsing its content as a profile, not from the
    // file-reading or usage path.
    EXPECT_NE(bad.err.find("data did not match any variant of untagged enum PermissionProfileDe"), std::string::npos)
        << bad.err;
}

// Help on request goes to standard output and succeeds; a missing or unknown
// command is an error that shows the same usage on standard error.
TEST_F(SandboxPolicy, HelpAndUsage) {
    for (const char* flag : {"--help", "-h"}) {
        SCOPED_TRACE(flag);
        const RunResult r = run({flag});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.out.starts_with("usage: sandbox-policy COMMAND")) << r.out;
        EXPECT_NE(r.out.find("request FILE"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    // The --help text is kept so the error cases can compare standard error against all of it.
    const std::string usage = run({"--help"}).out;
    const RunResult none = run({});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, usage);
    // A misspelt command gets a line naming it, then the same usage text.
    const RunResult unknown = run({"acess"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "sandbox-policy: unknown command acess\n" + usage);
}

TEST_F(SandboxPolicy, ProfileJsonWritesTheTaggedForm) {
    write("legacy.json", R"({"network":{"enabled":true},"file_system":{"read":["C:\\r"],"write":["C:\\w"]}})");
    const RunResult r = run({"profile-json", local("legacy.json")});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Each legacy list becomes restricted entries with a typed path, read entries before write
    // entries, and the enabled network becomes the string enabled.
    EXPECT_EQ(r.out,
              R"({"type":"managed","file_system":{"type":"restricted","entries":[{"path":{"type":"path","path":"C:\\r"},"access":"read"},)"
              R"({"path":{"type":"path","path":"C:\\w"},"access":"write"}]},"network":"enabled"})"
              "\n");
}

// "-" is standard input; a relative name is relative to the working folder,
// as for any program.
TEST_F(SandboxPolicy, ProfileFromStandardInputOrARelativeName) {
    const std::string legacy = R"({"network":{"enabled":true},"file_system":{"read":["C:\\r"]}})";
    write("legacy.json", legacy);
    // The file's output is the reference that the other ways of naming the profile must match byte
    // for byte.
    const RunResult from_file = run({"profile-json", local("legacy.json")});
    ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
    const RunResult from_stdin = run({"profile-json", "-"}, legacy);
    EXPECT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, from_file.out);
    // Under Wine local() is Windows path text, so the host-relative name applies natively only.
    if (!under_wine()) {
        const RunResult relative = run({"profile-json", fs::relative(host("legacy.json")).string()});
        EXPECT_EQ(relative.exit_code, 0) << relative.err;
        EXPECT_EQ(relative.out, from_file.out);
        // The paths inside a profile are Windows text; its own name is not,
        // so a drive of the host layer does not reach it.
        const RunResult by_drive = run({"profile-json", win("legacy.json")});
        EXPECT_EQ(by_drive.exit_code, 2);
        EXPECT_EQ(by_drive.out, "");
    }
}

TEST_F(SandboxPolicy, AccessDecidesEachPathInOrder) {
    // ws\docs is made so the docs subpath of the workspace root exists on disk.
    mkdir(R"(ws\docs)");
    // Entries: write on repo, deny on repo\secret, and read on the docs subpath of each project
    // root.
    write("profile.json", R"({"type":"managed","network":"restricted","file_system":{"type":"restricted","entries":[)"
                          R"({"path":{"type":"path","path":")" + esc(win("repo")) + R"("},"access":"write"},)"
                          R"({"path":{"type":"path","path":")" + esc(win(R"(repo\secret)")) + R"("},"access":"deny"},)"
                          R"({"path":{"type":"special","value":{"kind":"project_roots","subpath":"docs"}},"access":"read"}]}})");
    // Relative paths resolve against --cwd repo: a.txt is repo\a.txt, writable; secret\key falls
    // under the deny; ..\repo\.git\config comes back into repo's metadata; ws\docs\x is the
    // workspace root's docs, read; ws\src matches no entry, so deny.
    const std::vector<std::string> paths = {"a.txt", R"(secret\key)", R"(..\repo\.git\config)", win(R"(ws\docs\x)"),
                                            win(R"(ws\src)")};
    std::vector<std::string> args = {"access", "--profile", local("profile.json"), "--cwd", win("repo"), "--workspace-root", win("ws")};
    args.insert(args.end(), paths.begin(), paths.end());
    const json::Value got = ok(args);
    ASSERT_TRUE(got.is_array());
    ASSERT_EQ(got.size(), paths.size());
    // The policy grants the write into .git, but the protection of metadata
    // inside a writable place refuses it: the path is read-only, and why.
    const char* expected_access[] = {"write", "deny", "read", "read", "deny"};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        // Each result echoes its input as given, not its resolved form.
        EXPECT_EQ(got[i]["path"], paths[i]);
        EXPECT_EQ(got[i]["access"], expected_access[i]);
        // write_refused appears only on the .git path, where the policy's write entry would
        // otherwise apply.
        EXPECT_EQ(got[i].contains("write_refused"), i == 2);
    }
    EXPECT_EQ(got[2]["write_refused"],
              "`.git` is protected metadata inside a writable place: only a write entry on that folder or inside it "
              "allows writes there");

    // A write entry on the metadata folder itself is a deliberate grant.
    write("granted.json", R"({"type":"managed","network":"restricted","file_system":{"type":"restricted","entries":[)"
                          R"({"path":{"type":"path","path":")" + esc(win("repo")) + R"("},"access":"write"},)"
                          R"({"path":{"type":"path","path":")" + esc(win(R"(repo\.git)")) + R"("},"access":"write"}]}})");
    // The whole array is compared, so this also proves no write_refused member is present.
    EXPECT_EQ(ok({"access", "--profile", local("granted.json"), "--cwd", win("repo"), R"(.git\config)"}),
              json::parse(R"([{"path":".git\\config","access":"write"}])").value());

    // Without the workspace root the project roots are the working directory:
    // its docs folder is read-only inside the writable repository.
    const json::Value plain = ok({"access", "--profile", local("profile.json"), "--cwd", win("repo"), R"(docs\x)", win(R"(ws\docs\x)")});
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0]["access"], "read");
    EXPECT_FALSE(plain[0].contains("write_refused"));
    EXPECT_EQ(plain[1]["access"], "deny");
}

TEST_F(SandboxPolicy, RootsListsWritableRootsWithTheirReadOnlyPlaces) {
    // repo gets a real .git and docs; wt is a worktree whose .git is a file naming
    // main\.git\worktrees\wt relative to wt.
    mkdir(R"(repo\.git)");
    mkdir(R"(repo\docs)");
    mkdir(R"(main\.git\worktrees\wt)");
    write(R"(wt\.git)", "gitdir: ../main/.git/worktrees/wt\n");
    // Entries: write on the project roots (here --cwd repo), read on repo\docs, write on wt, deny
    // on repo\private, and deny on any .pem file by glob.
    write("profile.json", R"({"type":"managed","network":"restricted","file_system":{"type":"restricted","entries":[)"
                          R"({"path":{"type":"special","value":{"kind":"project_roots"}},"access":"write"},)"
                          R"({"path":{"type":"path","path":")" + esc(win(R"(repo\docs)")) + R"("},"access":"read"},)"
                          R"({"path":{"type":"path","path":")" + esc(win("wt")) + R"("},"access":"write"},)"
                          R"({"path":{"type":"path","path":")" + esc(win(R"(repo\private)")) + R"("},"access":"deny"},)"
                          R"({"path":{"type":"glob_pattern","pattern":"**/*.pem"},"access":"deny"}]}})");
    // Probes resolve against --cwd: private\x falls under the deny entry and sub\key.PEM under the
    // glob despite the upper-case extension, while readme.md matches neither, giving read_denied
    // true, true, false.
    const json::Value got = ok({"roots", "--profile", local("profile.json"), "--cwd", win("repo"), "--probe", R"(private\x)",
                                "--probe", R"(sub\key.PEM)", "--probe", "readme.md"});
    json::Value expected = json::Value::object();
    expected["full_disk_read"] = false;
    expected["full_disk_write"] = false;
    // Writable places are readable too; the denied folder is neither.
    expected["readable"] = json::Value::array({win("repo"), win(R"(repo\docs)"), win("wt")});
    json::Value repo = json::Value::object();
    repo["root"] = win("repo");
    repo["read_only_subpaths"] =
        json::Value::array({win(R"(repo\.git)"), win(R"(repo\.quarn)"), win(R"(repo\docs)"), win(R"(repo\private)")});
    repo["protected_metadata_names"] = json::Value::array({".git", ".agents", ".quarn", ".aws"});
    json::Value wt = json::Value::object();
    wt["root"] = win("wt");
    // For the worktree, the gitdir its .git file names and the .git file itself are both
    // read-only.
    wt["read_only_subpaths"] = json::Value::array({win(R"(main\.git\worktrees\wt)"), win(R"(wt\.git)")});
    wt["protected_metadata_names"] = json::Value::array({".git", ".agents", ".quarn", ".aws"});
    expected["writable"] = json::Value::array({repo, wt});
    expected["read_denied"] = json::Value::array({true, true, false});
    // Comparing compact dumps makes member and element order part of the expectation, not just the
    // content.
    EXPECT_EQ(json::dump_compact(got), json::dump_compact(expected));
}

// Each path's descriptor in SDDL, in order; a path without one says why.
// Natively the machine is fresh: the drive root has its documented
// descriptor and a folder made in it inherits from it.
TEST_F(SandboxPolicy, SddlShowsEachPathsDescriptor) {
    // work is made by this process, so natively it takes entries inherited from the root; missing
    // is never made and gets an error string instead of sddl.
    mkdir(R"(work\sub)");
    const std::vector<std::string> paths = {win(), win("work"), win("missing")};
    std::vector<std::string> args = {"sddl"};
    args.insert(args.end(), paths.begin(), paths.end());
    const json::Value got = ok(args);
    ASSERT_TRUE(got.is_array());
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(got[i]["path"], paths[i]);
    EXPECT_FALSE(got[2].contains("sddl"));
    EXPECT_TRUE(got[2]["error"].is_string());
    if (under_wine()) {
        // Wine reports a descriptor made from the file's mode bits.
        for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(got[i]["sddl"].get<std::string>().starts_with("O:")) << got[i];
        return;
    }
    EXPECT_EQ(got[0]["sddl"],
              "O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464G:SYD:PAI(A;OICI;FA;;;BA)"
              "(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)");
    // work is owned by a SID built from this process's uid, e.g. uid 1000 gives
    // S-1-5-21-0-0-0-1000, used for owner and group alike.
    const std::string me = "S-1-5-21-0-0-0-" + std::to_string(::getuid());
    EXPECT_EQ(got[1]["sddl"], "O:" + me + "G:" + me +
                                  "D:AI(A;OICIID;FA;;;BA)(A;OICIID;FA;;;SY)(A;OICIID;0x1200a9;;;BU)"
                                  "(A;ID;0x1301bf;;;AU)(A;OICIIOID;SDGXGWGR;;;AU)");
}

// The setup program, asked as a hostile requester would ask an
// administrator's run: the capability SIDs it could read name Everyone, and
// the drive root and a system folder are write roots. The descriptors
// `sandbox-policy sddl` shows for them are the same afterwards.
TEST_F(SandboxPolicy, SddlShowsTheSetupProgramLeftTheDriveRootAsItWas) {
    if (under_wine()) GTEST_SKIP() << "shown natively, where the machine's descriptors are the host layer's";
    mkdir(R"(Windows\System32)");
    // Both SID entries of the state's cap_sid file are S-1-1-0, and the by-cwd and by-path maps
    // are empty.
    write(R"(state\cap_sid)",
          R"({"workspace":"S-1-1-0","readonly":"S-1-1-0","workspace_by_cwd":{},"writable_root_by_path":{}})");
    const std::vector<std::string> args = {"sddl", win(), win(R"(Windows\System32)"), win("state")};
    // Descriptors of the drive root, the system folder and the state folder before setup runs.
    const json::Value before = ok(args);

    // A full-mode payload whose write roots are the drive root and the system folder, with the
    // system folder as working folder.
    protocol::ElevationPayload payload;
    payload.offline_username = "TolvaBOffline";
    payload.online_username = "TolvaBOnline";
    payload.quarn_home = win("state");
    payload.command_cwd = win(R"(Windows\System32)");
    payload.write_roots = {win(), win(R"(Windows\System32)")};
    payload.real_user = "someone";
    payload.mode = protocol::SetupMode::full;
    const auto encoded = protocol::encode_elevation_payload(payload);
    ASSERT_TRUE(encoded.has_value());
    RunOptions options;
    options.env = {{"LAUNCH_HOST_MACHINE", base_.string()}};
    const RunResult setup = run_process(program_argv("quarn-windows-sandbox-setup", {*encoded}), options);
    // The setup program refuses with exit code 2 and leaves its error report, coded
    // helper_request_args_failed, under the state folder.
    EXPECT_EQ(setup.exit_code, 2) << setup.err;
    std::ifstream report(host(R"(state\.sandbox\setup_error.json)"));
    const std::string report_text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    EXPECT_NE(report_text.find(R"("code":"helper_request_args_failed")"), std::string::npos) << report_text;

    EXPECT_EQ(json::dump_compact(ok(args)), json::dump_compact(before));
}

// The rights a token of exactly the given SIDs gets. A write-restricted
// token consults its restricting SIDs for writes only: a capability's
// denial of reading is never asked, a capability's grant of writing is.
TEST_F(SandboxPolicy, AccessCheckAnswersForTheTokenDescribed) {
    // The user is allowed in both descriptors below; the capability is allowed in workspace and
    // denied in deny_read, where AU is allowed.
    const std::string user = "S-1-5-21-1-2-3-1003";
    const std::string cap = "S-1-5-21-9-9-9-1";
    const std::string workspace = "D:(A;OICI;0x1301bf;;;" + user + ")(A;OICI;0x1301bf;;;" + cap + ")";
    const std::string deny_read = "D:(D;OICI;0x29;;;" + cap + ")(A;OICI;0x1200a9;;;AU)";
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string expected;
    };
    // A write-restricted token of the user and AU with the capability as restricting SID; rows put
    // --sddl and --desired before it.
    const std::vector<std::string> write_restricted = {"--user", user, "--group", "AU", "--restricting", cap,
                                                       "--write-restricted"};
    // Appends b to a copy of a, so each row's own options come before the shared token options.
    const auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The first three rows use the write-restricted token; the fourth is restricted for all
    // access, so its maximum-allowed request gets only what both the user check and the capability
    // check allow; the fifth grants nothing since BU is deny-only; the sixth maps GA for the
    // desktop type.
    const Row rows[] = {
        {"write-restricted: a capability's deny-read is not consulted",
         with({"--sddl", deny_read, "--desired", "0x120089"}, write_restricted),
         R"({"granted":"0x120089","allowed":true})"},
        {"write-restricted: writing needs the user and the capability",
         with({"--sddl", workspace, "--type", "directory", "--desired", "0x120116"}, write_restricted),
         R"({"granted":"0x120116","allowed":true})"},
        {"write-restricted: no capability, no writing",
         with({"--sddl", "D:(A;OICI;0x1301bf;;;" + user + ")", "--desired", "0x2"}, write_restricted),
         R"({"granted":"0x0","allowed":false})"},
        {"restricted: maximum allowed is what both checks allow",
         {"--sddl", "D:(A;;FA;;;" + user + ")(A;;FR;;;" + cap + ")", "--user", user, "--restricting", cap,
          "--desired", "0x02000000"},
         R"({"granted":"0x120089","allowed":true})"},
        {"deny-only group matches denials only",
         {"--sddl", "D:(A;;FA;;;BU)", "--user", user, "--deny-only", "BU", "--desired", "0x1"},
         R"({"granted":"0x0","allowed":false})"},
        {"generic rights are mapped for the type",
         {"--sddl", "D:(A;;GA;;;WD)", "--user", user, "--group", "WD", "--type", "desktop", "--desired", "0x2000000"},
         R"({"granted":"0xf01ff","allowed":true})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"access-check"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        if (under_wine()) {
            // The Windows build has no client context for a described token.
            const RunResult r = run(args);
            EXPECT_EQ(r.exit_code, 2);
            EXPECT_NE(r.err.find("no client context"), std::string::npos) << r.err;
            continue;
        }
        EXPECT_EQ(ok(args), json::parse(row.expected).value());
    }
}

TEST_F(SandboxPolicy, AccessCheckAndSddlRefuseBadInput) {
    // Each row breaks one rule: no path for sddl, --recursive alone, no --sddl, no --user, no
    // --desired, a non-numeric mask, a mask past 32 bits, an ACE missing a field, a user name not
    // accepted, a type not accepted, --write-restricted without --restricting, and a stray
    // argument.
    const std::vector<std::vector<std::string>> rows = {
        {"sddl"},
        {"sddl", "--recursive"},
        {"access-check", "--user", "SY", "--desired", "0x1"},
        {"access-check", "--sddl", "D:", "--desired", "0x1"},
        {"access-check", "--sddl", "D:", "--user", "SY"},
        {"access-check", "--sddl", "D:", "--user", "SY", "--desired", "read"},
        {"access-check", "--sddl", "D:", "--user", "SY", "--desired", "0x100000000"},
        {"access-check", "--sddl", "D:(A;;FA;;SY)", "--user", "SY", "--desired", "0x1"},
        {"access-check", "--sddl", "D:", "--user", "Everyone", "--desired", "0x1"},
        {"access-check", "--sddl", "D:", "--user", "SY", "--type", "pipe", "--desired", "0x1"},
        {"access-check", "--sddl", "D:", "--user", "SY", "--write-restricted", "--desired", "0x1"},
        {"access-check", "--sddl", "D:", "--user", "SY", "--desired", "0x1", "stray"},
    };
    for (const auto& args : rows) {
        SCOPED_TRACE(testing::PrintToString(args));
        const RunResult r = run(args);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    }
    // D:(A;;FA;;SY) lacks one of the six ACE fields, and the message says how many it found.
    const RunResult bad = run({"access-check", "--sddl", "D:(A;;FA;;SY)", "--user", "SY", "--desired", "0x1"});
    EXPECT_NE(bad.err.find("ACE has 5 fields, not 6"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace pnl::test
