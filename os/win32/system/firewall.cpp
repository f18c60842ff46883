// The system's own firewall, through COM (INetFwPolicy2 and INetFwRule3).
// The Windows test programs link the machine records' stand-in instead
// (records/firewall.cpp).
#include "os/firewall.hpp"
#include "os/win32/windows.hpp"

// The firewall's class and interface identifiers are defined, not only
// declared, in this one unit.
#include <initguid.h>
#include <netfw.h>
#include <oleauto.h>

namespace pnl::os {
namespace {

// A COM object's one reference held by this value.
template <class T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() {
        if (p_) p_->Release();
    }
    // Only for a ComRef that is still empty. The destructor releases whatever reference the call
    // writes here.
    T** out() { return &p_; }
    T* get() const { return p_; }
    T* operator->() const { return p_; }

private:
    T* p_ = nullptr;
};

class Bstr {
public:
    explicit Bstr(const std::wstring& text) : b_(::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    Bstr() = default;
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    // SysFreeString accepts null, so a Bstr that never received a string needs no check.
    ~Bstr() { ::SysFreeString(b_); }
    BSTR get() const { return b_; }
    BSTR* out() { return &b_; }
    // A null BSTR reads as the empty string. Otherwise the length comes from the BSTR's own length
    // prefix, not from a terminating null.
    [[nodiscard]] std::string text() const { return b_ ? win32::narrow_lossy(std::wstring_view(b_, ::SysStringLen(b_))) : ""; }

private:
    BSTR b_ = nullptr;
};

// The failing HRESULT, which is negative as a long, is kept bit for bit as an unsigned code.
Error com_error(std::string what, HRESULT hr) { return Error::from_os(std::move(what), static_cast<std::uint32_t>(hr)); }

// Returns from the enclosing function with an error naming the task when the call's HRESULT shows
// failure. The do-while makes the macro a single statement.
#define TRY_COM(call, what)                                          \
    do {                                                             \
        const HRESULT pnl_hr = (call);                               \
        if (FAILED(pnl_hr)) return pnl::unexpected(com_error(what, pnl_hr)); \
    } while (0)

// The account a rule applies to, as the firewall writes it: a security
// descriptor that grants the account "connect" (CC).
std::wstring user_list_for(const std::wstring& sid) { return L"O:LSD:(A;;CC;;;" + sid + L")"; }

// The SID of a list this program wrote; any other list is returned whole,
// so that it compares unequal to every rule of ours.
std::string sid_of_user_list(const std::string& list) {
    constexpr std::string_view kPrefix = "O:LSD:(A;;CC;;;";
    // The + 1 requires at least one character between the prefix and the closing parenthesis. For
    // example, "O:LSD:(A;;CC;;;S-1-5-21-1)" gives "S-1-5-21-1", while "O:LSD:(A;;CC;;;)" is
    // returned whole.
    if (list.size() > kPrefix.size() + 1 && list.compare(0, kPrefix.size(), kPrefix) == 0 && list.back() == ')') {
        const std::string sid = list.substr(kPrefix.size(), list.size() - kPrefix.size() - 1);
        // A list with a second ACE contains ")(" in the cut text, so it is returned whole rather
        // than taken as a single SID.
        if (sid.find_first_of("();") == std::string::npos) return sid;
    }
    return list;
}

}  // namespace

struct FirewallPolicy::Impl {
    // COM stays initialised on this thread while the policy is open.
    bool uninitialize = false;
    // Released before COM is uninitialised, hence not a ComRef.
    INetFwPolicy2* policy = nullptr;
    // The policy is released first, so the last COM call on this thread happens before
    // CoUninitialize.
    ~Impl() {
        if (policy) policy->Release();
        if (uninitialize) ::CoUninitialize();
    }
};

FirewallPolicy::FirewallPolicy(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The defaulted members are defined here, where Impl is complete, so the unique_ptr can destroy
// it.
FirewallPolicy::FirewallPolicy(FirewallPolicy&&) noexcept = default;
FirewallPolicy& FirewallPolicy::operator=(FirewallPolicy&&) noexcept = default;
FirewallPolicy::~FirewallPolicy() = default;

pnl::expected<FirewallPolicy, FirewallOpenError> FirewallPolicy::open() {
    auto impl = std::make_unique<Impl>();
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Already initialised in another model on this thread is usable as it is.
    if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
        return pnl::unexpected(FirewallOpenError{FirewallOpenStep::com_init, com_error("CoInitializeEx", init)});
    }
    // Only a successful call, S_OK or S_FALSE, is balanced by CoUninitialize. RPC_E_CHANGED_MODE
    // took no reference, so it must not be undone.
    impl->uninitialize = SUCCEEDED(init);
    const HRESULT made = ::CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2,
                                            reinterpret_cast<void**>(&impl->policy));
    // Returning here destroys impl, which also undoes this call's CoInitializeEx.
    if (FAILED(made)) {
        return pnl::unexpected(
            FirewallOpenError{FirewallOpenStep::policy_access, com_error("CoCreateInstance NetFwPolicy2", made)});
    }
    return FirewallPolicy(std::move(impl));
}

// Only the profiles now active count. For example, if only the private profile is current, a
// disabled public profile does not matter. The result is false if any active profile has the
// firewall off, and true if no profile is active.
Result<bool> FirewallPolicy::enabled_on_current_profiles() const {
    long profiles = 0;
    TRY_COM(impl_->policy->get_CurrentProfileTypes(&profiles), "read the current firewall profiles");
    for (const auto profile : {NET_FW_PROFILE2_DOMAIN, NET_FW_PROFILE2_PRIVATE, NET_FW_PROFILE2_PUBLIC}) {
        if ((profiles & profile) == 0) continue;
        VARIANT_BOOL on = VARIANT_FALSE;
        TRY_COM(impl_->policy->get_FirewallEnabled(profile, &on), "read whether the firewall is on");
        if (on != VARIANT_TRUE) return false;
    }
    return true;
}

Result<void> FirewallPolicy::put_rule(const FirewallRule& rule) {
    ComRef<INetFwRules> rules;
    TRY_COM(impl_->policy->get_Rules(rules.out()), "read the firewall rules");
    TRY_ASSIGN(const std::wstring name_text, win32::widen(rule.name));
    const Bstr name(name_text);
    // Replaced, not added beside: the firewall does not keep names unique,
    // and Remove takes one rule of the name at a time.
    for (int removed = 0;; ++removed) {
        // Any failure of Item counts as no rule of this name being left.
        ComRef<INetFwRule> existing;
        if (FAILED(rules->Item(name.get(), existing.out()))) break;
        // The count bound stops the loop from spinning forever on a Remove that succeeds but
        // leaves the rule in place.
        if (removed == 64) return fail("remove the firewall rules named " + rule.name + ": they do not go");
        TRY_COM(rules->Remove(name.get()), "remove the firewall rule " + rule.name);
    }
    // The third interface is needed for LocalUserAuthorizedList.
    ComRef<INetFwRule3> made;
    TRY_COM(::CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule3,
                               reinterpret_cast<void**>(made.out())),
            "CoCreateInstance NetFwRule");
    TRY_ASSIGN(const std::wstring description, win32::widen(rule.description));
    TRY_ASSIGN(const std::wstring addresses, win32::widen(rule.remote_addresses));
    TRY_ASSIGN(const std::wstring ports, win32::widen(rule.remote_ports));
    const std::string what = "set up the firewall rule " + rule.name;
    TRY_COM(made->put_Name(name.get()), what);
    const Bstr description_text(description);
    TRY_COM(made->put_Description(description_text.get()), what);
    TRY_COM(made->put_Direction(rule.direction == FirewallDirection::inbound ? NET_FW_RULE_DIR_IN : NET_FW_RULE_DIR_OUT),
            what);
    TRY_COM(made->put_Action(rule.action == FirewallAction::allow ? NET_FW_ACTION_ALLOW : NET_FW_ACTION_BLOCK), what);
    // The enum's value is passed as the protocol number. read_rule maps only 6, 17 and 256 back,
    // to tcp, udp and any.
    TRY_COM(made->put_Protocol(static_cast<long>(rule.protocol)), what);
    // Ports are written only when a protocol is chosen, the same case in which read_rule reads
    // them back.
    if (rule.protocol != FirewallProtocol::any) {
        const Bstr ports_text(ports);
        TRY_COM(made->put_RemotePorts(ports_text.get()), what);
    }
    const Bstr addresses_text(addresses);
    TRY_COM(made->put_RemoteAddresses(addresses_text.get()), what);
    // With an empty SID no user list is set on the rule.
    if (!rule.user_sid.empty()) {
        TRY_ASSIGN(const std::wstring sid, win32::widen(rule.user_sid));
        const Bstr users(user_list_for(sid));
        TRY_COM(made->put_LocalUserAuthorizedList(users.get()), what);
    }
    TRY_COM(made->put_Profiles(NET_FW_PROFILE2_ALL), what);
    TRY_COM(made->put_Enabled(rule.enabled ? VARIANT_TRUE : VARIANT_FALSE), what);
    // The rule is added last, after every property is set, so a failure while building it adds
    // nothing to the policy.
    TRY_COM(rules->Add(made.get()), "add the firewall rule " + rule.name);
    return {};
}

Result<std::optional<FirewallRule>> FirewallPolicy::read_rule(std::string_view name) const {
    ComRef<INetFwRules> rules;
    TRY_COM(impl_->policy->get_Rules(rules.out()), "read the firewall rules");
    TRY_ASSIGN(const std::wstring name_text, win32::widen(name));
    const Bstr wanted(name_text);
    ComRef<INetFwRule> found;
    const HRESULT item = rules->Item(wanted.get(), found.out());
    // Item reports a missing name as ERROR_FILE_NOT_FOUND in HRESULT form. That case gives the
    // empty optional, and any other failure gives an error.
    if (item == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) return std::optional<FirewallRule>();
    if (FAILED(item)) return pnl::unexpected(com_error("read the firewall rule " + std::string(name), item));
    const std::string what = "read the firewall rule " + std::string(name);
    FirewallRule rule;
    rule.name = std::string(name);
    NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
    TRY_COM(found->get_Direction(&direction), what);
    rule.direction = direction == NET_FW_RULE_DIR_IN ? FirewallDirection::inbound : FirewallDirection::outbound;
    NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
    TRY_COM(found->get_Action(&action), what);
    rule.action = action == NET_FW_ACTION_ALLOW ? FirewallAction::allow : FirewallAction::block;
    long protocol = 0;
    TRY_COM(found->get_Protocol(&protocol), what);
    rule.protocol = protocol == 6 ? FirewallProtocol::tcp : protocol == 17 ? FirewallProtocol::udp : FirewallProtocol::any;
    // A protocol outside 6, 17 and 256 is read as any with a marker in remote_ports. For example,
    // protocol 1 gives "protocol 1", so the rule compares unequal to one of ours.
    if (protocol != 6 && protocol != 17 && protocol != 256) {
        // Another protocol than ours: recorded so that it compares unequal.
        rule.remote_ports = "protocol " + std::to_string(protocol);
    } else if (rule.protocol != FirewallProtocol::any) {
        Bstr ports;
        TRY_COM(found->get_RemotePorts(ports.out()), what);
        rule.remote_ports = ports.text();
    }
    Bstr addresses;
    TRY_COM(found->get_RemoteAddresses(addresses.out()), what);
    rule.remote_addresses = addresses.text();
    ComRef<INetFwRule3> scoped;
    // If the rule does not offer the third interface, user_sid is left as the rule was
    // constructed.
    if (SUCCEEDED(found->QueryInterface(IID_INetFwRule3, reinterpret_cast<void**>(scoped.out())))) {
        Bstr users;
        TRY_COM(scoped->get_LocalUserAuthorizedList(users.out()), what);
        // A null list means no user restriction, which gives an empty user_sid, the same as
        // put_rule's empty case.
        rule.user_sid = users.get() ? sid_of_user_list(users.text()) : std::string();
    }
    VARIANT_BOOL enabled = VARIANT_FALSE;
    TRY_COM(found->get_Enabled(&enabled), what);
    rule.enabled = enabled == VARIANT_TRUE;
    Bstr description;
    // Failing to read the description is not an error: the description is simply left unset.
    if (SUCCEEDED(found->get_Description(description.out()))) rule.description = description.text();
    return std::optional<FirewallRule>(std::move(rule));
}

}  // namespace pnl::os
