/*
 * Serves the computer tools as JSON-RPC, one message per line. A detached reader thread cuts the
 * input into lines and queues them; the serving loop takes them one at a time, parses, dispatches
 * and writes the answer before it looks at the next. The tools behind a session are built by the
 * first call that needs them and dropped after an idle spell. A read-only session is limited
 * twice, in the list it shows and in the calls it accepts. The last functions serve the launching
 * side: they describe how to start this server and hand it the approval handle through the
 * environment.
 */
#include "daemon/computer/mcp.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "core/encoding.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace yw::daemon::computer {
namespace {

// Only the fallback for a client that names no version; otherwise `initialize` echoes the client's
// own.
constexpr std::string_view kProtocolVersion = "2025-06-18";
constexpr std::string_view kInstructions =
    "These tools work in apps on this computer the way a screen reader does, including the web browser the person "
    "is already signed in to (mail, calendars, dashboards). Take a `snapshot` of an app to get its elements as an "
    "outline with refs (`- button \"Send\" [ref=e12]`), then act by ref with `click`, `type` and `scroll`, and "
    "snapshot again when the page changes. Use `find` to locate text on long pages and `read` for the full text of "
    "a message or page. To go to a web page, `open` its URL (with the browser as `app`) rather than typing into an "
    "address or command bar. Pass a ref to `type` and `click`: a plain click and typing into a text field work with "
    "the window behind, without taking the screen from the person or another agent; keys, shortcuts and pointer "
    "clicks bring the window forward and wait their turn for the keyboard. Prefer these tools to screenshots, "
    "AppleScript or clicking screen coordinates; use `screenshot` only for things with no text (images, charts). "
    "Never type passwords or one-time codes: ask the person.";

// ---- the catalogue ----

struct Property {
  std::string_view name, type, description;  // an empty description is left out
};
// `read_only` here feeds just the hint shown to clients. What a read-only session may call is
// decided by kReadOnlyTools, so a new tool that only reads has to be entered in both places.
// `required` holds a single property name, not a list.
struct Tool {
  std::string_view name, title, description;
  bool read_only;
  std::string_view required;  // empty: none
  std::vector<Property> properties;
};

constexpr std::string_view kAppDescription = "App name (or pid) from `apps`; the frontmost app when omitted";
constexpr std::string_view kRefDescription = "Element ref from a snapshot, like e12";
const Property kApp{"app", "string", kAppDescription};
const Property kRef{"ref", "string", kRefDescription};

// Built once, on the first call, and shared afterwards. The string views in it point at literals,
// so a row must not be given text that is built at run time.
const std::vector<Tool>& catalogue() {
  static const std::vector<Tool> tools{
      {"apps", "Open apps", "List open apps and their window titles, frontmost first.", true, "", {}},
      {"snapshot", "Look at a window",
       "Outline of an app's focused window (or another window, or one element's subtree): roles, labels, values, "
       "states and refs to act on. Only what is visible in the window is listed; use `find` for the rest.",
       true, "",
       {kApp,
        {"window", "string", "Part of a window title, to look at a window other than the focused one"},
        {"within", "string", "A ref: outline only this element's subtree"},
        {"max_lines", "integer", "Lines to return (default 400)"}}},
      {"find", "Find on screen",
       "Find elements whose label, value or text contains the given text, anywhere in the app's focused window "
       "(also outside the visible part). Can wait for something to appear.",
       true, "text",
       {{"text", "string", ""},
        kApp,
        {"role", "string", "Only this role, e.g. button, link, textbox, row"},
        {"wait_seconds", "number", "Keep looking this long until something matches (max 30)"}}},
      {"click", "Click",
       "Press an element (its default action, like a person clicking it). The app does not need to be in front for "
       "a plain click.",
       false, "ref", {kRef, {"double", "boolean", ""}, {"right", "boolean", "Open its context menu"}}},
      {"type", "Type",
       "Type text into an element, or into whatever has focus. A text field given by `ref` takes the text with its "
       "window left where it is; other editors get focus and keys (their window comes to the front). Refuses "
       "password fields.",
       false, "text",
       {{"text", "string", ""}, kRef, {"clear", "boolean", "Replace what is there"},
        {"submit", "boolean", "Press Return afterwards"}}},
      {"press_key", "Press key",
       "Press a key or shortcut, e.g. \"enter\", \"escape\", \"cmd+l\", \"ctrl+shift+t\", \"down\". Goes to the "
       "element given by `ref` (its window comes to the front and it gets focus), else to the app, else to whatever "
       "is in front.",
       false, "keys", {{"keys", "string", ""}, kRef, {"app", "string", "Bring this app to the front first"}}},
      {"scroll", "Scroll",
       "Scroll a list or page (the element under `ref`, or the app's window), or scroll an element into view.", false,
       "direction", {{"direction", "string", ""}, kRef, kApp}},
      {"open", "Open",
       "Open a URL (in the default browser, or in `app`), or start an app by name. It opens behind the app in front, "
       "so the person and other agents keep their screen (a web page in a window of its own in Chrome, Edge, Brave "
       "or Vivaldi, leaving the person's tabs alone); snapshot and act on it by ref there. This is how to visit a web "
       "page: address and command bars are not reliable to type into.",
       false, "target",
       {{"target", "string", "A URL or an app name"}, {"app", "string", "Browser to open the URL in"},
        {"front", "boolean", "Bring it to the front: only when the person should see it now"}}},
      {"read", "Read text",
       "All text of an element (or the app's focused window) in reading order, including parts outside the visible "
       "area: for reading a message, a document or a page.",
       true, "", {kRef, kApp}},
      {"screenshot", "Screenshot",
       "Image of an element or of the app's focused window. Only for content without text, like images or charts; "
       "use `snapshot` to read and act.",
       true, "", {kRef, kApp}},
  };
  return tools;
}

json::Value tool_object(const Tool& tool) {
  json::Object properties;
  for (const Property& p : tool.properties) {
    json::Object schema{{"type", p.type}};
    if (!p.description.empty()) schema.insert_or_assign("description", p.description);
    // Property has no field for allowed values, so this one is recognized by its name: a property
    // called "direction" in another tool would get the same list.
    if (p.name == "direction") {
      schema.insert_or_assign("enum", json::Array{"down", "up", "left", "right", "into_view"});
    }
    properties.insert_or_assign(std::string(p.name), std::move(schema));
  }
  json::Object input{{"type", "object"}, {"properties", std::move(properties)}};
  // The one name becomes a list of one: "text" gives ["text"]. With an empty name the key is left
  // out altogether.
  if (!tool.required.empty()) input.insert_or_assign("required", json::Array{tool.required});
  return json::Object{{"name", tool.name},
                      {"description", tool.description},
                      {"inputSchema", std::move(input)},
                      {"annotations", json::Object{{"readOnlyHint", tool.read_only}, {"title", tool.title}}}};
}

// A name that is not in the list, also an unknown or empty one, counts as not read-only, so a
// read-only session refuses it.
bool is_read_only_tool(std::string_view name) { return std::ranges::find(kReadOnlyTools, name) != std::end(kReadOnlyTools); }

// ---- responses ----

json::Value result_response(const json::Value& id, json::Value result) {
  return json::Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}
// For faults of the protocol itself: bad JSON or an unknown method. A tool that fails is reported
// by error_result instead, inside a successful response, where the model can read the text and
// react.
json::Value error_response(const json::Value& id, int code, std::string message) {
  return json::Object{{"jsonrpc", "2.0"},
                      {"id", id},
                      {"error", json::Object{{"code", code}, {"message", std::move(message)}}}};
}
json::Value error_result(const std::string& text) {
  return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}, {"isError", true}};
}
// The failure text is the full one, causes included. Output that is not text is taken to be an
// image; std::get throws if a third kind is ever added without a branch here.
json::Value tool_result(const Result<ToolOutput>& outcome) {
  if (!outcome) return error_result(outcome.error().full());
  if (const auto* text = std::get_if<TextOutput>(&*outcome)) {
    return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", text->text}}}}};
  }
  const auto& image = std::get<ImageOutput>(*outcome);
  return json::Object{{"content", json::Array{json::Object{{"type", "image"},
                                                           {"mimeType", "image/jpeg"},
                                                           {"data", encoding::base64_encode(image.jpeg)}}}}};
}

// Missing parts are filled in, not rejected: no name becomes an empty one and no arguments become
// an empty object, which leaves the judgement to the read-only check and call_tool.
json::Value call(McpSession& session, const json::Value* params) {
  const std::string* name_text = params ? params->find_string("name") : nullptr;
  const std::string name = name_text ? *name_text : std::string();
  const json::Value* given = params ? params->find("arguments") : nullptr;
  const json::Value arguments = given ? *given : json::Value(json::Object{});
  // Comes before the tools are built, so a refused call does not start the accessibility
  // connection.
  if (session.read_only && !is_read_only_tool(name)) return error_result(std::string(kReadOnlyText));
  if (!session.tools) {
    Result<std::unique_ptr<Uia>> uia = session.start_uia();
    if (!uia) return error_result(uia.error().full());  // nothing kept: the next call starts again
    session.tools = std::make_unique<ComputerTools>(std::move(*uia), session.config, session.consent);
  }
  return tool_result(call_tool(*session.tools, name, arguments));
}

// ---- the reader thread and its channel ----

struct Channel {
  // Marks the end of the input and is the last message read_lines sends. After a failed read an
  // Error goes ahead of it, and serve returns on that Error without reaching this one.
  struct Closed {};
  using Message = std::variant<std::string, Error, Closed>;
  std::mutex mutex;
  std::condition_variable ready;
  // Has no upper bound: the reader never waits for the server, so lines that arrive during a long
  // tool call pile up here and are answered in order.
  std::deque<Message> queue;

  void send(Message m) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(m));
    }
    // Notifies after the lock is released, so the woken receiver does not run straight into a
    // mutex that is still held.
    ready.notify_one();
  }
  // Nothing when `wait` passed without a message.
  std::optional<Message> receive(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex);
    // The predicate covers a message queued before the wait began, whose notification nobody
    // heard, and wakeups without a message.
    if (!ready.wait_for(lock, wait, [this] { return !queue.empty(); })) return std::nullopt;
    Message m = std::move(queue.front());
    queue.pop_front();
    return m;
  }
};

// Turns a byte stream into whole lines. A read may end anywhere, so the unfinished tail stays in
// `pending` until its line feed arrives.
void read_lines(int fd, Channel& channel) {
  std::string pending;
  char buffer[65536];
  auto deliver = [&channel](std::string line) {
    // Checked on the whole line and not on each read, since a character of several bytes may be
    // split between two reads.
    if (!text::is_valid_utf8(line)) {
      channel.send(Error("stream did not contain valid UTF-8"));
      return;
    }
    // Drops the carriage return of a CRLF ending, so both styles of line end give the same text.
    if (line.ends_with('\r')) line.pop_back();
    channel.send(std::move(line));
  };
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      channel.send(Error(std::strerror(errno)));
      break;  // a broken descriptor stays broken; the loop ends on the error
    }
    if (n == 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // With `{"a":1}`, a line feed and `{"b"` pending, the feed is at 7: the first 7 bytes are
    // delivered and `start` becomes 8. The erase below then leaves `{"b"` for the next read.
    // Erasing once per read, not once per line, avoids moving the rest again and again.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      deliver(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) deliver(std::move(pending));  // a last line without a line feed
  channel.send(Channel::Closed{});
}

// A write to a pipe may take only part of the bytes, so what was accepted is cut off the front and
// the rest is tried again. After an error, part of the response may already be out.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write to standard output", Error(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

json::Value tool_list() {
  json::Array tools;
  for (const Tool& tool : catalogue()) tools.push_back(tool_object(tool));
  return tools;
}

// An entry without a name is removed too, since it cannot be matched against the list.
void keep_read_only_tools(json::Array& tools) {
  std::erase_if(tools, [](const json::Value& t) {
    const std::string* name = t.find_string("name");
    return name == nullptr || !is_read_only_tool(*name);
  });
}

// Gives nothing for a message that wants no answer: one without an id, or one that is not an
// object. That is settled before the method is looked at, so a `tools/call` without an id is not
// carried out either.
std::optional<json::Value> handle_request(McpSession& session, const json::Value& request) {
  const json::Value* id = request.find("id");
  if (!request.is_object() || !id) return std::nullopt;
  const std::string* method_text = request.find_string("method");
  const std::string_view method = method_text ? std::string_view(*method_text) : std::string_view();
  const json::Value* params = request.find("params");
  if (method == "ping") return result_response(*id, json::Object{});
  if (method == "initialize") {
    const std::string* version = params ? params->find_string("protocolVersion") : nullptr;
    return result_response(
        *id, json::Object{{"protocolVersion", version ? std::string_view(*version) : kProtocolVersion},
                          {"capabilities", json::Object{{"tools", json::Object{}}}},
                          {"serverInfo", json::Object{{"name", "yarro-wells-computer"}, {"version", kProgramVersion}}},
                          {"instructions", kInstructions}});
  }
  if (method == "tools/list") {
    json::Value tools = tool_list();
    if (session.read_only) {
      // tool_list always builds an array, so the pointer is not null here.
      keep_read_only_tools(*tools.if_array());
    }
    return result_response(*id, json::Object{{"tools", std::move(tools)}});
  }
  if (method == "tools/call") return result_response(*id, call(session, params));
  return error_response(*id, -32601, "method not found");
}

// Returns success when the input ends, and an error when reading or writing fails. Faults in a
// single request, such as bad JSON, are answered and the loop goes on. Tool calls run on this
// thread, so no two of them touch the session at once.
Result<void> serve(McpSession& session, int in_fd, int out_fd, const ServeOptions& options) {
  auto channel = std::make_shared<Channel>();
  // The reader owns a share of the channel: it may outlive this loop when the loop ends on
  // an error while the input is still open.
  std::thread reader([channel, in_fd] { read_lines(in_fd, *channel); });
  reader.detach();
  for (;;) {
    // The idle time is counted from the start of each wait, so the time a tool call takes is not
    // part of it. When it passes again with no tools left, the reset has no effect.
    std::optional<Channel::Message> message = channel->receive(options.idle);
    if (!message) {
      session.tools.reset();  // idle: refs and the tree start over with the next call
      continue;
    }
    if (std::holds_alternative<Channel::Closed>(*message)) {
      session.tools.reset();
      return {};
    }
    if (auto* error = std::get_if<Error>(&*message)) return fail("cannot read standard input", std::move(*error));
    const std::string& line = std::get<std::string>(*message);
    // A blank line would otherwise fail to parse and draw an error response.
    if (text::trim(line).empty()) continue;
    std::optional<json::Value> response;
    Result<json::Value> parsed = json::parse(line);
    if (!parsed) {
      // The id cannot be known when the line did not parse, so the response carries null.
      response = error_response(nullptr, -32700, "parse error: " + parsed.error().message());
    } else if (const json::Value* id = parsed->find("id"); id && parsed->is_object()) {
      const std::string* method = parsed->find_string("method");
      // The gate is asked only about messages with an id, and gets an empty name when the method
      // is missing. A refusal uses the same code and text as an unknown method, so the client sees
      // no difference. An empty gate lets everything through.
      if (options.gate && !options.gate(method ? *method : std::string())) {
        response = error_response(*id, -32601, "method not found");
      } else {
        response = handle_request(session, *parsed);
      }
    } else {
      // What lands here has no id or is not an object, a JSON array of requests for example;
      // handle_request gives nothing for it, so nothing is written.
      response = handle_request(session, *parsed);
    }
    if (!response) continue;
    std::string out = json::to_text(*response);
    out += '\n';
    if (auto written = write_all(out_fd, out); !written) return written;
  }
}

// An approval handle passed in wins over the one in the environment, and an empty variable counts
// as none. The value is copied before the variable is removed, because getenv's pointer is not to
// be used after that. All this happens before serve starts its reader thread, as changing the
// environment beside other threads is not safe.
Result<void> serve_stdio(bool read_only, const config::Config& config, const std::optional<std::string>& approval_handle,
                         MethodGate gate) {
  McpSession session;
  session.read_only = read_only;
  session.config = config;
  std::optional<std::string> handle = approval_handle;
  if (!handle) {
    if (const char* given = ::getenv(kApprovalHandleEnv); given && *given) handle = given;
  }
  // Children of this process (none today) have no business with the handle.
  ::unsetenv(kApprovalHandleEnv);
  // A handle that ConsentClient rejects stops the server before it answers anything; with no
  // handle at all it runs with the session's default `consent`.
  if (handle) {
    auto client = ConsentClient::make(config.listen, *handle);
    if (!client) return std::unexpected(std::move(client.error()));
    session.consent = std::move(*client);
  }
  return serve(session, STDIN_FILENO, STDOUT_FILENO, {.gate = std::move(gate)});
}

// Gives one entry, or none when the tools are switched off or the program cannot be located; the
// caller gets no error in that case. The handle travels in `env` and not in `args`, since a
// command line shows up in process listings.
std::vector<agent::McpServerSpec> mcp_server_args(bool enabled, protocol::AccessMode mode,
                                                  const std::string& approval_handle,
                                                  std::optional<std::filesystem::path> program) {
  if (!enabled) return {};
  if (!program) {
    std::error_code error;
    // This link names the running executable on Linux, so the server is started from the same
    // program with the argument "mcp".
    program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
  }
  agent::McpServerSpec entry{.name = "computer", .command = std::move(*program), .args = {"mcp"}, .tools = {},
                             .env = {{kApprovalHandleEnv, approval_handle}}};
  if (mode == protocol::AccessMode::kReadOnly) entry.args.push_back("--read-only");
  // The entry lists the read-only tools in both access modes; it is the `--read-only` argument
  // above that limits the server itself.
  for (std::string_view t : kReadOnlyTools) entry.tools.emplace_back(t);
  return {std::move(entry)};
}

// Copies the variables of the servers into `env`, replacing a value already there; if two servers
// set the same name, the later one wins.
void add_approval_handle(platform::Environment& env, const std::vector<agent::McpServerSpec>& servers) {
  for (const agent::McpServerSpec& server : servers)
    for (const auto& [name, value] : server.env) env.insert_or_assign(name, value);
}

}  // namespace yw::daemon::computer
