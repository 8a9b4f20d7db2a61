/*
 * A test double of the packet driver's user-mode library: a WinDivert.dll
 * with the same 30 exported functions, for a program that runs under Wine
 * (where no driver loads). It plays the driver's part from a script and
 * records what the program does:
 *
 *   - Handles open and close as the program asks; each keeps its filter and
 *     priority. A packet a program "sends" goes to the open handle of the
 *     highest priority whose filter it matches, as the driver diverts it;
 *     a packet a handle sends back goes on to the handles of lower priority,
 *     and from the last to the wire. Filters are judged by the real
 *     library's own evaluation (WinDivertReal.dll beside this one), as are
 *     all the helper functions.
 *   - Reading is overlapped or not, one packet or a batch at a time, as
 *     the real library does.
 *
 * The script (file named by TARNWICK_TEST_DRIVER_SCRIPT) runs on a thread
 * of its own, from the first handle opened on. One step per line:
 *
 *   packet FILE [inbound] [loopback] [if=N.M]   a program sends the packet
 *                                               in FILE (raw IP bytes)
 *   await-open N        until N handles have been opened in all
 *   await-close N       until N handles have been closed in all
 *   await-wire N        until N packets have reached the wire
 *   await-inbound N     until N packets have been injected inbound
 *   await-file PATH     until the file PATH exists (the test's own sign
 *                       that it has done its part; up to 120 s)
 *   hold                packets diverted from now on wait in their handle's
 *                       queue, not handed to a read under way...
 *   release             ...until this: the next read takes them together
 *   refuse-open ERROR   (read at once) every WinDivertOpen fails with ERROR
 *
 * The record (file named by TARNWICK_TEST_DRIVER_LOG), one event a line:
 *
 *   open H priority=P flags=F filter=TEXT
 *   open-refused ERROR
 *   divert H HEX        a packet queued for handle H
 *   sendex H packets=N  one call that sends N packets back, each then as:
 *   send H out|in loopback=0|1 if=N.M HEX    a packet handle H injected
 *   wire HEX            a packet that left the machine
 *   inbound HEX         a packet injected toward a local socket
 *   shutdown H HOW
 *   close H queued=N    (N packets it held and never handed out)
 *   timeout STEP        an await step that waited in vain (20 s)
 *   script-end
 *
 * Both are read again whenever a handle opens while none is open: one
 * process can run several sessions, each with its own script and record
 * (and its handles counted from 1 again). With neither variable set it
 * records nothing and runs no script: the benchmark uses it that way, as
 * the sender itself (a packet one handle sends goes on to the handles of
 * lower priority, as a program's packet would).
 */

#define WINDIVERTEXPORT extern __declspec(dllexport)
#include "windivert.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_HANDLES 128
#define MAX_QUEUED 1024
#define AWAIT_MS 20000
#define STATUS_SUCCESS_VALUE 0
#define STATUS_PENDING_VALUE 0x103
#define STATUS_CANCELLED_VALUE 0xC0000120
#define STATUS_PIPE_EMPTY_VALUE 0xC00000D9

typedef struct {
    UINT8 *bytes;
    UINT length;
    WINDIVERT_ADDRESS address;
} Packet;

typedef struct {
    VOID *buffer;
    UINT bufferLength;
    UINT *addrLen;
    WINDIVERT_ADDRESS *addresses;
    LPOVERLAPPED overlapped;
} PendingRead;

typedef struct {
    int used;
    int closed;
    int recvShut;
    int id;
    INT16 priority;
    char *filter; /* compiled object */
    Packet queue[MAX_QUEUED];
    int head;
    int count;
    int hasPending;
    PendingRead pending;
    HANDLE readable; /* for blocking reads */
} DoubleHandle;

static CRITICAL_SECTION lock;
static INIT_ONCE initOnce = INIT_ONCE_STATIC_INIT;
static HMODULE real;
static FILE *logFile;
static char scriptPath[MAX_PATH];
static DWORD refuseError;
static DoubleHandle handles[MAX_HANDLES];
static int opened, closedCount, wired, inbound;
static int holding;
static HANDLE changed; /* pulsed whenever a count above changes */
static HANDLE scriptThread;

/* --- the real library, for filters and helpers ---------------------------- */

static FARPROC realFunction(const char *name) {
    if (!real) {
        wchar_t path[MAX_PATH];
        HMODULE self = NULL;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           (LPCWSTR)(void *)realFunction, &self);
        DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
        while (n > 0 && path[n - 1] != L'\\') --n;
        path[n] = 0;
        wcscat(path, L"WinDivertReal.dll");
        real = LoadLibraryW(path);
        if (!real) {
            fprintf(stderr, "driver double: WinDivertReal.dll is missing beside WinDivert.dll\n");
            ExitProcess(97);
        }
    }
    return GetProcAddress(real, name);
}

#define REAL(name) ((name##_type)(void *)realFunction(#name))

typedef BOOL (*WinDivertHelperEvalFilter_type)(const char *, const VOID *, UINT, const WINDIVERT_ADDRESS *);
typedef BOOL (*WinDivertHelperCompileFilter_type)(const char *, WINDIVERT_LAYER, char *, UINT, const char **, UINT *);

/* --- the record ------------------------------------------------------------ */

static void logLine(const char *format, ...) {
    if (!logFile) return;
    va_list args;
    va_start(args, format);
    vfprintf(logFile, format, args);
    va_end(args);
    fputc('\n', logFile);
    fflush(logFile);
}

static void logPacket(const char *prefix, const UINT8 *bytes, UINT length) {
    if (!logFile) return;
    fputs(prefix, logFile);
    for (UINT i = 0; i < length; ++i) fprintf(logFile, "%02x", bytes[i]);
    fputc('\n', logFile);
    fflush(logFile);
}

static void initialise(void) {
    InitializeCriticalSection(&lock);
    changed = CreateEventW(NULL, TRUE, FALSE, NULL);
}

static int anyHandleOpen(void) {
    for (int i = 0; i < MAX_HANDLES; ++i)
        if (handles[i].used) return 1;
    return 0;
}

/* A new session: the variables read again, the counts from 0. Called with
   the lock. */
static void startSession(void) {
    if (logFile) fclose(logFile);
    logFile = NULL;
    scriptPath[0] = 0;
    refuseError = 0;
    opened = closedCount = wired = inbound = 0;
    holding = 0;
    char value[MAX_PATH];
    DWORD n = GetEnvironmentVariableA("TARNWICK_TEST_DRIVER_LOG", value, sizeof value);
    if (n > 0 && n < sizeof value) logFile = fopen(value, "ab");
    n = GetEnvironmentVariableA("TARNWICK_TEST_DRIVER_SCRIPT", value, sizeof value);
    if (n > 0 && n < sizeof value) {
        strcpy(scriptPath, value);
        FILE *f = fopen(scriptPath, "rb");
        if (f) {
            char line[1024];
            while (fgets(line, sizeof line, f))
                if (strncmp(line, "refuse-open ", 12) == 0) refuseError = (DWORD)strtoul(line + 12, NULL, 10);
            fclose(f);
        }
    }
}

static BOOL CALLBACK initialiseOnce(PINIT_ONCE once, PVOID parameter, PVOID *context) {
    (void)once;
    (void)parameter;
    (void)context;
    initialise();
    return TRUE;
}

static void ensureInitialised(void) { InitOnceExecuteOnce(&initOnce, initialiseOnce, NULL, NULL); }

static void signalChange(void) {
    SetEvent(changed);
}

/* --- handles and routing ---------------------------------------------------- */

static DoubleHandle *lookUp(HANDLE handle) {
    INT_PTR index = (INT_PTR)handle - 0x1000;
    if (index < 0 || index >= MAX_HANDLES || !handles[index].used || handles[index].closed) return NULL;
    return &handles[index];
}

static UINT packetLengthAt(const UINT8 *bytes, UINT available) {
    if (available < 1) return 0;
    if ((bytes[0] >> 4) == 4 && available >= 20) {
        UINT total = ((UINT)bytes[2] << 8) | bytes[3];
        return total <= available ? total : 0;
    }
    if ((bytes[0] >> 4) == 6 && available >= 40) {
        UINT total = 40 + (((UINT)bytes[4] << 8) | bytes[5]);
        return total <= available ? total : 0;
    }
    return 0;
}

/* Hands queued packets to a waiting overlapped read. Called with the lock. */
static void completePending(DoubleHandle *h) {
    if (!h->hasPending) return;
    PendingRead *r = &h->pending;
    if (h->count == 0) {
        if (!h->recvShut) return;
        h->hasPending = 0;
        *r->addrLen = 0;
        r->overlapped->InternalHigh = 0;
        MemoryBarrier();
        r->overlapped->Internal = STATUS_PIPE_EMPTY_VALUE;
        SetEvent(r->overlapped->hEvent);
        return;
    }
    UINT maxPackets = *r->addrLen / sizeof(WINDIVERT_ADDRESS);
    UINT used = 0, n = 0;
    while (h->count > 0 && n < maxPackets) {
        Packet *p = &h->queue[h->head];
        if (used + p->length > r->bufferLength) break;
        memcpy((UINT8 *)r->buffer + used, p->bytes, p->length);
        r->addresses[n] = p->address;
        used += p->length;
        ++n;
        free(p->bytes);
        h->head = (h->head + 1) % MAX_QUEUED;
        --h->count;
    }
    h->hasPending = 0;
    *r->addrLen = n * (UINT)sizeof(WINDIVERT_ADDRESS);
    r->overlapped->InternalHigh = used;
    MemoryBarrier();
    r->overlapped->Internal = STATUS_SUCCESS_VALUE;
    SetEvent(r->overlapped->hEvent);
}

/* A packet on its way out (or in) below the given priority: the next handle
   whose filter matches takes it; else it leaves. Called with the lock. */
static void route(const UINT8 *bytes, UINT length, const WINDIVERT_ADDRESS *address, int belowPriority,
                  INT16 priority) {
    DoubleHandle *best = NULL;
    for (int i = 0; i < MAX_HANDLES; ++i) {
        DoubleHandle *h = &handles[i];
        if (!h->used || h->closed || h->recvShut) continue;
        if (belowPriority && h->priority >= priority) continue;
        if (best && h->priority <= best->priority) continue;
        WINDIVERT_ADDRESS a = *address;
        a.Layer = WINDIVERT_LAYER_NETWORK;
        if (REAL(WinDivertHelperEvalFilter)(h->filter, bytes, length, &a)) best = h;
    }
    if (best && best->count < MAX_QUEUED) {
        Packet *p = &best->queue[(best->head + best->count) % MAX_QUEUED];
        p->bytes = (UINT8 *)malloc(length);
        memcpy(p->bytes, bytes, length);
        p->length = length;
        p->address = *address;
        p->address.Layer = WINDIVERT_LAYER_NETWORK;
        p->address.Impostor = 0;
        ++best->count;
        char prefix[32];
        snprintf(prefix, sizeof prefix, "divert %d ", best->id);
        logPacket(prefix, bytes, length);
        if (!holding) completePending(best);
        SetEvent(best->readable);
        return;
    }
    if (address->Outbound) {
        ++wired;
        logPacket("wire ", bytes, length);
    } else {
        ++inbound;
        logPacket("inbound ", bytes, length);
    }
    /* Only a script waits for counts (setting an event is a call into the
       Wine server, which would be most of what the benchmark measures). */
    if (scriptPath[0]) signalChange();
}

/* --- the script --------------------------------------------------------------- */

static int readPacketFile(const char *path, UINT8 **bytes, UINT *length) {
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    UINT8 *buffer = (UINT8 *)malloc(WINDIVERT_MTU_MAX);
    size_t n = fread(buffer, 1, WINDIVERT_MTU_MAX, f);
    fclose(f);
    *bytes = buffer;
    *length = (UINT)n;
    return 1;
}

static int currentCount(const char *what) {
    if (strcmp(what, "await-open") == 0) return opened;
    if (strcmp(what, "await-close") == 0) return closedCount;
    if (strcmp(what, "await-wire") == 0) return wired;
    if (strcmp(what, "await-inbound") == 0) return inbound;
    return -1;
}

static DWORD WINAPI runScript(LPVOID unused) {
    (void)unused;
    FILE *f = fopen(scriptPath, "rb");
    if (!f) {
        logLine("script-missing %s", scriptPath);
        return 0;
    }
    char line[1024];
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char *word = strtok(line, " ");
        if (!word || word[0] == '#') continue;
        if (strcmp(word, "packet") == 0) {
            char *path = strtok(NULL, " ");
            UINT8 *bytes = NULL;
            UINT length = 0;
            if (!path || !readPacketFile(path, &bytes, &length)) {
                logLine("packet-missing %s", path ? path : "");
                continue;
            }
            WINDIVERT_ADDRESS address;
            memset(&address, 0, sizeof address);
            address.Layer = WINDIVERT_LAYER_NETWORK;
            address.Event = WINDIVERT_EVENT_NETWORK_PACKET;
            address.Outbound = 1;
            address.IPv6 = length > 0 && (bytes[0] >> 4) == 6;
            address.IPChecksum = 1;
            address.TCPChecksum = 1;
            address.UDPChecksum = 1;
            for (char *option = strtok(NULL, " "); option; option = strtok(NULL, " ")) {
                if (strcmp(option, "inbound") == 0) address.Outbound = 0;
                else if (strcmp(option, "loopback") == 0) address.Loopback = 1;
                else if (strncmp(option, "if=", 3) == 0) {
                    char *dot = NULL;
                    address.Network.IfIdx = (UINT32)strtoul(option + 3, &dot, 10);
                    if (dot && *dot == '.') address.Network.SubIfIdx = (UINT32)strtoul(dot + 1, NULL, 10);
                }
            }
            EnterCriticalSection(&lock);
            route(bytes, length, &address, 0, 0);
            LeaveCriticalSection(&lock);
            free(bytes);
        } else if (strcmp(word, "hold") == 0) {
            EnterCriticalSection(&lock);
            holding = 1;
            LeaveCriticalSection(&lock);
        } else if (strcmp(word, "release") == 0) {
            EnterCriticalSection(&lock);
            holding = 0;
            for (int i = 0; i < MAX_HANDLES; ++i)
                if (handles[i].used && !handles[i].closed) completePending(&handles[i]);
            LeaveCriticalSection(&lock);
        } else if (strcmp(word, "await-file") == 0) {
            char *path = strtok(NULL, "");
            DWORD start = GetTickCount();
            while (path && GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES) {
                if (GetTickCount() - start >= AWAIT_MS * 6) {
                    logLine("timeout await-file %s", path);
                    break;
                }
                Sleep(20);
            }
        } else if (currentCount(word) >= 0) {
            char *number = strtok(NULL, " ");
            int wanted = number ? atoi(number) : 0;
            DWORD start = GetTickCount();
            for (;;) {
                EnterCriticalSection(&lock);
                int now = currentCount(word);
                ResetEvent(changed);
                LeaveCriticalSection(&lock);
                if (now >= wanted) break;
                DWORD spent = GetTickCount() - start;
                if (spent >= AWAIT_MS) {
                    logLine("timeout %s %d (at %d)", word, wanted, now);
                    break;
                }
                WaitForSingleObject(changed, 50);
            }
        }
    }
    fclose(f);
    logLine("script-end");
    return 0;
}

/* --- the driver's functions ------------------------------------------------------ */

HANDLE WinDivertOpen(const char *filter, WINDIVERT_LAYER layer, INT16 priority, UINT64 flags) {
    ensureInitialised();
    EnterCriticalSection(&lock);
    if (!anyHandleOpen()) {
        /* The last session's script has ended, or ends now. */
        HANDLE previous = scriptThread;
        scriptThread = NULL;
        LeaveCriticalSection(&lock);
        if (previous) {
            WaitForSingleObject(previous, AWAIT_MS * 4);
            CloseHandle(previous);
        }
        EnterCriticalSection(&lock);
        startSession();
    }
    if (refuseError) {
        logLine("open-refused %lu", (unsigned long)refuseError);
        LeaveCriticalSection(&lock);
        SetLastError(refuseError);
        return INVALID_HANDLE_VALUE;
    }
    char object[8192];
    const char *error = NULL;
    UINT position = 0;
    if (layer != WINDIVERT_LAYER_NETWORK ||
        !REAL(WinDivertHelperCompileFilter)(filter, layer, object, sizeof object, &error, &position)) {
        logLine("open-invalid %s at %u: %s", error ? error : "layer", position, filter);
        LeaveCriticalSection(&lock);
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    int index = -1;
    for (int i = 0; i < MAX_HANDLES; ++i)
        if (!handles[i].used) {
            index = i;
            break;
        }
    if (index < 0) {
        LeaveCriticalSection(&lock);
        SetLastError(ERROR_TOO_MANY_OPEN_FILES);
        return INVALID_HANDLE_VALUE;
    }
    DoubleHandle *h = &handles[index];
    memset(h, 0, sizeof *h);
    h->used = 1;
    h->id = ++opened;
    h->priority = priority;
    h->filter = _strdup(object);
    h->readable = CreateEventW(NULL, FALSE, FALSE, NULL);
    logLine("open %d priority=%d flags=%llu filter=%s", h->id, (int)priority, (unsigned long long)flags, filter);
    if (h->id == 1 && scriptPath[0]) scriptThread = CreateThread(NULL, 0, runScript, NULL, 0, NULL);
    signalChange();
    LeaveCriticalSection(&lock);
    return (HANDLE)(INT_PTR)(0x1000 + index);
}

BOOL WinDivertRecvEx(HANDLE handle, VOID *pPacket, UINT packetLen, UINT *pRecvLen, UINT64 flags,
                     WINDIVERT_ADDRESS *pAddr, UINT *pAddrLen, LPOVERLAPPED lpOverlapped) {
    (void)flags;
    UINT addrBytes = pAddrLen ? *pAddrLen : (UINT)sizeof(WINDIVERT_ADDRESS);
    for (;;) {
        EnterCriticalSection(&lock);
        DoubleHandle *h = lookUp(handle);
        if (!h) {
            LeaveCriticalSection(&lock);
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        if ((h->count > 0 && (!holding || h->recvShut)) || h->recvShut) {
            if (h->count == 0) {
                LeaveCriticalSection(&lock);
                SetLastError(ERROR_NO_DATA);
                return FALSE;
            }
            UINT maxPackets = addrBytes / sizeof(WINDIVERT_ADDRESS);
            UINT used = 0, n = 0;
            while (h->count > 0 && n < maxPackets) {
                Packet *p = &h->queue[h->head];
                if (used + p->length > packetLen) break;
                memcpy((UINT8 *)pPacket + used, p->bytes, p->length);
                pAddr[n] = p->address;
                used += p->length;
                ++n;
                free(p->bytes);
                h->head = (h->head + 1) % MAX_QUEUED;
                --h->count;
            }
            LeaveCriticalSection(&lock);
            if (pRecvLen) *pRecvLen = used;
            if (pAddrLen) *pAddrLen = n * (UINT)sizeof(WINDIVERT_ADDRESS);
            if (lpOverlapped) {
                lpOverlapped->InternalHigh = used;
                lpOverlapped->Internal = STATUS_SUCCESS_VALUE;
                if (lpOverlapped->hEvent) SetEvent(lpOverlapped->hEvent);
            }
            return TRUE;
        }
        if (lpOverlapped) {
            if (!pAddrLen) {
                LeaveCriticalSection(&lock);
                SetLastError(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
            h->hasPending = 1;
            h->pending.buffer = pPacket;
            h->pending.bufferLength = packetLen;
            h->pending.addrLen = pAddrLen;
            h->pending.addresses = pAddr;
            h->pending.overlapped = lpOverlapped;
            lpOverlapped->Internal = STATUS_PENDING_VALUE;
            lpOverlapped->InternalHigh = 0;
            ResetEvent(lpOverlapped->hEvent);
            LeaveCriticalSection(&lock);
            SetLastError(ERROR_IO_PENDING);
            return FALSE;
        }
        HANDLE readable = h->readable;
        LeaveCriticalSection(&lock);
        WaitForSingleObject(readable, 100);
    }
}

BOOL WinDivertRecv(HANDLE handle, VOID *pPacket, UINT packetLen, UINT *pRecvLen, WINDIVERT_ADDRESS *pAddr) {
    WINDIVERT_ADDRESS ignored;
    UINT addrLen = sizeof(WINDIVERT_ADDRESS);
    return WinDivertRecvEx(handle, pPacket, packetLen, pRecvLen, 0, pAddr ? pAddr : &ignored, &addrLen, NULL);
}

BOOL WinDivertSendEx(HANDLE handle, const VOID *pPacket, UINT packetLen, UINT *pSendLen, UINT64 flags,
                     const WINDIVERT_ADDRESS *pAddr, UINT addrLen, LPOVERLAPPED lpOverlapped) {
    (void)flags;
    EnterCriticalSection(&lock);
    DoubleHandle *h = lookUp(handle);
    if (!h) {
        LeaveCriticalSection(&lock);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    UINT count = addrLen / sizeof(WINDIVERT_ADDRESS);
    logLine("sendex %d packets=%u", h->id, count);
    const UINT8 *at = (const UINT8 *)pPacket;
    UINT left = packetLen;
    for (UINT i = 0; i < count; ++i) {
        UINT length = packetLengthAt(at, left);
        if (length == 0) {
            logLine("send-malformed %d", h->id);
            LeaveCriticalSection(&lock);
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (logFile) {
            char prefix[96];
            snprintf(prefix, sizeof prefix, "send %d %s loopback=%u if=%u.%u ", h->id,
                     pAddr[i].Outbound ? "out" : "in", (unsigned)pAddr[i].Loopback,
                     (unsigned)pAddr[i].Network.IfIdx, (unsigned)pAddr[i].Network.SubIfIdx);
            logPacket(prefix, at, length);
        }
        route(at, length, &pAddr[i], 1, h->priority);
        at += length;
        left -= length;
    }
    LeaveCriticalSection(&lock);
    if (pSendLen) *pSendLen = packetLen - left;
    if (lpOverlapped) {
        lpOverlapped->InternalHigh = packetLen - left;
        lpOverlapped->Internal = STATUS_SUCCESS_VALUE;
        if (lpOverlapped->hEvent) SetEvent(lpOverlapped->hEvent);
    }
    return TRUE;
}

BOOL WinDivertSend(HANDLE handle, const VOID *pPacket, UINT packetLen, UINT *pSendLen, const WINDIVERT_ADDRESS *pAddr) {
    return WinDivertSendEx(handle, pPacket, packetLen, pSendLen, 0, pAddr, sizeof(WINDIVERT_ADDRESS), NULL);
}

BOOL WinDivertShutdown(HANDLE handle, WINDIVERT_SHUTDOWN how) {
    EnterCriticalSection(&lock);
    DoubleHandle *h = lookUp(handle);
    if (!h) {
        LeaveCriticalSection(&lock);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    logLine("shutdown %d %d", h->id, (int)how);
    if (how & WINDIVERT_SHUTDOWN_RECV) {
        h->recvShut = 1;
        completePending(h);
        SetEvent(h->readable);
    }
    LeaveCriticalSection(&lock);
    return TRUE;
}

BOOL WinDivertClose(HANDLE handle) {
    EnterCriticalSection(&lock);
    DoubleHandle *h = lookUp(handle);
    if (!h) {
        LeaveCriticalSection(&lock);
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    logLine("close %d queued=%d", h->id, h->count);
    while (h->count > 0) {
        free(h->queue[h->head].bytes);
        h->head = (h->head + 1) % MAX_QUEUED;
        --h->count;
    }
    if (h->hasPending) {
        h->hasPending = 0;
        h->pending.overlapped->InternalHigh = 0;
        MemoryBarrier();
        h->pending.overlapped->Internal = STATUS_CANCELLED_VALUE;
        SetEvent(h->pending.overlapped->hEvent);
    }
    h->closed = 1;
    h->used = 0;
    free(h->filter);
    h->filter = NULL;
    CloseHandle(h->readable);
    ++closedCount;
    signalChange();
    LeaveCriticalSection(&lock);
    return TRUE;
}

BOOL WinDivertSetParam(HANDLE handle, WINDIVERT_PARAM param, UINT64 value) {
    EnterCriticalSection(&lock);
    DoubleHandle *h = lookUp(handle);
    if (h) logLine("param %d %d=%llu", h->id, (int)param, (unsigned long long)value);
    LeaveCriticalSection(&lock);
    if (!h) SetLastError(ERROR_INVALID_HANDLE);
    return h != NULL;
}

BOOL WinDivertGetParam(HANDLE handle, WINDIVERT_PARAM param, UINT64 *pValue) {
    EnterCriticalSection(&lock);
    DoubleHandle *h = lookUp(handle);
    LeaveCriticalSection(&lock);
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    switch (param) {
        case WINDIVERT_PARAM_VERSION_MAJOR: *pValue = 2; break;
        case WINDIVERT_PARAM_VERSION_MINOR: *pValue = 2; break;
        default: *pValue = 0; break;
    }
    return TRUE;
}

/* --- the helpers: the real library's own -------------------------------------------- */

#define FORWARD(result, name, params, args)            \
    typedef result(*name##_type) params;               \
    result name params { return REAL(name) args; }
#define FORWARD_VOID(name, params, args)               \
    typedef void(*name##_type) params;                 \
    void name params { REAL(name) args; }

FORWARD(UINT64, WinDivertHelperHashPacket, (const VOID *pPacket, UINT packetLen, UINT64 seed),
        (pPacket, packetLen, seed))
FORWARD(BOOL, WinDivertHelperParsePacket,
        (const VOID *pPacket, UINT packetLen, PWINDIVERT_IPHDR *ppIpHdr, PWINDIVERT_IPV6HDR *ppIpv6Hdr,
         UINT8 *pProtocol, PWINDIVERT_ICMPHDR *ppIcmpHdr, PWINDIVERT_ICMPV6HDR *ppIcmpv6Hdr,
         PWINDIVERT_TCPHDR *ppTcpHdr, PWINDIVERT_UDPHDR *ppUdpHdr, PVOID *ppData, UINT *pDataLen, PVOID *ppNext,
         UINT *pNextLen),
        (pPacket, packetLen, ppIpHdr, ppIpv6Hdr, pProtocol, ppIcmpHdr, ppIcmpv6Hdr, ppTcpHdr, ppUdpHdr, ppData,
         pDataLen, ppNext, pNextLen))
FORWARD(BOOL, WinDivertHelperParseIPv4Address, (const char *addrStr, UINT32 *pAddr), (addrStr, pAddr))
FORWARD(BOOL, WinDivertHelperParseIPv6Address, (const char *addrStr, UINT32 *pAddr), (addrStr, pAddr))
FORWARD(BOOL, WinDivertHelperFormatIPv4Address, (UINT32 addr, char *buffer, UINT bufLen), (addr, buffer, bufLen))
FORWARD(BOOL, WinDivertHelperFormatIPv6Address, (const UINT32 *pAddr, char *buffer, UINT bufLen),
        (pAddr, buffer, bufLen))
FORWARD(BOOL, WinDivertHelperCalcChecksums, (VOID *pPacket, UINT packetLen, WINDIVERT_ADDRESS *pAddr, UINT64 flags),
        (pPacket, packetLen, pAddr, flags))
FORWARD(BOOL, WinDivertHelperDecrementTTL, (VOID *pPacket, UINT packetLen), (pPacket, packetLen))
BOOL WinDivertHelperCompileFilter(const char *filter, WINDIVERT_LAYER layer, char *object, UINT objLen,
                                  const char **errorStr, UINT *errorPos) {
    return REAL(WinDivertHelperCompileFilter)(filter, layer, object, objLen, errorStr, errorPos);
}
BOOL WinDivertHelperEvalFilter(const char *filter, const VOID *pPacket, UINT packetLen, const WINDIVERT_ADDRESS *pAddr) {
    return REAL(WinDivertHelperEvalFilter)(filter, pPacket, packetLen, pAddr);
}
FORWARD(BOOL, WinDivertHelperFormatFilter, (const char *filter, WINDIVERT_LAYER layer, char *buffer, UINT bufLen),
        (filter, layer, buffer, bufLen))
FORWARD(UINT16, WinDivertHelperNtohs, (UINT16 x), (x))
FORWARD(UINT16, WinDivertHelperHtons, (UINT16 x), (x))
FORWARD(UINT32, WinDivertHelperNtohl, (UINT32 x), (x))
FORWARD(UINT32, WinDivertHelperHtonl, (UINT32 x), (x))
FORWARD(UINT64, WinDivertHelperNtohll, (UINT64 x), (x))
FORWARD(UINT64, WinDivertHelperHtonll, (UINT64 x), (x))
FORWARD_VOID(WinDivertHelperNtohIPv6Address, (const UINT *inAddr, UINT *outAddr), (inAddr, outAddr))
FORWARD_VOID(WinDivertHelperHtonIPv6Address, (const UINT *inAddr, UINT *outAddr), (inAddr, outAddr))
FORWARD_VOID(WinDivertHelperNtohIpv6Address, (const UINT *inAddr, UINT *outAddr), (inAddr, outAddr))
FORWARD_VOID(WinDivertHelperHtonIpv6Address, (const UINT *inAddr, UINT *outAddr), (inAddr, outAddr))
