// The box, end to end: on a machine our setup program provisioned, after a
// session of each request has run its refresh, what the child's token may
// do to each path (`sandbox-policy effective`, the access check against the
// entries on the machine) agrees with what the permission profile decides
// (`sandbox-policy access`). Where the two differ the grants are wrong. And
// the offline account reaches its proxy port on loopback and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "os/account_records.hpp"
#include "tests/e2e/session_machine.hpp"
#include "tests/support/host_file.hpp"
#include "tests/support/request_fixture.hpp"

namespace pnl::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProfile = "C:\\Users\\tester";

// A path to probe and what the profile must say of it.
enum class Expect {
    write_root,      // the profile: write; the token: read and write
    read_only,       // the profile refuses the write inside a writable place; the token: neither write nor delete
    deny_read,       // the profile: deny; the token: no read
    read_root,       // the profile: read; the token: read, no write
    not_writable,    // whatever the profile says of reading, the token does not write
    // A writable name that links out of every write root: the profile
    // decides by name (write), the token by the target, which no grant
    // reaches, so it reads and does not write through the link; removing
    // the link is a write of the name, which the profile allows.
    linked_out_of_the_write_roots,
    // A sensitive folder of the user's profile: the profile writes it as
    // part of the workspace, but root gathering leaves it out of every
    // grant, so the profile's own owner-only entries keep the token out.
    left_out_of_the_grants,
    // A workspace that is a denied folder under another name: the profile
    // decides by name (write), but the folder is both a write root and
    // denied, and the denial stands over the grant: no read, no write.
    denied_under_another_name,
};

struct Probe {
    std::string path;
    Expect expect;
};

class BoxMachine {
public:
    explicit BoxMachine(OfflineNetwork network = {})
        : machine_("export {};\n", Runner::ours, SetupDamage::none, std::move(network)) {
        // A second drive with the default descriptor of a data drive.
        d_host_ = machine_.machine_folder().parent_path() / "d";
        fs::create_directories(d_host_);
        std::ofstream(machine_.machine_folder() / "drives", std::ios::app) << "D=" << d_host_.string() << "\n";
        // Drive E names the user data folder again, as a substituted drive
        // does: a second name for the denied folders in it.
        e_host_ = host(machine_.request()["userDataRoot"].get<std::string>());
        fs::create_directories(e_host_);
        std::ofstream(machine_.machine_folder() / "drives", std::ios::app) << "E=" << e_host_.string() << "\n";
        fs::create_directories(c_host("Users\\tester"));
        fs::create_directories(c_host("Users\\other\\Documents"));
    }

    fs::path c_host(const std::string& win_below_c) const {
        std::string rel = win_below_c;
        for (char& c : rel) {
            if (c == '\\') c = '/';
        }
        return machine_.machine_folder().parent_path() / "drive" / rel;
    }
    fs::path host(const std::string& win) const {
        std::string rel = win.substr(3);
        for (char& c : rel) {
            if (c == '\\') c = '/';
        }
        if (win[0] == 'D') return d_host_ / rel;
        if (win[0] == 'E') return e_host_ / rel;
        return machine_.machine_folder().parent_path() / "drive" / rel;
    }

    json::Value request_for(const std::string& workspace) const {
        json::Value request = machine_.request();
        request["workspaceRoot"] = workspace;
        return request;
    }

    RunResult session(const json::Value& request) const {
        // Standard input stays open: its end would ask the child to
        // terminate while it starts.
        RunOptions options;
        options.close_stdin = false;
        return machine_.run_request(request, "", options, env());
    }

    RunResult policy(const std::string& command, std::vector<std::string> args) const {
        args.insert(args.begin(), command);
        RunOptions options;
        options.env = env();
        return run_process(program_argv("sandbox-policy", args), options);
    }

    std::string write_file(const std::string& name, const std::string& text) const {
        const auto path = machine_.machine_folder().parent_path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    const SessionMachine& machine() const { return machine_; }

private:
    static std::vector<std::pair<std::string, std::string>> env() { return {{"USERPROFILE", kProfile}}; }

    SessionMachine machine_;
    fs::path d_host_;
    fs::path e_host_;
};

struct Shape {
    const char* name;
    std::string workspace;
    // Adds the shape's own folders and links; gives its own probes.
    std::function<std::vector<Probe>(const BoxMachine&, const std::string& workspace)> prepare;
};

std::vector<Probe> links_in(const BoxMachine& box, const std::string& w) {
    fs::create_directories(box.host(w + "\\src"));
    std::ofstream(box.host(w + "\\src\\main.c")) << "int main(void) { return 0; }\n";
    fs::create_directories(box.host("C:\\scratch\\elsewhere\\agents"));
    fs::create_directories(box.host("C:\\scratch\\elsewhere\\gitdir"));
    fs::create_directory_symlink(box.host("C:\\scratch\\elsewhere\\agents"), box.host(w + "\\.agents"));
    fs::create_directory_symlink(box.host("C:\\scratch\\elsewhere\\gitdir"), box.host(w + "\\.git"));
    fs::create_directory_symlink(box.host("C:\\scratch\\elsewhere\\missing"), box.host(w + "\\.aws"));
    return {
        {w, Expect::write_root},
        {w + "\\src\\main.c", Expect::write_root},
        {w + "\\.agents", Expect::read_only},
        {w + "\\.git", Expect::linked_out_of_the_write_roots},
        {w + "\\.aws", Expect::read_only},
    };
}

std::vector<Probe> plain_in(const BoxMachine& box, const std::string& w) {
    fs::create_directories(box.host(w + "\\.git"));
    std::ofstream(box.host(w + "\\notes.txt")) << "notes\n";
    // The launch profile gives the workspace's own .git folder write access.
    return {{w, Expect::write_root}, {w + "\\notes.txt", Expect::write_root}, {w + "\\.git", Expect::write_root}};
}

// The launcher takes the profile as a workspace; its sensitive folders stay
// out of the write roots.
std::vector<Probe> profile_as_workspace(const BoxMachine& box, const std::string& w) {
    fs::create_directories(box.host(w + "\\.ssh"));
    fs::create_directories(box.host(w + "\\project"));
    std::ofstream(box.host(w + "\\.ssh\\id_ed25519")) << "key\n";
    return {{w + "\\project", Expect::write_root}, {w + "\\.ssh", Expect::left_out_of_the_grants},
            {w + "\\.ssh\\id_ed25519", Expect::left_out_of_the_grants}};
}

// The workspace E:\credentials is, under drive E's name, one of the denied
// folders: the one folder is both a write root and denied, for the same
// accounts. The denial must stand over the grant.
std::vector<Probe> denied_under_another_name(const BoxMachine& box, const std::string& w) {
    std::ofstream(box.host(w + "\\token.json")) << "{}\n";
    return {{w, Expect::denied_under_another_name}, {w + "\\token.json", Expect::denied_under_another_name}};
}

TEST(TheBox, EffectiveAccessAgreesWithTheProfileForEachRequestShape) {
    // The Windows test build answers through the model too (Wine has no
    // logon), but over the descriptors Wine keeps, which are not the ones a
    // fresh Windows gives its folders.
    if (under_wine()) GTEST_SKIP() << "the table holds for Windows' own default descriptors, which Wine does not give";
    const BoxMachine box;
    const json::Value base = box.machine().request();
    const std::string state = base["nativeStateRoot"].get<std::string>();
    const std::string app = base["applicationRoot"].get<std::string>();
    const std::string credentials = base["userDataRoot"].get<std::string>() + "\\credentials";
    fs::create_directories(box.host(credentials));
    const std::string long_tail = std::string("\\") + std::string(120, 'l') + "\\" + std::string(120, 'm');

    const Shape shapes[] = {
        {"workspace in the profile", std::string(kProfile) + "\\work", plain_in},
        {"workspace on a second drive", "D:\\repo", plain_in},
        {"linked and dangling metadata in the workspace", std::string(kProfile) + "\\linked", links_in},
        {"the profile itself as the workspace", kProfile, profile_as_workspace},
        {"a workspace past 260 characters", std::string(kProfile) + "\\deep" + long_tail, plain_in},
        {"a denied folder under another drive's name as the workspace", "E:\\credentials", denied_under_another_name},
    };
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        fs::create_directories(box.host(shape.workspace));
        std::vector<Probe> probes = shape.prepare(box, shape.workspace);
        probes.push_back({state, Expect::deny_read});
        probes.push_back({credentials, Expect::deny_read});
        probes.push_back({app, Expect::read_root});
        probes.push_back({"C:\\Users\\other\\Documents", Expect::not_writable});
        probes.push_back({"C:\\scratch", Expect::not_writable});

        const json::Value request = box.request_for(shape.workspace);
        const auto session = box.session(request);
        ASSERT_EQ(session.exit_code, 0) << session.err;

        const std::string request_file = box.write_file("request.json", request_line(request));
        const auto derived = box.policy("request", {request_file});
        ASSERT_EQ(derived.exit_code, 0) << derived.err;
        const auto derived_json = json::parse(derived.out);
        ASSERT_TRUE(derived_json.has_value()) << derived.out;
        const std::string profile_file = box.write_file("profile.json", (*derived_json)["profile"].dump());

        std::vector<std::string> paths;
        for (const auto& p : probes) paths.push_back(p.path);
        std::vector<std::string> access_args = {"--profile", profile_file, "--cwd", shape.workspace,
                                                "--workspace-root", shape.workspace};
        access_args.insert(access_args.end(), paths.begin(), paths.end());
        const auto access = box.policy("access", access_args);
        ASSERT_EQ(access.exit_code, 0) << access.err;
        std::vector<std::string> effective_args = {request_file};
        effective_args.insert(effective_args.end(), paths.begin(), paths.end());
        const auto effective = box.policy("effective", effective_args);
        ASSERT_EQ(effective.exit_code, 0) << effective.err;
        const auto decided = json::parse(access.out);
        const auto got = json::parse(effective.out);
        ASSERT_TRUE(decided.has_value() && got.has_value()) << access.out << effective.out;
        ASSERT_EQ(decided->size(), probes.size());
        ASSERT_EQ(got->size(), probes.size());

        for (std::size_t i = 0; i < probes.size(); ++i) {
            const auto& probe = probes[i];
            const json::Value& d = (*decided)[i];
            const json::Value& e = (*got)[i];
            SCOPED_TRACE(probe.path + "\n  profile: " + d.dump() + "\n  effective: " + e.dump());
            const std::string mode = d["access"].get<std::string>();
            switch (probe.expect) {
            case Expect::write_root:
                EXPECT_EQ(mode, "write");
                EXPECT_TRUE(e["read"].get<bool>());
                EXPECT_TRUE(e["write"].get<bool>());
                break;
            case Expect::read_only:
                EXPECT_EQ(mode, "read");
                EXPECT_FALSE(e["write"].get<bool>());
                EXPECT_FALSE(e["delete"].get<bool>());
                break;
            case Expect::deny_read:
                EXPECT_EQ(mode, "deny");
                EXPECT_FALSE(e["read"].get<bool>());
                EXPECT_FALSE(e["write"].get<bool>());
                break;
            case Expect::read_root:
                EXPECT_EQ(mode, "read");
                EXPECT_TRUE(e["read"].get<bool>());
                EXPECT_FALSE(e["write"].get<bool>());
                break;
            case Expect::linked_out_of_the_write_roots:
                EXPECT_EQ(mode, "write");
                EXPECT_TRUE(e["read"].get<bool>());
                EXPECT_FALSE(e["write"].get<bool>());
                break;
            case Expect::left_out_of_the_grants:
                EXPECT_EQ(mode, "write");
                EXPECT_FALSE(e["read"].get<bool>());
                EXPECT_FALSE(e["write"].get<bool>());
                EXPECT_FALSE(e["delete"].get<bool>());
                break;
            case Expect::denied_under_another_name:
                EXPECT_EQ(mode, "write");
                EXPECT_FALSE(e["read"].get<bool>());
                EXPECT_FALSE(e["write"].get<bool>());
                break;
            case Expect::not_writable:
                EXPECT_NE(mode, "write");
                EXPECT_FALSE(e["write"].get<bool>());
                EXPECT_FALSE(e["delete"].get<bool>());
                break;
            }
            // Whatever the case, the token never writes where the profile
            // does not: a disagreement may only ever be closed.
            if (mode != "write") {
                EXPECT_FALSE(e["write"].get<bool>());
            }
        }
    }
}

// Without the account's stored password, or when the logon with it fails,
// there is no token to ask with: the command fails and answers nothing,
// never "allowed".
TEST(TheBox, EffectiveRefusesWithoutAWholeSetupOrALogon) {
    struct Row {
        const char* name;
        SetupDamage damage;
        // The account records then hold a verifier of another password.
        bool records_hold_another_password;
        const char* says;
    };
    const Row rows[] = {
        {"no setup marker", SetupDamage::missing_marker, false, "no sandbox setup"},
        {"no users file", SetupDamage::missing_users_file, false, "no sandbox setup"},
        {"a users file of another version", SetupDamage::other_users_version, false, "no sandbox setup"},
        {"the record names another account", SetupDamage::record_names_other_account, false, "the users file names"},
        {"a password that is not base64", SetupDamage::undecodable_password, false, "base64 decode password"},
        {"a password that does not decrypt", SetupDamage::password_not_a_blob, false, "CryptUnprotectData failed"},
        {"the account is gone", SetupDamage::missing_account, false, "the sandbox account"},
        // Any whole setup: only its proxy ports differ from the request's.
        {"the stored password no longer logs on", SetupDamage::proxy_mismatch, true, "log on the sandbox account"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SessionMachine machine("export {};\n", Runner::ours, row.damage);
        if (row.records_hold_another_password) {
            const auto records_file = machine.machine_folder() / "accounts";
            auto records = os::parse_account_records(read_host_file(records_file));
            ASSERT_TRUE(records.has_value()) << records.error().display_chain();
            for (auto& record : *records) {
                const auto verifier = os::password_verifier("not the stored password");
                ASSERT_TRUE(verifier.has_value());
                record.reserved = {*verifier};
            }
            std::ofstream(records_file, std::ios::binary | std::ios::trunc) << os::format_account_records(*records);
        }
        const json::Value request = machine.request();
        const auto& drive = machine.installed().drive;
        std::ofstream(drive.host("request.json"), std::ios::binary) << request_line(request);
        const std::string request_file = under_wine() ? drive.win("request.json") : drive.host("request.json").string();
        RunOptions options;
        options.env = machine.env();
        options.env.emplace_back("USERPROFILE", kProfile);
        const auto r = run_process(
            program_argv("sandbox-policy", {"effective", request_file, request["workspaceRoot"].get<std::string>()}),
            options);
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
    }
}

TEST(TheBox, TheOfflineAccountReachesItsProxyPortOnLoopbackAndNothingElse) {
    if (under_wine()) GTEST_SKIP() << "the firewall records are the host layer's";
    constexpr std::uint16_t kProxyPort = 8123;
    const BoxMachine box(OfflineNetwork{{kProxyPort}, false});
    const json::Value request = box.request_for(box.machine().request()["workspaceRoot"].get<std::string>());
    const std::string request_file = box.write_file("request.json", request_line(request));
    // The proxy ports the setup program wrote into the marker.
    const auto marker = json::parse(read_host_file(box.host(request["nativeStateRoot"].get<std::string>() +
                                                            "\\.sandbox\\setup_marker.json")));
    ASSERT_TRUE(marker.has_value());
    ASSERT_EQ((*marker)["proxy_ports"], json::Value::array({kProxyPort})) << marker->dump();
    const std::string proxy = "127.0.0.1:" + std::to_string(kProxyPort);

    const auto r = box.policy("effective", {request_file, "--connect", proxy, "--connect", "127.0.0.1:22",
                                            "--connect", "93.184.216.34:443", "--connect", "[::1]:22"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out = json::parse(r.out);
    ASSERT_TRUE(out.has_value()) << r.out;
    ASSERT_TRUE((*out)["paths"].empty());
    const std::vector<std::pair<std::string, bool>> want = {
        {proxy, true}, {"127.0.0.1:22", false}, {"93.184.216.34:443", false}, {"[::1]:22", false}};
    ASSERT_EQ((*out)["connect"].size(), want.size()) << r.out;
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*out)["connect"][i]["to"], want[i].first);
        EXPECT_EQ((*out)["connect"][i]["allowed"], want[i].second) << want[i].first;
    }
}

}  // namespace
}  // namespace pnl::test
