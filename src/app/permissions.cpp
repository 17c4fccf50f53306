/*
 * Parses the grant set from JSON text and answers permission questions from it. parse checks the
 * document field by field and stops at the first problem, with a message naming the field. The set
 * keeps window label patterns, shell command names, per-operation URL patterns and per-plugin URL
 * patterns. check_operation and check_url both match through pattern_matches. app_permission_set
 * parses the embedded permissions.json once and panics if it is invalid.
 */
#include "app/permissions.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/config_files.hpp"
#include "common/panic.hpp"
#include "common/text.hpp"

namespace tessavo::app {
namespace {

using nlohmann::json;

// Fails on a non-array or on the first non-string element; an empty array is accepted and gives an
// empty list.
Result<std::vector<std::string>> string_list(const json& value, std::string_view what) {
  if (!value.is_array()) return fail(std::string(what) + " must be an array of strings");
  std::vector<std::string> items;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(std::string(what) + " must be an array of strings");
    items.push_back(item.get<std::string>());
  }
  return items;
}

// A scope list: [{"url": "<pattern>"}, ...].
Result<std::vector<std::string>> url_patterns(const json& value, std::string_view what) {
  if (!value.is_array()) return fail(std::string(what) + " must be an array of {\"url\": ...}");
  std::vector<std::string> patterns;
  for (const auto& entry : value) {
    // Extra members are refused rather than ignored: an entry must be an object whose only member
    // is a string "url".
    if (!entry.is_object() || entry.size() != 1 || !entry.contains("url") ||
        !entry["url"].is_string())
      return fail(std::string(what) + " entries must be objects with one string member \"url\"");
    patterns.push_back(entry["url"].get<std::string>());
  }
  return patterns;
}

// Takes everything before the first "."; for a name with no ".", find gives npos and substr takes
// the whole name. "updater.check" gives "updater".
std::string_view plugin_of(std::string_view operation) {
  return operation.substr(0, operation.find('.'));
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point: the last "*" seen absorbs one more character
  // whenever the rest fails to match.
  std::size_t p = 0, t = 0;
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here; only trailing stars, skipped just above, may be left over, so "a*"
  // matches "a" but "ab" does not.
  return p == pattern.size();
}

Result<PermissionSet> PermissionSet::parse(std::string_view json_text) {
  // Parses without exceptions: invalid JSON comes back as a discarded value instead of throwing.
  const json doc = json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return fail("permission set: not valid JSON");
  if (!doc.is_object()) return fail("permission set: must be a JSON object");

  PermissionSet set;
  if (!doc.contains("windows")) return fail("permission set: `windows` is missing");
  auto windows = string_list(doc["windows"], "permission set: `windows`");
  if (!windows) return std::unexpected(windows.error());
  set.windows_ = std::move(*windows);

  // A missing origin reads as null and fails the same way a wrong value does.
  if (doc.value("origin", json()) != "app-assets")
    return fail("permission set: `origin` must be \"app-assets\"");

  if (!doc.contains("commands")) return fail("permission set: `commands` is missing");
  auto commands = string_list(doc["commands"], "permission set: `commands`");
  if (!commands) return std::unexpected(commands.error());
  set.commands_.insert(commands->begin(), commands->end());

  if (doc.contains("plugin_scopes")) {
    const json& scopes = doc["plugin_scopes"];
    if (!scopes.is_object()) return fail("permission set: `plugin_scopes` must be an object");
    for (const auto& [plugin, scope] : scopes.items()) {
      if (!scope.is_object() || !scope.contains("allow"))
        return fail("permission set: the scope of plugin " + plugin + " needs an `allow` list");
      auto allow = url_patterns(scope["allow"], "permission set: `allow` of plugin " + plugin);
      if (!allow) return std::unexpected(allow.error());
      set.plugin_allow_[plugin] = std::move(*allow);
    }
  }

  if (!doc.contains("grants") || !doc["grants"].is_array())
    return fail("permission set: `grants` must be an array");
  for (const auto& grant : doc["grants"]) {
    if (!grant.is_object() || !grant.contains("operation") || !grant["operation"].is_string())
      return fail("permission set: every grant needs a string `operation`");
    const std::string operation = grant["operation"].get<std::string>();
    // Commands are parsed before grants so that this check can see them: a name may not be both a
    // shell command and a granted operation.
    if (set.commands_.contains(operation))
      return fail("permission set: " + operation + " is a shell command, not an operation");
    // operator[] creates the entry even when the grant has no allow list, so an unscoped grant
    // still passes check_operation. Repeated grants of one operation append their patterns.
    auto& patterns = set.grants_[operation];
    if (grant.contains("allow")) {
      auto allow = url_patterns(grant["allow"], "permission set: `allow` of " + operation);
      if (!allow) return std::unexpected(allow.error());
      patterns.insert(patterns.end(), allow->begin(), allow->end());
    }
  }
  return set;
}

bool PermissionSet::is_shell_command(std::string_view name) const {
  return commands_.contains(name);
}

Status PermissionSet::check_operation(std::string_view operation, std::string_view window_label,
                                      bool from_app_assets) const {
  const std::string name(operation);
  // The checks run in a fixed order and report only the first failure: unknown operation, then the
  // window label, then the page's origin.
  if (!grants_.contains(operation)) return fail(name + " is not allowed");
  const bool window_granted = std::ranges::any_of(
      windows_, [&](const std::string& pattern) { return pattern_matches(pattern, window_label); });
  if (!window_granted)
    return fail(name + " is not allowed for window \"" + std::string(window_label) + "\"");
  if (!from_app_assets) return fail(foreign_page_refusal(operation));
  return {};
}

std::string PermissionSet::foreign_page_refusal(std::string_view name) {
  return excerpt(name) + " is not allowed for a page outside the application's own assets";
}

Status PermissionSet::check_url(std::string_view operation, std::string_view url) const {
  auto matches = [&](const std::vector<std::string>& patterns) {
    return std::ranges::any_of(
        patterns, [&](const std::string& pattern) { return pattern_matches(pattern, url); });
  };
  // Plugin-wide patterns are tried before the operation's own, and a match in either is enough. An
  // empty or missing list on both sides falls through to the refusal.
  if (auto plugin = plugin_allow_.find(plugin_of(operation));
      plugin != plugin_allow_.end() && matches(plugin->second))
    return {};
  if (auto grant = grants_.find(operation); grant != grants_.end() && matches(grant->second))
    return {};
  return fail(std::string(operation) + ": the URL " + excerpt(url) +
              " is not allowed by the URL scope");
}

const PermissionSet& app_permission_set() {
  // The function-local static is initialised once, even if first calls happen at the same time on
  // several threads.
  static const PermissionSet set = [] {
    auto parsed = PermissionSet::parse(config_file("permissions.json"));
    if (!parsed) panic("config/permissions.json: " + parsed.error());
    return std::move(*parsed);
  }();
  return set;
}

}  // namespace tessavo::app
