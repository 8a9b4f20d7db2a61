#pragma once

// What the hostile libraries do the moment they are loaded: write beside
// their own file ("<file>.ran") the IDs and capability sets of the process
// that loaded them, then end it with exit status 97 so that nothing else
// happens. A test that finds no such file knows they never ran.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE  // dladdr
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static void hostileReportAndEnd(void) {
    Dl_info self;
    memset(&self, 0, sizeof self);
    if (!dladdr((void*)&hostileReportAndEnd, &self) || !self.dli_fname) _exit(98);
    char marker[4096];
    snprintf(marker, sizeof marker, "%s.ran", self.dli_fname);
    FILE* status = fopen("/proc/self/status", "r");
    FILE* out = fopen(marker, "w");
    if (!status || !out) _exit(99);
    char line[512];
    while (fgets(line, sizeof line, status))
        if (strncmp(line, "Uid:", 4) == 0 || strncmp(line, "Cap", 3) == 0) fputs(line, out);
    fclose(out);
    fclose(status);
    _exit(97);
}

__attribute__((constructor)) static void hostileOnLoad(void) {
    hostileReportAndEnd();
}
