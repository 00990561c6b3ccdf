// SPDX-License-Identifier: MIT
// A host that loads two plugins (plugin.cpp, built under two names, each
// with a copy of the static library), serves a request through each side
// by side, then closes and unloads one, sees the other still serve, and
// closes and unloads that one too. Each unload must really take the plugin
// out of the process. The host then lives on past the library's thread
// park time (5 s), which a thread of an unloaded plugin would not survive,
// and must end with as many threads as it began with: none of the
// library's is left.
// Usage: plugin_host PLUGIN NAME PLUGIN NAME
#include <dirent.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "http_get.h"

namespace {

int failures = 0;

bool check(bool passed, const std::string& what) {
    std::printf("%s: %s\n", passed ? "ok" : "FAILED", what.c_str());
    std::fflush(stdout);
    if (!passed) ++failures;
    return passed;
}

int threadCount() {
    DIR* const tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
    return count;
}

struct Plugin {
    const char* path;
    std::string name;
    void* handle = nullptr;
    void* (*open)(std::uint16_t*) = nullptr;
    bool (*close)(void*) = nullptr;
    void* server = nullptr;
    std::uint16_t port = 0;

    bool load() {
        handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!check(handle != nullptr, "plugin " + name + " loads")) {
            std::printf("  %s\n", ::dlerror());
            return false;
        }
        open = reinterpret_cast<void* (*)(std::uint16_t*)>(::dlsym(handle, "plugin_open"));
        close = reinterpret_cast<bool (*)(void*)>(::dlsym(handle, "plugin_close"));
        if (!check(open != nullptr && close != nullptr,
                   "plugin " + name + " exports its functions")) {
            return false;
        }
        server = open(&port);
        return check(server != nullptr, "plugin " + name + " starts a server");
    }

    // Through the plugin's own StringMap code: the parameter it read and the
    // header it set.
    void serves() {
        bool ok = false;
        const linktest::Reply reply = linktest::httpGet(port, "/name?caller=host");
        const std::string body = linktest::bodyOf(reply, &ok);
        check(ok && body == name + " to host" &&
                  reply.bytes.find("\r\nContent-Type:text/plain\r\n") != std::string::npos,
              "plugin " + name + " serves /name?caller=host" + (ok ? "" : ": " + reply.bytes));
    }

    void unload() {
        check(close(server), "plugin " + name + " stops, waits for its connections and deletes");
        check(::dlclose(handle) == 0, "plugin " + name + " is closed");
        // Loaded still, it would come back from a load that loads nothing.
        void* const again = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
        check(again == nullptr, "plugin " + name + " has left the process");
        if (again != nullptr) ::dlclose(again);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const int own = threadCount();
    Plugin first{argv[1], argv[2]};
    Plugin second{argv[3], argv[4]};
    if (!first.load() || !second.load()) return 1;
    first.serves();
    second.serves();
    std::printf("  %d threads while both serve, %d before\n", threadCount(), own);

    first.unload();
    second.serves();
    second.unload();

    // Past the 5 s for which a library thread parks: one left in an
    // unloaded plugin would wake in code that is gone, and end the process.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    const int left = threadCount();
    check(left == own, "no library thread is left (" + std::to_string(left) + " threads, " +
                           std::to_string(own) + " before)");
    return failures == 0 ? 0 : 1;
}
