// The command line of uploader-cli and vod-service, read one way for both: getopt_long's rules
// (bundled short options "-rq", "--opt=value" and "--opt value", "-x value" and "-xvalue", "--"
// ending the options, options and operands in any order), one form of error, one layout of
// --help. No dependencies, so that the service, which shares no code with the engine, can use it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qcp_command_line {

// One option: its long name (without "--"), its short letter (0: none), whether it takes a value,
// and its lines in --help.
struct option_entry {
    std::string_view name;
    char short_name = 0;
    bool takes_value = false;
    // Left in --help after the names ("FILE" gives "--settings FILE"); empty for a switch.
    std::string_view value_name;
    // Right in --help; lines apart by '\n', each after the first under the first. An option with
    // an empty help shares the line of the option before it ("--private, --public").
    std::string_view help;
};

// An option as given, in order.
struct given_option {
    const option_entry* entry;
    std::string value;  // empty for a switch
};

struct parsed_line {
    std::vector<given_option> options;
    std::vector<std::string> operands;  // the arguments that are no options, in order
    // Empty when every argument was taken; else what is wrong: "unknown option --x",
    // "missing value for --x", "--x takes no value", "ambiguous option --p (--private,
    // --public)".
    std::string error;
};

// Reads args (the program's name first) by the entries. Not thread-safe: getopt_long keeps its
// state in globals.
parsed_line parse(const std::vector<std::string>& args, std::span<const option_entry> entries);

// The lines of --help for the entries: "  -s, --name VALUE" (or "      --name VALUE" without a
// letter), the help from column help_column on, a name too long for that column on a line of
// its own.
std::string option_help(std::span<const option_entry> entries, size_t help_column = 30);

// What a program prints on standard error for a usage error: "PROGRAM: MESSAGE" and a line that
// points to --help.
std::string usage_error(std::string_view program, std::string_view message);

}  // namespace qcp_command_line
