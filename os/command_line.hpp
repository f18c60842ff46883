// A Windows command line split into arguments as a program started with it
// sees them (CommandLineToArgvW). The host layer applies the same rules in
// portable code: the program name runs up to the next quote when it starts
// with one, else up to the first space or tab, without escapes; after it,
// spaces and tabs outside quotes separate arguments, 2n backslashes before a
// quote are n backslashes and the quote opens or closes quoting, 2n + 1 are n
// backslashes and a literal quote, backslashes before anything else are
// themselves, and of quotes in a row every third stands for a literal quote
// and leaves quoting (so inside quotes `""` is a quote, and quoting ends).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace pnl::os {

[[nodiscard]] Result<std::vector<std::string>> command_line_to_argv(std::string_view command_line);

// The host layer's rules above, available to every build so that its tests
// can hold them against the system's.
[[nodiscard]] std::vector<std::string> split_command_line_portable(std::string_view command_line);

// The argument quoted so that the rules above give it back exactly: as it is
// when it needs no quotes, else in quotes with the backslashes before a quote
// (and before the closing quote) doubled.
[[nodiscard]] std::string quote_windows_arg(std::string_view arg);

}  // namespace pnl::os
