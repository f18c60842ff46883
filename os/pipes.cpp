/*
 * Builds the refusal of a pipe requested without a security descriptor, carrying
 * kErrorInvalidParameter.
 */
#include "os/pipes.hpp"

#include <string>

namespace pnl::os {

Error pipe_without_descriptor(std::string_view name) {
    return Error::from_os("create pipe " + std::string(name) + ": a security descriptor is required",
                          kErrorInvalidParameter);
}

}  // namespace pnl::os
