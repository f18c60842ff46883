// prepare-sandbox-machine QUARN_HOME [DAMAGE] [--allow-local-binding]
//
// Prepares the sandbox setup under QUARN_HOME (Windows path text) on the
// machine it runs on, as the fixture does in-process: the marker and the
// users file with DPAPI-protected passwords. With --allow-local-binding the
// marker records an offline account that may bind and reach local ports, as
// a setup made for the launcher's own requests does (they ask for it). Run as a Windows program under
// Wine, the passwords are protected by Wine's own DPAPI, so that Windows
// programs of the same prefix can open them.
//
// Creating the accounts is left to the caller, who knows the machine's
// account records: each account to create is printed on standard output as
//
//   account NAME FLAGS PASSWORD
//
// with FLAGS in decimal. A test needs the passwords to look for them in what
// the program under test writes; they exist only for this preparation.
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tests/support/sandbox_machine.hpp"

int main(int argc, char** argv) {
    using namespace pnl::test;
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: prepare-sandbox-machine QUARN_HOME [DAMAGE] [--allow-local-binding]\n");
        return 2;
    }
    SetupDamage damage = SetupDamage::none;
    bool allow_local_binding = false;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--allow-local-binding") == 0) {
            allow_local_binding = true;
            continue;
        }
        bool known = false;
        for (SetupDamage candidate : kAllSetupDamages) {
            if (damage_switch(candidate) == argv[i]) {
                damage = candidate;
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "unknown damage: %s\n", argv[i]);
            return 2;
        }
    }
    SandboxMachineRecipe recipe = damaged_setup(damage);
    if (allow_local_binding) recipe.marker_allow_local_binding = true;
    std::string accounts;
    try {
        prepare_sandbox_machine(argv[1], recipe,
                                [&](std::string_view name, std::string_view password, std::uint32_t flags) {
                                    accounts += "account " + std::string(name) + " " + std::to_string(flags) + " " +
                                                std::string(password) + "\n";
                                });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "prepare-sandbox-machine: %s\n", e.what());
        return 1;
    }
    std::fwrite(accounts.data(), 1, accounts.size(), stdout);
    return 0;
}
