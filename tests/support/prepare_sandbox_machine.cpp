// prepare-sandbox-machine QUARN_HOME [DAMAGE]
//
// Prepares the sandbox setup under QUARN_HOME (Windows path text) on the
// machine it runs on, as the fixture does in-process: the marker and the
// users file with DPAPI-protected passwords. Run as a Windows program under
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
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: prepare-sandbox-machine QUARN_HOME [DAMAGE]\n");
        return 2;
    }
    SetupDamage damage = SetupDamage::none;
    if (argc == 3) {
        bool known = false;
        for (SetupDamage candidate : kAllSetupDamages) {
            if (damage_switch(candidate) == argv[2]) {
                damage = candidate;
                known = true;
            }
        }
        if (!known) {
            std::fprintf(stderr, "unknown damage: %s\n", argv[2]);
            return 2;
        }
    }
    std::string accounts;
    try {
        prepare_sandbox_machine(argv[1], damaged_setup(damage),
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
