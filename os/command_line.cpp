#include "os/command_line.hpp"

namespace pnl::os {

std::vector<std::string> split_command_line_portable(std::string_view line) {
    std::vector<std::string> args;
    std::size_t i = 0;
    // The program name: up to the next quote when it starts with one, else up
    // to the first space or tab; no escapes.
    {
        std::string name;
        if (i < line.size() && line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') name += line[i++];
            if (i < line.size()) ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') name += line[i++];
        }
        args.push_back(std::move(name));
    }
    // The arguments. `quotes` counts quote characters the way the system
    // does: odd means inside quotes, and a third quote in a row stands for a
    // literal quote and leaves quoting.
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::string arg;
        int quotes = 0;
        while (i < line.size()) {
            const char c = line[i];
            if ((c == ' ' || c == '\t') && quotes == 0) break;
            if (c == '\\') {
                std::size_t n = 0;
                while (i < line.size() && line[i] == '\\') {
                    ++n;
                    ++i;
                }
                if (i < line.size() && line[i] == '"') {
                    arg.append(n / 2, '\\');
                    if (n % 2 == 1) {
                        arg += '"';
                        ++i;
                        continue;
                    }
                } else {
                    arg.append(n, '\\');
                }
                continue;
            }
            if (c == '"') {
                ++quotes;
                ++i;
                while (i < line.size() && line[i] == '"') {
                    if (++quotes == 3) {
                        arg += '"';
                        quotes = 0;
                    }
                    ++i;
                }
                if (quotes == 2) quotes = 0;
                continue;
            }
            arg += c;
            ++i;
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::string quote_windows_arg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\r\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes only escape when a quote follows them.
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        out += c;
        backslashes = 0;
    }
    // The closing quote follows: backslashes before it are doubled.
    out.append(2 * backslashes, '\\');
    out += '"';
    return out;
}

}  // namespace pnl::os
