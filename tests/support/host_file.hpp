// A file of the machine the tests run on, read whole as bytes; a file that
// cannot be opened reads as empty, which is what the tests that look for
// something in it (a password, a log line) want.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pnl::test {

inline std::string read_host_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace pnl::test
