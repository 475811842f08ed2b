/*
 * Turns the command line into a map from option name to value and stops at the first problem, so
 * error() is to be checked before the values are relied on. Flags are stored with an empty value,
 * which is how Has() sees them.
 */
#include "common/cli_args.h"

namespace dravo::tools {

CliArgs::CliArgs(int argc, char** argv, const std::set<std::string>& valued,
                 const std::set<std::string>& flags) {
  for (int i = 1; i < argc && !error_; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0) {
      error_ = "unexpected argument: " + arg;
      break;
    }
    std::string name = arg.substr(2);
    if (flags.count(name) != 0) {
      values_[name] = "";
    } else if (valued.count(name) != 0) {
      if (i + 1 >= argc) {
        error_ = "option --" + name + " needs a value";
        break;
      }
      // Takes the next argument as it is, even one that starts with "--"; a repeated option keeps
      // its last value.
      values_[name] = argv[++i];
    } else {
      error_ = "unknown option: " + arg;
    }
  }
}

bool CliArgs::Has(const std::string& name) const { return values_.count(name) != 0; }

std::string CliArgs::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

}  // namespace dravo::tools
