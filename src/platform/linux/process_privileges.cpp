#include "platform/linux/process_privileges.h"

#include <linux/capability.h>
#include <sys/auxv.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tarnwick {

ProcessPrivileges currentProcessPrivileges() {
    ProcessPrivileges p;
    ::getresuid(&p.realUser, &p.effectiveUser, &p.savedUser);
    ::getresgid(&p.realGroup, &p.effectiveGroup, &p.savedGroup);

    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) == 0) {
        p.permittedCapabilities = data[0].permitted | (static_cast<std::uint64_t>(data[1].permitted) << 32);
        p.effectiveCapabilities = data[0].effective | (static_cast<std::uint64_t>(data[1].effective) << 32);
    } else {
        // Unknown sets count as held: better refused than started unsafely.
        p.permittedCapabilities = p.effectiveCapabilities = ~std::uint64_t{0};
    }
    for (int capability = 0; capability < 64; ++capability) {
        const int set = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, capability, 0, 0);
        if (set < 0) break;  // past the last capability the kernel knows
        if (set == 1) p.ambientCapabilities |= std::uint64_t{1} << capability;
    }
    p.secureExecution = ::getauxval(AT_SECURE) != 0;
    return p;
}

std::string privilegeRefusal(const ProcessPrivileges& p) {
    const bool root = p.realUser == 0 && p.effectiveUser == 0 && p.savedUser == 0;
    if (root) return {};
    const bool capabilities = (p.permittedCapabilities | p.effectiveCapabilities | p.ambientCapabilities) != 0;
    const bool otherUser = p.effectiveUser != p.realUser || p.savedUser != p.realUser;
    const bool otherGroup = p.effectiveGroup != p.realGroup || p.savedGroup != p.realGroup;
    if (!capabilities && !otherUser && !otherGroup && !p.secureExecution) return {};
    return "Tarnwick refuses to start: it holds privileges that its user (uid " + std::to_string(p.realUser) +
           ") does not have (a file capability, a set-user-ID or set-group-ID bit, or inherited capabilities). "
           "It runs as root only, started with pkexec; as an ordinary user it cannot intercept anything.";
}

}  // namespace tarnwick
