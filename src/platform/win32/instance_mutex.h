#pragma once

// The named object that marks a program file as running on this machine: a
// mutex in the Global\ namespace (one for every session), named after the
// program's file name (in capitals: Windows file names ignore case), with a
// security descriptor that only administrators and the system may use and
// that names the administrators as its owner. Only an elevated process can
// make it so; an object of that name that somebody else made (to keep the
// program from starting) does not count as a running instance.

#include <string>

#include "platform/os_services.h"

namespace tarnwick {

struct InstanceMutex {
    InstanceClaim claim = InstanceClaim::Unavailable;
    // Held: the mutex's handle, to keep open while the program runs.
    void* handle = nullptr;
};

std::wstring instanceMutexName(const std::string& programFileName);

InstanceMutex takeInstanceMutex(const std::string& programFileName);

}  // namespace tarnwick
