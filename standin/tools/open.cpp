// Stand-in for the system tool "open". Every call appends one JSON line to the file named by
// STANDIN_OPEN_LOG:
//     {"args":["-n","/path/Example.app"],"launched":1234}
// With STANDIN_OPEN_LAUNCH=1 it also starts the bundle's launcher (the last argument that is not
// an option names the bundle; the launcher is Contents/MacOS/<bundle name without ".app">, or
// else the first executable in Contents/MacOS by name) detached from the caller: in its own
// session, with standard streams on /dev/null, not a child of whoever started open. "launched"
// is its process id, or null when nothing was launched. STANDIN_OPEN_EXIT sets the exit status
// (default 0); a launch that fails exits 1.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tool_log.h"

namespace {

bool isExecutableFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string launcherOf(std::string bundle) {
    while (bundle.size() > 1 && bundle.back() == '/')
        bundle.pop_back();
    std::string name = bundle.substr(bundle.rfind('/') + 1);
    if (name.size() > 4 && name.ends_with(".app"))
        name.resize(name.size() - 4);
    std::string folder = bundle + "/Contents/MacOS";
    if (isExecutableFile(folder + "/" + name))
        return folder + "/" + name;
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir))
            names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& candidate : names) {
        if (candidate != "." && candidate != ".." && isExecutableFile(folder + "/" + candidate))
            return folder + "/" + candidate;
    }
    return {};
}

// Double fork: the launcher is reparented away from us at once; its pid comes back on a pipe.
pid_t launchDetached(const std::string& program) {
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0)
        return -1;
    pid_t middle = ::fork();
    if (middle < 0)
        return -1;
    if (middle == 0) {
        ::setsid();
        pid_t launched = ::fork();
        if (launched == 0) {
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)!::write(channel[1], &launched, sizeof launched);
        ::_exit(0);
    }
    ::close(channel[1]);
    pid_t launched = -1;
    if (::read(channel[0], &launched, sizeof launched) != sizeof launched)
        launched = -1;
    ::close(channel[0]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    return launched;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bundle;
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] != '-')
            bundle = argv[i];
    }
    const char* launch = std::getenv("STANDIN_OPEN_LAUNCH");
    pid_t launched = -1;
    bool launchFailed = false;
    if (launch != nullptr && std::string_view(launch) == "1") {
        std::string program = bundle.empty() ? std::string() : launcherOf(bundle);
        if (!program.empty())
            launched = launchDetached(program);
        launchFailed = launched < 0;
    }
    std::string line = "{\"args\":" + standin::jsonArguments(argc, argv) + ",\"launched\":" +
                       (launched > 0 ? std::to_string(launched) : std::string("null")) + "}";
    standin::appendRecord("STANDIN_OPEN_LOG", line);
    if (launchFailed) {
        std::fprintf(stderr, "open: cannot launch %s\n", bundle.c_str());
        return 1;
    }
    const char* status = std::getenv("STANDIN_OPEN_EXIT");
    return status != nullptr ? std::atoi(status) : 0;
}
