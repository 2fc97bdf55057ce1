// A command-line flag set of string flags, built afresh for each invocation.
// Parsing reports failures to the caller and never ends the process; its
// messages and usage text go to the output sink given at construction.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sink/sink.hpp"
#include "result/result.hpp"

namespace ferok::flagset {

class FlagSet {
public:
    // name heads the usage text ("Usage of NAME:", or "Usage:" when empty).
    // output must outlive the flag set.
    FlagSet(std::string name, Sink& output);

    // Defines flag `name` (without dashes) with an empty default.
    void defineString(std::string name, std::string usage);

    // Parses words. On a malformed word, an undefined flag or a missing value
    // it writes the message line and the usage text to the output and returns
    // that message as the error; on -h / -help it writes only the usage text
    // and returns an error for which helpRequested() is true. Write failures
    // on the output are ignored.
    Status parse(const std::vector<std::string>& words);

    bool helpRequested() const { return helpRequested_; }

    // The flag's value (its last occurrence), or "" if never set or undefined.
    const std::string& value(std::string_view name) const;

    // True when the flag was given, even with an empty value.
    bool isSet(std::string_view name) const;

    // Words left after parsing stopped.
    const std::vector<std::string>& args() const { return args_; }

    // Writes the usage text: the header line, then one entry per flag in
    // ascending byte order of name.
    void printUsage();

private:
    struct Flag {
        std::string usage;
        std::string value;
        bool set = false;
    };
    Status fail(std::string message);

    std::string name_;
    Sink& output_;
    std::map<std::string, Flag, std::less<>> flags_;
    std::vector<std::string> args_;
    bool helpRequested_ = false;
};

}  // namespace ferok::flagset
