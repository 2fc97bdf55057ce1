/*
 * Reads a tool's command line against its ToolSpec and either answers it fully or hands back the
 * command to run. parseCommandLine handles bare, help and version words itself, looks the first
 * word up among the commands, then builds a FlagSet from that command's FlagSpecs and parses the
 * remaining words. Flag output goes to a StringSink so it can be sent to out for a help request or
 * to err for an error. An unknown word gets a suggestion from closestWord. On success command and
 * flags are set; otherwise command stays null and status holds the exit code.
 */
#include "commands.hpp"

#include <algorithm>

#include "strutil/strutil.hpp"

namespace ferok::toolmain {
namespace {

// Levenshtein distance, for the "did you mean" of a mistyped command.
size_t distance(const std::string& a, const std::string& b) {
    // A single row of the edit table: row[j] is the distance from the first i characters of a to
    // the first j of b, and diagonal carries the previous row's value at j-1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

using strutil::concat;

// A word of the command line, quoted; a PKCS#11 URI (a PIN it may hold)
// is named, not quoted.
std::string quoted(const std::string& s) {
    if (strutil::IsPkcs11Uri(s)) return strutil::pathInMessage(s);
    return concat({"\"", strutil::escapeForTerminal(s), "\""});
}

const CommandSpec* find(const ToolSpec& tool, const std::string& name) {
    for (const CommandSpec& c : tool.commands)
        if (c.name == name) return &c;
    return nullptr;
}

std::string commandList(const ToolSpec& tool) {
    size_t width = 0;
    for (const CommandSpec& c : tool.commands) width = std::max(width, c.name.size());
    std::string text = concat({tool.usageLine, "\ncommands:\n"});
    for (const CommandSpec& c : tool.commands)
        text += concat({"  ", c.name, std::string(width - c.name.size() + 2, ' '), c.summary, "\n"});
    text += concat({"\n\"", tool.name, " help COMMAND\" or \"", tool.name, " COMMAND -h\" lists a command's flags; \"",
                 tool.name, " --version\" prints the version.\n"});
    return text;
}

std::unique_ptr<flagset::FlagSet> flagsOf(const CommandSpec& c, Sink& output) {
    auto flags = std::make_unique<flagset::FlagSet>(c.name, output);
    for (const FlagSpec& f : c.flags) flags->defineString(f.name, f.help);
    return flags;
}

int unknownCommand(const ToolSpec& tool, const std::string& word, Sink& err) {
    std::vector<std::string> names;
    for (const CommandSpec& c : tool.commands) names.push_back(c.name);
    std::string line = concat({tool.name, ": unknown command ", quoted(word)});
    const std::string near = closestWord(word, names);
    if (!near.empty()) line += concat({" (did you mean ", quoted(near), "?)"});
    (void)err.write(concat({line, "\n", tool.usageLine}));
    return 2;
}

}  // namespace

const char* Version() { return FEROK_VERSION; }

std::string closestWord(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // Starting at 3 admits only candidates within two edits; a word that is a prefix counts as 1,
    // so "typ" finds "type". The strict < lets the first of equally near candidates win.
    size_t bestDistance = 3;
    for (const std::string& c : candidates) {
        const size_t d = c.rfind(word, 0) == 0 && !word.empty() ? 1 : distance(word, c);
        if (d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best;
}

ParsedCommand parseCommandLine(const ToolSpec& tool, const std::vector<std::string>& args, Sink& out, Sink& err) {
    ParsedCommand p;
    if (args.empty()) {
        (void)err.write(tool.usageLine);
        p.status = 2;
        return p;
    }
    const std::string& word = args[0];
    if (word == "-h" || word == "--help" || word == "-help" || word == "--h" || (word == "help" && args.size() == 1)) {
        (void)out.write(commandList(tool));
        return p;
    }
    if (word == "--version" || word == "-version") {
        (void)out.write(concat({tool.name, " ", Version(), "\n"}));
        return p;
    }
    if (word == "help") {
        // args has at least two words here, since a lone "help" was answered above.
        const CommandSpec* c = find(tool, args[1]);
        if (c == nullptr) {
            p.status = unknownCommand(tool, args[1], err);
            return p;
        }
        flagsOf(*c, out)->printUsage();
        return p;
    }
    const CommandSpec* c = find(tool, word);
    if (c == nullptr) {
        p.status = unknownCommand(tool, word, err);
        return p;
    }
    // Captures whatever the FlagSet prints, so it can be routed by outcome after parsing.
    p.flagText = std::make_unique<StringSink>();
    p.flags = flagsOf(*c, *p.flagText);
    if (Status parsed = p.flags->parse(std::vector<std::string>(args.begin() + 1, args.end())); !parsed) {
        if (p.flags->helpRequested()) {
            (void)out.write(p.flagText->data());
            p.status = 0;
        } else {
            // The message line may quote a word of the command line; the
            // flag list follows it.
            const std::string& message = parsed.error().message();
            const std::string& text = p.flagText->data();
            (void)err.write(concat({strutil::escapeForTerminal(message), std::string_view(text).substr(std::min(message.size(), text.size()))}));
            p.status = 2;
        }
        // Dropping the flags together with a null command tells the caller that the line is
        // already answered by status.
        p.flags.reset();
        return p;
    }
    if (!p.flags->args().empty()) {
        const std::string& stray = p.flags->args()[0];
        StringSink usage;
        flagsOf(*c, usage)->printUsage();
        (void)err.write(concat({tool.name, " ", word, ": unexpected argument ", quoted(stray),
                             " (every value follows its flag, as in -in FILE)\n", usage.data()}));
        p.flags.reset();
        p.status = 2;
        return p;
    }
    p.command = c;
    return p;
}

}  // namespace ferok::toolmain
