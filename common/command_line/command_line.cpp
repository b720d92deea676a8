#include "command_line.h"

#include <getopt.h>

#include <algorithm>

namespace qcp_command_line {

namespace {

// Long options come back from getopt_long as this plus their index, out of the range of letters.
constexpr int first_long = 256;

// The "--name" of an argument that holds a long option, without its "=value".
std::string long_name(const std::string& arg) {
    return arg.substr(0, arg.find('='));
}

// Why getopt_long refused the long option in arg: a value given to a switch, an abbreviation of
// several options, or no such option.
std::string refused_long(const std::string& arg, std::span<const option_entry> entries) {
    const std::string name = long_name(arg).substr(2);
    if (name.empty())  // "--=x": the end of the options cannot take a value
        return "-- takes no value";
    std::vector<std::string_view> matches;
    for (const option_entry& entry : entries) {
        if (entry.name == name)
            return "--" + name + (entry.takes_value ? " needs a value" : " takes no value");
        if (entry.name.substr(0, name.size()) == name)
            matches.push_back(entry.name);
    }
    if (matches.size() == 1)  // an abbreviation of a switch, given a value
        return "--" + std::string(matches[0]) + " takes no value";
    if (matches.size() > 1) {
        std::string error = "ambiguous option --" + name + " (";
        for (size_t i = 0; i < matches.size(); ++i)
            error += (i ? ", --" : "--") + std::string(matches[i]);
        return error + ")";
    }
    return "unknown option --" + name;
}

}  // namespace

parsed_line parse(const std::vector<std::string>& args, std::span<const option_entry> entries) {
    parsed_line parsed;
    std::vector<option> longs;
    // ':' first: a missing value comes back as ':' and nothing is printed.
    std::string shorts = ":";
    for (size_t i = 0; i < entries.size(); ++i) {
        const option_entry& entry = entries[i];
        longs.push_back({entry.name.data(), entry.takes_value ? required_argument : no_argument,
                         nullptr, first_long + static_cast<int>(i)});
        if (entry.short_name != 0) {
            shorts += entry.short_name;
            if (entry.takes_value)
                shorts += ':';
        }
    }
    longs.push_back({nullptr, 0, nullptr, 0});
    // getopt_long reads NUL-terminated names: the entries' views stand in string literals.
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        names.emplace_back(entries[i].name);
        longs[i].name = names.back().c_str();
    }
    std::vector<std::string> copies = args;
    std::vector<char*> argv;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(copies.size());

    opterr = 0;
    optind = 0;  // glibc: start over, as a second parse in one process must
    while (true) {
        int index = -1;
        const int c = ::getopt_long(argc, argv.data(), shorts.c_str(), longs.data(), &index);
        if (c == -1)
            break;
        // The argument getopt_long just read (a value in the next one moves optind past it).
        const std::string last = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        if (c == '?' || c == ':') {
            const bool is_long = last.rfind("--", 0) == 0;
            if (c == ':') {
                parsed.error = "missing value for " +
                               (is_long ? long_name(last) : "-" + std::string(1, char(optopt)));
            } else if (is_long) {
                parsed.error = refused_long(last, entries);
            } else {
                parsed.error = "unknown option -" + std::string(1, static_cast<char>(optopt));
            }
            return parsed;
        }
        const option_entry* entry = nullptr;
        if (c >= first_long) {
            entry = &entries[static_cast<size_t>(c - first_long)];
        } else {
            for (const option_entry& candidate : entries) {
                if (candidate.short_name == c)
                    entry = &candidate;
            }
        }
        if (!entry) {
            parsed.error = "unknown option -" + std::string(1, static_cast<char>(c));
            return parsed;
        }
        parsed.options.push_back({entry, entry->takes_value && optarg ? optarg : ""});
    }
    for (int i = optind; i < argc; ++i)
        parsed.operands.emplace_back(argv[i]);
    return parsed;
}

std::string option_help(std::span<const option_entry> entries, size_t help_column) {
    std::string lines;
    for (size_t i = 0; i < entries.size(); ++i) {
        const option_entry& entry = entries[i];
        if (entry.help.empty())
            continue;
        std::string names = "  ";
        names += entry.short_name ? std::string("-") + entry.short_name + ", " : "    ";
        names += "--" + std::string(entry.name);
        // The options after it without help of their own share its line.
        for (size_t j = i + 1; j < entries.size() && entries[j].help.empty(); ++j)
            names += ", --" + std::string(entries[j].name);
        if (!entry.value_name.empty())
            names += " " + std::string(entry.value_name);
        lines += names;
        std::string_view help = entry.help;
        bool first = true;
        if (names.size() + 2 > help_column) {
            lines += "\n";
            first = false;
        }
        for (; !help.empty(); first = false) {
            const size_t end = std::min(help.find('\n'), help.size());
            if (first)
                lines.append(help_column - names.size(), ' ');
            else
                lines += std::string(help_column, ' ');
            lines += help.substr(0, end);
            lines += "\n";
            help.remove_prefix(std::min(end + 1, help.size()));
        }
    }
    return lines;
}

std::string usage_error(std::string_view program, std::string_view message) {
    std::string text(program);
    text += ": ";
    text += message;
    text += "\nTry '";
    text += program;
    text += " --help'.\n";
    return text;
}

}  // namespace qcp_command_line
