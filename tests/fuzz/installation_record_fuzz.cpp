// The installation record of a registered runtime, as a registry string
// that another program wrote: decoding it, directly or as the registry's
// UTF-16 units, never crashes, and a runtime the record holds answers the
// launcher's two questions about it consistently.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "setup/runtime_ownership.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pnl;
    const std::string_view bytes = fuzz::as_text(data, size);
    if (const auto record = setup::parse_installation_record(bytes)) {
        if (const auto runtime = record->runtime()) {
            const setup::RuntimeRegistration& registration = **runtime;
            // Ready for a package implies resumable.
            if (registration.ready_package && registration.ready_for_package(*registration.ready_package)) {
                FUZZ_CHECK(registration.can_resume_registration());
            }
        }
    }
    // The same bytes as the registry hands them over: whole UTF-16 units and
    // the byte count the call reported, whatever they hold.
    os::RegistryString value;
    value.units.resize(size / 2);
    if (!value.units.empty()) std::memcpy(value.units.data(), data, value.units.size() * 2);
    value.byte_count = size;
    (void)setup::installation_record_from(Result<os::RegistryString>(std::move(value)));
    return 0;
}
