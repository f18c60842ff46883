#include <unistd.h>

#include "os/system_handle.hpp"

namespace pnl::os {

// Descriptor 0 is a real descriptor (standard input may be closed and reused).
bool SystemHandle::valid(Raw raw) noexcept { return raw >= 0; }

void SystemHandle::close(Raw raw) noexcept { ::close(static_cast<int>(raw)); }

}  // namespace pnl::os
