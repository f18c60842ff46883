// quarn-windows-sandbox-setup: the machine-wide sandbox setup. The launcher
// runs it without elevation before every session to refresh the grants on
// the session's roots, and elevated on its repair path to provision the
// sandbox accounts; its one argument is the encoded setup payload. It
// writes nothing to its standard streams: the launcher gives it none, and
// the report in the sandbox folder is what explains a failure.
#include "os/env.hpp"
#include "os/process.hpp"
#include "setup_program/program.hpp"

int main(int argc, char** argv) {
    pnl::os::prepare_process();
    const auto args = pnl::os::arguments(argc, argv);
    return pnl::setup_program::run_setup_program(args, [](std::string_view name) { return pnl::os::env_var(name); });
}
