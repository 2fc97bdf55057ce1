// Times whole runs of commands, alternating between them so that both see
// the same machine state, and prints the median and other percentiles.
// Usage: startup_bench RUNS -- cmd1 args... -- cmd2 args...
// Each command's standard output and error go to /dev/null; "<" FILE among
// a command's arguments gives it FILE as standard input (else it has
// /dev/null). Besides wall time it reports the median CPU time (user +
// system) of the runs, which a machine shared with other work disturbs
// less, and for each command the median of its paired ratios: its run's
// wall time over the first command's in the same round.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Times {
    double wall;  // microseconds
    double cpu;
};

struct Command {
    std::vector<char*> argv;
    const char* input = "/dev/null";
};

Times runOnce(Command& cmd) {
    std::vector<char*>& argv = cmd.argv;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, cmd.input, O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    int st = 0;
    struct rusage ru {};
    wait4(pid, &st, 0, &ru);
    auto t1 = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
    return {std::chrono::duration<double, std::micro>(t1 - t0).count(), us(ru.ru_utime) + us(ru.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: startup_bench RUNS -- cmd args... [-- cmd args...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    if (runs < 1) {
        std::fprintf(stderr, "startup_bench: RUNS must be at least 1\n");
        return 2;
    }
    std::vector<Command> cmds;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            cmds.emplace_back();
            continue;
        }
        if (std::strcmp(argv[i], "<") == 0 && i + 1 < argc) {
            cmds.back().input = argv[++i];
            continue;
        }
        cmds.back().argv.push_back(argv[i]);
    }
    for (auto& c : cmds) c.argv.push_back(nullptr);
    std::vector<std::vector<double>> times(cmds.size()), cpu(cmds.size());
    for (auto& c : cmds) runOnce(c);  // warm the page cache
    for (int r = 0; r < runs; ++r)
        for (size_t i = 0; i < cmds.size(); ++i) {
            const Times t = runOnce(cmds[i]);
            times[i].push_back(t.wall);
            cpu[i].push_back(t.cpu);
        }
    std::vector<double> paired(cmds.size());
    for (size_t i = 0; i < cmds.size(); ++i) {
        std::vector<double> r;
        for (int k = 0; k < runs; ++k) r.push_back(times[i][k] / times[0][k]);
        std::sort(r.begin(), r.end());
        paired[i] = r[r.size() / 2];
    }
    double base = 0, cpuBase = 0;
    for (size_t i = 0; i < cmds.size(); ++i) {
        auto& t = times[i];
        std::sort(t.begin(), t.end());
        double med = t[t.size() / 2];
        std::sort(cpu[i].begin(), cpu[i].end());
        const double cpuMed = cpu[i][cpu[i].size() / 2];
        if (i == 0) {
            base = med;
            cpuBase = cpuMed;
        }
        std::string name;
        for (char* a : cmds[i].argv) {
            if (!a) break;
            if (!name.empty()) name += ' ';
            name += a;
        }
        std::printf("%-60s median %7.0f us  p10 %7.0f us  p90 %7.0f us  ratio %.2f  cpu %7.0f us  cpu_ratio %.2f"
                    "  paired %.2f\n",
                    name.c_str(), med, t[t.size() / 10], t[t.size() * 9 / 10], med / base, cpuMed,
                    cpuMed / cpuBase, paired[i]);
    }
    return 0;
}
