// The command line of ferok-verify and ferok-key: a command word, its own
// flags, and the help a Unix tool gives. (ferok-plugin keeps its own fixed
// command line, without these.)
//
//   TOOL                       the usage line on standard error, status 2
//   TOOL -h | --help | help    the commands, one line each, on standard output, status 0
//   TOOL help CMD | CMD -h     CMD's flags on standard output, status 0
//   TOOL --version             "TOOL VERSION" on standard output, status 0
//   TOOL typo                  "TOOL: unknown command "typo" (did you mean "type"?)" and the usage line, status 2
//   TOOL CMD -flag v stray     "TOOL CMD: unexpected argument "stray" (...)" and CMD's flags, status 2
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flagset/flagset.hpp"
#include "sink/sink.hpp"

namespace ferok::toolmain {

struct FlagSpec {
    std::string name;  // without the dash
    std::string help;
};

struct CommandSpec {
    std::string name;
    std::string summary;  // one line, for the command list
    std::vector<FlagSpec> flags;
};

struct ToolSpec {
    std::string name;       // "ferok-verify"
    std::string usageLine;  // with its line feed
    std::vector<CommandSpec> commands;
};

// A command line read: the command to run with its flags parsed, or, when
// command is null, the exit status of a line already answered in full (a
// help request, the version, a usage error).
struct ParsedCommand {
    const CommandSpec* command = nullptr;
    std::unique_ptr<StringSink> flagText;
    std::unique_ptr<flagset::FlagSet> flags;
    int status = 0;
};

// parseCommandLine reads args (the words after the program name) for tool,
// writing help and the version to out and usage errors to err. Everything
// printed that came from the command line is escaped for the terminal.
ParsedCommand parseCommandLine(const ToolSpec& tool, const std::vector<std::string>& args, Sink& out, Sink& err);

// closestWord returns the candidate nearest to word (at most two edits, or
// word a prefix of it), or "" when none is near.
std::string closestWord(const std::string& word, const std::vector<std::string>& candidates);

// The version of the tools and library, "MAJOR.MINOR.PATCH".
const char* Version();

}  // namespace ferok::toolmain
