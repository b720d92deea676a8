// Runs a shell command line the way a user's terminal would and keeps what it printed, for tests
// of the command-line programs. The caller quotes every argument it puts into the line.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <vector>

namespace qcp_test {

struct command_result {
    int exit_code = -1;              // -1: the command could not run or ended by a signal
    std::vector<std::string> lines;  // standard output, one entry a line, without the newline
};

inline command_result run_command(const std::string& command) {
    command_result result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    std::string line;
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        line += buffer;
        if (line.back() != '\n')
            continue;  // a line longer than the buffer: keep reading it
        line.pop_back();
        result.lines.push_back(std::move(line));
        line.clear();
    }
    if (!line.empty())
        result.lines.push_back(std::move(line));
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace qcp_test
