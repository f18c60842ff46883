/*
 * Reads the example launch request from the source tree and turns a request into
 * newline-terminated JSON text; any read or parse failure throws std::runtime_error.
 */
#include "tests/support/request_fixture.hpp"
#include "common/json_value.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pnl::test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

json::Value example_request() {
    // LAUNCH_SOURCE_DIR is joined to the path by string-literal concatenation, so it must expand
    // to a string literal.
    auto v = json::parse(read_file(LAUNCH_SOURCE_DIR "/examples/request.json"));
    if (!v) throw std::runtime_error("examples/request.json: " + v.error().display_chain());
    return *v;
}

std::string request_line(const json::Value& request) { return request.dump() + "\n"; }

}  // namespace pnl::test
