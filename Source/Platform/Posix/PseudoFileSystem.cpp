// Pseudo file systems by their statfs type.
#include "Platform/Posix/PseudoFileSystem.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstdint>

namespace Platform::Posix {
namespace {

// A path is classified by asking the kernel for the type number of its file system and searching a
// fixed table for it; the name found there is a string constant, so callers need not free it.
struct Kind
{
    uint64_t type;
    const char* name;
};

// Types that <linux/magic.h> of older kernels may lack are spelled out.
constexpr Kind k_pseudoKinds[] = {
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {DEBUGFS_MAGIC, "debugfs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {0x62656570, "configfs"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {0x65735543, "fusectl"},
    {0x19800202, "mqueue"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {NSFS_MAGIC, "nsfs"},
};

} // namespace

const char* PseudoFileSystemOf(const char* path)
{
    if (!path || !*path)
        return nullptr;
    struct statfs status;
    int result;
    do {
        result = statfs(path, &status);
    } while (result != 0 && errno == EINTR);
    // A failed look-up gives the same null as an ordinary file system, so callers cannot tell the
    // two apart.
    if (result != 0)
        return nullptr;
    // f_type may be a signed type, and a value with its top bit set would widen to
    // 0xffffffff80000000; the mask brings it back to 0x80000000, as the table holds it.
    const uint64_t type = static_cast<uint64_t>(status.f_type) & 0xffffffffu;
    for (const Kind& kind : k_pseudoKinds) {
        if (kind.type == type)
            return kind.name;
    }
    return nullptr;
}

} // namespace Platform::Posix
