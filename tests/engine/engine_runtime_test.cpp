// engine-runtime.json: its exact shape, what a reader accepts, and what set-up removes.
#include "engine/engine_paths.hpp"
#include "engine/engine_setup.hpp"
#include "engine_test_env.hpp"

namespace tessavo::testing {
namespace {

TEST(EngineRuntimeRecord, WritesTheFourMembersInOrderAsOneCompactLine) {
  // The models folder holds a blank and quotes, so that escaping is exercised.
  engine::EngineRuntime runtime{"127.0.0.1", 40123, "/home/a \"b\"/engine-models", 4242};
  EXPECT_EQ(
      engine::serialize_engine_runtime(runtime),
      R"({"host":"127.0.0.1","port":40123,"models_dir":"/home/a \"b\"/engine-models","pid":4242})");
  auto back = engine::parse_engine_runtime(engine::serialize_engine_runtime(runtime));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, runtime);
}

TEST(EngineRuntimeRecord, EngineInfoReplyKeepsHostThenPort) {
  // The dump keeps host before port, so the info reply is as exact as the runtime record.
  EXPECT_EQ(engine::serialize_engine_info({"127.0.0.1", 5}).dump(),
            R"({"host":"127.0.0.1","port":5})");
}

struct RecordCase {
  const char* name;
  const char* text;
  bool accepted;
};

class EngineRuntimeParse : public ::testing::TestWithParam<RecordCase> {};

// With the outer object, the extra member sits 129 levels deep, one past the 128 that the parser
// accepts.
const std::string kDeepExtra = R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":2,"e":)" +
                               std::string(128, '[') + std::string(128, ']') + "}";

TEST_P(EngineRuntimeParse, AcceptsOrRefuses) {
  auto parsed = engine::parse_engine_runtime(GetParam().text);
  EXPECT_EQ(parsed.has_value(), GetParam().accepted)
      << GetParam().text << " -> " << (parsed ? "accepted" : parsed.error());
  if (parsed) {
    EXPECT_EQ(parsed->host, "127.0.0.1");
    EXPECT_EQ(parsed->port, 1);
    EXPECT_EQ(parsed->models_dir, "x");
    EXPECT_EQ(parsed->pid, 2u);
  }
}

// Members may come in any order, and unknown members are ignored even when repeated, but a known
// member given twice is refused. An array of exactly four values is also a record. The port must
// be an integer from 0 to 65535, so 1.0 and -1 fail, and the pid must fit 32 bits, so 4294967296
// fails. Trailing whitespace passes, but any other trailing text or a second value fails.
INSTANTIATE_TEST_SUITE_P(
    Records, EngineRuntimeParse,
    ::testing::Values(
        RecordCase{"complete", R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":2})", true},
        RecordCase{"other_order", R"({"pid":2,"models_dir":"x","port":1,"host":"127.0.0.1"})",
                   true},
        RecordCase{"extra_member",
                   R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":2,"extra":[1]})", true},
        RecordCase{"unknown_member_twice",
                   R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":2,"a":1,"a":2})", true},
        RecordCase{"array_form", R"(["127.0.0.1",1,"x",2])", true},
        RecordCase{"trailing_whitespace",
                   "{\"host\":\"127.0.0.1\",\"port\":1,\"models_dir\":\"x\",\"pid\":2} \t\r\n",
                   true},
        RecordCase{"missing_pid", R"({"host":"127.0.0.1","port":1,"models_dir":"x"})", false},
        RecordCase{"port_twice",
                   R"({"host":"127.0.0.1","port":1,"port":1,"models_dir":"x","pid":2})", false},
        RecordCase{"port_too_large",
                   R"({"host":"127.0.0.1","port":65536,"models_dir":"x","pid":2})", false},
        RecordCase{"negative_port", R"({"host":"127.0.0.1","port":-1,"models_dir":"x","pid":2})",
                   false},
        RecordCase{"fractional_port", R"({"host":"127.0.0.1","port":1.0,"models_dir":"x","pid":2})",
                   false},
        RecordCase{"pid_too_large",
                   R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":4294967296})", false},
        RecordCase{"pid_as_text", R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":"2"})",
                   false},
        RecordCase{"host_as_number", R"({"host":1,"port":1,"models_dir":"x","pid":2})", false},
        RecordCase{"short_array", R"(["127.0.0.1",1,"x"])", false},
        RecordCase{"long_array", R"(["127.0.0.1",1,"x",2,3])", false},
        RecordCase{"trailing_text", R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":2}x)",
                   false},
        RecordCase{"two_values", R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":2} {})",
                   false},
        RecordCase{"not_json", "garbage", false}, RecordCase{"empty", "", false},
        RecordCase{"a_number", "5", false},
        // An extra member nested deeper than 128 levels makes the record malformed.
        RecordCase{"nested_too_deeply", kDeepExtra.c_str(), false}),
    [](const auto& info) { return std::string(info.param.name); });

struct StaleCase {
  const char* name;
  std::string content;
  bool removed;
};

class StaleEngineRuntime : public EngineEnv, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleEngineRuntime, RemovesOnlyAWellFormedRecord) {
  // Removal needs a record that parses. Anything else stays byte for byte, so a file that cannot
  // be read as a record is never deleted.
  fs::path file = data / "engine-runtime.json";
  write_file(file, GetParam().content);
  engine::clear_stale_engine_runtime(app.handle);
  EXPECT_EQ(!fs::exists(file), GetParam().removed);
  if (!GetParam().removed) {
    EXPECT_EQ(read_file(file), GetParam().content);
  }
}

// A record with an extra member counts as well-formed and is removed. One whose models_dir holds
// invalid UTF-8 is refused and kept.
INSTANTIATE_TEST_SUITE_P(
    Files, StaleEngineRuntime,
    ::testing::Values(
        StaleCase{"well_formed", R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":2})", true},
        StaleCase{"extra_member",
                  R"({"host":"127.0.0.1","port":1,"models_dir":"x","pid":2,"more":true})", true},
        StaleCase{"no_pid", R"({"host":"127.0.0.1","port":1,"models_dir":"x"})", false},
        StaleCase{"malformed", "{\"host\":", false},
        StaleCase{"not_utf8", "[\"127.0.0.1\",1,\"\xff\",2]", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineEnv, ClearingWithoutARecordDoesNothing) {
  // With no file present, clearing creates nothing and does not fail.
  engine::clear_stale_engine_runtime(app.handle);
  EXPECT_FALSE(fs::exists(data / "engine-runtime.json"));
}

TEST_F(EngineEnv, EnginePathsFallBackToTheTemporaryFolderAndCreateNothing) {
  // The engine folders and the runtime file sit directly in the data folder. Computing them
  // creates no folder.
  auto paths = engine::engine_paths(app.handle);
  EXPECT_EQ(paths.home, data / "engine-home");
  EXPECT_EQ(paths.models, data / "engine-models");
  EXPECT_EQ(paths.runtime_file, data / "engine-runtime.json");
  EXPECT_FALSE(fs::exists(paths.home));
  EXPECT_FALSE(fs::exists(paths.models));

  // With no data folder, the runtime file falls back to the system temporary folder.
  app.shell->data_dir.clear();
  EXPECT_EQ(engine::engine_paths(app.handle).runtime_file,
            fs::temp_directory_path() / "engine-runtime.json");
}

}  // namespace
}  // namespace tessavo::testing
