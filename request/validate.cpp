#include "request/validate.hpp"

#include <algorithm>
#include <array>

#include "common/ascii.hpp"
#include "request/declared_paths.hpp"
#include "request/path_rules.hpp"
#include "request/provider_config.hpp"

namespace pnl::request {
namespace {

constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;
constexpr std::uint64_t kMaxTotalBytes = 3ull * 1024 * 1024 * 1024;

constexpr std::string_view kNativeDir = "runtime/native/";
constexpr std::array<std::string_view, 5> kNativeFiles = {
    "production-native-launch.exe", "quarn-command-runner.exe", "quarn-windows-sandbox-setup.exe",
    "quarn-windows-managed-deny-probe.exe", "libunwind.dll",
};
constexpr std::array<std::string_view, 5> kEntryFiles = {
    "core/main/index.js", "core/main/sidecar.js", "desktop/native-realpath.mjs",
    "desktop/production-directory-boundary.mjs", "desktop/production-core-control.mjs",
};

}  // namespace

bool hex(std::string_view text, std::size_t n) {
    return text.size() == n &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool startup_file(std::string_view path, std::string_view node) {
    if (path == node) return true;
    if (path.starts_with("runtime/native/")) return true;
    if ((path.starts_with("desktop/") || path.starts_with("src/")) && path.ends_with(".mjs")) return true;
    return path.starts_with("core/main/") && (path.ends_with(".js") || path.ends_with(".mjs") || path.ends_with(".cjs"));
}

Result<void> validate(const Request& request) {
    // The request's format tag, and its channel and bootstrap digest as
    // lowercase hexadecimal of their fixed lengths.
    if (request.kind != kRequestKind || !hex(request.channel, 32) || !hex(request.bootstrapSHA256, 64)) {
        return fail("B_LAUNCH_REQUEST");
    }
    // Each root a plain local absolute path (in root order), then none inside
    // the Windows directory and none inside another or equal to it; all checks
    // of one root come before those of the next.
    std::array<std::string, 5> roots;
    const std::array<const std::string*, 5> texts = {&request.applicationRoot, &request.userDataRoot,
                                                     &request.workspaceRoot, &request.preparationRoot,
                                                     &request.nativeStateRoot};
    for (std::size_t i = 0; i < roots.size(); ++i) {
        TRY_ASSIGN(roots[i], absolute(*texts[i]));
    }
    for (std::size_t i = 0; i < roots.size(); ++i) {
        if (contains("c:\\windows", roots[i])) return fail("B_LAUNCH_SYSTEM_ROOT");
        for (std::size_t j = i + 1; j < roots.size(); ++j) {
            if (contains(roots[i], roots[j]) || contains(roots[j], roots[i])) return fail("B_LAUNCH_ROOT_OVERLAP");
        }
    }
    // A payload inventory of 1 to 20,000 files.
    if (request.files.empty() || request.files.size() > kMaxPayloadFiles) return fail("B_LAUNCH_INVENTORY");
    // node.exe: a plain relative path inside runtime/.
    TRY(relative(request.nodeRelative));
    if (!request.nodeRelative.starts_with("runtime/") || !request.nodeRelative.ends_with("/node.exe")) {
        return fail("B_LAUNCH_NODE_ROLE");
    }
    // Each payload file, in order: a plain relative path, a digest, a size
    // within bounds, and a path not declared before in any letter case. The
    // same single pass notes what the later checks need: the entry files
    // declared exactly, and any stray path in the native folder.
    DeclaredPaths declared(request.files.size());
    std::uint64_t total = 0;
    std::array<bool, kEntryFiles.size()> entry_declared{};
    bool native_shadow = false;
    for (const PayloadFileRef file : request.files) {
        TRY(relative(file.path));
        if (!hex(file.sha256, 64) || file.bytes > kMaxFileBytes || !declared.insert(file.path)) {
            return fail("B_LAUNCH_FILE_DECLARATION");
        }
        total += file.bytes;  // at most 20,000 x 512 MiB: no overflow
        for (std::size_t k = 0; k < kEntryFiles.size(); ++k) entry_declared[k] = entry_declared[k] || file.path == kEntryFiles[k];
        // Nothing may sit in the native folder but its five files, not even a subfolder.
        const std::string_view key = declared.last();
        if (key.size() > kNativeDir.size() && ascii_iequal(key.substr(0, kNativeDir.size()), kNativeDir)) {
            const std::string_view rest = key.substr(kNativeDir.size());
            native_shadow = native_shadow || std::none_of(kNativeFiles.begin(), kNativeFiles.end(),
                                                          [&](std::string_view name) { return ascii_iequal(rest, name); });
        }
    }
    // The sizes add up to at most 3 GiB, and node.exe is declared.
    if (total > kMaxTotalBytes || !declared.contains(request.nodeRelative)) return fail("B_LAUNCH_NODE_MISSING");
    // Every native runtime file is declared (in any letter case).
    for (std::string_view name : kNativeFiles) {
        if (!declared.contains(std::string(kNativeDir) + std::string(name))) {
            return fail("B_LAUNCH_NATIVE_CLOSURE");
        }
    }
    // Every entry file is declared exactly as named.
    if (!std::all_of(entry_declared.begin(), entry_declared.end(), [](bool d) { return d; })) {
        return fail("B_LAUNCH_ENTRY_MISSING");
    }
    if (native_shadow) return fail("B_LAUNCH_NATIVE_SHADOW");
    // The core's configuration: the local model bridge, bounded tool servers
    // and plug-ins, and otherwise exactly the first-party template.
    return check_provider_config(request.providerConfig.view());
}

}  // namespace pnl::request
