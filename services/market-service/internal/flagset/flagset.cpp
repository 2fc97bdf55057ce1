/*
 * Parses command-line words into string flags: defineString fills a name-ordered map, and parse
 * walks the words from the left, storing each flag's value and set mark. The words left when flag
 * parsing stops become args. Each error goes through fail, which writes the message line and then
 * the usage text to the sink before returning that message. Help writes only the usage text. value
 * and isSet read the map once parse has run.
 */
#include "flagset/flagset.hpp"

namespace ferok::flagset {

FlagSet::FlagSet(std::string name, Sink& output)
    : name_(std::move(name)), output_(output) {}

void FlagSet::defineString(std::string name, std::string usage) {
    // Redefining a name replaces its usage and clears any value and set mark it had.
    flags_[std::move(name)] = Flag{std::move(usage), std::string()};
}

const std::string& FlagSet::value(std::string_view name) const {
    // Returned for unknown names so that a reference can still be handed out; it lives as long as
    // the program.
    static const std::string empty;
    auto it = flags_.find(name);
    return it == flags_.end() ? empty : it->second.value;
}

bool FlagSet::isSet(std::string_view name) const {
    auto it = flags_.find(name);
    return it != flags_.end() && it->second.set;
}

void FlagSet::printUsage() {
    std::string text;
    if (name_.empty()) {
        text = "Usage:\n";
    } else {
        text = "Usage of ";
        text += name_;
        text += ":\n";
    }
    // std::map keeps the names in ascending byte order already.
    for (const auto& [name, flag] : flags_) {
        text += "  -";
        text += name;
        text += " string\n    \t";
        for (char c : flag.usage) {
            text += c;
            // Each line after a newline gets the same indent as the first, so "line one\nline two"
            // becomes two tab-indented lines.
            if (c == '\n') text += "    \t";
        }
        text += '\n';
    }
    (void)output_.write(text);
}

Status FlagSet::fail(std::string message) {
    (void)output_.write(message + "\n");
    printUsage();
    return Error(std::move(message));
}

Status FlagSet::parse(const std::vector<std::string>& words) {
    size_t i = 0;
    while (i < words.size()) {
        const std::string& word = words[i];
        // A plain word, an empty word or a lone "-" ends the flags and stays
        // positional.
        if (word.size() < 2 || word[0] != '-') break;
        size_t dashes = 1;
        // Two dashes mean the same as one: "--a=1" and "-a=1" both set a.
        if (word[1] == '-') {
            dashes = 2;
            if (word.size() == 2) {  // "--" ends the flags and is consumed
                ++i;
                break;
            }
        }
        std::string_view name = std::string_view(word).substr(dashes);
        // A third dash or an '=' right after the dashes is malformed, as in "---a" or "-=a".
        if (name.empty() || name[0] == '-' || name[0] == '=')
            return fail("bad flag syntax: " + word);
        ++i;

        bool hasValue = false;
        std::string_view value;
        // Only the first '=' splits, so "-a=x=y=" gives name a and value "x=y=". A trailing '='
        // gives an empty value that still marks the flag set.
        if (size_t eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            hasValue = true;
        }

        auto it = flags_.find(name);
        if (it == flags_.end()) {
            // Help is recognised only when h or help is not defined, so defining either makes it
            // an ordinary flag. Parsing returns here, so no later word is read.
            if (name == "h" || name == "help") {
                helpRequested_ = true;
                printUsage();
                return Error("help requested");
            }
            return fail("flag provided but not defined: -" + std::string(name));
        }
        if (!hasValue) {
            // The next word is the value whatever it looks like.
            if (i >= words.size())
                return fail("flag needs an argument: -" + std::string(name));
            value = words[i++];
        }
        it->second.value = std::string(value);
        it->second.set = true;
    }
    // i points past the last word consumed, including a "--", so args holds only the words after
    // it.
    args_.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    return Status::success();
}

}  // namespace ferok::flagset
