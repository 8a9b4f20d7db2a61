// The kernel side of the caller look-up: records, for every IPv4 and IPv6
// socket made or connected while Tarnwick runs, the process that did it,
// under the socket's cookie (the one socket diagnostics give for a flow).
// Each program only records: it lets every operation go on.
#include <linux/bpf.h>
#include <bpf/bpf_helpers.h>

#include "socket_creator_record.h"

// The few fields read of the kernel's task, placed by the kernel's own type
// information when the program is loaded.
struct task_struct {
    struct task_struct *group_leader;
    __u64 start_boottime;
    char comm[16];
} __attribute__((preserve_access_index));

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, SOCKET_CREATOR_OPEN_ENTRIES);
    __type(key, __u64);
    __type(value, struct socket_creator_record);
} open_sockets SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, SOCKET_CREATOR_CLOSED_ENTRIES);
    __type(key, __u64);
    __type(value, struct socket_creator_record);
} closed_sockets SEC(".maps");

#define LET_IT_GO 1

static __always_inline void record(__u64 cookie) {
    struct socket_creator_record entry = {};
    struct task_struct *task = bpf_get_current_task_btf();
    struct task_struct *leader = task->group_leader;
    entry.pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
    entry.started = leader->start_boottime;
    __builtin_memcpy(entry.name, leader->comm, sizeof entry.name);
    entry.name[sizeof entry.name - 1] = 0;
    bpf_map_update_elem(&open_sockets, &cookie, &entry, BPF_ANY);
}

SEC("cgroup/sock_create")
int socket_made(struct bpf_sock *sk) {
    record(bpf_get_socket_cookie(sk));
    return LET_IT_GO;
}

// The process that connects a socket is the one that sends on it, where
// another made it (and passed it on).
static __always_inline void connected(struct bpf_sock_addr *address) {
    __u64 cookie = bpf_get_socket_cookie(address);
    const struct socket_creator_record *known = bpf_map_lookup_elem(&open_sockets, &cookie);
    if (known && known->pid == (__u32)(bpf_get_current_pid_tgid() >> 32)) return;
    record(cookie);
}

SEC("cgroup/connect4")
int connecting4(struct bpf_sock_addr *address) {
    connected(address);
    return LET_IT_GO;
}

SEC("cgroup/connect6")
int connecting6(struct bpf_sock_addr *address) {
    connected(address);
    return LET_IT_GO;
}

SEC("cgroup/sock_release")
int socket_closed(struct bpf_sock *sk) {
    __u64 cookie = bpf_get_socket_cookie(sk);
    const struct socket_creator_record *known = bpf_map_lookup_elem(&open_sockets, &cookie);
    if (known) {
        bpf_map_update_elem(&closed_sockets, &cookie, known, BPF_ANY);
        bpf_map_delete_elem(&open_sockets, &cookie);
    }
    return LET_IT_GO;
}

char LICENSE[] SEC("license") = "Dual MIT/GPL";
