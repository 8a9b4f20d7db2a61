#pragma once

// Which program owns the socket of a connection. The kernel's socket
// diagnostics give the socket's cookie and inode; the kernel's record of
// who made each socket (socket_creators.h) names the process by the cookie.
// Where that record has no entry (a socket made before it was attached, one
// it evicted, a kernel that refuses it), the descriptors under /proc give
// the process by the inode. Asked only when a log row is written, on the GUI
// thread, so a look-up in /proc has a small time budget: what it cannot find
// in time is unknown.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/linux/callers/socket_creators.h"
#include "platform/packet/packet_headers.h"

namespace tarnwick {

struct SocketOwner {
    pid_t pid = 0;      // 0 when not found
    std::string name;   // the executable's file name
};

// What one row's caller look-up may take of the GUI thread's processor
// time, the kernel's answer included. A busy machine makes the look-up wait
// for the processor besides: in elapsed time it stops at CallerLookupWaitFactor
// times its budget, whatever it has used.
inline constexpr std::chrono::microseconds CallerLookupBudget{1000};
inline constexpr int CallerLookupWaitFactor = 50;
// What the first look-up of a run may take, once: it lists the processes
// and reads the newest of them, which the later ones only bring up to date.
inline constexpr std::chrono::microseconds CallerIndexBuildBudget{20000};

// A process this young, holding at most this many descriptors, is read
// again when a socket is not in the index: it may have been read before it
// opened the socket. (A young process that holds many is left to the round:
// reading it again at every look-up would take the time of all of them.)
inline constexpr std::chrono::seconds YoungProcessAge{2};
inline constexpr int YoungProcessDescriptors = 64;

struct SocketId {
    unsigned long inode = 0;  // 0 when there is no such socket
    std::uint64_t cookie = 0;
};

// The TCP or UDP socket (as the flow's protocol says) with these addresses
// in this network namespace.
SocketId findSocket(const FlowKey& flow);

// The name shown for a recorded creator: the executable's file name while
// that process runs (the process under its pid started when the record
// says), else the name the kernel recorded.
std::string creatorName(const std::string& procRoot, const SocketCreator& creator);

// An index of socket inodes to the processes that hold them, kept from one
// look-up to the next and brought up to date a piece at a time, never
// rebuilt. A look-up first checks what the index says (one descriptor read).
// Then it reads, until it finds the socket or its deadline passes:
// - the owners found last, in half the time at most;
// - the processes started since the last look-up, newest first (the likeliest
//   senders after those, and in no cache), and the other young ones,
//   youngest first (one may have been read just before it opened the
//   socket);
// - on with the listing of /proc, which takes in what the first steps left
//   and forgets the processes that have ended;
// - the processes never read to the end, then a round through all of them.
// Every socket seen on the way goes into the index; a reading cut off by
// the deadline goes on at the next look-up where it stopped.
class SocketOwnerIndex {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // clock: ages and, unless another is set, deadlines.
    explicit SocketOwnerIndex(std::string procRoot = "/proc", Clock clock = &std::chrono::steady_clock::now);

    // The process holding the socket, or pid 0 when it is not found before
    // the deadline (or the inode is 0).
    SocketOwner find(unsigned long inode, std::chrono::steady_clock::time_point deadline);

    // The clock that deadlines are read on, when it is not the one the index
    // tells processes' ages by.
    void setBudgetClock(Clock clock) { budgetClock_ = std::move(clock); }
    // Descriptors read so far, for tests and measurements.
    long descriptorsRead() const { return descriptorsRead_; }

private:
    struct Holder {
        pid_t pid = 0;
        int fd = -1;
    };
    struct Process {
        unsigned long identity = 0;          // its /proc directory's inode: a reused pid has another
        std::chrono::steady_clock::time_point admitted;  // when the index first saw it
        bool startSeen = false;              // it started about then (not found by the first listing)
        unsigned long listing = 0;           // the last listing of /proc that held it
        unsigned long lookUp = 0;            // the last look-up that read it
        bool fresh = true;                   // never read to the end
        off_t resumeAt = 0;                  // where an unfinished reading goes on
        std::vector<unsigned long> sockets;  // seen in its last whole reading
        std::vector<unsigned long> seen;     // seen in the reading under way
        int descriptors = 0;                 // read in its last whole reading
        int counted = 0;                     // read in the reading under way
    };
    enum class Reading { Finished, Found, OutOfTime, Gone };

    bool holds(const Holder& holder, unsigned long inode);
    // Whether the pid is a process's own, not one of its threads'.
    bool isProcess(pid_t pid) const;
    // The record of a process seen under /proc with this identity (probed
    // by its pid, or listed), made new when the pid is new or has been taken
    // again; null for a thread.
    Process* admit(pid_t pid, unsigned long identity, std::chrono::steady_clock::time_point now, bool probed);
    // Takes in the pids handed out since the last look-up, newest first (the
    // kernel gives the newest), each new process handed to onNewProcess at
    // once: a program that has just started is the likeliest sender of a
    // request no one in the index holds. True when onNewProcess or the
    // deadline ended it.
    bool probeNewPids(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline,
                      const std::function<bool(pid_t)>& onNewProcess);
    // Goes on with the listing of /proc; true when it came to the end, false
    // when the time is up first (or /proc cannot be read).
    bool listProcesses(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline);
    // Takes the process's sockets out of the index.
    void forget(pid_t pid, const Process& process);
    // Reads the process's descriptors, going on where its last reading
    // stopped, until the wanted socket, the end or the deadline; with
    // wholeTable, a reading that went on from the middle and finds nothing
    // to the end then reads the beginning too.
    Reading read(pid_t pid, Process& process, unsigned long wanted, std::chrono::steady_clock::time_point deadline,
                 bool wholeTable);
    // One stretch of that, to the end or to stopAt (0: the end).
    Reading readOn(pid_t pid, Process& process, unsigned long wanted, std::chrono::steady_clock::time_point deadline,
                   off_t stopAt);
    SocketOwner owner(pid_t pid);

    std::chrono::steady_clock::time_point budgetNow() const;

    std::string procRoot_;
    Clock clock_;
    Clock budgetClock_;
    std::unordered_map<unsigned long, Holder> holders_;
    std::map<pid_t, Process> processes_;
    std::vector<pid_t> recent_;  // the owners found last, most recent first
    pid_t cursor_ = 0;           // the last process the round through all of them has read
    unsigned long listing_ = 1;  // the listing of /proc under way
    off_t listingPosition_ = 0;  // where it goes on
    pid_t newestProbed_ = 0;     // the newest pid at the last probe
    unsigned long lookUp_ = 0;   // look-ups that missed the index so far
    long pidMax_ = 0;
    long descriptorsRead_ = 0;
};

// The clock of one look-up: from when it was made, the thread's processor
// time or the elapsed time divided by CallerLookupWaitFactor, whichever is
// further on. A deadline is the zero time point plus the budget.
class LookUpClock {
public:
    LookUpClock();
    std::chrono::steady_clock::time_point operator()() const;

private:
    std::chrono::nanoseconds processorStart_;
    std::chrono::steady_clock::time_point wallStart_;
};

// Names the caller of a row as "name (pid)", or "未知": by the kernel's
// record when it has the socket, else through the /proc index within
// CallerLookupBudget (CallerIndexBuildBudget for the index's first look-up).
// GUI thread only.
class CallerLookup {
public:
    enum class Way { Recorded, Proc, NotFound };
    struct Answer {
        std::string text;
        Way way = Way::NotFound;
    };

    // budget and firstBudget: for a look-up in /proc, and for the index's
    // first one.
    explicit CallerLookup(SocketCreators creators, std::string procRoot = "/proc",
                          std::chrono::microseconds budget = CallerLookupBudget,
                          std::chrono::microseconds firstBudget = CallerIndexBuildBudget);
    CallerLookup(const CallerLookup&) = delete;
    CallerLookup& operator=(const CallerLookup&) = delete;

    Answer find(const FlowKey& flow);
    // The line that says which way callers are found.
    std::string description() const;

private:
    SocketCreators creators_;
    std::string procRoot_;
    LookUpClock clock_;
    SocketOwnerIndex index_;
    std::chrono::microseconds budget_;
    std::chrono::microseconds firstBudget_;
    bool indexBuilt_ = false;
};

}  // namespace tarnwick
