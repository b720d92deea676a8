// Shell commands and files as the install tests use them: a command's exit status and its whole
// standard output, and a file's bytes.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qcp_install_test {

struct RunResult {
    int exit_code = -1;
    std::string output;
};

// Runs a shell command line and collects its standard output.
inline RunResult RunCommand(const std::string& command) {
    RunResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// For the shell; the tests' own paths and names hold no quote.
inline std::string Quoted(const std::string& text) {
    return "'" + text + "'";
}

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

inline bool HaveCommand(const std::string& tool) {
    return RunCommand("command -v " + tool + " >/dev/null 2>&1").exit_code == 0;
}

}  // namespace qcp_install_test
