/*
 * Stands in for process elevation by reading the machine folder's "elevation" record as a list of
 * words. is_elevated reports whether the word "elevated" is there. run_elevated_and_wait returns a
 * cancelled error when the word "declines-prompt" is there; otherwise it runs the program through
 * run_command and returns that call's result. With no machine folder, or no record in it, the list
 * is empty, so the process counts as not elevated and runs are not declined.
 */
#include "os/elevation.hpp"

#include <string>
#include <vector>

#include "os/command_line.hpp"
#include "os/host/machine.hpp"
#include "os/host/records.hpp"
#include "os/process.hpp"

namespace pnl::os {
namespace {

constexpr std::string_view kElevationRecord = "elevation";

// The words of the machine's elevation record; none without one.
Result<std::vector<std::string>> elevation_words() {
    std::vector<std::string> words;
    const auto machine = host::machine_dir();
    if (!machine) return words;
    // A failed read is passed to the caller; a record that does not exist yields no words.
    TRY_ASSIGN(const auto text, host::read_record(*machine + "/" + std::string(kElevationRecord)));
    if (!text) return words;
    std::string_view rest(*text);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // With no newline left, the rest is the last line and is consumed whole, which ends the
        // loop.
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;
        words.emplace_back(line);
    }
    return words;
}

bool has_word(const std::vector<std::string>& words, std::string_view word) {
    for (const auto& w : words) {
        if (w == word) return true;
    }
    return false;
}

}  // namespace

Result<bool> is_elevated() {
    auto words = elevation_words();
    if (!words) {
        // Uses the first OS code in the error, or 0 when the error carries none.
        const std::uint32_t code = words.error().first_os_code().value_or(0);
        return pnl::unexpected(std::move(words).error().context("CheckTokenMembership failed: " + std::to_string(code)));
    }
    return has_word(*words, "elevated");
}

Result<std::uint32_t> run_elevated_and_wait(std::string_view program, std::string_view parameters) {
    TRY_ASSIGN(const auto words, elevation_words());
    if (has_word(words, "declines-prompt")) return pnl::unexpected(Error::from_os("ShellExecuteExW", kErrorCancelled));
    Command command;
    command.program = std::string(program);
    // The parameters are split back as the started program would split its
    // command line, after its own name.
    command.args = split_command_line_portable("program " + std::string(parameters));
    if (!command.args.empty()) command.args.erase(command.args.begin());
    return run_command(command);
}

}  // namespace pnl::os
