/*
 * Reads and writes the backend's runtime record. RecordReader takes the JSON parser's events one
 * at a time and tracks nesting depth, so only values directly inside the top container count. An
 * object matches members to fields by key, and an array matches its elements by position to host,
 * port, token and pid. Each field may be set at most once, and host, port and token are required.
 * The first refusal records its reason and returns false, which stops the parser; finish() then
 * reports that reason.
 */
#include <array>
#include <limits>

#include "backend/backend_state.hpp"

namespace tessavo::backend {

namespace {

using Json = nlohmann::json;

// Deeper nesting than this inside the record is refused, skipped members included.
constexpr std::size_t kMaxDepth = 128;

enum class Field { Host, Port, Token, Pid, Other };

Field field_named(std::string_view name) {
  if (name == "host") return Field::Host;
  if (name == "port") return Field::Port;
  if (name == "token") return Field::Token;
  if (name == "pid") return Field::Pid;
  return Field::Other;
}

// Reads the record straight from the parser's events, so that a member given twice is
// seen (a parsed object would silently keep only one of them).
class RecordReader : public nlohmann::json_sax<Json> {
 public:
  // A refusal recorded during parsing takes precedence over the missing-field check. Slots 0 to 2
  // are host, port and token, following the order of Field; pid is optional.
  Result<BackendInfo> finish() {
    if (failed_) return fail(error_);
    if (!seen_[0] || !seen_[1] || !seen_[2]) return fail("missing field");
    return info_;
  }

  bool null() override { return scalar(Kind::Null, {}); }
  bool boolean(bool) override { return scalar(Kind::Other, {}); }
  bool number_integer(number_integer_t) override { return scalar(Kind::Other, {}); }
  bool number_unsigned(number_unsigned_t value) override {
    Scalar s;
    s.number = value;
    return scalar(Kind::Unsigned, s);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(Kind::Other, {}); }
  bool string(string_t& value) override {
    Scalar s;
    s.text = value;
    return scalar(Kind::String, s);
  }
  bool binary(binary_t&) override { return scalar(Kind::Other, {}); }

  bool start_object(std::size_t) override { return open(Container::Object); }
  bool start_array(std::size_t) override { return open(Container::Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    // Only keys at depth 1 name record fields. Keys of nested objects leave current_ alone, so it
    // still names the member that holds them.
    if (depth_ == 1) current_ = field_named(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return refuse(e.what());
  }

 private:
  enum class Kind { Null, String, Unsigned, Other, Container };
  enum class Container { Object, Array };
  struct Scalar {
    std::string text;
    std::uint64_t number = 0;
  };

  bool refuse(std::string why) {
    failed_ = true;
    error_ = std::move(why);
    return false;
  }

  bool open(Container kind) {
    if (depth_ == 0) {
      top_ = kind;
    } else if (depth_ == 1 && !member(Kind::Container, {})) {
      return false;
    }
    // Depth is counted after the container opens, so 129 nested brackets are refused.
    if (++depth_ > kMaxDepth) return refuse("nested too deeply");
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool scalar(Kind kind, const Scalar& value) {
    // A bare scalar such as `5` or `"x"` is not a record.
    if (depth_ == 0) return refuse("not an object or array");
    if (depth_ == 1) return member(kind, value);
    return true;
  }

  // One value directly inside the record: a member of the object or an array element.
  bool member(Kind kind, const Scalar& value) {
    Field field = Field::Other;
    if (top_ == Container::Object) {
      field = current_;
    } else {
      static constexpr std::array kOrder{Field::Host, Field::Port, Field::Token, Field::Pid};
      // A fifth element, as in ["h",1,"t",null,0], is refused.
      if (index_ >= kOrder.size()) return refuse("too many elements");
      field = kOrder[index_++];
    }
    // Unknown members are skipped and never marked as seen, so repeating one is allowed.
    if (field == Field::Other) return true;
    auto slot = static_cast<std::size_t>(field);
    // The field is marked as seen before its type is checked, so even a null pid given twice
    // counts as a duplicate.
    if (seen_[slot]) return refuse("duplicate field");
    seen_[slot] = true;
    switch (field) {
      case Field::Host:
      case Field::Token:
        if (kind != Kind::String) return refuse("expected a string");
        (field == Field::Host ? info_.host : info_.token) = value.text;
        return true;
      case Field::Port:
        // A negative port reaches number_integer and so arrives as Kind::Other. Both that and
        // 70000 are refused.
        if (kind != Kind::Unsigned || value.number > std::numeric_limits<std::uint16_t>::max())
          return refuse("port out of range");
        info_.port = static_cast<std::uint16_t>(value.number);
        return true;
      case Field::Pid:
        // A null pid leaves info_.pid empty.
        if (kind == Kind::Null) return true;
        if (kind != Kind::Unsigned || value.number > std::numeric_limits<std::uint32_t>::max())
          return refuse("pid out of range");
        info_.pid = static_cast<std::uint32_t>(value.number);
        return true;
      case Field::Other:
        return true;
    }
    return true;
  }

  BackendInfo info_;
  std::array<bool, 4> seen_{};
  std::size_t depth_ = 0;
  Container top_ = Container::Object;
  Field current_ = Field::Other;
  std::size_t index_ = 0;
  bool failed_ = false;
  std::string error_;
};

}  // namespace

nlohmann::ordered_json to_json(const BackendInfo& info) {
  nlohmann::ordered_json out;
  out["host"] = info.host;
  out["port"] = info.port;
  out["token"] = info.token;
  // An empty pid writes no member at all, rather than a null.
  if (info.pid) out["pid"] = *info.pid;
  return out;
}

std::string serialize_backend_info(const BackendInfo& info) { return to_json(info).dump(); }

Result<BackendInfo> parse_backend_info(std::string_view bytes) {
  // The JSON reader would skip a byte-order mark; the runtime file may not carry one.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark");
  RecordReader reader;
  // The final true argument makes the parse strict, so any content after the value is an error.
  bool ok = Json::sax_parse(bytes.begin(), bytes.end(), &reader,
                            nlohmann::json::input_format_t::json, true);
  auto result = reader.finish();
  // A parse that stopped early never passes as success, even when the reader recorded no reason.
  if (!ok && result) return fail("invalid JSON");
  return result;
}

}  // namespace tessavo::backend
