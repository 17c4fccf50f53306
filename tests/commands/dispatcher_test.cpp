// The command table: names, argument reading, replies and errors as the page sees them.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "app/command_args.hpp"
#include "app/handlers.hpp"
#include "backend/backend_state.hpp"
#include "commands/raw_peer.hpp"
#include "commands/recording_responder.hpp"
#include "diagnostics/crash.hpp"
#include "support/fake_shell.hpp"
#include "support/scratch_env.hpp"

namespace tessavo {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using testing::Answer;
using testing::rejected;
using testing::resolved;

// A scratch directory serves as TESSAVO_LOG_DIR, so the frontend log file lands there. The backend
// state starts with no address, and a crash state holder is registered for the crash commands.
class CommandTable : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty scratch path would point the log at an unintended place, so setup stops there.
    ASSERT_FALSE(dir_.path().empty());
    env_.set("TESSAVO_LOG_DIR", dir_.path());
    app_.states->manage(backend_);
    app_.states->manage(std::make_shared<diagnostics::CrashStateHolder>());
  }

  // Calls the dispatcher; the answers given before it returned, or nullopt when it did
  // not handle the name.
  std::optional<std::vector<Answer>> call(std::string name, Json args,
                                          const platform::AppHandle* handle = nullptr) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    auto command = testing::make_call(std::move(name), std::move(args), responder);
    // invoke_handler returns false for names it does not know, and then nothing may have been
    // answered. Otherwise the answers recorded so far are returned, which catches only replies
    // given before the call returned.
    if (!app::invoke_handler(handle ? *handle : app_.handle, command)) {
      EXPECT_TRUE(responder->answers().empty());
      return std::nullopt;
    }
    return responder->answers();
  }

  // Calls the dispatcher and waits for the single answer of a command that answers later.
  Answer call_and_wait(std::string name, Json args) {
    auto responder = std::make_shared<testing::RecordingResponder>();
    auto command = testing::make_call(std::move(name), std::move(args), responder);
    EXPECT_TRUE(app::invoke_handler(app_.handle, command));
    // A forwarded request goes on on the main loop, which is this thread's to run.
    app_.shell->loop.run_until([&] { return !responder->answers().empty(); });
    auto answer = responder->wait();
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(responder->answers().size(), 1u);
    // value_or keeps the test running after a failed expectation above, returning an empty Answer.
    return answer.value_or(Answer{});
  }

  testing::ScratchDir dir_{"tessavo-commands-"};
  testing::EnvGuard env_;
  testing::FakeApp app_;
  std::shared_ptr<backend::BackendState> backend_ = std::make_shared<backend::BackendState>();
};

struct ImmediateCase {
  std::string name;
  friend void PrintTo(const ImmediateCase& c, std::ostream* out) { *out << c.name; }
  std::string command;
  Json args;
  Answer expected;
};

class CommandTableAnswersAtOnce : public CommandTable,
                                  public ::testing::WithParamInterface<ImmediateCase> {};

// An immediate command must give exactly one answer before the dispatcher call returns.
TEST_P(CommandTableAnswersAtOnce, WithTheExpectedReply) {
  const auto& c = GetParam();
  auto answers = call(c.command, c.args);
  ASSERT_TRUE(answers.has_value()) << c.command << " was not handled";
  EXPECT_THAT(*answers, ::testing::ElementsAre(c.expected));
}

// The text for an absent required key, naming the key and the command twice, as the argument
// reader words it.
std::string missing(std::string_view key, std::string_view command) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key,
                     command, command, key);
}

// The text for arguments that are not an object, such as a binary or array payload, reported
// against the first key the command reads.
std::string bytes_payload(std::string_view key, std::string_view command) {
  return fmt::format(
      "invalid args `{}` for command `{}`: command {} expected a value for key {} but the call "
      "used a bytes payload",
      key, command, command, key);
}

// A null argument set reads as missing keys. An array is refused as a bytes payload. An empty path
// passes argument reading but fails when it is made absolute. backend_request reads method, then
// path, then body: in the case with a bad body and no method, the missing method is reported. Only
// once all three are valid is an address-less backend rejected with "backend not ready".
INSTANTIATE_TEST_SUITE_P(
    Table, CommandTableAnswersAtOnce,
    ::testing::Values(
        ImmediateCase{"CrashStateInMemberOrder", "crash_state", Json::object(),
                      resolved(R"({"crashed":false,"reports":0,"last_kind":null})")},
        ImmediateCase{"CrashStateIgnoresExtraMembers", "crash_state", Json{{"x", 1}},
                      resolved(R"({"crashed":false,"reports":0,"last_kind":null})")},
        ImmediateCase{"AcknowledgeCrashAnswersNull", "acknowledge_crash", Json::object(),
                      resolved("null")},
        ImmediateCase{"FrontendLogAnyString", "append_frontend_log", Json{{"line", "{\"a\":1}"}},
                      resolved("null")},
        ImmediateCase{"FrontendLogEmptyString", "append_frontend_log", Json{{"line", ""}},
                      resolved("null")},
        ImmediateCase{"FrontendLogNumberRefused", "append_frontend_log", Json{{"line", 12}},
                      rejected("invalid args `line` for command `append_frontend_log`: invalid "
                               "type: integer `12`, expected a string")},
        ImmediateCase{"FrontendLogMissingLine", "append_frontend_log", Json::object(),
                      rejected(missing("line", "append_frontend_log"))},
        ImmediateCase{"FrontendLogWithoutArguments", "append_frontend_log", Json(),
                      rejected(missing("line", "append_frontend_log"))},
        ImmediateCase{"FrontendLogBytesPayload", "append_frontend_log", Json::binary({0x01, 0x02}),
                      rejected(bytes_payload("line", "append_frontend_log"))},
        ImmediateCase{"RevealPathMissingPath", "reveal_path", Json::object(),
                      rejected(missing("path", "reveal_path"))},
        ImmediateCase{"RevealPathNull", "reveal_path", Json{{"path", nullptr}},
                      rejected("invalid args `path` for command `reveal_path`: invalid type: "
                               "null, expected a string")},
        ImmediateCase{"RevealPathEmpty", "reveal_path", Json{{"path", ""}},
                      rejected("cannot make \"\" an absolute path: Invalid argument")},
        ImmediateCase{"RevealPathArrayPayload", "reveal_path", Json::array({"/tmp"}),
                      rejected(bytes_payload("path", "reveal_path"))},
        ImmediateCase{"BackendRequestBodyObjectRefused", "backend_request",
                      Json{{"method", "POST"}, {"path", "/x"}, {"body", {{"a", 1}}}},
                      rejected("invalid args `body` for command `backend_request`: invalid "
                               "type: map, expected a string")},
        ImmediateCase{"BackendRequestBodyNumberRefused", "backend_request",
                      Json{{"method", "POST"}, {"path", "/x"}, {"body", 1.5}},
                      rejected("invalid args `body` for command `backend_request`: invalid "
                               "type: floating point `1.5`, expected a string")},
        ImmediateCase{"BackendRequestMethodFirst", "backend_request", Json{{"body", {1}}},
                      rejected(missing("method", "backend_request"))},
        ImmediateCase{"BackendRequestPathMissing", "backend_request", Json{{"method", "GET"}},
                      rejected(missing("path", "backend_request"))},
        ImmediateCase{"BackendRequestMethodNotText", "backend_request",
                      Json{{"method", true}, {"path", "/"}},
                      rejected("invalid args `method` for command `backend_request`: invalid "
                               "type: boolean `true`, expected a string")},
        ImmediateCase{"BackendRequestBytesPayload", "backend_request", Json::binary({1}),
                      rejected(bytes_payload("method", "backend_request"))},
        ImmediateCase{"BackendRequestNotReady", "backend_request",
                      Json{{"method", "GET"}, {"path", "/health"}}, rejected("backend not ready")},
        ImmediateCase{"BackendRequestNotReadyWithBody", "backend_request",
                      Json{{"method", "POST"}, {"path", "/x"}, {"body", "{}"}},
                      rejected("backend not ready")}),
    [](const auto& info) { return info.param.name; });

// Names are matched exactly: a case change, a trailing space, an empty name or a plugin-style name
// all go unhandled, so the window shell can take them.
TEST_F(CommandTable, UnknownNamesAreLeftToTheWindowShell) {
  for (std::string name :
       {"no_such_command", "Crash_State", "crash_state ", "", "plugin:opener|open_url"})
    EXPECT_FALSE(call(name, Json::object()).has_value()) << name;
}

// The line is written verbatim as one line of frontend-fallback.jsonl in the log directory.
TEST_F(CommandTable, FrontendLogLineIsStored) {
  ASSERT_TRUE(call("append_frontend_log", Json{{"line", "{\"event\":\"x\"}"}}));
  std::ifstream file(dir_ / "frontend-fallback.jsonl");
  std::string line;
  std::getline(file, line);
  EXPECT_EQ(line, "{\"event\":\"x\"}");
}

// A shell whose reveal always fails, to show that the shell's error text reaches the page as the
// rejection.
class FailingRevealShell : public testing::FakeShell {
 public:
  Status reveal_path(const fs::path& path) override {
    return fail("cannot show " + path.string() + ": No such file or directory");
  }
};

// A relative path is made absolute against the working directory before the shell sees it; the
// fake shell records it as "reveal:" plus that path.
TEST_F(CommandTable, RevealPathMakesTheTextAbsoluteFirst) {
  auto answers = call("reveal_path", Json{{"path", "some/file.txt"}});
  ASSERT_TRUE(answers);
  EXPECT_THAT(*answers, ::testing::ElementsAre(resolved("null")));
  EXPECT_THAT(app_.shell->opened(),
              ::testing::ElementsAre("reveal:" + (fs::current_path() / "some/file.txt").string()));
}

TEST_F(CommandTable, RevealPathErrorIsTheOpenersText) {
  auto shell = std::make_shared<FailingRevealShell>();
  // A handle with the failing shell that shares the fixture's states and pool, so only the shell
  // differs.
  platform::AppHandle handle(shell, app_.states, app_.pool);
  auto answers = call("reveal_path", Json{{"path", "/nowhere/x"}}, &handle);
  ASSERT_TRUE(answers);
  EXPECT_THAT(*answers, ::testing::ElementsAre(
                            rejected("cannot show /nowhere/x: No such file or directory")));
}

// With no pid in the record, the reply leaves the pid member out.
TEST_F(CommandTable, GetBackendInfoRepliesWithTheHeldRecord) {
  *backend_->info.lock() = backend::BackendInfo{"127.0.0.1", 8765, "tok", std::nullopt};
  EXPECT_EQ(call_and_wait("get_backend_info", Json::object()),
            resolved(R"({"host":"127.0.0.1","port":8765,"token":"tok"})"));
}

// With no earlier start, restart_backend rejects with this text.
TEST_F(CommandTable, RestartBackendBeforeAnyStart) {
  EXPECT_EQ(call_and_wait("restart_backend", Json::object()),
            rejected("the backend was never started, so there is nothing to restart"));
}

// A way of passing (or omitting) the body, with the Content-Length and body bytes that must reach
// the backend.
struct BodyCase {
  std::string name;
  friend void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }
  Json args;
  std::string announced_length;
  std::string sent_body;
};

class CommandTableForwards : public CommandTable, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(CommandTableForwards, EveryBodyFormReachesTheBackend) {
  // A raw socket peer that answers every request with a fixed 404 and records the bytes it
  // received.
  testing::RawPeer peer({.answer = "HTTP/1.1 404 Not Found\r\n\r\n{\"detail\":\"x\"}"});
  *backend_->info.lock() = backend::BackendInfo{"127.0.0.1", peer.port(), "tok", 9};
  // A 404 from the backend still resolves, with its status and raw body.
  EXPECT_EQ(call_and_wait("backend_request", GetParam().args),
            resolved(R"({"status":404,"body":"{\"detail\":\"x\"}"})"));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], ::testing::StartsWith("GET /s HTTP/1.1\r\n"));
  // The length is announced even when no body is sent.
  EXPECT_THAT(requests[0],
              ::testing::HasSubstr("\r\nContent-Length: " + GetParam().announced_length + "\r\n"));
  EXPECT_THAT(requests[0], ::testing::EndsWith("\r\n\r\n" + GetParam().sent_body));
}

// An absent body and a null body both send nothing with length 0. The text body {"q":1} is 7
// bytes, sent as is.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandTableForwards,
    ::testing::Values(
        BodyCase{"Absent", Json{{"method", "GET"}, {"path", "/s"}}, "0", ""},
        BodyCase{"Null", Json{{"method", "GET"}, {"path", "/s"}, {"body", nullptr}}, "0", ""},
        BodyCase{"Text", Json{{"method", "GET"}, {"path", "/s"}, {"body", "{\"q\":1}"}}, "7",
                 "{\"q\":1}"}),
    [](const auto& info) { return info.param.name; });

// The optional count reader, as recovery_info uses it for `lines`.
struct CountCase {
  // The expected result is a count, no count (nullopt), or the reader's error text.
  std::string name;
  friend void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }
  Json args;
  Result<std::optional<std::uint64_t>> expected;
};

class OptionalCount : public ::testing::TestWithParam<CountCase> {};

TEST_P(OptionalCount, ReadsLines) {
  auto responder = std::make_shared<testing::RecordingResponder>();
  // The call is named recovery_info so error texts name that command; the reader is called
  // directly, without the dispatcher.
  auto call = testing::make_call("recovery_info", GetParam().args, responder);
  EXPECT_EQ(app::optional_count_arg(call, "lines"), GetParam().expected);
}

const std::string kLinesError = "invalid args `lines` for command `recovery_info`: ";

// An absent key, a null key and no arguments at all each give no count. The largest uint64 is
// accepted. One above it is read by the JSON parser as a floating point number and refused as a
// wrong type. -1 is a wrong value of the right type, while 2.5 and "30" are wrong types.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionalCount,
    ::testing::Values(
        CountCase{"Absent", Json::object(), std::nullopt},
        CountCase{"Null", Json{{"lines", nullptr}}, std::nullopt},
        CountCase{"NoArguments", Json(), std::nullopt},
        CountCase{"Zero", Json{{"lines", 0}}, std::optional<std::uint64_t>(0)},
        CountCase{"Thousand", Json{{"lines", 1000}}, std::optional<std::uint64_t>(1000)},
        CountCase{"Largest", Json::parse(R"({"lines":18446744073709551615})"),
                  std::optional<std::uint64_t>(std::numeric_limits<std::uint64_t>::max())},
        CountCase{
            "Negative", Json{{"lines", -1}},
            fail(kLinesError + "invalid value: integer `-1`, expected a non-negative integer")},
        CountCase{"Fraction", Json{{"lines", 2.5}},
                  fail(kLinesError +
                       "invalid type: floating point `2.5`, expected a non-negative integer")},
        CountCase{"TooLarge", Json::parse(R"({"lines":18446744073709551616})"),
                  fail(kLinesError + "invalid type: floating point `1.8446744073709552e+19`, "
                                     "expected a non-negative integer")},
        CountCase{
            "Text", Json{{"lines", "30"}},
            fail(kLinesError + "invalid type: string \"30\", expected a non-negative integer")},
        CountCase{"BytesPayload", Json::binary({7}),
                  fail(bytes_payload("lines", "recovery_info"))}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tessavo
