#include "platform/gtk/call_body.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "platform/command_request.hpp"
#include "platform/gtk/main_loop.hpp"
#include "platform/gtk/object_ptr.hpp"

namespace tessavo::platform::gtk {
namespace {

// Bodies up to this size are read and parsed at once: for them the hop to the reader
// thread and back would cost more than it saves.
constexpr std::size_t kInlineBodyBytes = 256 * 1024;

enum class ReadEnd { End, Full, Failed };

// Appends the stream's bytes to `text` until its end or until `text` holds `most` bytes.
ReadEnd read_into(GInputStream* stream, std::string& text, std::size_t most) {
  char buffer[64 * 1024];
  while (text.size() < most) {
    const gssize got = g_input_stream_read(
        stream, buffer, std::min(sizeof buffer, most - text.size()), nullptr, nullptr);
    if (got < 0) return ReadEnd::Failed;
    if (got == 0) return ReadEnd::End;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  return ReadEnd::Full;
}

CallBody parsed_body(ReadEnd end, const std::string& text) {
  if (end == ReadEnd::Failed) return {Json(Json::value_t::discarded)};
  return {parse_call_body(text)};
}

// One long body on its way through the reader thread.
struct LongBody {
  ObjectPtr<GInputStream> stream;  // let go of on the main thread
  std::string text;
  std::function<void(CallBody)> done;
};

void read_long_body(gpointer data, gpointer) {
  std::unique_ptr<LongBody> job(static_cast<LongBody*>(data));
  run_guarded([&] {
    CallBody body;
    const ReadEnd end = read_into(job->stream.get(), job->text, kMaxCallBodyBytes + 1);
    if (end == ReadEnd::Full)
      body.too_long = true;
    else
      body = parsed_body(end, job->text);
    job->text = std::string();
    post_to_main_loop(
        [job = std::shared_ptr<LongBody>(std::move(job)), body = std::move(body)]() mutable {
          job->stream.reset();
          job->done(std::move(body));
        });
  });
}

GThreadPool* long_body_reader() {
  static GThreadPool* const pool = g_thread_pool_new(read_long_body, nullptr, 1, FALSE, nullptr);
  return pool;
}

}  // namespace

void read_call_body(WebKitURISchemeRequest* request, std::function<void(CallBody)> done) {
  ObjectPtr<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return done({Json(Json::value_t::discarded)});
  std::string text;
  const ReadEnd end = read_into(stream.get(), text, kInlineBodyBytes);
  if (end != ReadEnd::Full) return done(parsed_body(end, text));
  g_thread_pool_push(long_body_reader(),
                     new LongBody{std::move(stream), std::move(text), std::move(done)}, nullptr);
}

}  // namespace tessavo::platform::gtk
