#include "ProcessMemory.h"

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace tolvan::bench {

namespace {

std::string groupOf(const std::string &path) {
    const auto has = [&](const char *part) { return path.find(part) != std::string::npos; };
    if (has("libQt6") || has("/qt6/")) return "Qt";
    if (has("dri") || has("libLLVM") || has("libGL") || has("libEGL") || has("libgallium") || has("libglapi"))
        return "GL (Mesa, LLVM)";
    if (has("libavcodec") || has("libavutil") || has("libx264") || has("libvpx") || has("libyuv") || has("libswscale"))
        return "codecs";
    if (has("libgst") || has("gstreamer")) return "GStreamer";
    return "other files";
}

}  // namespace

ProcessMemory ProcessMemory::of(pid_t pid) {
    ProcessMemory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line, path;
    bool anonymous = false, shared = false;
    std::map<std::string, double> files;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (!first.empty() && first.back() != ':' && first.find('-') != std::string::npos) {
            // A mapping's header: range, permissions, offset, device, inode, path.
            std::string perms, offset, device, inode;
            fields >> perms >> offset >> device >> inode;
            std::getline(fields, path);
            path.erase(0, path.find_first_not_of(' '));
            shared = path.rfind("/SYSV", 0) == 0 || path.rfind("/memfd:", 0) == 0 || path.rfind("/dev/shm", 0) == 0;
            anonymous = !shared && (path.empty() || path[0] == '[');
            continue;
        }
        if (first != "Rss:") continue;
        double kb = 0;
        fields >> kb;
        const double mb = kb / 1024;
        m.residentMb += mb;
        if (anonymous) m.anonymousMb += mb;
        else if (shared) m.sharedMemoryMb += mb;
        else files[groupOf(path)] += mb;
    }
    for (const auto &[group, mb] : files) m.filesMb.emplace_back(group, mb);
    return m;
}

std::string ProcessMemory::text() const {
    char head[160];
    std::snprintf(head, sizeof head, "resident %.0f MB: anonymous %.0f, shared memory %.0f", residentMb, anonymousMb,
                  sharedMemoryMb);
    std::string text = head;
    for (const auto &[group, mb] : filesMb) {
        char part[80];
        std::snprintf(part, sizeof part, ", %s %.0f", group.c_str(), mb);
        text += part;
    }
    return text;
}

std::pair<double, double> mallocInUseMb() {
    const struct mallinfo2 info = mallinfo2();
    return {static_cast<double>(info.uordblks) / 1048576.0, static_cast<double>(info.hblkhd) / 1048576.0};
}

}  // namespace tolvan::bench
