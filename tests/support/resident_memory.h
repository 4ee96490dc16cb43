#ifndef RESIDENT_MEMORY_H
#define RESIDENT_MEMORY_H

#include <unistd.h>

#include <cstdio>

// The process's resident set size in MiB, from /proc/self/statm; 0 if that
// cannot be read.
inline double residentMiB()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &size, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

#endif
