// Where the engine executable is looked for, in order, and what the search skips.
#include "engine/engine_setup.hpp"
#include "engine/engine_start.hpp"
#include "engine_test_env.hpp"

namespace tessavo::testing {
namespace {

// Paths below are relative to the scratch folder: "res/" is the resource directory,
// "data/" the application data directory, "bin/" a folder put in front of PATH.
struct SearchCase {
  // Each entry is the relative path where an executable is placed before the search.
  const char* name;
  std::vector<const char*> engines;      // stand-in engines placed here
  // Folders with the engine's file name, which the search must skip.
  std::vector<const char*> directories;  // folders named like an engine
  const char* engine_bin_env;            // TESSAVO_ENGINE_BIN, relative, or null
  const char* version_exit;              // STANDIN_ENGINE_VERSION_EXIT, or null
  // For a search-path hit, the expected result is the bare name, not a full path.
  const char* expected;                  // relative path, "ollama" for the search path, or null
};

class EngineSearch : public EngineEnv, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(EngineSearch, FindsTheFirstCandidate) {
  const auto& c = GetParam();
  app.shell->resources = root / "res";
  fs::create_directories(app.shell->resources);
  for (const char* where : c.engines) place_engine(root / where);
  for (const char* where : c.directories) fs::create_directories(root / where);
  // The variable names a path under the scratch folder, which may not exist or may be a folder.
  if (c.engine_bin_env) ::setenv("TESSAVO_ENGINE_BIN", (root / c.engine_bin_env).c_str(), 1);
  if (c.version_exit) ::setenv("STANDIN_ENGINE_VERSION_EXIT", c.version_exit, 1);
  ::setenv("PATH", ((root / "bin").string() + ":/usr/bin:/bin").c_str(), 1);

  auto found = engine::find_engine_binary(app.handle);
  if (!c.expected) {
    EXPECT_FALSE(found) << *found;
  } else if (std::string_view(c.expected) == "ollama") {
    ASSERT_TRUE(found);
    // A hit on the search path comes back as the bare name, leaving the lookup to the program
    // start.
    EXPECT_EQ(*found, fs::path("ollama"));
  } else {
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, root / c.expected);
  }
}

// The order is: the environment variable, then the resource folder, then its bin, then the data
// engine folder, then its bin, then the search path. A candidate that is missing or is a folder is
// skipped. The search path is used only when the executable's version check exits 0, so an exit of
// 1 leaves nothing found.
INSTANTIATE_TEST_SUITE_P(
    Order, EngineSearch,
    ::testing::Values(
        SearchCase{"nothing_anywhere", {}, {}, nullptr, nullptr, nullptr},
        SearchCase{"env_wins",
                   {"named/ollama", "res/ollama/ollama"},
                   {},
                   "named/ollama",
                   nullptr,
                   "named/ollama"},
        SearchCase{"env_missing_file_is_skipped",
                   {"res/ollama/ollama"},
                   {},
                   "named/none",
                   nullptr,
                   "res/ollama/ollama"},
        SearchCase{"env_directory_is_skipped",
                   {"res/ollama/ollama"},
                   {"named"},
                   "named",
                   nullptr,
                   "res/ollama/ollama"},
        SearchCase{"resource_folder_before_its_bin",
                   {"res/ollama/ollama", "res/ollama/bin/ollama"},
                   {},
                   nullptr,
                   nullptr,
                   "res/ollama/ollama"},
        SearchCase{"resource_bin_only",
                   {"res/ollama/bin/ollama"},
                   {},
                   nullptr,
                   nullptr,
                   "res/ollama/bin/ollama"},
        SearchCase{"resource_directory_named_like_the_engine",
                   {"res/ollama/bin/ollama"},
                   {"res/ollama/ollama"},
                   nullptr,
                   nullptr,
                   "res/ollama/bin/ollama"},
        SearchCase{"resource_before_data",
                   {"res/ollama/bin/ollama", "data/engine/ollama"},
                   {},
                   nullptr,
                   nullptr,
                   "res/ollama/bin/ollama"},
        SearchCase{"data_engine_before_engine_bin",
                   {"data/engine/ollama", "data/engine/bin/ollama"},
                   {},
                   nullptr,
                   nullptr,
                   "data/engine/ollama"},
        SearchCase{"data_engine_bin_only",
                   {"data/engine/bin/ollama"},
                   {},
                   nullptr,
                   nullptr,
                   "data/engine/bin/ollama"},
        SearchCase{"data_before_search_path",
                   {"data/engine/bin/ollama", "bin/ollama"},
                   {},
                   nullptr,
                   nullptr,
                   "data/engine/bin/ollama"},
        SearchCase{"search_path_version_ok", {"bin/ollama"}, {}, nullptr, nullptr, "ollama"},
        SearchCase{"search_path_version_fails", {"bin/ollama"}, {}, nullptr, "1", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineEnv, ResourceEngineNeedsAResolvableResourceDirectory) {
  // With no resource folder set, the resource engine is not found, and nothing is placed yet
  // either.
  EXPECT_FALSE(engine::find_resource_engine(app.handle));
  app.shell->resources = root / "res";
  place_engine(root / "res/ollama/bin/ollama");
  EXPECT_EQ(engine::find_resource_engine(app.handle), root / "res/ollama/bin/ollama");
}

TEST_F(EngineEnv, WithoutADataDirectoryItsFoldersAreNotSearched) {
  place_engine(data / "engine/ollama");
  // With the data folder cleared, the engine placed under it is not searched, and nothing else
  // remains to find.
  app.shell->data_dir.clear();
  EXPECT_FALSE(engine::find_engine_binary(app.handle));
}

struct ContextCase {
  const char* name;
  const char* config;
  std::optional<std::string> expected;
};

class ContextLength : public ::testing::TestWithParam<ContextCase> {};

// A usable setting beside a member nested deeper than any real configuration.
const std::string kTooDeep = R"({"llm":{"engine_context_length":8192},"x":)" +
                             std::string(129, '[') + std::string(129, ']') + "}";

TEST_P(ContextLength, FromTheBackendSettings) {
  EXPECT_EQ(engine::context_length_from_config(GetParam().config), GetParam().expected);
}

// Only a positive integer yields a value, given back as decimal text. Zero, negatives, fractions,
// text, null and a missing member all give nothing. 10000000000 exceeds 32 bits and is capped at
// 4294967295, but 1e30 does not fit 64 bits and is refused. The llm member must be an object, and
// invalid or empty JSON gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Values, ContextLength,
    ::testing::Values(
        ContextCase{"zero", R"({"llm":{"engine_context_length":0}})", std::nullopt},
        ContextCase{"negative", R"({"llm":{"engine_context_length":-5}})", std::nullopt},
        ContextCase{"fraction", R"({"llm":{"engine_context_length":8192.5}})", std::nullopt},
        ContextCase{"text", R"({"llm":{"engine_context_length":"8192"}})", std::nullopt},
        ContextCase{"integer", R"({"llm":{"engine_context_length":8192}})", "8192"},
        ContextCase{"one", R"({"llm":{"engine_context_length":1}})", "1"},
        ContextCase{"capped", R"({"llm":{"engine_context_length":10000000000}})", "4294967295"},
        ContextCase{"beyond_64_bits", R"({"llm":{"engine_context_length":1e30}})", std::nullopt},
        ContextCase{"null", R"({"llm":{"engine_context_length":null}})", std::nullopt},
        ContextCase{"missing_member", R"({"llm":{}})", std::nullopt},
        ContextCase{"llm_not_object", R"({"llm":[8192]})", std::nullopt},
        ContextCase{"no_llm", R"({"engine_context_length":8192})", std::nullopt},
        ContextCase{"invalid_json", R"({"llm":)", std::nullopt},
        ContextCase{"empty", "", std::nullopt},
        ContextCase{"nested_too_deeply", kTooDeep.c_str(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tessavo::testing
