/*
 * Gives the effective user's name from the passwd database, reporting failures under the name
 * GetUserNameW.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/accounts.hpp"
#include "os/host/errno.hpp"

namespace pnl::os {

Result<std::string> current_user_name() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no bound for the entry size; 16384 bytes are used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (err != 0) return pnl::unexpected(LastError(err).error("GetUserNameW"));
    // A missing entry or an empty name reports kErrorNoneMapped, as for an unknown account.
    if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') {
        return pnl::unexpected(Error::from_os("GetUserNameW", kErrorNoneMapped));
    }
    return std::string(found->pw_name);
}

}  // namespace pnl::os
