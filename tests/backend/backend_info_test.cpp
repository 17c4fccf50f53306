// The runtime file's record: what is accepted, what is refused, and the reply form.
#include <gtest/gtest.h>

#include "backend/backend_state.hpp"

namespace tessavo::backend {
namespace {

namespace fs = std::filesystem;

// An empty expected means the bytes must be refused.
struct ParseCase {
  const char* name;
  std::string bytes;
  std::optional<BackendInfo> expected;  // nothing: refused
};

// Builds depth nested empty arrays; nested(2) is "[[]]".
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseBackendInfo, AcceptsAndRefuses) {
  const BackendInfo full{"127.0.0.1", 8765, "tok", 4242};
  const BackendInfo no_pid{"127.0.0.1", 8765, "tok", std::nullopt};
  const std::vector<ParseCase> cases = {
      {"object in member order", R"({"host":"127.0.0.1","port":8765,"token":"tok","pid":4242})",
       full},
      {"any member order with an extra member",
       R"({"token":"tok","pid":4242,"port":8765,"host":"127.0.0.1","extra":{"a":[1,2,{"b":null}]}})",
       full},
      {"pid null", R"({"host":"127.0.0.1","port":8765,"token":"tok","pid":null})", no_pid},
      {"pid missing", R"({"host":"127.0.0.1","port":8765,"token":"tok"})", no_pid},
      {"surrounding white space",
       " \t\r\n{\"host\":\"127.0.0.1\",\"port\":8765,\"token\":\"tok\"}\r\n\t ", no_pid},
      {"escaped member name", R"({"\u0068ost":"127.0.0.1","port":8765,"token":"tok"})", no_pid},
      {"port 0 and 65535", R"({"host":"::1","port":65535,"token":"","pid":0})",
       BackendInfo{"::1", 65535, "", 0}},
      {"pid at its largest", R"({"host":"h","port":0,"token":"t","pid":4294967295})",
       BackendInfo{"h", 0, "t", 4294967295u}},
      {"an extra member given twice is skipped", R"({"x":1,"x":2,"host":"h","port":1,"token":"t"})",
       BackendInfo{"h", 1, "t", std::nullopt}},
      {"an extra member nested 127 levels deep",
       R"({"host":"h","port":1,"token":"t","deep":)" + nested(127) + "}",
       BackendInfo{"h", 1, "t", std::nullopt}},
      {"array of 3", R"(["127.0.0.1",8765,"tok"])", no_pid},
      {"array of 4", R"(["127.0.0.1",8765,"tok",4242])", full},
      {"array of 4 with a null pid", R"(["127.0.0.1",8765,"tok",null])", no_pid},

      {"port 70000", R"({"host":"h","port":70000,"token":"t"})", std::nullopt},
      {"negative port", R"({"host":"h","port":-1,"token":"t"})", std::nullopt},
      {"port as a fraction", R"({"host":"h","port":80.0,"token":"t"})", std::nullopt},
      {"port as text", R"({"host":"h","port":"80","token":"t"})", std::nullopt},
      {"pid beyond 32 bits", R"({"host":"h","port":1,"token":"t","pid":4294967296})", std::nullopt},
      {"pid as text", R"({"host":"h","port":1,"token":"t","pid":"7"})", std::nullopt},
      {"host twice", R"({"host":"h","host":"h","port":1,"token":"t"})", std::nullopt},
      {"pid twice", R"({"host":"h","port":1,"token":"t","pid":null,"pid":3})", std::nullopt},
      {"trailing x", R"({"host":"h","port":1,"token":"t"}x)", std::nullopt},
      {"second value", R"({"host":"h","port":1,"token":"t"} {})", std::nullopt},
      {"host missing", R"({"port":1,"token":"t"})", std::nullopt},
      {"token missing", R"({"host":"h","port":1})", std::nullopt},
      {"host a number", R"({"host":1,"port":1,"token":"t"})", std::nullopt},
      {"token null", R"({"host":"h","port":1,"token":null})", std::nullopt},
      {"token an object", R"({"host":"h","port":1,"token":{}})", std::nullopt},
      {"array of 2", R"(["h",1])", std::nullopt},
      {"array of 5", R"(["h",1,"t",2,3])", std::nullopt},
      {"array with the wrong order", R"([1,"h","t"])", std::nullopt},
      {"half a file", R"({"host":"h","port":1,"tok)", std::nullopt},
      {"empty file", "", std::nullopt},
      {"a bare string", R"("h")", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF{\"host\":\"h\",\"port\":1,\"token\":\"t\"}", std::nullopt},
      {"invalid UTF-8 in the token", "{\"host\":\"h\",\"port\":1,\"token\":\"\xff\"}",
       std::nullopt},
      {"an extra member nested 128 levels deep",
       R"({"host":"h","port":1,"token":"t","deep":)" + nested(128) + "}", std::nullopt},
      {"form feed is not white space", "\f{\"host\":\"h\",\"port\":1,\"token\":\"t\"}",
       std::nullopt},
  };
  // SCOPED_TRACE tags every failure inside the loop with the case name.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_backend_info(c.bytes);
    if (c.expected) {
      // The parser's error text is printed when a case that should be accepted is refused.
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
}

// Members are written as host, port, token, pid. pid is left out when absent, and the quote in the
// token is escaped. The json conversion must dump to the same text, so both routes agree byte for
// byte.
TEST(SerializeBackendInfo, KeepsMemberOrderAndLeavesOutAnAbsentPid) {
  const std::vector<std::pair<BackendInfo, std::string>> cases = {
      {{"127.0.0.1", 8765, "tok", 4242},
       R"({"host":"127.0.0.1","port":8765,"token":"tok","pid":4242})"},
      {{"127.0.0.1", 8765, "tok", std::nullopt},
       R"({"host":"127.0.0.1","port":8765,"token":"tok"})"},
      {{"h", 0, "a\"b", 0}, R"({"host":"h","port":0,"token":"a\"b","pid":0})"},
  };
  for (const auto& [info, text] : cases) {
    EXPECT_EQ(serialize_backend_info(info), text);
    EXPECT_EQ(to_json(info).dump(), text);
  }
}

}  // namespace
}  // namespace tessavo::backend
