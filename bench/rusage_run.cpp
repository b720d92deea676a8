// Runs a program and reports what it cost: wall time, user and system CPU seconds and peak
// resident memory, from wait4's rusage of that child alone. The child's own output passes through.
//
// bench_rusage REPORT_FILE PROGRAM [ARGS...]
//   REPORT_FILE gets "wall_s=W user_s=U sys_s=S max_rss_kib=K exit=E"; the exit status is the
//   child's.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_rusage REPORT_FILE PROGRAM [ARGS...]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        std::perror(argv[2]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) {
        std::perror("wait4");
        return 1;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* report = std::fopen(argv[1], "w");
    if (!report) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(report, "wall_s=%.3f user_s=%.3f sys_s=%.3f max_rss_kib=%ld exit=%d\n", wall,
                 static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec / 1e6,
                 static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec / 1e6,
                 usage.ru_maxrss, exit_status);
    std::fclose(report);
    return exit_status;
}
