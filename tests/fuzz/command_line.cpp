// A command line as uploader-cli and vod-service read it: the fuzz bytes, split at NUL bytes, are
// the arguments after the program's name.
// Must hold: the parser never reads past an argument; every option it hands back is a row of the
// table, a switch without a value, and every value and operand comes from an argument; on an
// error it names what was refused; a second parse in the same process reads the same (its state
// lives in getopt_long's globals and must start over); the help of the table has a line per row.
#include <string>
#include <vector>

#include "command_line.h"
#include "fuzz_support.h"

namespace {

const qcp_command_line::option_entry table[] = {
    {"settings", 0, true, "FILE", "read the settings"},
    {"private", 0, false, "", "private"},
    {"public", 0, false, "", ""},
    {"proxy", 0, true, "URL", "a proxy"},
    {"recursive", 'r', false, "", "walk"},
    {"quiet", 'q', false, "", "quiet"},
    {"transfers", 't', true, "N", "files at once"},
    {"null", '0', false, "", "NUL-separated"},
};

bool same(const qcp_command_line::parsed_line& a, const qcp_command_line::parsed_line& b) {
    if (a.error != b.error || a.operands != b.operands || a.options.size() != b.options.size())
        return false;
    for (size_t i = 0; i < a.options.size(); ++i) {
        if (a.options[i].entry != b.options[i].entry || a.options[i].value != b.options[i].value)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"program"};
    std::string arg;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            args.push_back(arg);
            arg.clear();
        } else {
            arg += static_cast<char>(data[i]);
        }
    }
    if (!arg.empty())
        args.push_back(arg);

    const qcp_command_line::parsed_line first = qcp_command_line::parse(args, table);
    // Every operand and every value is an argument or the end of one ("--opt=value", "-tN").
    const auto from_args = [&](const std::string& text) {
        for (size_t i = 1; i < args.size(); ++i) {
            if (args[i].size() >= text.size() &&
                args[i].compare(args[i].size() - text.size(), text.size(), text) == 0)
                return true;
        }
        return false;
    };
    FUZZ_CHECK(first.operands.size() < args.size());
    for (const std::string& operand : first.operands)
        FUZZ_CHECK(from_args(operand));
    for (const qcp_command_line::given_option& given : first.options) {
        FUZZ_CHECK(given.entry >= std::begin(table) && given.entry < std::end(table));
        FUZZ_CHECK(given.entry->takes_value || given.value.empty());
        FUZZ_CHECK(from_args(given.value));
    }
    if (!first.error.empty()) {
        FUZZ_CHECK(first.error.find("option") != std::string::npos ||
                   first.error.find("value") != std::string::npos);
    }
    FUZZ_CHECK(same(first, qcp_command_line::parse(args, table)));

    const std::string help = qcp_command_line::option_help(table);
    size_t lines = 0;
    for (char c : help)
        lines += c == '\n' ? 1 : 0;
    FUZZ_CHECK(lines == std::size(table) - 1);  // --private and --public share a line
    return 0;
}
