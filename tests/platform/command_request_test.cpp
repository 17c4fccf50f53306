// Which requests on the command path count as the application's own calls, and which
// bodies are calls at all.
#include "platform/command_request.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tessavo::platform {
namespace {

// kOrigin is passed to is_own_document_call as the application's own origin; an Origin or Referer
// naming it is accepted, while one whose host only begins with it, as in LookalikeHost, is
// refused.
constexpr std::string_view kOrigin = "tessavo://localhost";

// Each optional field stands for one request header, and nullopt means the header is not sent at
// all, which is not the same as sending it empty, as EmptyKey shows.
struct SenderCase {
  const char* name;
  std::optional<std::string> origin;
  std::optional<std::string> referer;
  std::optional<std::string> content_type;
  std::optional<std::string> key;  // "KEY" stands for this run's key
  bool own;
};

class CallSender : public ::testing::TestWithParam<SenderCase> {};

TEST_P(CallSender, IsTheApplicationsOwnDocumentOnlyWithEveryMark) {
  const auto& c = GetParam();
  // The views point into the strings held by the test parameter and by key, both of which outlive
  // the single call they are passed to.
  const auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (!text) return std::nullopt;
    return *text;
  };
  // Only the literal "KEY" is swapped for the run's key; nullopt, "" and the 64 zeros are sent
  // exactly as written.
  const std::optional<std::string> key =
      c.key == "KEY" ? std::optional<std::string>(command_call_key()) : c.key;
  // The request fields are positional, in the order origin, referer, content type, key.
  EXPECT_EQ(is_own_document_call({view(c.origin), view(c.referer), view(c.content_type), view(key)},
                                 kOrigin),
            c.own);
}

// kPage is a referer on the application's own origin, so most cases differ from Bridge in exactly
// one header.
const std::string kPage = "tessavo://localhost/index.html";
const std::string kJson = "application/json";

// A case passes only when every mark is right. The sender must be kOrigin (by Origin, or by
// Referer when Origin is absent), the type must be JSON (matched case-insensitively, with
// parameters such as charset allowed), and the key must match. One wrong mark is enough to refuse.
INSTANTIATE_TEST_SUITE_P(
    Senders, CallSender,
    ::testing::Values(
        // The bridge's own call: the engine sends no Origin for the same origin.
        SenderCase{"Bridge", std::nullopt, kPage, kJson, "KEY", true},
        SenderCase{"BridgeWithOrigin", std::string(kOrigin), std::nullopt, kJson, "KEY", true},
        SenderCase{"JsonWithCharset", std::nullopt, kPage, "Application/JSON; charset=UTF-8", "KEY",
                   true},
        // A sandboxed frame's calls.
        SenderCase{"NullOrigin", "null", kPage, kJson, "KEY", false},
        SenderCase{"NoCorsFromABlankFrame", std::nullopt, "about:blank", kJson, "KEY", false},
        SenderCase{"NoOriginNoReferer", std::nullopt, std::nullopt, kJson, "KEY", false},
        SenderCase{"OtherOrigin", "https://example.com", kPage, kJson, "KEY", false},
        SenderCase{"LookalikeHost", std::nullopt, "tessavo://localhost.example/index.html", kJson,
                   "KEY", false},
        // A form post, or a fetch that left its type to the engine.
        SenderCase{"PlainText", std::nullopt, kPage, "text/plain;charset=UTF-8", "KEY", false},
        SenderCase{"Form", std::nullopt, kPage, "application/x-www-form-urlencoded", "KEY", false},
        SenderCase{"NoType", std::nullopt, kPage, std::nullopt, "KEY", false},
        SenderCase{"JsonLookalikeType", std::nullopt, kPage, "application/jsonp", "KEY", false},
        // Everything right but the key: a frame of the page's own origin.
        SenderCase{"NoKey", std::nullopt, kPage, kJson, std::nullopt, false},
        SenderCase{"WrongKey", std::nullopt, kPage, kJson, std::string(64, '0'), false},
        SenderCase{"EmptyKey", std::nullopt, kPage, kJson, "", false}),
    [](const auto& info) { return info.param.name; });

// Comparing addresses shows that command_call_key hands back a reference to one stored string, so
// every caller in the run sees the same key.
TEST(CallKey, IsRandomHexAndTheSameForTheWholeRun) {
  const std::string& key = command_call_key();
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(&key, &command_call_key());
}

struct BodyCase {
  const char* name;
  std::string text;
  bool is_call;
};

class CallBodyText : public ::testing::TestWithParam<BodyCase> {};

// parse_call_body signals refusal with a discarded JSON value rather than an exception, so the
// test compares "not discarded" against is_call.
TEST_P(CallBodyText, IsOneUnambiguousJsonValue) {
  EXPECT_EQ(!parse_call_body(GetParam().text).is_discarded(), GetParam().is_call);
}

// nested(3) gives "[[[]]]". Inside "args" of the outer object, DeepestAllowed reaches 128 levels
// counting that object, and TooDeep reaches 129.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// A repeated member name is refused at any depth, and names are compared after escapes are
// decoded. The same name in different objects, whether nested, siblings or array items, is not a
// repeat.
INSTANTIATE_TEST_SUITE_P(
    Bodies, CallBodyText,
    ::testing::Values(
        BodyCase{"Call", R"({"cmd":"app.version","args":{}})", true},
        // Which of two members counts is not for the page and the shell to guess.
        BodyCase{"RepeatedCommand", R"({"cmd":"app.version","cmd":"reset_app_config"})", false},
        BodyCase{"RepeatedAfterEscapes", R"({"cmd":"app.version","\u0063md":"reset_app_config"})",
                 false},
        BodyCase{"RepeatedInArguments",
                 R"({"cmd":"backend_request","args":{"method":"GET","method":"DELETE"}})", false},
        BodyCase{"RepeatedDeepInArguments", R"({"cmd":"x","args":{"a":[{"b":1,"b":2}]}})", false},
        BodyCase{"SameNameInSiblings", R"({"cmd":"x","args":{"a":{"id":1},"b":{"id":2}}})", true},
        BodyCase{"SameNameNested", R"({"cmd":"x","args":{"cmd":{"cmd":1}}})", true},
        BodyCase{"SameNameInEachArrayItem", R"({"cmd":"x","args":[{"id":1},{"id":1}]})", true},
        BodyCase{"DeepestAllowed", R"({"cmd":"x","args":)" + nested(127) + "}", true},
        BodyCase{"TooDeep", R"({"cmd":"x","args":)" + nested(128) + "}", false},
        BodyCase{"NotJson", "cmd=x", false}, BodyCase{"Empty", "", false}),
    [](const auto& info) { return info.param.name; });

// The refusal text states the 32 MiB bound in full, so the page can show it as written.
TEST(CallBodyText, TooLongRefusalNamesTheBound) {
  EXPECT_EQ(too_long_call_refusal(), "the call is too long: the shell takes calls of up to 32 MiB");
}

}  // namespace
}  // namespace tessavo::platform
