// read-sandbox-passwords QUARN_HOME
//
// Prints the clear passwords of the users file under QUARN_HOME (Windows path
// text), decrypted as the launcher decrypts them, one line per account:
//
//   account NAME PASSWORD
//
// A test that lets our setup program provision a machine needs the passwords
// to look for them in everything the programs under test wrote or said. Run
// as a Windows program under Wine, it opens the blobs with Wine's DPAPI, the
// only one that can. Exit code 1 when the users file cannot be read or a
// password does not decrypt.
#include <cstdio>
#include <string>

#include "setup/identity.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read-sandbox-passwords QUARN_HOME\n");
        return 2;
    }
    const auto users = pnl::setup::load_users(argv[1]);
    if (!users) {
        std::fprintf(stderr, "read-sandbox-passwords: no readable users file under %s\n", argv[1]);
        return 1;
    }
    std::string out;
    for (const auto* record : {&users->offline, &users->online}) {
        const auto password = pnl::setup::decode_password(*record);
        if (!password) {
            std::fprintf(stderr, "read-sandbox-passwords: %s: %s\n", record->username.c_str(),
                         password.error().display_chain().c_str());
            return 1;
        }
        out += "account " + record->username + " " + *password + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}
