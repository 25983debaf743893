// The clipboard as the CLIPBOARD selection. X keeps no copy of its own: the program that
// owns the selection answers every request for it, so writing hands the text to an owner
// thread with a connection of its own, which serves it (texts above one property's worth in
// INCR parts) until another program takes the clipboard. Reading asks the owner, whoever it is.
#include <X11/Xatom.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/x_display.hpp"

namespace yw::platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The owner's answer to one request; an owner that lets this pass is taken as busy.
constexpr auto kAnswerWait = 2s;
// Between two parts of an incremental transfer, both ways.
constexpr auto kPartWait = 5s;
// Texts above this go in parts.
constexpr std::size_t kPartBytes = 64 * 1024;

struct Atoms {
  Atom clipboard, targets, utf8, text, plain_utf8, incr, timestamp, multiple, property;
  explicit Atoms(::Display* d) {
    const char* names[] = {"CLIPBOARD", "TARGETS", "UTF8_STRING", "TEXT", "text/plain;charset=utf-8",
                           "INCR", "TIMESTAMP", "MULTIPLE", "YW_CLIPBOARD"};
    Atom got[std::size(names)];
    XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False, got);
    clipboard = got[0], targets = got[1], utf8 = got[2], text = got[3], plain_utf8 = got[4], incr = got[5];
    timestamp = got[6], multiple = got[7], property = got[8];
  }
};

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
    else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = text::decode_next(text, pos);
    out.push_back(c && *c <= 0xFF ? static_cast<char>(*c) : '?');
  }
  return out;
}

// Waits for the next event on `x` that `match` accepts, until `deadline`.
template <class Match>
bool wait_event(const x11::Connection& x, XEvent& event, Clock::time_point deadline, Match match) {
  for (;;) {
    while (XPending(x.get()) > 0) {
      XNextEvent(x.get(), &event);
      if (match(event)) return true;
    }
    if (x.lost()) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd wait{.fd = ConnectionNumber(x.get()), .events = POLLIN, .revents = 0};
    ::poll(&wait, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (wait.revents & (POLLERR | POLLHUP)) return false;
  }
}

// --- The owner -------------------------------------------------------------------------------

// One transfer in parts to one requestor's property.
struct Transfer {
  ::Window requestor;
  Atom property;
  Atom type;
  std::shared_ptr<const std::string> data;
  std::size_t offset = 0;
  Clock::time_point last{};
};

class Owner final {
 public:
  static Result<std::shared_ptr<Owner>> start(const std::string& display) {
    auto x = x11::Connection::open(display);
    if (!x) return std::unexpected(std::move(x.error()));
    auto owner = std::shared_ptr<Owner>(new Owner(std::move(*x)));
    owner->thread_ = std::thread([raw = owner.get()] { raw->run(); });
    return owner;
  }
  ~Owner() {
    stop();
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
  }
  bool alive() const { return alive_.load(); }
  const std::string& display() const { return x_.name(); }

  // Takes the clipboard for `text`; the answer comes from the owner thread.
  Result<void> offer(std::string text) {
    std::promise<Result<void>> done;
    auto answer = done.get_future();
    {
      std::lock_guard lock(mutex_);
      pending_ = Pending{std::make_shared<const std::string>(std::move(text)), std::move(done)};
    }
    wake();
    if (answer.wait_for(kAnswerWait + 1s) != std::future_status::ready) return fail("the X server does not answer");
    return answer.get();
  }

  void stop() {
    stopping_ = true;
    wake();
  }

 private:
  struct Pending {
    std::shared_ptr<const std::string> text;
    std::promise<Result<void>> done;
  };

  explicit Owner(x11::Connection x) : x_(std::move(x)), atoms_(x_.get()), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    window_ = XCreateSimpleWindow(x_.get(), x_.root(), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(x_.get(), window_, PropertyChangeMask);
    x_.sync();
  }

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // A server time for the ownership, as the conventions ask: the time of a property change.
  std::optional<Time> server_time() {
    unsigned char nothing = 0;
    XChangeProperty(x_.get(), window_, atoms_.property, XA_STRING, 8, PropModeAppend, &nothing, 0);
    XEvent event;
    const bool got = wait_event(x_, event, Clock::now() + kAnswerWait, [&](const XEvent& e) {
      if (e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == atoms_.property) return true;
      handle(e);
      return false;
    });
    if (!got) return std::nullopt;
    return event.xproperty.time;
  }

  void take(Pending pending) {
    auto time = server_time();
    if (!time) {
      pending.done.set_value(fail("cannot set the clipboard", Error("the X server does not answer")));
      return;
    }
    XSetSelectionOwner(x_.get(), atoms_.clipboard, window_, *time);
    if (XGetSelectionOwner(x_.get(), atoms_.clipboard) != window_) {
      text_.reset();
      pending.done.set_value(fail("cannot set the clipboard"));
      return;
    }
    text_ = std::move(pending.text);
    owned_at_ = *time;
    pending.done.set_value({});
  }

  void reply(const XSelectionRequestEvent& request, Atom property) {
    XEvent notify{};
    notify.xselection.type = SelectionNotify;
    notify.xselection.display = request.display;
    notify.xselection.requestor = request.requestor;
    notify.xselection.selection = request.selection;
    notify.xselection.target = request.target;
    notify.xselection.property = property;
    notify.xselection.time = request.time;
    XSendEvent(x_.get(), request.requestor, False, NoEventMask, &notify);
  }

  void serve(const XSelectionRequestEvent& request) {
    const Atom property = request.property != None ? request.property : request.target;
    if (!text_ || request.selection != atoms_.clipboard || request.owner != window_ ||
        (request.time != CurrentTime && request.time < owned_at_)) {
      reply(request, None);
      return;
    }
    if (request.target == atoms_.targets) {
      const Atom offered[] = {atoms_.targets, atoms_.timestamp, atoms_.utf8, atoms_.plain_utf8, atoms_.text, XA_STRING};
      XChangeProperty(x_.get(), request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), static_cast<int>(std::size(offered)));
    } else if (request.target == atoms_.timestamp) {
      const long time = static_cast<long>(owned_at_);
      XChangeProperty(x_.get(), request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
    } else if (request.target == atoms_.utf8 || request.target == atoms_.plain_utf8 || request.target == atoms_.text ||
               request.target == XA_STRING) {
      const bool latin1 = request.target == XA_STRING;
      const Atom type = request.target == atoms_.text ? atoms_.utf8 : request.target;
      auto data = latin1 ? std::make_shared<const std::string>(utf8_to_latin1(*text_)) : text_;
      if (data->size() > kPartBytes) {
        // In parts: the requestor deletes the property for each next one.
        XSelectInput(x_.get(), request.requestor, PropertyChangeMask);
        const long size = static_cast<long>(data->size());
        XChangeProperty(x_.get(), request.requestor, property, atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back(Transfer{request.requestor, property, type, std::move(data), 0, Clock::now()});
      } else {
        XChangeProperty(x_.get(), request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      }
    } else {
      reply(request, None);
      return;
    }
    reply(request, property);
  }

  void next_part(const XPropertyEvent& event) {
    for (auto t = transfers_.begin(); t != transfers_.end(); ++t) {
      if (t->requestor != event.window || t->property != event.atom) continue;
      const std::size_t n = std::min(kPartBytes, t->data->size() - t->offset);
      XChangeProperty(x_.get(), t->requestor, t->property, t->type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(t->data->data() + t->offset), static_cast<int>(n));
      t->offset += n;
      t->last = Clock::now();
      if (n == 0) {  // the empty part ends it
        XSelectInput(x_.get(), t->requestor, NoEventMask);
        transfers_.erase(t);
      }
      return;
    }
  }

  void handle(const XEvent& event) {
    switch (event.type) {
      case SelectionRequest: serve(event.xselectionrequest); break;
      case SelectionClear:
        if (event.xselectionclear.selection == atoms_.clipboard) text_.reset();  // another program took it
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyDelete && event.xproperty.window != window_) next_part(event.xproperty);
        break;
      default: break;
    }
  }

  void run() {
    while (!stopping_ && !x_.lost()) {
      std::optional<Pending> pending;
      {
        std::lock_guard lock(mutex_);
        if (pending_) pending.swap(pending_);
      }
      if (pending) take(std::move(*pending));
      while (XPending(x_.get()) > 0) {
        XEvent event;
        XNextEvent(x_.get(), &event);
        handle(event);
      }
      std::erase_if(transfers_, [](const Transfer& t) { return Clock::now() - t.last > kPartWait; });
      x_.sync();
      if (XQLength(x_.get()) > 0) continue;  // events the sync read in: the socket will not tell of them
      pollfd waits[2] = {{.fd = ConnectionNumber(x_.get()), .events = POLLIN, .revents = 0},
                         {.fd = wake_, .events = POLLIN, .revents = 0}};
      ::poll(waits, 2, 1000);
      if (waits[1].revents & POLLIN) {
        std::uint64_t count = 0;
        (void)!::read(wake_, &count, sizeof count);
      }
      if (waits[0].revents & (POLLERR | POLLHUP)) break;
    }
    alive_ = false;
    std::lock_guard lock(mutex_);
    if (pending_) pending_->done.set_value(fail("cannot set the clipboard", Error("the X server went away")));
    pending_.reset();
  }

  x11::Connection x_;
  Atoms atoms_;
  int wake_;
  ::Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> alive_{true};
  std::mutex mutex_;
  std::optional<Pending> pending_;
  // The owner thread's own from here on.
  std::shared_ptr<const std::string> text_;
  Time owned_at_ = CurrentTime;
  std::list<Transfer> transfers_;

 public:
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
};

std::mutex owner_lock;
std::shared_ptr<Owner> owner;  // for the display it was started on

// --- Reading ---------------------------------------------------------------------------------

struct Property {
  Atom type = None;
  std::string bytes;
};

// The whole property, deleted once read; fails past the limit before reading its contents.
Result<Property> read_property(const x11::Connection& x, ::Window window, Atom name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x.get(), window, name, 0, 0, False, AnyPropertyType, &type, &format, &items, &after, &data) !=
      Success)
    return fail("the clipboard is busy");
  if (data) XFree(data);
  if (type != None && format == 8 && after > kClipboardLimit) {
    XDeleteProperty(x.get(), window, name);
    return fail("the clipboard holds more than 1 MB of text");
  }
  data = nullptr;
  if (XGetWindowProperty(x.get(), window, name, 0, static_cast<long>((after + 3) / 4 + 1), True, AnyPropertyType, &type,
                         &format, &items, &after, &data) != Success)
    return fail("the clipboard is busy");
  Property out{type, {}};
  if (data && format == 8) out.bytes.assign(reinterpret_cast<const char*>(data), items);
  else if (data && format == 32 && items > 0) out.bytes.assign(std::to_string(reinterpret_cast<const long*>(data)[0]));
  if (data) XFree(data);
  return out;
}

// The owner's answer for `target`: the bytes, or nothing when it has none of that form.
Result<std::optional<std::string>> convert(const x11::Connection& x, const Atoms& atoms, ::Window window, Atom target) {
  XConvertSelection(x.get(), atoms.clipboard, target, atoms.property, window, CurrentTime);
  XEvent event;
  if (!wait_event(x, event, Clock::now() + kAnswerWait, [&](const XEvent& e) {
        return e.type == SelectionNotify && e.xselection.requestor == window;
      }))
    return fail("the clipboard is busy");
  if (event.xselection.property == None) return std::optional<std::string>();
  auto first = read_property(x, window, atoms.property);
  if (!first) return std::unexpected(std::move(first.error()));
  if (first->type != atoms.incr) return std::optional<std::string>(std::move(first->bytes));
  std::uint64_t announced = 0;
  std::from_chars(first->bytes.data(), first->bytes.data() + first->bytes.size(), announced);
  if (announced > kClipboardLimit) return fail("the clipboard holds more than 1 MB of text");

  // In parts: each deletion asks for the next, an empty part ends it.
  std::string whole;
  for (;;) {
    if (!wait_event(x, event, Clock::now() + kPartWait, [&](const XEvent& e) {
          return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == atoms.property &&
                 e.xproperty.state == PropertyNewValue;
        }))
      return fail("the clipboard is busy");
    auto part = read_property(x, window, atoms.property);
    if (!part) return std::unexpected(std::move(part.error()));
    if (part->bytes.empty()) return std::optional<std::string>(std::move(whole));
    if (whole.size() + part->bytes.size() > kClipboardLimit) return fail("the clipboard holds more than 1 MB of text");
    whole += part->bytes;
  }
}

}  // namespace

Result<std::optional<std::string>> read_clipboard_text() {
  auto x = x11::Connection::open();
  if (!x) return fail("cannot read the clipboard", std::move(x.error()));
  const Atoms atoms(x->get());
  if (XGetSelectionOwner(x->get(), atoms.clipboard) == None) return std::nullopt;
  const ::Window window = XCreateSimpleWindow(x->get(), x->root(), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(x->get(), window, PropertyChangeMask);

  std::optional<std::string> text;
  auto utf8 = convert(*x, atoms, window, atoms.utf8);
  if (!utf8) return std::unexpected(std::move(utf8.error()));
  if (*utf8) {
    text = std::move(**utf8);
  } else {
    auto latin1 = convert(*x, atoms, window, XA_STRING);
    if (!latin1) return std::unexpected(std::move(latin1.error()));
    if (*latin1) text = latin1_to_utf8(**latin1);
  }
  XDestroyWindow(x->get(), window);
  if (!text) return std::nullopt;
  if (auto zero = text->find('\0'); zero != std::string::npos) text->resize(zero);
  if (!text::is_valid_utf8(*text)) text = text::to_valid_utf8(*text);
  if (text->empty()) return std::nullopt;
  if (text->size() > kClipboardLimit) return fail("the clipboard holds more than 1 MB of text");
  return text;
}

Result<void> write_clipboard_text(std::string_view text, bool paste) {
  if (text.size() > kClipboardLimit) return fail("more than 1 MB of text");
  {
    std::lock_guard lock(owner_lock);
    const std::string display = x11::display_name();
    if (!owner || !owner->alive() || owner->display() != display) {
      owner.reset();
      auto started = Owner::start(display);
      if (!started) return fail("cannot set the clipboard", std::move(started.error()));
      owner = std::move(*started);
    }
    if (auto offered = owner->offer(std::string(text)); !offered) return offered;
  }
  if (paste) return press_key("v", {"ctrl"});
  return {};
}

}  // namespace yw::platform
