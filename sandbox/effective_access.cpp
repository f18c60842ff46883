#include "sandbox/effective_access.hpp"

namespace pnl::sandbox {

namespace ac = os::access;

namespace {

ac::ObjectType type_of(const DescribedObject& object) {
    return object.is_directory ? ac::ObjectType::directory : ac::ObjectType::file;
}

}  // namespace

Result<EffectiveAccess> effective_access(const PathDescriptors& path, const AccessAsk& ask) {
    const auto allowed = [&](const DescribedObject& object, std::uint32_t desired,
                             std::optional<ac::ObjectType> type = std::nullopt) -> Result<bool> {
        TRY_ASSIGN(const ac::AccessResult r, ask(object.sddl, desired, type.value_or(type_of(object))));
        return r.allowed;
    };
    EffectiveAccess out;
    if (path.target) {
        TRY_ASSIGN(out.read, allowed(*path.target, ac::kFileGenericRead));
        TRY_ASSIGN(out.write, allowed(*path.target, ac::kFileWriteData | ac::kFileAppendData));
        TRY_ASSIGN(out.execute, allowed(*path.target, ac::kFileGenericExecute));
    }
    // (Microsoft Learn, "File Security and Access Rights", FILE_DELETE_CHILD):
    // DELETE on the object itself, or FILE_DELETE_CHILD on its folder, the
    // latter even when the object's own list denies DELETE.
    const std::optional<DescribedObject>& object = path.link ? path.link : path.target;
    if (object) { TRY_ASSIGN(out.del, allowed(*object, ac::kDelete)); }
    if (!out.del && path.parent) {
        TRY_ASSIGN(out.del, allowed(*path.parent, ac::kFileDeleteChild, ac::ObjectType::directory));
    }
    return out;
}

}  // namespace pnl::sandbox
