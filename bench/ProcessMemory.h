#pragma once
// Where a process's resident memory lies, from /proc/<pid>/smaps (Linux): the private anonymous
// memory (the heap and every buffer; glibc's own count of what is in use beside it) and the
// resident pages of files by the library they belong to, grouped.
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tolvan::bench {

struct ProcessMemory {
    double residentMb = 0;
    double anonymousMb = 0;    // private anonymous: heap, arenas, thread stacks, picture buffers
    double sharedMemoryMb = 0;  // System V and memfd segments (X shared memory, GL)
    // Resident file pages by group ("Qt", "GL (Mesa, LLVM)", "codecs", "other files").
    std::vector<std::pair<std::string, double>> filesMb;

    static ProcessMemory of(pid_t pid);
    // "resident R MB: anonymous A, shared memory S, Qt q, ...".
    std::string text() const;
};

// glibc's count of the heap in use by this process (every arena) and of its large blocks
// mapped on their own, in MB.
std::pair<double, double> mallocInUseMb();

}  // namespace tolvan::bench
