#include "os/access_control.hpp"

#include "common/ascii.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "os/sid_text.hpp"

namespace pnl::os::access {
namespace {

// ---- SDDL tables ------------------------------------------------------------

struct SidAlias {
    std::string_view alias;
    std::string_view sid;
};

// (Microsoft Learn, "SID Strings"). Only the aliases that name the same SID
// on every machine: the domain-relative ones (DA, DU, LA, ...) need a domain
// this model does not have.
constexpr std::array kSidAliases = {
    SidAlias{"WD", "S-1-1-0"},          SidAlias{"CO", "S-1-3-0"},      SidAlias{"CG", "S-1-3-1"},
    SidAlias{"OW", "S-1-3-4"},          SidAlias{"NU", "S-1-5-2"},      SidAlias{"IU", "S-1-5-4"},
    SidAlias{"SU", "S-1-5-6"},          SidAlias{"AN", "S-1-5-7"},      SidAlias{"PS", "S-1-5-10"},
    SidAlias{"AU", "S-1-5-11"},         SidAlias{"RC", "S-1-5-12"},     SidAlias{"SY", "S-1-5-18"},
    SidAlias{"LS", "S-1-5-19"},         SidAlias{"NS", "S-1-5-20"},     SidAlias{"WR", "S-1-5-33"},
    SidAlias{"BA", "S-1-5-32-544"},     SidAlias{"BU", "S-1-5-32-545"}, SidAlias{"BG", "S-1-5-32-546"},
    SidAlias{"PU", "S-1-5-32-547"},     SidAlias{"RD", "S-1-5-32-555"}, SidAlias{"AC", "S-1-15-2-1"},
};

struct RightName {
    std::string_view name;
    std::uint32_t mask;
};

// (Microsoft Learn, "ACE Strings"): the composite file rights first, written
// only for their exact value; then the single-bit rights in the order they
// are written. The object-specific names (CC ... CR) are the directory
// service names of the low bits, which SDDL also uses for files.
constexpr std::array kCompositeRights = {
    RightName{"FA", kFileAllAccess},
    RightName{"FR", kFileGenericRead},
    RightName{"FW", kFileGenericWrite},
    RightName{"FX", kFileGenericExecute},
};
constexpr std::array kSingleRights = {
    RightName{"RC", kReadControl}, RightName{"SD", kDelete},   RightName{"WD", kWriteDac},
    RightName{"WO", kWriteOwner},  RightName{"GA", kGenericAll}, RightName{"GX", kGenericExecute},
    RightName{"GW", kGenericWrite}, RightName{"GR", kGenericRead}, RightName{"CC", 0x1},
    RightName{"DC", 0x2},          RightName{"LC", 0x4},       RightName{"SW", 0x8},
    RightName{"RP", 0x10},         RightName{"WP", 0x20},      RightName{"DT", 0x40},
    RightName{"LO", 0x80},         RightName{"CR", 0x100},
};

struct FlagName {
    std::string_view name;
    std::uint8_t flag;
};
constexpr std::array kAceFlags = {
    FlagName{"OI", kObjectInherit}, FlagName{"CI", kContainerInherit}, FlagName{"NP", kNoPropagateInherit},
    FlagName{"IO", kInheritOnly},   FlagName{"ID", kInherited},
};

constexpr std::string_view kNoAccessControl = "NO_ACCESS_CONTROL";

bool same_sid(std::string_view a, std::string_view b) { return ascii_iequal(a, b); }

Result<std::uint32_t> parse_rights(std::string_view text) {
    if (text.empty()) return fail("empty access rights");
    if (text.starts_with("0x") || text.starts_with("0X")) {
        const std::string_view digits = text.substr(2);
        if (digits.empty() || digits.size() > 8) return fail("access rights \"" + std::string(text) + "\" are not 32-bit hex");
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (ec != std::errc() || end != digits.data() + digits.size()) {
            return fail("access rights \"" + std::string(text) + "\" are not hex");
        }
        return value;
    }
    if (text.size() % 2 != 0) return fail("access rights \"" + std::string(text) + "\" are not abbreviations");
    std::uint32_t mask = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string_view name = text.substr(i, 2);
        const auto composite = std::find_if(kCompositeRights.begin(), kCompositeRights.end(),
                                            [&](const RightName& r) { return r.name == name; });
        const auto single = std::find_if(kSingleRights.begin(), kSingleRights.end(),
                                         [&](const RightName& r) { return r.name == name; });
        if (composite != kCompositeRights.end()) mask |= composite->mask;
        else if (single != kSingleRights.end()) mask |= single->mask;
        else return fail("unknown access right \"" + std::string(name) + "\"");
    }
    return mask;
}

Result<std::uint8_t> parse_ace_flags(std::string_view text) {
    if (text.size() % 2 != 0) return fail("ACE flags \"" + std::string(text) + "\" are not two-letter flags");
    std::uint8_t flags = 0;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string_view name = text.substr(i, 2);
        const auto found =
            std::find_if(kAceFlags.begin(), kAceFlags.end(), [&](const FlagName& f) { return f.name == name; });
        if (found == kAceFlags.end()) return fail("unsupported ACE flag \"" + std::string(name) + "\"");
        if ((flags & found->flag) != 0) return fail("ACE flag \"" + std::string(name) + "\" given twice");
        flags = static_cast<std::uint8_t>(flags | found->flag);
    }
    return flags;
}

Result<Ace> parse_ace(std::string_view body) {
    std::vector<std::string_view> fields;
    for (;;) {
        const auto semi = body.find(';');
        fields.push_back(body.substr(0, semi));
        if (semi == std::string_view::npos) break;
        body.remove_prefix(semi + 1);
    }
    if (fields.size() != 6) return fail("an ACE has " + std::to_string(fields.size()) + " fields, not 6");
    Ace ace;
    if (fields[0] == "A") ace.type = AceType::allow;
    else if (fields[0] == "D") ace.type = AceType::deny;
    else return fail("unsupported ACE type \"" + std::string(fields[0]) + "\"");
    TRY_ASSIGN(ace.flags, parse_ace_flags(fields[1]));
    TRY_ASSIGN(ace.mask, parse_rights(fields[2]));
    if (!fields[3].empty() || !fields[4].empty()) return fail("object ACEs are not supported");
    TRY_ASSIGN(ace.sid, canonical_sid(fields[5]));
    return ace;
}

// The text of one part ("O:", "G:", "D:") up to the next part's tag.
std::size_t part_end(std::string_view text) {
    // Parts start with a capital letter and a colon outside any entry.
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '(') ++depth;
        else if (text[i] == ')') --depth;
        else if (depth == 0 && i + 1 < text.size() && text[i + 1] == ':' && text[i] >= 'A' && text[i] <= 'Z') return i;
    }
    return text.size();
}

Result<Acl> parse_dacl(std::string_view text, SecurityDescriptor& sd) {
    // Flags first: "P", "AI" (Microsoft Learn, "Security Descriptor String
    // Format"); "AR" and the SACL-only flags are outside this model.
    bool seen_p = false;
    bool seen_ai = false;
    while (!text.empty() && text.front() != '(') {
        if (text.starts_with("P")) {
            if (seen_p) return fail("DACL flag P given twice");
            seen_p = true;
            text.remove_prefix(1);
        } else if (text.starts_with("AI")) {
            if (seen_ai) return fail("DACL flag AI given twice");
            seen_ai = true;
            text.remove_prefix(2);
        } else {
            return fail("unsupported DACL flags \"" + std::string(text.substr(0, text.find('('))) + "\"");
        }
    }
    sd.dacl_protected = seen_p;
    sd.dacl_auto_inherited = seen_ai;
    Acl acl;
    while (!text.empty()) {
        if (text.front() != '(') return fail("text between ACEs: \"" + std::string(text) + "\"");
        const auto close = text.find(')');
        if (close == std::string_view::npos) return fail("an ACE is not closed");
        auto ace = parse_ace(text.substr(1, close - 1));
        if (!ace) return pnl::unexpected(std::move(ace).error().context("ACE " + std::to_string(acl.size() + 1)));
        acl.push_back(std::move(*ace));
        text.remove_prefix(close + 1);
    }
    return acl;
}

std::string format_sid(std::string_view sid) {
    if (auto alias = sddl_alias(sid)) return std::string(*alias);
    return std::string(sid);
}

std::string format_ace_flags(std::uint8_t flags) {
    std::string out;
    for (const auto& f : kAceFlags) {
        if ((flags & f.flag) != 0) out += f.name;
    }
    return out;
}

bool sid_in(std::string_view sid, const std::vector<std::string_view>& sids) {
    return std::any_of(sids.begin(), sids.end(), [&](std::string_view s) { return same_sid(s, sid); });
}

// The SIDs one pass of the access check matches entries with.
struct PassSids {
    std::vector<std::string_view> enabled;    // match allow and deny entries
    std::vector<std::string_view> deny_only;  // match deny entries only
};

PassSids normal_pass_sids(const Token& token) {
    PassSids out;
    (token.user_deny_only ? out.deny_only : out.enabled).push_back(token.user);
    for (const auto& g : token.groups) {
        // (Microsoft Learn, "SID_AND_ATTRIBUTES" / "TOKEN_GROUPS"):
        // SE_GROUP_USE_FOR_DENY_ONLY makes the system check only
        // access-denied entries for the SID; a SID that is neither enabled
        // nor deny-only is ignored in an access check.
        if ((g.attributes & kGroupUseForDenyOnly) != 0) out.deny_only.push_back(g.sid);
        else if ((g.attributes & kGroupEnabled) != 0) out.enabled.push_back(g.sid);
    }
    return out;
}

PassSids restricting_pass_sids(const Token& token) {
    PassSids out;
    for (const auto& s : token.restricting_sids) out.enabled.push_back(s);
    return out;
}

// One pass of the check, as MAXIMUM_ALLOWED walks it: every right the pass
// grants. (Microsoft Learn, "How DACLs Control Access to an Object"): the
// system reads the entries in order; an access-denied entry refuses the
// rights it names that no earlier entry granted, an access-allowed entry
// grants the rights it names that no earlier entry refused. Asking for
// particular rights stops at the first entry that refuses one of them or
// once all are granted; since a right is decided by the first entry that
// names it either way, "every desired right is in what this walk grants" is
// the same answer, and one walk serves both forms.
std::uint32_t pass_maximum(const SecurityDescriptor& sd, const PassSids& sids, const GenericMapping& mapping) {
    // (Microsoft Learn, "Null DACLs and Empty DACLs"): a NULL DACL grants
    // full access to everyone.
    if (!sd.dacl) return mapping.all;
    std::uint32_t granted = 0;
    std::uint32_t denied = 0;
    // (Microsoft Learn, "SID Strings" / "Well-known SIDs", OWNER RIGHTS):
    // the owner is implicitly allowed READ_CONTROL and WRITE_DAC unless the
    // DACL holds an entry for OWNER RIGHTS, which then says what the owner
    // may do. Implicit rights come before the walk: no entry takes them away.
    const bool owner_rights_entry = std::any_of(sd.dacl->begin(), sd.dacl->end(), [](const Ace& a) {
        return (a.flags & kInheritOnly) == 0 && same_sid(a.sid, sid::kOwnerRights);
    });
    const bool is_owner = sd.owner && sid_in(*sd.owner, sids.enabled);
    if (is_owner && !owner_rights_entry) granted |= kReadControl | kWriteDac;
    for (const Ace& ace : *sd.dacl) {
        // (Microsoft Learn, "ACE_HEADER", INHERIT_ONLY_ACE): the entry does
        // not control access to the object it is attached to.
        if ((ace.flags & kInheritOnly) != 0) continue;
        const bool owner_entry = is_owner && same_sid(ace.sid, sid::kOwnerRights);
        const std::uint32_t mask = map_generic(ace.mask, mapping) & ~kAccessSystemSecurity;
        if (ace.type == AceType::allow) {
            if (owner_entry || sid_in(ace.sid, sids.enabled)) granted |= mask & ~denied;
        } else {
            if (owner_entry || sid_in(ace.sid, sids.enabled) || sid_in(ace.sid, sids.deny_only)) denied |= mask & ~granted;
        }
    }
    return granted;
}

bool has_generic(std::uint32_t mask) { return (mask & (kGenericAll | kGenericRead | kGenericWrite | kGenericExecute)) != 0; }

bool is_creator_sid(std::string_view s) { return same_sid(s, sid::kCreatorOwner) || same_sid(s, sid::kCreatorGroup); }

std::string sddl_of(std::string_view owner, std::string_view group, std::string_view dacl) {
    return "O:" + std::string(owner) + "G:" + std::string(group) + "D:" + std::string(dacl);
}

}  // namespace

// ---- SIDs -----------------------------------------------------------------------

Result<std::string> canonical_sid(std::string_view text) {
    if (text.size() == 2) {
        for (const auto& a : kSidAliases) {
            if (a.alias == text) return std::string(a.sid);
        }
        return fail("unknown SID alias \"" + std::string(text) + "\"");
    }
    const auto bytes = parse_sid_string(text);
    if (!bytes) return fail("\"" + std::string(text) + "\" is not a SID");
    auto canonical = format_sid_bytes(*bytes);
    if (!canonical) return fail("\"" + std::string(text) + "\" is not a SID");
    return std::move(*canonical);
}

std::optional<std::string_view> sddl_alias(std::string_view sid) {
    for (const auto& a : kSidAliases) {
        if (same_sid(a.sid, sid)) return a.alias;
    }
    return std::nullopt;
}

// ---- SDDL ------------------------------------------------------------------------

Result<SecurityDescriptor> parse_sddl(std::string_view text) {
    SecurityDescriptor sd;
    if (text.empty()) return fail("empty security descriptor");
    // (Microsoft Learn, "Security Descriptor String Format"): O:, G:, D:, S:
    // parts, each at most once. This model keeps them in that order.
    // Without a "D:" part there is no DACL, which grants like a NULL one.
    char last = 0;
    while (!text.empty()) {
        if (text.size() < 2 || text[1] != ':') return fail("expected a part tag at \"" + std::string(text) + "\"");
        const char tag = text[0];
        const std::size_t end = part_end(text.substr(2)) + 2;
        const std::string_view body = text.substr(2, end - 2);
        text.remove_prefix(end);
        const std::string_view order = "OGD";
        const auto pos = order.find(tag);
        if (tag == 'S') return fail("SACLs are not supported");
        if (pos == std::string_view::npos) return fail("unknown part \"" + std::string(1, tag) + ":\"");
        if (last != 0 && order.find(last) >= pos) return fail("part \"" + std::string(1, tag) + ":\" out of order or repeated");
        last = tag;
        if (tag == 'O' || tag == 'G') {
            auto sid = canonical_sid(body);
            if (!sid) return pnl::unexpected(std::move(sid).error().context(tag == 'O' ? "owner" : "group"));
            (tag == 'O' ? sd.owner : sd.group) = std::move(*sid);
            continue;
        }
        if (body == kNoAccessControl) {
            sd.dacl.reset();
            continue;
        }
        auto acl = parse_dacl(body, sd);
        if (!acl) return pnl::unexpected(std::move(acl).error().context("DACL"));
        sd.dacl = std::move(*acl);
    }
    return sd;
}

std::string hex_mask(std::uint32_t mask) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", mask);
    return buf;
}

std::string format_rights(std::uint32_t mask) {
    for (const auto& r : kCompositeRights) {
        if (r.mask == mask) return std::string(r.name);
    }
    std::string out;
    std::uint32_t covered = 0;
    for (const auto& r : kSingleRights) {
        if ((mask & r.mask) != 0) {
            out += r.name;
            covered |= r.mask;
        }
    }
    if (mask == 0 || covered != mask) return hex_mask(mask);
    return out;
}

std::string format_sddl(const SecurityDescriptor& sd) {
    std::string out;
    if (sd.owner) out += "O:" + format_sid(*sd.owner);
    if (sd.group) out += "G:" + format_sid(*sd.group);
    out += "D:";
    if (sd.dacl_protected) out += "P";
    if (sd.dacl_auto_inherited) out += "AI";
    if (!sd.dacl) return out + std::string(kNoAccessControl);
    for (const Ace& ace : *sd.dacl) {
        out += '(';
        out += ace.type == AceType::allow ? "A" : "D";
        out += ';' + format_ace_flags(ace.flags) + ';' + format_rights(ace.mask) + ";;;" + format_sid(ace.sid) + ')';
    }
    return out;
}

// ---- Generic mappings -------------------------------------------------------------

GenericMapping generic_mapping(ObjectType type) {
    switch (type) {
        case ObjectType::file:
        case ObjectType::directory:
            // (Microsoft Learn, "File Security and Access Rights").
            return {kFileGenericRead, kFileGenericWrite, kFileGenericExecute, kFileAllAccess};
        case ObjectType::desktop:
            // (Microsoft Learn, "Desktop Security and Access Rights"):
            // read = ENUMERATE | READOBJECTS | STANDARD_RIGHTS_READ; write =
            // CREATEMENU | CREATEWINDOW | HOOKCONTROL | JOURNALPLAYBACK |
            // JOURNALRECORD | WRITEOBJECTS | STANDARD_RIGHTS_WRITE; execute =
            // SWITCHDESKTOP | STANDARD_RIGHTS_EXECUTE; all = the nine desktop
            // rights | STANDARD_RIGHTS_REQUIRED.
            return {0x0002'0041, 0x0002'00BE, 0x0002'0100, 0x000F'01FF};
        case ObjectType::window_station:
            // (Microsoft Learn, "Window Station Security and Access Rights"):
            // read = ENUMDESKTOPS | ENUMERATE | READATTRIBUTES | READSCREEN |
            // STANDARD_RIGHTS_READ; write = ACCESSCLIPBOARD | CREATEDESKTOP |
            // WRITEATTRIBUTES | STANDARD_RIGHTS_WRITE; execute =
            // ACCESSGLOBALATOMS | EXITWINDOWS | STANDARD_RIGHTS_EXECUTE; all =
            // WINSTA_ALL_ACCESS | STANDARD_RIGHTS_REQUIRED.
            return {0x0002'0303, 0x0002'001C, 0x0002'0060, 0x000F'037F};
        case ObjectType::process:
            // (Microsoft Learn, "Process Security and Access Rights"; the
            // mapping is the process object type's, as the object manager
            // reports it): read = VM_READ | QUERY_INFORMATION | READ_CONTROL;
            // write = CREATE_THREAD | VM_OPERATION | VM_WRITE | DUP_HANDLE |
            // CREATE_PROCESS | SET_QUOTA | SET_INFORMATION | SUSPEND_RESUME |
            // READ_CONTROL; execute = TERMINATE | QUERY_LIMITED_INFORMATION |
            // READ_CONTROL | SYNCHRONIZE; all = PROCESS_ALL_ACCESS.
            return {0x0002'0410, 0x0002'0BEA, 0x0012'1001, 0x001F'FFFF};
        case ObjectType::token:
            // (Microsoft Learn, "Access Rights for Access-Token Objects"):
            // TOKEN_READ, TOKEN_WRITE, TOKEN_EXECUTE, TOKEN_ALL_ACCESS.
            return {0x0002'0008, 0x0002'00E0, 0x0002'0000, 0x000F'01FF};
    }
    return {};
}

std::uint32_t map_generic(std::uint32_t mask, const GenericMapping& mapping) {
    // (Microsoft Learn, "GENERIC_MAPPING", "MapGenericMask").
    std::uint32_t out = mask & ~(kGenericAll | kGenericRead | kGenericWrite | kGenericExecute);
    if ((mask & kGenericRead) != 0) out |= mapping.read;
    if ((mask & kGenericWrite) != 0) out |= mapping.write;
    if ((mask & kGenericExecute) != 0) out |= mapping.execute;
    if ((mask & kGenericAll) != 0) out |= mapping.all;
    return out;
}

std::uint32_t write_rights(ObjectType type) {
    // (Microsoft Learn, "CreateRestrictedToken", WRITE_RESTRICTED): "the
    // new token contains restricting SIDs that are considered only when
    // evaluating write access". Write access is read here as the type's
    // GENERIC_WRITE mapping together with the standard rights that change
    // the object (DELETE, WRITE_DAC, WRITE_OWNER), minus the rights every
    // read or execute open also carries (READ_CONTROL, SYNCHRONIZE): were
    // those counted, no write-restricted process could open anything for
    // reading, which is plainly not how such tokens behave. Counting the
    // standard write rights errs toward the restricting check deciding.
    const GenericMapping m = generic_mapping(type);
    return (m.write | kDelete | kWriteDac | kWriteOwner) & ~(m.read | m.execute);
}

// ---- The access check ---------------------------------------------------------------

AccessResult access_check(const SecurityDescriptor& sd, const Token& token, std::uint32_t desired, ObjectType type) {
    const GenericMapping mapping = generic_mapping(type);
    const bool maximum = (desired & kMaximumAllowed) != 0;
    const std::uint32_t wanted = map_generic(desired & ~kMaximumAllowed, mapping);

    std::uint32_t granted = pass_maximum(sd, normal_pass_sids(token), mapping);
    // (Microsoft Learn, "Restricted Tokens"): for a restricted token the
    // system makes a second check with the restricting SIDs, and access is
    // granted only if both checks allow it. A write-restricted token takes
    // the second check for write access only.
    if (!token.restricting_sids.empty()) {
        const std::uint32_t restricted = pass_maximum(sd, restricting_pass_sids(token), mapping);
        const std::uint32_t checked = token.write_restricted ? write_rights(type) : 0xFFFF'FFFFu;
        granted &= restricted | ~checked;
    }
    // ACCESS_SYSTEM_SECURITY needs a privilege this model does not grant.
    granted &= ~kAccessSystemSecurity;

    AccessResult out;
    if ((wanted & granted) != wanted) return out;
    if (maximum) {
        // (Microsoft Learn, "ACCESS_MASK", MAXIMUM_ALLOWED): nothing allowed
        // is a refusal, as AccessCheck reports it.
        if ((granted | wanted) == 0) return out;
        out.granted = granted | wanted;
    } else {
        if (wanted == 0) return out;  // AccessCheck refuses an empty request
        out.granted = wanted;
    }
    out.allowed = true;
    return out;
}

bool can_delete(const SecurityDescriptor& child, const SecurityDescriptor& parent, const Token& token,
                ObjectType child_type) {
    // (Microsoft Learn, "File Security and Access Rights", FILE_DELETE_CHILD;
    // [MS-FSA] 2.1.5.1.2.1): a file or folder may be deleted by a caller
    // granted DELETE on it, or FILE_DELETE_CHILD on its parent folder, the
    // latter even when the object's own list denies DELETE.
    if (access_check(child, token, kDelete, child_type).allowed) return true;
    return access_check(parent, token, kFileDeleteChild, ObjectType::directory).allowed;
}

// ---- Inheritance ---------------------------------------------------------------------

Acl inherited_entries(const Acl& parent_dacl, bool child_is_directory, std::string_view owner, std::string_view group) {
    // (Microsoft Learn, "ACE Inheritance Rules"; "ACE_HEADER").
    const GenericMapping mapping = generic_mapping(child_is_directory ? ObjectType::directory : ObjectType::file);
    const auto effective_of = [&](const Ace& ace) {
        Ace e = ace;
        e.flags = kInherited;
        // Generic rights are mapped and CREATOR OWNER / CREATOR GROUP are
        // replaced by the new object's owner and group in an entry that
        // applies to the object.
        e.mask = map_generic(ace.mask, mapping);
        if (same_sid(ace.sid, sid::kCreatorOwner)) e.sid = std::string(owner);
        else if (same_sid(ace.sid, sid::kCreatorGroup)) e.sid = std::string(group);
        return e;
    };
    Acl out;
    for (const Ace& ace : parent_dacl) {
        const bool oi = (ace.flags & kObjectInherit) != 0;
        const bool ci = (ace.flags & kContainerInherit) != 0;
        const bool np = (ace.flags & kNoPropagateInherit) != 0;
        const std::uint8_t carried = static_cast<std::uint8_t>(ace.flags & (kObjectInherit | kContainerInherit));
        if (!child_is_directory) {
            // A file takes object-inherit entries as effective entries with
            // no inheritance flags of their own.
            if (oi) out.push_back(effective_of(ace));
            continue;
        }
        if (ci) {
            if (np) {
                // NO_PROPAGATE: the child's entry applies to it and goes no further.
                out.push_back(effective_of(ace));
            } else if (has_generic(ace.mask) || is_creator_sid(ace.sid)) {
                // An entry that both applies to the child and goes on to its
                // children, naming generic rights or a creator SID, becomes
                // two: one effective with specific rights and the real SID,
                // one inherit-only that carries the original on.
                out.push_back(effective_of(ace));
                Ace carry = ace;
                carry.flags = static_cast<std::uint8_t>(carried | kInheritOnly | kInherited);
                out.push_back(std::move(carry));
            } else {
                Ace e = ace;
                e.flags = static_cast<std::uint8_t>(carried | kInherited);
                out.push_back(std::move(e));
            }
        } else if (oi && !np) {
            // Object-inherit only: the folder passes it to its files and is
            // not itself controlled by it.
            Ace carry = ace;
            carry.flags = static_cast<std::uint8_t>(kObjectInherit | kInheritOnly | kInherited);
            out.push_back(std::move(carry));
        }
    }
    return out;
}

SecurityDescriptor inherit_for_new_object(const SecurityDescriptor& parent, bool is_directory, const Token& creator) {
    // (Microsoft Learn, "CreatePrivateObjectSecurityEx"; "DACL for a New
    // Object"): owner and group from the creator's token; the inheritable
    // entries of the parent, or when there are none the token's default DACL.
    SecurityDescriptor sd;
    sd.owner = creator.default_owner();
    sd.group = creator.primary_group ? *creator.primary_group : creator.default_owner();
    Acl inherited;
    if (parent.dacl) inherited = inherited_entries(*parent.dacl, is_directory, *sd.owner, *sd.group);
    if (!inherited.empty()) {
        sd.dacl = std::move(inherited);
        sd.dacl_auto_inherited = parent.dacl_auto_inherited;
    } else {
        sd.dacl = creator.default_dacl;
    }
    return sd;
}

SecurityDescriptor reinherit(const SecurityDescriptor& object, const SecurityDescriptor& parent, bool is_directory) {
    // (Microsoft Learn, "Automatic Propagation of Inheritable ACEs";
    // "SetNamedSecurityInfoW"): the explicit entries stay, in front; the
    // inherited ones are those the parent now passes on. A protected DACL
    // (SE_DACL_PROTECTED) takes none.
    if (object.dacl_protected) return object;
    SecurityDescriptor out = object;
    Acl acl;
    if (object.dacl) {
        for (const Ace& ace : *object.dacl) {
            if ((ace.flags & kInherited) == 0) acl.push_back(ace);
        }
    }
    const std::string owner = object.owner.value_or(std::string(sid::kCreatorOwner));
    const std::string group = object.group.value_or(std::string(sid::kCreatorGroup));
    if (parent.dacl) {
        Acl inherited = inherited_entries(*parent.dacl, is_directory, owner, group);
        acl.insert(acl.end(), inherited.begin(), inherited.end());
    }
    // An object whose list was NULL and that inherits nothing stays NULL.
    if (!object.dacl && acl.empty()) return out;
    out.dacl = std::move(acl);
    out.dacl_auto_inherited = true;
    return out;
}

// ---- SetEntriesInAcl ------------------------------------------------------------------

Result<Acl> set_entries_in_acl(std::span<const ExplicitAccess> entries, const std::optional<Acl>& old) {
    // (Microsoft Learn, "SetEntriesInAclW", "EXPLICIT_ACCESS_W", "ACCESS_MODE").
    Acl explicit_entries;
    Acl inherited;
    if (old) {
        for (const Ace& ace : *old) ((ace.flags & kInherited) != 0 ? inherited : explicit_entries).push_back(ace);
    }
    for (const ExplicitAccess& entry : entries) {
        auto trustee = canonical_sid(entry.trustee);
        if (!trustee) return pnl::unexpected(std::move(trustee).error().context("SetEntriesInAcl trustee"));
        if ((entry.inheritance & ~kInheritanceFlags) != 0) return fail("SetEntriesInAcl: unsupported inheritance flags");
        const auto of_trustee = [&](const Ace& a) { return same_sid(a.sid, *trustee); };
        const auto merge = [&](AceType type) {
            const auto same = std::find_if(explicit_entries.begin(), explicit_entries.end(), [&](const Ace& a) {
                return a.type == type && a.flags == entry.inheritance && of_trustee(a);
            });
            if (same != explicit_entries.end()) same->mask |= entry.permissions;
            else explicit_entries.push_back({type, entry.inheritance, entry.permissions, *trustee});
        };
        switch (entry.mode) {
            case AccessMode::grant:
                // GRANT_ACCESS: the rights combine with the trustee's allowed
                // rights, and rights the trustee was denied are no longer
                // denied: they leave its deny entries, and a deny entry left
                // with no rights goes.
                for (Ace& a : explicit_entries) {
                    if (a.type == AceType::deny && of_trustee(a)) a.mask &= ~entry.permissions;
                }
                std::erase_if(explicit_entries, [&](const Ace& a) { return a.type == AceType::deny && a.mask == 0; });
                merge(AceType::allow);
                break;
            case AccessMode::set:
                // SET_ACCESS: discards any existing access control
                // information for the trustee.
                std::erase_if(explicit_entries, of_trustee);
                explicit_entries.push_back({AceType::allow, entry.inheritance, entry.permissions, *trustee});
                break;
            case AccessMode::deny:
                // DENY_ACCESS: denied in addition to what is denied already;
                // allowed rights stay (the deny entry comes first).
                merge(AceType::deny);
                break;
            case AccessMode::revoke:
                // REVOKE_ACCESS: all allowed entries of the trustee go; its
                // denials stay.
                std::erase_if(explicit_entries, [&](const Ace& a) { return a.type == AceType::allow && of_trustee(a); });
                break;
        }
    }
    // The preferred order ("Order of ACEs in a DACL"): explicit denials,
    // explicit grants, then inherited entries in their order.
    Acl out;
    for (const Ace& a : explicit_entries) {
        if (a.type == AceType::deny) out.push_back(a);
    }
    for (const Ace& a : explicit_entries) {
        if (a.type == AceType::allow) out.push_back(a);
    }
    out.insert(out.end(), inherited.begin(), inherited.end());
    return out;
}

// ---- A fresh machine's descriptors ----------------------------------------------------
// What icacls and Get-Acl report on a fresh installation of Windows 10 and
// 11; Microsoft's articles on the default file system permissions
// ("Default permissions for the system drive root", "Default NTFS
// permissions") describe the same entries. Mandatory labels (SACL) are
// outside this model.

std::string default_system_drive_root_sddl() {
    // Administrators and SYSTEM full control, Users read and execute,
    // Authenticated Users may create folders in the root and modify what
    // they create below it.
    return sddl_of("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "SY",
                   "PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)");
}

std::string default_users_sddl() {
    return sddl_of("SY", "SY",
                   "PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;;0x1200a9;;;WD)"
                   "(A;OICIIO;GXGR;;;WD)");
}

std::string default_profile_sddl(std::string_view user_sid) {
    // The profile belongs to its user; only the user, SYSTEM and
    // Administrators have entries, and nothing is inherited from C:\Users.
    const std::string user = format_sid(user_sid);
    return sddl_of(user, "SY", "P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + ")");
}

std::string default_program_files_sddl() {
    return sddl_of("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", "SY",
                   "PAI(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
                   "(A;CIIO;GA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)"
                   "(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)"
                   "(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)"
                   "(A;;0x1200a9;;;S-1-15-2-2)(A;OICIIO;GXGR;;;S-1-15-2-2)");
}

std::string default_program_data_sddl() {
    return sddl_of("SY", "SY",
                   "PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICIIO;GA;;;CO)(A;OICI;0x1200a9;;;BU)(A;CI;0x116;;;BU)");
}

std::string default_data_drive_root_sddl() {
    return sddl_of("BA", "SY", "PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;AU)(A;OICI;0x1200a9;;;BU)");
}

}  // namespace pnl::os::access
