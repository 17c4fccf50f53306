#pragma once
// Which calls the page may make besides the shell's own commands: the grant set of
// config/permissions.json. An operation of the window shell or of a plugin runs only when
// it is granted, the calling window's label matches, and the page came from the
// application's own assets; URL-scoped operations also need a matching URL pattern.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tessavo::app {

// "*" matches any run of characters (none included); every other character matches itself.
bool pattern_matches(std::string_view pattern, std::string_view text);

class PermissionSet {
 public:
  static Result<PermissionSet> parse(std::string_view json_text);

  // One of the shell's own commands, which the application's own page may always call.
  bool is_shell_command(std::string_view name) const;

  // The refusal of `name` to a page that was not loaded from the application's assets:
  // such a page is answered nothing, whatever it calls.
  static std::string foreign_page_refusal(std::string_view name);

  // Whether a page in window `window_label` may run `operation`; the refusal text if not.
  Status check_operation(std::string_view operation, std::string_view window_label,
                         bool from_app_assets) const;

  // Whether `url` matches an allow pattern of `operation`: its plugin's patterns or those
  // of any of its grants. An operation without patterns allows no URL.
  Status check_url(std::string_view operation, std::string_view url) const;

 private:
  std::vector<std::string> windows_;
  bool app_assets_only_ = true;
  std::set<std::string, std::less<>> commands_;
  // Operation -> URL patterns carried by its grants (empty for an unscoped grant).
  std::map<std::string, std::vector<std::string>, std::less<>> grants_;
  // Plugin (the operation name's part before the first ".") -> URL patterns.
  std::map<std::string, std::vector<std::string>, std::less<>> plugin_allow_;
};

// The grant set compiled into the executable, parsed on first use. The file is part of
// the build, so a file that does not parse is a programming error (panic).
const PermissionSet& app_permission_set();

}  // namespace tessavo::app
