// --version and --help: answered before anything is read or connected.
#pragma once

#include <optional>
#include <string>

namespace dravo::app {

// The text of --help: what dravo is, and every environment variable and
// file it reads.
std::string HelpText();

// Prints the version or the help when an argument asks for it and gives the
// exit status; nothing otherwise (any other argument is ignored).
std::optional<int> AnswerCommandLine(int argc, char** argv);

}  // namespace dravo::app
