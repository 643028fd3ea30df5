// The objects at /org/mpris/MediaPlayer2: every method call on the path
// arrives here (sd_bus_add_object), is routed by interface and member and
// served by a task of its own, which may wait for the state lock or for
// room in the command channel and replies when it is done.

#include "interfaces.hpp"
#include "morvane/mpris/mpris_state_asio.hpp"
#include "morvane/mpris/player_values.hpp"
#include "service_core.hpp"

#include <systemd/sd-id128.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/prefer.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::mpris::detail {

namespace {

// The standard D-Bus error names the tasks answer with; reply_error sends one of them with a
// formatted text.
constexpr const char* ERROR_UNKNOWN_METHOD = "org.freedesktop.DBus.Error.UnknownMethod";
constexpr const char* ERROR_UNKNOWN_PROPERTY = "org.freedesktop.DBus.Error.UnknownProperty";
constexpr const char* ERROR_UNKNOWN_INTERFACE = "org.freedesktop.DBus.Error.UnknownInterface";
constexpr const char* ERROR_INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* ERROR_FAILED = "org.freedesktop.DBus.Error.Failed";

// Maps an interface name, from a call's header or from a Get/Set/GetAll argument, to the served
// interfaces. Any other name gives nothing, and every caller answers that with UnknownInterface.
std::optional<Interface> interface_by_name(std::string_view name) {
  if (name == INTROSPECTABLE_INTERFACE) return Interface::Introspectable;
  if (name == PEER_INTERFACE) return Interface::Peer;
  if (name == PROPERTIES_INTERFACE) return Interface::Properties;
  if (name == ROOT_INTERFACE) return Interface::Root;
  if (name == PLAYER_INTERFACE) return Interface::Player;
  return std::nullopt;
}

// The method a call names. A call without an interface field is routed by
// its member name alone (the names are unique across the served interfaces).
const Method* find_method(std::optional<Interface> interface, std::string_view member) {
  // The first entry of METHODS that matches wins: with no interface only the member name is
  // compared, with one both must match.
  for (const auto& m : METHODS) {
    if ((!interface || m.interface == *interface) && member == m.name) return &m;
  }
  return nullptr;
}

// Linear search by exact name; nullptr when the table has no such property, which callers turn
// into UnknownProperty.
const Property* find_property(std::span<const Property> table, std::string_view name) {
  for (const auto& p : table) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

// The sd-bus getters used with this return null when a field or signature is absent; this keeps
// std::string construction and fmt::format away from a null pointer.
std::string text_or_empty(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

// --- replies ---

void reply_error(const MessageRef& call, const char* name, const std::string& text) {
  (void)sd_bus_reply_method_errorf(call.get(), name, "%s", text.c_str());
}

// A method return with no body, for calls whose reply carries nothing.
void reply_empty(const MessageRef& call) { (void)sd_bus_reply_method_return(call.get(), nullptr); }

// Sends a reply the caller built, where build_result is the first negative result met while
// building it. A failed build, or a failed send, is answered instead as an errno error on the
// call, so the caller still gets an answer.
void reply_built(const MessageRef& call, MessageRef reply, int build_result) {
  if (build_result < 0) {
    (void)sd_bus_reply_method_errno(call.get(), build_result, nullptr);
    return;
  }
  // A null bus argument sends on the bus the message is attached to.
  if (const int r = sd_bus_send(nullptr, reply.get(), nullptr); r < 0) {
    (void)sd_bus_reply_method_errno(call.get(), r, nullptr);
  }
}

// Checks the call's body against `expected`; answers InvalidArgs if not.
bool check_signature(const MessageRef& call, const char* member, const char* expected) {
  // The 1 asks for the complete body signature, so a call sending "xs" to Seek, which wants "x",
  // is refused here before anything is read.
  const char* got = sd_bus_message_get_signature(call.get(), 1);
  if (got != nullptr && std::strcmp(got, expected) == 0) return true;
  reply_error(call, ERROR_INVALID_ARGS,
              fmt::format("Invalid arguments for '{}': expected signature '{}', got '{}'", member, expected,
                          text_or_empty(got)));
  return false;
}

// --- values ---

// Each append returns the first negative sd-bus result, or >= 0.
int append_entry_start(sd_bus_message* m, const char* key, const char* type) {
  // Opens one {sv} entry in order: the entry, its string key, then a variant of `type`.
  // append_entry_end closes the variant first and then the entry.
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', type);
  return r;
}
int append_entry_end(sd_bus_message* m) {
  int r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// r carries the first failure through every entry: once it is negative the later entries are
// skipped and that result is returned for reply_built to answer with.
int append_metadata(sd_bus_message* m, const MetadataValue& md) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  auto string_entry = [&](const char* key, char type, const std::string& value) {
    if (r < 0) return;
    const char sig[2] = {type, '\0'};
    r = append_entry_start(m, key, sig);
    if (r >= 0) r = sd_bus_message_append_basic(m, type, value.c_str());
    if (r >= 0) r = append_entry_end(m);
  };
  // mpris:trackid is written on every call, as an object path, even when all optional keys are
  // absent.
  string_entry("mpris:trackid", 'o', TRACK_ID);
  if (md.title) string_entry("xesam:title", 's', *md.title);
  if (md.artist && r >= 0) {
    r = append_entry_start(m, "xesam:artist", "as");
    // sd_bus_message_append_strv wants a null-terminated char* list; this makes a one-element list
    // from the artist. The temporary array lives to the end of the full expression, past the call.
    if (r >= 0) r = sd_bus_message_append_strv(m, std::array<char*, 2>{const_cast<char*>(md.artist->c_str()), nullptr}.data());
    if (r >= 0) r = append_entry_end(m);
  }
  if (md.album) string_entry("xesam:album", 's', *md.album);
  // length_us is written as a 64-bit 'x' only when metadata_value set it, that is when it is
  // positive.
  if (md.length_us && r >= 0) {
    r = append_entry_start(m, "mpris:length", "x");
    const std::int64_t length = *md.length_us;
    if (r >= 0) r = sd_bus_message_append_basic(m, 'x', &length);
    if (r >= 0) r = append_entry_end(m);
  }
  if (md.art_url) string_entry("mpris:artUrl", 's', *md.art_url);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The 'b' type reads a C int through the pointer, so the bool is widened to int first.
int append_bool(sd_bus_message* m, bool b) {
  const int v = b ? 1 : 0;
  return sd_bus_message_append_basic(m, 'b', &v);
}
int append_double(sd_bus_message* m, double d) { return sd_bus_message_append_basic(m, 'd', &d); }

// Appends the value of one property as a variant; `snapshot` is needed
// only for the state-backed ones.
int append_root_value(sd_bus_message* m, const Property& p) {
  // All root properties are constant: Identity, empty string arrays for the MIME types and URI
  // schemes, and false for the rest. The variant's type comes from the property table.
  int r = sd_bus_message_open_container(m, 'v', p.type);
  const std::string_view name = p.name;
  if (r < 0) return r;
  if (name == "Identity") {
    r = sd_bus_message_append_basic(m, 's', IDENTITY);
  } else if (name == "SupportedMimeTypes" || name == "SupportedUriSchemes") {
    // An empty string array: the list holds only its terminating null.
    r = sd_bus_message_append_strv(m, std::array<char*, 1>{nullptr}.data());
  } else {
    r = append_bool(m, false);  // CanQuit, CanRaise, HasTrackList
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// The six constant player properties need no state, so a Get of one of them does not wait for the
// state lock.
bool player_property_uses_state(std::string_view name) {
  return !(name == "CanControl" || name == "CanPause" || name == "CanPlay" || name == "Rate" ||
           name == "MinimumRate" || name == "MaximumRate");
}

// Writes one player property as a variant of p.type. The constant ones ignore s. Position is
// position_ms times 1000 with wrap-around, e.g. 1500 ms gives 1500000.
int append_player_value(sd_bus_message* m, const Property& p, const MprisState& s) {
  int r = sd_bus_message_open_container(m, 'v', p.type);
  if (r < 0) return r;
  const std::string_view name = p.name;
  if (name == "CanControl" || name == "CanPause" || name == "CanPlay") {
    r = append_bool(m, true);
  } else if (name == "CanGoNext") {
    r = append_bool(m, s.can_go_next);
  } else if (name == "CanGoPrevious") {
    r = append_bool(m, s.can_go_previous);
  } else if (name == "CanSeek") {
    r = append_bool(m, s.can_seek);
  } else if (name == "LoopStatus") {
    r = sd_bus_message_append_basic(m, 's', loop_status_text(s.loop_status));
  } else if (name == "Rate" || name == "MinimumRate" || name == "MaximumRate") {
    r = append_double(m, 1.0);
  } else if (name == "Metadata") {
    r = append_metadata(m, metadata_value(s));
  } else if (name == "PlaybackStatus") {
    r = sd_bus_message_append_basic(m, 's', playback_status_text(s.playing));
  } else if (name == "Position") {
    const std::int64_t us = ms_to_us_wrapping(s.position_ms);
    r = sd_bus_message_append_basic(m, 'x', &us);
  } else if (name == "Shuffle") {
    r = append_bool(m, s.shuffle);
  } else {  // Volume
    // Any name not matched above is taken as Volume here; muted gives 0.0.
    r = append_double(m, volume_value(s.volume, s.muted));
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// Builds an a{sv} dict of props in table order, letting `value` write each variant. The first
// negative result ends the loop and is returned, leaving the message for reply_built to reject.
template <class Append>
int append_dict(sd_bus_message* m, std::span<const Property> props, Append&& value) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& p : props) {
    if (r < 0) break;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(m, 's', p.name);
    if (r >= 0) r = value(m, p);
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

// r receives the sd-bus result; on failure the returned MessageRef holds nothing, so every caller
// checks r before appending.
MessageRef new_return(const MessageRef& call, int& r) {
  sd_bus_message* reply = nullptr;
  r = sd_bus_message_new_method_return(call.get(), &reply);
  return MessageRef::adopt(reply);
}

// --- commands ---

// Offers one control command to the command channel without waiting;
// dropped when the channel is full or closed, or it cannot be written.
void send_control_command(client::Sender<client::ClientCommand>& commands, const protocol::ControlCommand& command) {
  // Nothing reports a dropped command back: the D-Bus call that caused it is still answered with
  // success.
  std::vector<std::uint8_t> payload;
  payload.reserve(128);
  // A command that cannot be serialized is dropped before the channel is touched.
  if (!command.serialize(payload)) return;
  (void)commands.try_send(client::ClientCommand::Custom{protocol::CUSTOM_CONTROL_COMMAND, std::move(payload)});
}

// Waits for room in the command channel and queues the item; completes
// with Closed when the receiver is gone. The wait is withdrawn through the
// awaiting task's own cancellation slot, leaving the channel untouched.
asio::awaitable<client::TrySendResult> send_waiting(client::Sender<client::ClientCommand>& tx,
                                                   client::ClientCommand item) {
  // Each turn tries to queue first; try_send_keep leaves item in place when the channel is Full,
  // so the same item is retried after a wake-up. Any other result, queued or Closed, ends the
  // loop.
  for (;;) {
    const client::TrySendResult result = tx.try_send_keep(item);
    if (result != client::TrySendResult::Full) co_return result;
    auto* channel = tx.core();
    // Suspends until a room waker fires or the task is cancelled; a cancellation resumes with
    // operation_aborted, which use_awaitable throws out of this loop.
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::error_code)>(
        [channel](auto handler) {
          // Tracked work keeps the executor counted as busy while the waker waits on another
          // thread, so the loop does not run out meanwhile.
          auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          auto slot = asio::get_associated_cancellation_slot(handler);
          // The room waker and the cancellation can race on different threads; OnceHandler gives
          // the handler to whichever take() comes first.
          auto pending = std::make_shared<OnceHandler<decltype(handler)>>(std::move(handler));
          auto complete = [pending, work](std::error_code ec) {
            asio::post(work, [pending, ec]() {
              if (auto h = pending->take()) std::move (*h)(ec);
            });
          };
          // An id of 0 means no waker was registered and none will fire.
          const std::uint64_t id = channel->add_room_waker([complete]() { complete({}); });
          if (id == 0) {
            complete({});  // room already, or the receiver is gone: try again
            return;
          }
          if (slot.is_connected()) {
            // Removing the waker first keeps a later room notice from firing it; if it had already
            // fired, the posted completion's take() finds the handler gone.
            slot.assign([channel, id, complete](asio::cancellation_type) {
              channel->remove_room_waker(id);
              complete(asio::error::operation_aborted);
            });
          }
        },
        asio::use_awaitable);
  }
}

// Copies the state under the lock; the lock is released when the coroutine returns, so callers
// build replies without holding it.
asio::awaitable<MprisState> snapshot(const SharedMprisState& state) {
  MprisStateLock lock = co_await async_lock(state);
  MprisState copy = *lock;
  co_return copy;
}

}  // namespace

// sd-bus hands every method call on the path to this callback. Nothing
// may be thrown back into the library: a call that cannot even be given a
// task (no memory) is answered by sd-bus with the error returned here.
static int on_object_call(sd_bus_message* m, void* userdata, sd_bus_error*) noexcept {
  // handle_call only spawns a task, so this returns long before the call is answered;
  // on_object_call never waits for the state lock or the channel.
  try {
    static_cast<ServiceCore*>(userdata)->handle_call(MessageRef::ref(m));
  } catch (...) {
    return -ENOMEM;
  }
  return 1;  // handled: the reply comes from the task
}

// Registers on_object_call for every call on OBJECT_PATH, with this object as userdata;
// object_slot_ keeps the registration alive until close_bus releases it. The sd-bus result is
// returned as it is.
int ServiceCore::add_objects() { return sd_bus_add_object(bus, &object_slot_, OBJECT_PATH, on_object_call, this); }

namespace {

// One call's task. Runs on the bus thread; `core` outlives it.
class CallTask {
 public:
  // The MessageRef keeps the call message alive after the sd-bus callback that handed it over has
  // returned.
  CallTask(ServiceCore& core, MessageRef call) : core_(core), call_(std::move(call)) {}

  // Each path of serve() sends its own reply; run() adds one only for an exception. A cancellation
  // (operation_aborted, as sent by shutdown) leaves the call unanswered here.
  asio::awaitable<void> run() {
    try {
      co_await serve();
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) reply_error(call_, ERROR_FAILED, e.what());
    } catch (const std::exception& e) {
      reply_error(call_, ERROR_FAILED, e.what());
    }
    // Replies are only queued on the bus; poke() schedules sd_bus_process on the loop so they are
    // written out.
    core_.poke();
  }

 private:
  // An interface header the service does not serve is refused before the member is looked up; a
  // call with no interface header is routed by member alone.
  asio::awaitable<void> serve() {
    const char* interface = sd_bus_message_get_interface(call_.get());
    const std::string member = text_or_empty(sd_bus_message_get_member(call_.get()));
    std::optional<Interface> which;
    if (interface != nullptr) {
      which = interface_by_name(interface);
      if (!which) {
        reply_error(call_, ERROR_UNKNOWN_INTERFACE, fmt::format("Unknown interface '{}'", interface));
        co_return;
      }
    }
    const Method* method = find_method(which, member);
    if (method == nullptr) {
      reply_error(call_, ERROR_UNKNOWN_METHOD, fmt::format("Unknown method '{}'", member));
      co_return;
    }
    const std::string_view name = method->name;
    switch (method->interface) {
      case Interface::Introspectable:
        (void)sd_bus_reply_method_return(call_.get(), "s", introspection_xml().c_str());
        co_return;
      // Ping answers with an empty return; the other Peer method answers the machine id as text,
      // or the errno of reading it.
      case Interface::Peer:
        if (name == "Ping") {
          reply_empty(call_);
        } else {
          sd_id128_t id;
          // Sized by the library's own constant for sd_id128_to_string.
          char text[SD_ID128_STRING_MAX];
          if (const int r = sd_id128_get_machine(&id); r < 0) {
            (void)sd_bus_reply_method_errno(call_.get(), r, nullptr);
          } else {
            (void)sd_bus_reply_method_return(call_.get(), "s", sd_id128_to_string(id, text));
          }
        }
        co_return;
      case Interface::Properties:
        // At most one of the three names matches, and each of these methods sends its own reply.
        if (name == "Get") co_await get();
        if (name == "GetAll") co_await get_all();
        if (name == "Set") co_await set();
        co_return;
      case Interface::Root:
        reply_empty(call_);  // Quit and Raise do nothing: CanQuit and CanRaise say so
        co_return;
      case Interface::Player:
        co_await player_method(name);
        co_return;
    }
  }

  // Reads the (interface, property) pair of Get and Set.
  std::optional<std::pair<std::string, std::string>> read_names() {
    // On a failed read the errno is answered and nothing is returned, so the caller just returns.
    // The texts are copied, since the pointers point into the message.
    const char* iface = nullptr;
    const char* prop = nullptr;
    if (const int r = sd_bus_message_read(call_.get(), "ss", &iface, &prop); r < 0) {
      (void)sd_bus_reply_method_errno(call_.get(), r, nullptr);
      return std::nullopt;
    }
    return std::pair{std::string(iface), std::string(prop)};
  }

  void unknown_interface(const std::string& iface) {
    reply_error(call_, ERROR_UNKNOWN_INTERFACE, fmt::format("Unknown interface '{}'", iface));
  }
  void unknown_property(const std::string& prop) {
    reply_error(call_, ERROR_UNKNOWN_PROPERTY, fmt::format("Unknown property '{}'", prop));
  }

  asio::awaitable<void> get() {
    // The signature is checked before reading, so a wrong argument type gets InvalidArgs rather
    // than an errno reply.
    if (!check_signature(call_, "Get", "ss")) co_return;
    auto names = read_names();
    if (!names) co_return;
    const auto& [iface, prop] = *names;
    const auto which = interface_by_name(iface);
    if (!which) co_return unknown_interface(iface);
    int r = 0;
    // Root values are constant, so no lock is taken.
    if (*which == Interface::Root) {
      const Property* p = find_property(ROOT_PROPERTIES, prop);
      if (p == nullptr) co_return unknown_property(prop);
      MessageRef reply = new_return(call_, r);
      if (r >= 0) r = append_root_value(reply.get(), *p);
      co_return reply_built(call_, std::move(reply), r);
    }
    if (*which == Interface::Player) {
      const Property* p = find_property(PLAYER_PROPERTIES, prop);
      if (p == nullptr) co_return unknown_property(prop);
      MprisState s;
      // Only a state-backed property takes the lock; for a constant one s stays default-built and
      // is not read.
      if (player_property_uses_state(p->name)) s = co_await snapshot(core_.state);
      MessageRef reply = new_return(call_, r);
      if (r >= 0) r = append_player_value(reply.get(), *p, s);
      co_return reply_built(call_, std::move(reply), r);
    }
    // Introspectable, Peer and Properties are known interfaces but have no properties.
    unknown_property(prop);  // the standard interfaces have no properties
  }

  // The Player interface is answered from one snapshot, Root from constants, and the standard
  // interfaces with an empty dict.
  asio::awaitable<void> get_all() {
    if (!check_signature(call_, "GetAll", "s")) co_return;
    const char* iface_c = nullptr;
    if (const int r = sd_bus_message_read(call_.get(), "s", &iface_c); r < 0) {
      co_return (void)sd_bus_reply_method_errno(call_.get(), r, nullptr);
    }
    const std::string iface = iface_c;
    const auto which = interface_by_name(iface);
    if (!which) co_return unknown_interface(iface);
    int r = 0;
    if (*which == Interface::Player) {
      // One snapshot under one lock: every value from the same moment.
      const MprisState s = co_await snapshot(core_.state);
      MessageRef reply = new_return(call_, r);
      if (r >= 0) {
        r = append_dict(reply.get(), PLAYER_PROPERTIES,
                        [&](sd_bus_message* m, const Property& p) { return append_player_value(m, p, s); });
      }
      co_return reply_built(call_, std::move(reply), r);
    }
    MessageRef reply = new_return(call_, r);
    if (r >= 0) {
      if (*which == Interface::Root) {
        r = append_dict(reply.get(), ROOT_PROPERTIES, [](sd_bus_message* m, const Property& p) { return append_root_value(m, p); });
      } else {
        // An empty span: the dict is opened and closed with no entries.
        r = append_dict(reply.get(), {}, [](sd_bus_message*, const Property&) { return 0; });
      }
    }
    reply_built(call_, std::move(reply), r);
  }

  // Only writable player properties can be set; another interface, an unknown name or a read-only
  // property all give UnknownProperty.
  asio::awaitable<void> set() {
    if (!check_signature(call_, "Set", "ssv")) co_return;
    auto names = read_names();
    if (!names) co_return;
    const auto& [iface, prop] = *names;
    const auto which = interface_by_name(iface);
    if (!which) co_return unknown_interface(iface);
    if (*which != Interface::Player) co_return unknown_property(prop);
    const Property* p = find_property(PLAYER_PROPERTIES, prop);
    if (p == nullptr || !p->writable) co_return unknown_property(prop);

    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(call_.get(), &type, &contents);
    // The variant's contents must equal the property's declared type exactly, e.g. "d" for Volume;
    // an integer written to Volume is refused with InvalidArgs.
    if (r < 0 || type != 'v' || contents == nullptr || std::strcmp(contents, p->type) != 0) {
      co_return reply_error(call_, ERROR_INVALID_ARGS,
                            fmt::format("Invalid value for property '{}': expected type '{}', got '{}'", prop, p->type,
                                        text_or_empty(contents)));
    }
    // A failure entering the variant stays in r and is answered as an errno by the read branch
    // below.
    r = sd_bus_message_enter_container(call_.get(), 'v', contents);
    const std::string_view name = p->name;
    // Volume is kept only on the Volume branch; the other two branches overwrite it.
    PlayerProperty changed = PlayerProperty::Volume;
    if (name == "Volume") {
      double v = 0.0;
      if (r >= 0) r = sd_bus_message_read_basic(call_.get(), 'd', &v);
      if (r < 0) co_return (void)sd_bus_reply_method_errno(call_.get(), r, nullptr);
      // Unlike the other two, Volume changes the shared state itself and may wait for room in the
      // channel, so it can suspend twice.
      co_await write_volume(v);
    } else if (name == "LoopStatus") {
      const char* text = nullptr;
      if (r >= 0) r = sd_bus_message_read_basic(call_.get(), 's', &text);
      if (r < 0) co_return (void)sd_bus_reply_method_errno(call_.get(), r, nullptr);
      // LoopStatus and Shuffle only offer a command; the state itself is not changed here.
      send_control_command(core_.commands, protocol::ControlCommand::repeat(loop_status_write(text)));
      changed = PlayerProperty::LoopStatus;
    } else {  // Shuffle
      int b = 0;
      if (r >= 0) r = sd_bus_message_read_basic(call_.get(), 'b', &b);
      if (r < 0) co_return (void)sd_bus_reply_method_errno(call_.get(), r, nullptr);
      send_control_command(core_.commands, protocol::ControlCommand::shuffle(b != 0));
      changed = PlayerProperty::Shuffle;
    }
    // The signal carries the value read back after the write, and goes out
    // before the reply.
    const MprisState s = co_await snapshot(core_.state);
    // Only the written property is signalled. A failed emit turns the Set into a Failed reply even
    // though the command was already sent.
    if (const int e = core_.emit_properties_changed(PlayerProperties{changed}, s); e < 0) {
      co_return reply_error(call_, ERROR_FAILED,
                            fmt::format("Failed to emit PropertiesChanged: {}", std::strerror(-e)));
    }
    reply_empty(call_);
  }

  // The lock's scope ends before the channel wait, so other tasks can reach the state while the
  // channel is full.
  asio::awaitable<void> write_volume(double v) {
    const VolumeWrite w = volume_write(v);
    {
      MprisStateLock lock = co_await async_lock(core_.state);
      apply_volume_write(*lock, w);
    }
    // Waits for room; a closed channel drops the command and the write goes on.
    (void)co_await send_waiting(core_.commands, client::ClientCommand::SetVolume{w.percent, w.mute});
  }

  // Every branch that does not return early ends with an empty reply; SetPosition and OpenUri only
  // check their signature.
  asio::awaitable<void> player_method(std::string_view name) {
    using Kind = protocol::ControlCommand::Kind;
    if (name == "Seek") {
      if (!check_signature(call_, "Seek", "x")) co_return;
      std::int64_t offset_us = 0;
      if (const int r = sd_bus_message_read_basic(call_.get(), 'x', &offset_us); r < 0) {
        co_return (void)sd_bus_reply_method_errno(call_.get(), r, nullptr);
      }
      // For example, an offset of -2500 us gives offset_ms -2, truncated toward zero.
      send_control_command(core_.commands, seek_command(offset_us));
    } else if (name == "SetPosition") {
      if (!check_signature(call_, "SetPosition", "ox")) co_return;
    } else if (name == "OpenUri") {
      if (!check_signature(call_, "OpenUri", "s")) co_return;
    } else if (name == "PlayPause") {
      // The decision reads playing under the lock: playing gives Pause, otherwise Play.
      bool playing = false;
      {
        MprisStateLock lock = co_await async_lock(core_.state);
        playing = lock->playing;
      }
      send_control_command(core_.commands, protocol::ControlCommand::simple(playing ? Kind::Pause : Kind::Play));
    } else {
      // Play is the default, so the Play member itself needs no test of its own.
      Kind kind = Kind::Play;
      if (name == "Pause") kind = Kind::Pause;
      if (name == "Stop") kind = Kind::Stop;
      if (name == "Next") kind = Kind::Next;
      if (name == "Previous") kind = Kind::Previous;
      send_control_command(core_.commands, protocol::ControlCommand::simple(kind));
    }
    reply_empty(call_);
  }

  // Held by reference: the task never owns the core.
  ServiceCore& core_;
  MessageRef call_;
};

// The CallTask lives in this coroutine's frame, so it lasts as long as run() is awaited.
asio::awaitable<void> run_call(ServiceCore& core, MessageRef call) {
  CallTask task(core, std::move(call));
  co_await task.run();
}

}  // namespace

// Once stopping, spawn would start nothing; the call is answered with Failed here so it is not
// left without a reply.
void ServiceCore::handle_call(MessageRef call) {
  if (stopping) {
    reply_error(call, ERROR_FAILED, "The MPRIS service is shutting down");
    return;
  }
  spawn(run_call(*this, std::move(call)));
}

// Builds PropertiesChanged(interface, dict of changed values, invalidated list) from `snapshot`
// and queues it on the bus. Returns 0, or the first negative sd-bus result; no bus gives
// -ENOTCONN.
int ServiceCore::emit_properties_changed(PlayerProperties changed, const MprisState& snapshot) {
  if (bus == nullptr) return -ENOTCONN;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_signal(bus, &raw, OBJECT_PATH, PROPERTIES_INTERFACE.data(), "PropertiesChanged");
  MessageRef signal = MessageRef::adopt(raw);
  if (r >= 0) r = sd_bus_message_append_basic(signal.get(), 's', PLAYER_INTERFACE);
  if (r >= 0) r = sd_bus_message_open_container(signal.get(), 'a', "{sv}");
  // Walks the properties in enum order and keeps those in changed, so the dict follows that order
  // and not the order of the changes.
  for (std::size_t i = 0; i < PLAYER_PROPERTY_COUNT && r >= 0; ++i) {
    const auto which = static_cast<PlayerProperty>(i);
    if (!changed.contains(which)) continue;
    const Property* p = find_property(PLAYER_PROPERTIES, player_property_name(which));
    r = sd_bus_message_open_container(signal.get(), 'e', "sv");
    if (r >= 0) r = sd_bus_message_append_basic(signal.get(), 's', p->name);
    if (r >= 0) r = append_player_value(signal.get(), *p, snapshot);
    if (r >= 0) r = sd_bus_message_close_container(signal.get());
  }
  if (r >= 0) r = sd_bus_message_close_container(signal.get());
  // The invalidated list is empty: every changed value travels in the dict.
  if (r >= 0) r = sd_bus_message_append_strv(signal.get(), std::array<char*, 1>{nullptr}.data());
  if (r >= 0) r = sd_bus_send(bus, signal.get(), nullptr);
  // Poked even after a failure, so whatever was queued is still handed to the bus.
  poke();
  return r < 0 ? r : 0;
}

// Coalesces notices: bits pile up in pending_changes_ and only the first notice after a signal
// posts a task. For example, Volume and then Shuffle, both before the task runs, give one signal
// with both.
void ServiceCore::changes_noticed(PlayerProperties changed) {
  {
    std::lock_guard lock(changes_mutex_);
    pending_changes_ |= changed;
    if (signal_scheduled_) return;
    signal_scheduled_ = true;
  }
  // Posting puts spawn, which touches tasks_, on the bus loop.
  asio::post(io, [this] { spawn(signal_changes()); });
}

// The flag is cleared under the same mutex that takes the bits, so a notice arriving after this
// point schedules a new task.
asio::awaitable<void> ServiceCore::signal_changes() {
  PlayerProperties changed;
  {
    std::lock_guard lock(changes_mutex_);
    changed = pending_changes_;
    pending_changes_ = {};
    signal_scheduled_ = false;
  }
  if (changed.empty()) co_return;
  // The snapshot is taken after the bits, so the values are at least as new as the notices; a
  // failed emit is ignored because no call waits for it.
  const MprisState s = co_await snapshot(state);
  (void)emit_properties_changed(changed, s);
}

}  // namespace morvane::mpris::detail
