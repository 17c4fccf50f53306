/*
 * Writes and reads the engine's runtime record and the host/port reply. The writers use
 * ordered_json, so members come out in a fixed order. The parser first bounds the nesting depth,
 * then parses without exceptions while a callback watches the top-level keys for duplicates. It
 * accepts an object with the four named members or an array of four values in kMembers order.
 * from_values checks each value's type and range and stops at the first failure.
 */
#include <limits>

#include "common/json_nesting.hpp"
#include "engine/engine_state.hpp"

namespace tessavo::engine {

using nlohmann::json;

nlohmann::ordered_json serialize_engine_info(const EngineInfo& info) {
  nlohmann::ordered_json out;
  out["host"] = info.host;
  out["port"] = info.port;
  return out;
}

std::string serialize_engine_runtime(const EngineRuntime& runtime) {
  nlohmann::ordered_json out;
  out["host"] = runtime.host;
  out["port"] = runtime.port;
  out["models_dir"] = runtime.models_dir;
  out["pid"] = runtime.pid;
  return out.dump();
}

namespace {

// This order is both the array order and the index into `seen`.
constexpr const char* kMembers[] = {"host", "port", "models_dir", "pid"};

Result<std::string> text_member(const json& value, const char* name) {
  if (!value.is_string())
    return fail(std::string("invalid type for `") + name + "`, expected a string");
  return value.get<std::string>();
}

template <class Unsigned>
Result<Unsigned> unsigned_member(const json& value, const char* name) {
  // Only integers fit: a float such as 1.0 or a negative number is refused.
  if (!value.is_number_integer() || (!value.is_number_unsigned() && value.get<std::int64_t>() < 0))
    return fail(std::string("invalid type for `") + name + "`, expected an unsigned integer");
  auto number = value.get<std::uint64_t>();
  // Example: a port of 70000 passes the integer test but exceeds 65535 for std::uint16_t, so it
  // gets "out of range".
  if (number > std::numeric_limits<Unsigned>::max())
    return fail(std::string("invalid value for `") + name + "`, out of range");
  return static_cast<Unsigned>(number);
}

// Checked in the order host, port, models_dir, pid, so the first bad one names the error. `out` is
// filled only after all four pass.
Result<EngineRuntime> from_values(const json& host, const json& port, const json& models_dir,
                                  const json& pid) {
  EngineRuntime out;
  auto h = text_member(host, "host");
  if (!h) return fail(h.error());
  auto p = unsigned_member<std::uint16_t>(port, "port");
  if (!p) return fail(p.error());
  auto m = text_member(models_dir, "models_dir");
  if (!m) return fail(m.error());
  auto i = unsigned_member<std::uint32_t>(pid, "pid");
  if (!i) return fail(i.error());
  out.host = *h;
  out.port = *p;
  out.models_dir = *m;
  out.pid = *i;
  return out;
}

}  // namespace

Result<EngineRuntime> parse_engine_runtime(std::string_view text) {
  // The plain parser keeps the last of two equal keys; the callback sees every key of the
  // top-level object so that a known member given twice can be refused.
  std::optional<std::string> duplicate;
  bool seen[4] = {false, false, false, false};
  bool top_is_object = false;
  auto watch_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0 && event == json::parse_event_t::object_start) top_is_object = true;
    // Keys are watched only at depth 1 of a top-level object; keys in nested objects, or in array
    // elements, are ignored.
    if (top_is_object && depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      for (int i = 0; i < 4; ++i)
        if (key == kMembers[i]) {
          // Only the first repeated name is reported, e.g. {"port":1,"port":2} gives "duplicate
          // field `port`".
          if (seen[i] && !duplicate) duplicate = key;
          seen[i] = true;
        }
    }
    // Returning true keeps every value; the callback never discards anything.
    return true;
  };
  // The depth is checked before parsing, so deeply nested input never reaches the parser.
  if (!json_nesting_within_limit(text)) return fail("engine runtime record nests too deeply");
  // JSON's own whitespace is exactly blank, tab, carriage return and line feed.
  json value = json::parse(text.begin(), text.end(), watch_keys, /*allow_exceptions=*/false);
  // Also catches anything other than whitespace after the value.
  if (value.is_discarded()) return fail("engine runtime record is not valid JSON");
  if (duplicate) return fail("duplicate field `" + *duplicate + "`");

  if (value.is_object()) {
    for (const char* name : kMembers)
      if (!value.contains(name)) return fail(std::string("missing field `") + name + "`");
    return from_values(value["host"], value["port"], value["models_dir"], value["pid"]);
  }
  if (value.is_array()) {
    // Example: three elements give "invalid length 3, expected 4 elements".
    if (value.size() != 4)
      return fail("invalid length " + std::to_string(value.size()) + ", expected 4 elements");
    return from_values(value[0], value[1], value[2], value[3]);
  }
  // Strings, numbers, booleans and null are refused here.
  return fail("engine runtime record must be an object or an array");
}

}  // namespace tessavo::engine
