// The plugin audit for package authors: registered plugin ids that no
// manifest under the given folders declares can never run.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace VeldrunV4 {

struct PluginAuditReport {
  std::vector<std::string> undeclared;  // registry order
  std::vector<std::string> declared;    // sorted, unique
  std::vector<std::string> errors;      // in the order met
  uint64_t manifest_count = 0;
};

PluginAuditReport mod_plugin_audit(const std::vector<std::filesystem::path>& folders);

// The command-line report: prints it and answers the exit status (0 PASS, 1 FAIL).
int mod_plugin_audit_run(const std::vector<std::filesystem::path>& folders);

}  // namespace VeldrunV4
