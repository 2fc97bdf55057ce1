// Process-wide settings the tools' main functions share. Only a tool's main
// calls these; library code changes nothing process-wide.
#pragma once

#include <string>
#include <vector>

#include "sink/sink.hpp"

namespace ferok::toolmain {

// A closed pipe or an exceeded file size limit comes back as a write error
// instead of a signal; libcrypto gets the one-shot tool's fast start.
void startTool();

// For a tool that loads secrets: no core file, and its memory not readable
// by other processes of the same user.
void protectSecrets();

// SIGINT, SIGTERM and SIGHUP (unless inherited as ignored) put back a
// terminal a passphrase prompt changed and remove the temporary output
// file, printing prefix and the notice osfile gives when it keeps one, then
// end the process as the signal would have. prefix must stay valid.
void catchTerminatingSignals(const char* prefix);

// The tool's work: run(arguments after the program name, standard output,
// standard error), returning the exit status. Running out of memory is a
// failure like any other: the exception unwinds every frame, so secrets'
// destructors wipe them and a temporary output file is removed, and
// "PREFIX: out of memory" goes to standard error with status 1.
using Run = int (*)(const std::vector<std::string>& args, Sink& out, Sink& err);
int runTool(const char* prefix, int argc, char** argv, Run run);

}  // namespace ferok::toolmain
