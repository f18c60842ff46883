// Payload verification: what is opened and in which order, the checks on
// each start-up file and the bootstrap script against a real payload on
// disk, the hash text, and the location check.
#include "tests/support/platform.hpp"
#include "common/json_value.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "launcher/files.hpp"
#include "tests/support/payload_tree.hpp"

namespace pnl::launcher {
namespace {

using test::kWindows;

namespace fs = std::filesystem;
using test::PayloadContent;
using test::ScratchDrive;

// Turns a JSON request into a Request through the real decoder. If decoding fails it throws with
// the whole error chain, so a broken fixture shows its cause instead of failing later on an empty
// result.
Request decoded(const json::Value& request) {
    auto r = request::decode_request(request.dump());
    if (!r) throw std::runtime_error(r.error().display_chain());
    return std::move(*r);
}

// Shorthands for expected plan steps: a folder step carries file index 0, and a start-up file step
// carries the position of its entry in q.files.
PinStep dir(std::string path) { return {PinStep::Kind::directory, std::move(path), 0}; }
PinStep file(std::string path, std::size_t index) { return {PinStep::Kind::startup_file, std::move(path), index}; }

// Prints a plan one step per line, with the file index on start-up file steps, so a failed plan
// comparison shows the whole order at once.
std::string describe(const std::vector<PinStep>& steps) {
    std::string out;
    for (const PinStep& s : steps) {
        out += s.kind == PinStep::Kind::directory ? "dir  " : s.kind == PinStep::Kind::bootstrap ? "boot " : "file ";
        out += s.path + (s.kind == PinStep::Kind::startup_file ? " #" + std::to_string(s.file) : "") + "\n";
    }
    return out;
}

// Every directory once (by Unicode-lowercased text), deepest first, roots in
// their order, then each start-up file after the folders on its way inside
// the application root, the bootstrap script, and the core folders always.
TEST(PinPlan, OrderAndOneOpeningPerDirectory) {
    Request q;
    q.applicationRoot = "C:\\App";
    q.userDataRoot = "C:\\Users\\\xC3\x85SA\\Data";      // "ÅSA"
    q.preparationRoot = "C:\\users\\\xC3\xA5sa\\Prep";   // "åsa": same folder above
    q.nativeStateRoot = "C:\\Users\\\xC3\x85SA\\State";
    q.workspaceRoot = "D:\\Work";
    q.nodeRelative = "runtime/node/node.exe";
    // Of these seven paths, git.exe at index 1 and notes.md at index 5 get no step in the expected
    // plan. The steps that are kept record their position in this list.
    for (const char* path : {"runtime/node/node.exe", "runtime/git/cmd/git.exe", "runtime/native/a.exe",
                             "runtime/native/b.dll", "core/main/index.js", "core/main/notes.md", "desktop/ui/view.mjs"}) {
        q.files.push_back({path, std::string(64, 'a'), 1});
    }
    const std::string data = "C:\\Users\\\xC3\x85SA\\Data";
    // Each root is followed by its ancestors, deepest first, skipping any folder already listed.
    // C:\App adds C:\, so the data root adds only C:\Users\ÅSA and C:\Users, and D:\Work adds D:\.
    // The preparation root's parent lowercases to the same text as C:\Users\ÅSA, so only Prep
    // itself appears, and the first spelling seen is the one kept. The order continues with the
    // fixed folders under the data root, then each start-up file after its not-yet-listed folders,
    // then the bootstrap, then the core folders.
    const std::vector<PinStep> expected = {
        dir("C:\\App"),
        dir("C:\\"),
        dir(data),
        dir("C:\\Users\\\xC3\x85SA"),
        dir("C:\\Users"),
        dir("C:\\users\\\xC3\xA5sa\\Prep"),
        dir("C:\\Users\\\xC3\x85SA\\State"),
        dir("D:\\Work"),
        dir("D:\\"),
        dir(data + "\\core"),
        dir(data + "\\desktop"),
        dir(data + "\\credentials"),
        dir(data + "\\session"),
        dir(data + "\\home"),
        dir(data + "\\logs"),
        dir(data + "\\crashes"),
        dir(data + "\\tmp"),
        dir("C:\\App\\runtime/node"),
        dir("C:\\App\\runtime"),
        file("C:\\App\\runtime/node/node.exe", 0),
        dir("C:\\App\\runtime/native"),
        file("C:\\App\\runtime/native/a.exe", 2),
        file("C:\\App\\runtime/native/b.dll", 3),
        dir("C:\\App\\core/main"),
        dir("C:\\App\\core"),
        file("C:\\App\\core/main/index.js", 4),
        dir("C:\\App\\desktop/ui"),
        dir("C:\\App\\desktop"),
        file("C:\\App\\desktop/ui/view.mjs", 6),
        {PinStep::Kind::bootstrap, "C:\\users\\\xC3\xA5sa\\Prep\\core-bootstrap.mjs", 0},
        dir(data + "\\core\\home"),
        dir(data + "\\core\\home/AppData/Roaming"),
        dir(data + "\\core\\home/AppData/Local"),
        dir(data + "\\core\\tmp"),
        dir(data + "\\core\\data"),
        dir(data + "\\core\\config"),
        dir(data + "\\core\\cache"),
        dir(data + "\\core\\state"),
    };
    // The plan is compared as a whole vector, so any extra, missing or reordered step fails.
    const auto plan = pin_plan(q);
    EXPECT_EQ(plan, expected) << describe(plan);
}

// Bytes that differ from piece to piece of the hashing, so that pieces
// swapped, lost or hashed twice change the digest.
std::string varied_bytes(std::size_t size) {
    // Produces deterministic bytes: two calls with the same size give the same content. The
    // read-ahead fault row relies on this to rebuild a file's content and flip a single byte.
    std::string out(size, '\0');
    std::uint32_t x = 0x9e3779b9u;
    for (char& c : out) {
        // Each byte is the low byte of the state after one shift-and-xor round, so neighbouring
        // pieces of the hashing see different data.
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

// Gives each test one scratch drive. The table-driven tests make a fresh ScratchDrive per row
// instead, so one row's changes never reach the next.
class Verify : public testing::Test {
protected:
    ScratchDrive drive;
};

TEST_F(Verify, AGoodPayloadPasses) {
    struct Row {
        const char* name;
        std::function<void(PayloadContent&)> files;
        std::string bootstrap;
    };
    // Sizes sit around the hashing constants: several chunks plus a remainder, past the read-ahead
    // threshold by half a chunk plus five bytes, and a bootstrap of exactly its maximum. Each of
    // these is a boundary that must still pass.
    const Row rows[] = {
        {"standard payload", [](PayloadContent&) {}, "export {};\n"},
        {"empty start-up file", [](PayloadContent& f) { f[6].second.clear(); }, "export {};\n"},
        {"start-up file of several hash chunks",
         [](PayloadContent& f) { f[0].second = std::string(2 * kHashChunkBytes + 17, '\x9c'); }, "export {};\n"},
        {"start-up file large enough to be read ahead, every piece different",
         [](PayloadContent& f) { f[0].second = varied_bytes(kReadAheadFromBytes + kHashChunkBytes / 2 + 5); },
         "export {};\n"},
        {"bootstrap of exactly 131072 bytes", [](PayloadContent&) {}, std::string(kMaxBootstrapBytes, 'b')},
        {"empty bootstrap", [](PayloadContent&) {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScratchDrive d;
        auto files = test::standard_payload();
        // Each row edits a fresh copy of the standard content before it is written, and the
        // request built from what was written must then verify.
        row.files(files);
        auto pins = verify(decoded(test::write_payload(d, files, row.bootstrap)));
        // The streamed chain is built only when the check fails, so error() is never called on a
        // successful result.
        EXPECT_TRUE(pins) << pins.error().display_chain();
    }
}

// Each fault, alone on an otherwise good payload, and the message it must
// end verification with; OS failures keep their system code.
TEST_F(Verify, EachFaultFailsWithItsMessage) {
    using Content = std::function<void(PayloadContent&, std::string& bootstrap)>;
    using After = std::function<void(const ScratchDrive&, json::Value& request)>;
    struct Row {
        const char* name;
        Content content;                  // before the payload is written
        After after;                      // on disk and request, after
        const char* message;              // the whole chain, or nullptr for an OS error
        std::optional<std::uint32_t> os;  // the OS code expected then
        bool native_only = false;         // Wine cannot make links
    };
    // The two rows with a 131073-byte bootstrap fail with the bootstrap hash message whether the
    // declared digest covers the first 131072 bytes or the whole file. An over-long bootstrap
    // therefore cannot pass by matching a prefix. Rows that remove a path expect OS code 2 instead
    // of a message.
    const Row rows[] = {
        {"declared size differs", nullptr, [](const ScratchDrive&, json::Value& q) {
             // One more than the written size makes only the declared size wrong; the digest still
             // matches the bytes.
             q["files"][6]["bytes"] = q["files"][6]["bytes"].get<std::uint64_t>() + 1;
         }, "B_LAUNCH_FILE_SIZE", {}},
        {"declared digest differs", nullptr, [](const ScratchDrive&, json::Value& q) {
             q["files"][1]["sha256"] = test::sha256_hex("something else");
         }, "B_LAUNCH_PAYLOAD_HASH", {}},
        {"declared digest in capitals", nullptr, [](const ScratchDrive&, json::Value& q) {
             // Upper-casing a correct digest must fail, so declared digests are compared as
             // lowercase hex text, not case-insensitively.
             std::string upper = q["files"][2]["sha256"].get<std::string>();
             for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             q["files"][2]["sha256"] = upper;
         }, "B_LAUNCH_PAYLOAD_HASH", {}},
        {"content changed, size kept", nullptr, [](const ScratchDrive& d, json::Value& q) {
             // Asserting which file sits at index 10 makes a reordered standard payload fail here,
             // instead of silently overwriting another file.
             ASSERT_EQ(q["files"][10]["path"], "desktop/production-core-control.mjs");
             // Keeping the byte count lets the size check pass, so only the hash can catch the
             // change.
             d.write("app\\desktop\\production-core-control.mjs", std::string(q["files"][10]["bytes"].get<std::size_t>(), 'x'));
         }, "B_LAUNCH_PAYLOAD_HASH", {}},
        // A read-ahead that handed the pieces over out of order, or lost or
        // repeated one, would give another digest; so would a changed byte.
        {"content of a file read ahead changed in its last piece, size kept",
         [](PayloadContent& f, std::string&) { f[0].second = varied_bytes(kReadAheadFromBytes + 3); },
         [](const ScratchDrive& d, json::Value&) {
             // The content is rebuilt with the same generator and then its second-to-last byte is
             // flipped. The file is only three bytes past the read-ahead threshold, so the change
             // lies in the last piece read.
             std::string changed = varied_bytes(kReadAheadFromBytes + 3);
             changed[changed.size() - 2] ^= 1;
             d.write("app\\runtime\\node\\node.exe", changed);
         }, "B_LAUNCH_PAYLOAD_HASH", {}},
        {"bootstrap of 131073 bytes whose first 131072 match",
         [](PayloadContent&, std::string& b) { b = std::string(kMaxBootstrapBytes + 1, 'b'); },
         [](const ScratchDrive&, json::Value& q) { q["bootstrapSHA256"] = test::sha256_hex(std::string(kMaxBootstrapBytes, 'b')); },
         "B_LAUNCH_BOOTSTRAP_HASH", {}},
        {"bootstrap of 131073 bytes with its own digest",
         [](PayloadContent&, std::string& b) { b = std::string(kMaxBootstrapBytes + 1, 'b'); }, nullptr,
         "B_LAUNCH_BOOTSTRAP_HASH", {}},
        {"bootstrap digest differs", nullptr, [](const ScratchDrive&, json::Value& q) {
             q["bootstrapSHA256"] = test::sha256_hex("other");
         }, "B_LAUNCH_BOOTSTRAP_HASH", {}},
        {"missing folder under core", nullptr, [](const ScratchDrive& d, json::Value&) {
             // Removing a folder, file or bootstrap that verification opens makes the open fail
             // with the OS code rather than a launch message.
             fs::remove(d.host("user\\core\\home\\AppData\\Local"));
         }, nullptr, 2u},
        {"missing denied folder", nullptr, [](const ScratchDrive& d, json::Value&) {
             fs::remove(d.host("user\\crashes"));
         }, nullptr, 2u},
        {"missing bootstrap", nullptr, [](const ScratchDrive& d, json::Value&) {
             fs::remove(d.host("prep\\core-bootstrap.mjs"));
         }, nullptr, 2u},
        {"missing start-up file", nullptr, [](const ScratchDrive& d, json::Value&) {
             fs::remove(d.host("app\\desktop\\native-realpath.mjs"));
         }, nullptr, 2u},
        {"hard-linked start-up file", nullptr, [](const ScratchDrive& d, json::Value&) {
             // An extra hard link to the file, outside the application root, is enough to fail
             // with the alias message, even though the path and content are unchanged.
             fs::create_hard_link(d.host("app\\core\\main\\index.js"), d.host("work\\index-copy.js"));
         }, "B_LAUNCH_FILE_ALIAS", {}},
        {"folder where a start-up file belongs", nullptr, [](const ScratchDrive& d, json::Value&) {
             // A folder carrying the start-up file's name is reported as an alias, not as a size
             // or hash mismatch.
             fs::remove(d.host("app\\runtime\\native\\libunwind.dll"));
             fs::create_directory(d.host("app\\runtime\\native\\libunwind.dll"));
         }, "B_LAUNCH_FILE_ALIAS", {}},
        {"file where a root belongs", nullptr, [](const ScratchDrive& d, json::Value&) {
             // A regular file where a root folder belongs also fails as an alias.
             fs::remove(d.host("work"));
             d.write("work", "not a folder");
         }, "B_LAUNCH_FILE_ALIAS", {}},
        {"link in place of the application root", nullptr, [](const ScratchDrive& d, json::Value&) {
             fs::rename(d.host("app"), d.host("real-app"));
             // A root, start-up file or folder on the way that is reached through a link counts as
             // an alias, even when the content behind the link is correct.
             fs::create_directory_symlink(d.host("real-app"), d.host("app"));
         }, "B_LAUNCH_FILE_ALIAS", {}, true},
        {"link to the right content as a start-up file", nullptr, [](const ScratchDrive& d, json::Value&) {
             fs::rename(d.host("app\\core\\main\\sidecar.js"), d.host("work\\sidecar.js"));
             fs::create_symlink(d.host("work\\sidecar.js"), d.host("app\\core\\main\\sidecar.js"));
         }, "B_LAUNCH_FILE_ALIAS", {}, true},
        {"linked folder on the way to a start-up file", nullptr, [](const ScratchDrive& d, json::Value&) {
             fs::rename(d.host("app\\desktop"), d.host("work\\desktop"));
             fs::create_directory_symlink(d.host("work\\desktop"), d.host("app\\desktop"));
         }, "B_LAUNCH_FILE_ALIAS", {}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.native_only && kWindows) continue;
        // A fresh drive per row keeps every fault alone on an otherwise good payload; the
        // fixture's drive is not used here.
        ScratchDrive d;
        auto files = test::standard_payload();
        std::string bootstrap = "export {};\n";
        if (row.content) row.content(files, bootstrap);
        // Content edits happen before writing, so the request records the changed digests. Edits
        // made after writing leave the request and the disk disagreeing.
        auto request = test::write_payload(d, files, bootstrap);
        if (row.after) row.after(d, request);
        auto pins = verify(decoded(request));
        // ASSERT stops the whole test at the first row that verifies, so later rows are not
        // reached.
        ASSERT_FALSE(pins) << "verification passed";
        if (row.message != nullptr) {
            EXPECT_EQ(pins.error().display_chain(), row.message);
        } else {
            // The optional is compared whole, so a failure that carries no OS code also fails the
            // row.
            EXPECT_EQ(pins.error().first_os_code(), row.os) << pins.error().display_chain();
        }
    }
}

// Files outside start-up are only declared: they are neither opened nor
// hashed, so a missing or different one does not matter here.
TEST_F(Verify, FilesOutsideStartUpAreNotOpened) {
    auto request = test::write_payload(drive, test::standard_payload());
    // Both the deleted git runtime and the appended readme entry lie outside start-up, so
    // verification must still pass without opening either.
    fs::remove_all(drive.host("app\\runtime\\git"));
    request["files"].push_back({{"path", "core/main/readme.md"}, {"sha256", std::string(64, '0')}, {"bytes", 5}});
    auto pins = verify(decoded(request));
    EXPECT_TRUE(pins) << pins.error().display_chain();
}

#ifdef _WIN32
// While the pins live nobody writes a start-up file or renames a pinned
// folder; dropping them, or a failed verification, releases everything.
TEST_F(Verify, PinsHoldTheFilesUntilDropped) {
    auto request = test::write_payload(drive, test::standard_payload());
    const auto node = drive.host("app\\runtime\\node\\node.exe");
    {
        // The pins live only inside this block, and its closing brace is where they must let go.
        auto pins = verify(decoded(request));
        ASSERT_TRUE(pins) << pins.error().display_chain();
        // Append mode is used so that an open that wrongly succeeds does not truncate node.exe and
        // spoil the later checks.
        EXPECT_FALSE(std::ofstream(node, std::ios::app)) << "a pinned start-up file opened for writing";
        std::error_code ec;
        // The error_code overload turns a refused rename into a value to check instead of an
        // exception.
        fs::rename(drive.host("work"), drive.host("work-moved"), ec);
        EXPECT_TRUE(ec) << "a pinned root was renamed";
        fs::rename(drive.host("user\\core\\tmp"), drive.host("user\\core\\tmp-moved"), ec);
        EXPECT_TRUE(ec) << "a pinned core folder was renamed";
    }
    EXPECT_TRUE(std::ofstream(node, std::ios::app)) << "pins outlived their value";

    // The bootstrap comes after the start-up files and most folders in the plan order, so this
    // failure comes late, once much of the plan could already be open.
    request["bootstrapSHA256"] = test::sha256_hex("wrong");
    ASSERT_FALSE(verify(decoded(request)));
    EXPECT_TRUE(std::ofstream(node, std::ios::app)) << "a failed verification left a file pinned";
    std::error_code ec;
    // The work folder still has its original name here, because the renames inside the block were
    // refused.
    fs::rename(drive.host("work"), drive.host("work-moved"), ec);
    EXPECT_FALSE(ec) << "a failed verification left a folder pinned: " << ec.message();
}

TEST_F(Verify, AStartupFileOpenForWritingFailsWithTheSharingViolation) {
    auto request = test::write_payload(drive, test::standard_payload());
    // The writer stays open for the whole verify call, so verification meets it when it opens the
    // file.
    std::ofstream writer(drive.host("app\\core\\main\\sidecar.js"), std::ios::app);
    ASSERT_TRUE(writer);
    auto pins = verify(decoded(request));
    ASSERT_FALSE(pins);
    EXPECT_EQ(pins.error().first_os_code(), 32u) << pins.error().display_chain();
}
#else
// Natively nothing can be held against writers; what can be checked is that
// no descriptor outlives the pins or a failed verification.
TEST_F(Verify, NoDescriptorOutlivesThePinsOrAFailure) {
    // Counts the entries of /proc/self/fd, one per open descriptor. The iterator's own descriptor
    // adds the same amount to every count, so counts taken at different times compare.
    const auto open_descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    auto request = test::write_payload(drive, test::standard_payload());
    const std::size_t before = open_descriptors();
    {
        auto pins = verify(decoded(request));
        ASSERT_TRUE(pins) << pins.error().display_chain();
        // A margin of 30 requires many held descriptors, not one or two stray ones.
        EXPECT_GT(open_descriptors(), before + 30) << "the pins do not hold their handles";
    }
    EXPECT_EQ(open_descriptors(), before);
    request["bootstrapSHA256"] = test::sha256_hex("wrong");
    ASSERT_FALSE(verify(decoded(request)));
    // A failed verification must close every descriptor it opened before returning its error.
    EXPECT_EQ(open_descriptors(), before);
}
#endif

TEST(Hash, LowercaseHexOfTheDigest) {
    struct Row {
        const char* name;
        std::string bytes;
        const char* digest;
    };
    // The third row holds a NUL, so its string is built with an explicit length of 3; without it
    // the NUL would end the text at one byte.
    const Row rows[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"NUL and high bytes", std::string("\xff\x00\x80", 3), "ef192b7af54e943f206ab27075ec1805384c972c9959fc5820f1fa7d5268fcef"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto digest = hash(row.bytes);
        ASSERT_TRUE(digest) << digest.error().display_chain();
        EXPECT_EQ(*digest, row.digest);
    }
}

TEST(Wide, Utf16UnitsAndOneTerminatingZero) {
    struct Row {
        const char* name;
        std::string text;
        std::u16string units;
    };
    // wide always appends one zero unit, even for empty text, and replaces ill-formed input with
    // U+FFFD instead of failing. An encoded surrogate gives three replacement units, one per byte,
    // not one per sequence.
    const Row rows[] = {
        {"empty", "", std::u16string(1, u'\0')},
        {"algorithm name", "SHA256", std::u16string(u"SHA256") + u'\0'},
        {"two-byte letter", "\xC3\xA9", std::u16string{0x00E9, 0}},
        {"astral character", "\xF0\x9F\x98\x80", std::u16string{0xD83D, 0xDE00, 0}},
        {"ill-formed byte", "a\xFF" "b", std::u16string{u'a', 0xFFFD, u'b', 0}},
        {"lone surrogate encoded", "\xED\xA0\x80", std::u16string{0xFFFD, 0xFFFD, 0xFFFD, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(wide(row.text), row.units);
    }
}

TEST(Location, OnlyAsciiCaseMayDiffer) {
    Request q;
    q.applicationRoot = "C:\\Program Files\\Tolva";
    const std::string expected = expected_location(q);
    ASSERT_EQ(expected, "C:\\Program Files\\Tolva\\runtime\\native\\production-native-launch.exe");
    struct Row {
        const char* name;
        std::string executable;
        bool accepted;
    };
    // Only ASCII letter case is ignored. Any other textual difference is refused, including
    // spellings a file system might resolve to the same file, such as forward slashes, a short
    // name, a doubled separator or a verbatim prefix.
    const Row rows[] = {
        {"same text", expected, true},
        {"ASCII case differs", "c:\\PROGRAM FILES\\tolva\\Runtime\\NATIVE\\Production-Native-Launch.EXE", true},
        {"forward slashes", "C:/Program Files/Tolva/runtime/native/production-native-launch.exe", false},
        {"another folder", "C:\\Program Files\\Other\\runtime\\native\\production-native-launch.exe", false},
        {"short 8.3 name", "C:\\PROGRA~1\\Tolva\\runtime\\native\\production-native-launch.exe", false},
        {"doubled separator", "C:\\Program Files\\\\Tolva\\runtime\\native\\production-native-launch.exe", false},
        {"verbatim prefix", "\\\\?\\" + expected, false},
        {"one character more", expected + " ", false},
        {"one character less", expected.substr(0, expected.size() - 1), false},
        {"empty", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto result = check_location(expected, row.executable);
        EXPECT_EQ(result.has_value(), row.accepted);
        // Every refusal carries only the location stage message, with nothing from the paths.
        if (!result) {
            EXPECT_EQ(result.error().display_chain(), "B_LAUNCH_LOCATION_STAGE");
        }
    }
}

// Only ASCII letters fold: the same word in another case of a non-ASCII
// letter is another path.
TEST(Location, NonAsciiCaseIsADifference) {
    const std::string expected = "C:\\\xC3\x89quipe\\runtime\\native\\production-native-launch.exe";  // "Équipe"
    // ASCII letters around a non-ASCII capital fold, and the non-ASCII capital matches only
    // because its case is the same.
    EXPECT_TRUE(check_location(expected, "c:\\\xC3\x89QUIPE\\RUNTIME\\native\\production-native-launch.exe"));
    // The same word with its non-ASCII letter in lowercase is refused, because that letter's case
    // never folds.
    EXPECT_FALSE(check_location(expected, "C:\\\xC3\xA9quipe\\runtime\\native\\production-native-launch.exe"));
}

}  // namespace
}  // namespace pnl::launcher
