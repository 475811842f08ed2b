// Command-line options of the substitute servers: "--name value" pairs and bare flags.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace dravo::tools {

class CliArgs {
 public:
  // `valued` names the options that take a value, `flags` those that do not (both without
  // the leading "--"). Anything else on the command line is an error.
  CliArgs(int argc, char** argv, const std::set<std::string>& valued,
          const std::set<std::string>& flags);

  // The first problem found on the command line, if any.
  const std::optional<std::string>& error() const { return error_; }
  bool Has(const std::string& name) const;
  std::string Get(const std::string& name, const std::string& fallback = "") const;

 private:
  std::map<std::string, std::string> values_;
  std::optional<std::string> error_;
};

}  // namespace dravo::tools
