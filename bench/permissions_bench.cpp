// The permission model's hot paths for a policy of 200 entries: one access
// decision (with the policy resolved once, and from scratch), and the
// writable-root computation that reads the disk through the host layer; and
// that computation for one very deep write entry.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "permissions/materialize.hpp"
#include "permissions/roots.hpp"

namespace {

using namespace pnl::permissions;

constexpr int kEntries = 200;
constexpr int kWorkspaces = kEntries / 2;

// A host-layer machine whose drive C holds one folder per workspace, each
// with a .git folder and a docs folder.
struct Machine {
    std::filesystem::path base;
    Machine() {
        base = std::filesystem::temp_directory_path() / ("pnl-bench-" + std::to_string(::getpid()));
        for (int i = 0; i < kWorkspaces; ++i) {
            std::filesystem::create_directories(base / "c" / "ws" / ("p" + std::to_string(i)) / ".git");
            std::filesystem::create_directories(base / "c" / "ws" / ("p" + std::to_string(i)) / "docs");
        }
        std::ofstream(base / "drives") << "C=" << (base / "c").string() << "\n";
        ::setenv("LAUNCH_HOST_MACHINE", base.c_str(), 1);
    }
    ~Machine() {
        std::error_code ec;
        std::filesystem::remove_all(base, ec);
    }
};

// A readable root, then per workspace a writable folder and a read-only
// docs folder inside it (the last one without): 1 + 2 * 99 + 1 = 200 entries.
FileSystemSandboxPolicy policy_of_200() {
    std::vector<FileSystemSandboxEntry> entries;
    entries.push_back(FileSystemSandboxEntry::make(FileSystemSpecialPath::root(), FileSystemAccessMode::Read));
    for (int i = 0; entries.size() < kEntries; ++i) {
        const std::string ws = "C:\\ws\\p" + std::to_string(i);
        entries.push_back(FileSystemSandboxEntry::make(*PathUri::from_absolute_native_path(ws, PathConvention::windows),
                                                       FileSystemAccessMode::Write));
        if (entries.size() < kEntries) {
            entries.push_back(FileSystemSandboxEntry::make(
                *PathUri::from_absolute_native_path(ws + "\\docs", PathConvention::windows), FileSystemAccessMode::Read));
        }
    }
    return FileSystemSandboxPolicy::restricted(std::move(entries));
}

PolicyResolutionContext context() {
    const PathUri cwd = *PathUri::from_absolute_native_path(R"(C:\ws\p0)", PathConvention::windows);
    return {cwd, {cwd}, std::nullopt, std::nullopt};
}

void BM_ResolveAccessPrepared(benchmark::State& state) {
    const auto matcher = prepare_local_matching(policy_of_200(), context());
    const PathUri path = *PathUri::from_absolute_native_path(R"(C:\ws\p98\docs\deep\file.txt)", PathConvention::windows);
    for (auto _ : state) benchmark::DoNotOptimize(matcher.resolve_access(path));
}
BENCHMARK(BM_ResolveAccessPrepared);

void BM_ResolveAccessFromScratch(benchmark::State& state) {
    const auto policy = policy_of_200();
    const auto ctx = context();
    const PathUri path = *PathUri::from_absolute_native_path(R"(C:\ws\p98\docs\deep\file.txt)", PathConvention::windows);
    for (auto _ : state) benchmark::DoNotOptimize(resolve_access(policy, path, ctx));
}
BENCHMARK(BM_ResolveAccessFromScratch);

void BM_CanWritePathPrepared(benchmark::State& state) {
    const auto matcher = prepare_local_matching(policy_of_200(), context());
    const PathUri path = *PathUri::from_absolute_native_path(R"(C:\ws\p98\src\main.cpp)", PathConvention::windows);
    for (auto _ : state) benchmark::DoNotOptimize(matcher.can_write_path(path));
}
BENCHMARK(BM_CanWritePathPrepared);

void BM_WritableRoots(benchmark::State& state) {
    const Machine machine;
    const auto policy = policy_of_200();
    for (auto _ : state) {
        auto roots = get_writable_roots_with_cwd(policy, R"(C:\ws\p0)");
        if (roots.size() != kWorkspaces) state.SkipWithError("unexpected root count");
        benchmark::DoNotOptimize(roots);
    }
}
BENCHMARK(BM_WritableRoots)->Unit(benchmark::kMillisecond);

// A write entry thousands of folders deep: the writable-root computation
// walks every ancestor of it. Run alone for its memory, e.g.
//   /usr/bin/time -v permissions_bench --benchmark_filter='DeepWriteEntry/16000'
// and read "Maximum resident set size": it stays near that of the shallow
// runs instead of growing with the square of the depth.
void BM_WritableRootsDeepWriteEntry(benchmark::State& state) {
    const Machine machine;
    std::string deep = R"(C:\ws\p1)";
    for (std::int64_t i = 0; i < state.range(0); ++i) deep += "\\d" + std::to_string(i % 10);
    const auto policy = FileSystemSandboxPolicy::restricted(
        {FileSystemSandboxEntry::make(FileSystemSpecialPath::root(), FileSystemAccessMode::Read),
         FileSystemSandboxEntry::make(*PathUri::from_absolute_native_path(deep, PathConvention::windows),
                                      FileSystemAccessMode::Write)});
    for (auto _ : state) {
        auto roots = get_writable_roots_with_cwd(policy, R"(C:\ws\p0)");
        if (roots.size() != 1) state.SkipWithError("unexpected root count");
        benchmark::DoNotOptimize(roots);
    }
}
BENCHMARK(BM_WritableRootsDeepWriteEntry)->Arg(100)->Arg(2000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
