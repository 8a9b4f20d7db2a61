/* What the kernel-side recorder keeps for one socket, keyed by the socket's
   cookie; shared by the BPF program (C) and the program that reads it. */
#ifndef TARNWICK_SOCKET_CREATOR_RECORD_H
#define TARNWICK_SOCKET_CREATOR_RECORD_H

#include <linux/types.h>

#define SOCKET_CREATOR_NAME_SIZE 16

struct socket_creator_record {
    __u32 pid;     /* the process (thread group) that made or connected it */
    __u32 unused;
    __u64 started; /* that process's start, nanoseconds since boot */
    char name[SOCKET_CREATOR_NAME_SIZE]; /* its name, as its main thread had it then */
};

/* Sockets open now, and a few closed lately: a program that closes its
   socket right after writing leaves the socket in the kernel until its data
   is gone, and its request may be judged after the close. */
#define SOCKET_CREATOR_OPEN_ENTRIES 16384
#define SOCKET_CREATOR_CLOSED_ENTRIES 4096

#endif
