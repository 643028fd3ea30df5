/*
 * Finds a server over mDNS through Avahi's threaded poll. Browser owns the Avahi objects, and the
 * browse callback starts a resolver for each new service. The first resolution is handed through a
 * mutex-guarded BrowseState to discover_server, which waits until it arrives, the daemon or the
 * browse fails, or the deadline passes. The resolved service becomes a host text, either an
 * address or the host name, and a port read from the TXT record, with a default port as fallback.
 */
#include "morvane/app/discovery.hpp"

#include "decimal.hpp"
#include "morvane/app/unicode_lowercase.hpp"
#include "morvane/log.hpp"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace morvane::app {

namespace {

constexpr const char* TARGET = "morvane_client";
constexpr const char* TIMED_OUT = "mDNS discovery timed out after 5s";

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[k]) != lower(b[k])) return false;
  }
  return true;
}

// What the poll thread hands to the waiting main thread: the first
// resolved service, or the end of the event stream. Later services and the
// other browse events are of no use to the caller and are not kept.
struct BrowseState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ResolvedService> resolved;
  bool closed = false;

  // closed is set under the lock and the waiter is woken after the lock is released; the wait
  // predicate sees the flag even if the wakeup came before the wait began.
  void close() {
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    changed.notify_all();
  }
};

ServiceAddress service_address(const AvahiAddress& address, AvahiIfIndex interface) {
  ServiceAddress out;
  if (address.proto == AVAHI_PROTO_INET) {
    out.family = AF_INET;
    // IPv4 copies 4 bytes; any other protocol is treated as IPv6 and copies 16.
    std::memcpy(out.bytes.data(), &address.data.ipv4.address, 4);
  } else {
    out.family = AF_INET6;
    std::memcpy(out.bytes.data(), address.data.ipv6.address, 16);
  }
  char name[IF_NAMESIZE] = {};
  // A negative index or a failed lookup leaves the interface name empty, which later keeps
  // address_text from adding a scope.
  if (interface >= 0 && ::if_indextoname(static_cast<unsigned>(interface), name) != nullptr) out.interface_name = name;
  return out;
}

std::vector<TxtProperty> txt_properties(AvahiStringList* list) {
  std::vector<TxtProperty> out;
  for (AvahiStringList* l = list; l != nullptr; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    std::size_t size = 0;
    // Entries Avahi cannot split are skipped; an entry without '=' has a null value and keeps an
    // empty optional, distinct from an empty value.
    if (avahi_string_list_get_pair(l, &key, &value, &size) != 0) continue;
    TxtProperty property{key != nullptr ? key : "", std::nullopt};
    if (value != nullptr) property.value = std::string(value, size);
    // Both strings are copied above before being released with avahi_free.
    avahi_free(key);
    avahi_free(value);
    out.push_back(std::move(property));
  }
  return out;
}

void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char* type, const char* domain, const char* host_name,
                 const AvahiAddress* address, uint16_t, AvahiStringList* txt, AvahiLookupResultFlags,
                 void* userdata) noexcept {
  auto* state = static_cast<BrowseState*>(userdata);
  if (event == AVAHI_RESOLVER_FOUND) {
    try {
      ResolvedService service;
      char full[AVAHI_DOMAIN_NAME_MAX] = {};
      if (avahi_service_name_join(full, sizeof full, name, type, domain) == 0) service.full_name = full;
      service.host_name = host_name != nullptr ? host_name : "";
      if (address != nullptr) service.addresses.push_back(service_address(*address, interface));
      service.txt = txt_properties(txt);
      {
        std::lock_guard lock(state->mutex);
        // Only the first resolution is kept; later ones are built and then discarded.
        if (!state->resolved) state->resolved = std::move(service);
      }
      // Notified after the lock is released, so the woken waiter does not block on it at once.
      state->changed.notify_all();
    } catch (...) {
      // Out of memory: this service is passed over.
    }
  }
  // A failed resolution (no address answered in time) is passed over.
  avahi_service_resolver_free(resolver);
}

void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
               AvahiLookupResultFlags, void* userdata) noexcept {
  auto* state = static_cast<BrowseState*>(userdata);
  switch (event) {
    case AVAHI_BROWSER_NEW: {
      // The address is looked up in the family the service was seen in, so
      // a service seen over IPv6 resolves to its IPv6 address.
      AvahiClient* client = avahi_service_browser_get_client(browser);
      // The resolver gets the same state pointer, so its result lands in the BrowseState that
      // discover_server waits on.
      if (avahi_service_resolver_new(client, interface, protocol, name, type, domain, protocol,
                                     static_cast<AvahiLookupFlags>(0), on_resolved, state) == nullptr) {
        // A resolver that cannot be created only costs this one service; browsing goes on.
        MV_DEBUG(TARGET, "Cannot resolve an mDNS service",
                 log::kv("error", avahi_strerror(avahi_client_errno(client))));
      }
      break;
    }
    case AVAHI_BROWSER_FAILURE:
      // A browse failure ends the wait at once instead of leaving it to the deadline.
      state->close();
      break;
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    // These events carry nothing the waiter needs; a removal does not withdraw a service already
    // resolved.
    case AVAHI_BROWSER_ALL_FOR_NOW:
      break;
  }
}

void on_client_state(AvahiClient*, AvahiClientState client_state, void* userdata) noexcept {
  // The daemon went away (or restarted): no further event can come.
  if (client_state == AVAHI_CLIENT_FAILURE) static_cast<BrowseState*>(userdata)->close();
}

// The Avahi objects of one discovery; released in reverse order on every
// path. The poll thread is stopped before the client is freed, so no
// callback runs while or after the objects go.
class Browser {
 public:
  explicit Browser(BrowseState& state) : state_(state) {}
  ~Browser() {
    if (poll_ != nullptr) avahi_threaded_poll_stop(poll_);
    if (browser_ != nullptr) avahi_service_browser_free(browser_);
    if (client_ != nullptr) avahi_client_free(client_);
    if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
  }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  Result<void> create() {
    poll_ = avahi_threaded_poll_new();
    // A partial creation is undone by the destructor, which checks each pointer before freeing it.
    if (poll_ == nullptr) return std::unexpected(Error("cannot create the mDNS browser", Error("out of memory")));
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), static_cast<AvahiClientFlags>(0), on_client_state,
                               &state_, &error);
    if (client_ == nullptr) {
      return std::unexpected(Error("cannot create the mDNS browser", Error(avahi_strerror(error))));
    }
    return {};
  }

  Result<void> browse() {
    const std::string type(SERVICE_TYPE);
    const std::string domain(SERVICE_DOMAIN);
    browser_ = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                         domain.c_str(), static_cast<AvahiLookupFlags>(0), on_browse, &state_);
    if (browser_ == nullptr) {
      return std::unexpected(Error(fmt::format("cannot browse for {}", SERVICE_TYPE),
                                   Error(avahi_strerror(avahi_client_errno(client_)))));
    }
    // The thread starts only after the browser exists; from here on, callbacks run on it and touch
    // state_.
    if (avahi_threaded_poll_start(poll_) < 0) {
      return std::unexpected(Error(fmt::format("cannot browse for {}", SERVICE_TYPE), Error("cannot start thread")));
    }
    return {};
  }

  // Stops browsing the type; the resolvers still running go with the client.
  void stop() {
    if (browser_ == nullptr) return;
    // The poll lock keeps the poll thread out of its callbacks while the browser is freed.
    avahi_threaded_poll_lock(poll_);
    avahi_service_browser_free(browser_);
    browser_ = nullptr;
    avahi_threaded_poll_unlock(poll_);
  }

 private:
  // Held by reference, so the BrowseState must outlive this object; discover_server ensures this
  // by declaring state before browser.
  BrowseState& state_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiServiceBrowser* browser_ = nullptr;
};

}  // namespace

std::string address_text(const ServiceAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == AF_INET) {
    ::inet_ntop(AF_INET, address.bytes.data(), text, sizeof text);
    return text;
  }
  ::inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text);
  std::string out = text;
  // The top 10 bits 1111111010 mark an IPv6 link-local address (fe80::/10), whose text needs a
  // %interface scope to be usable.
  const bool link_local = address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
  if (link_local && !address.interface_name.empty()) {
    out += '%';
    out += address.interface_name;
  }
  return out;
}

std::uint16_t port_from_txt(const std::vector<TxtProperty>& txt) {
  for (const auto& property : txt) {
    if (!ascii_iequals(property.key, TXT_PORT_KEY)) continue;
    // A missing value, or one that is not valid UTF-8, becomes an empty view, which parse_decimal
    // refuses as Empty, so the default port is used.
    const std::string_view value =
        property.value && is_valid_utf8(*property.value) ? std::string_view(*property.value) : std::string_view();
    auto port = parse_decimal(value, 0, 65535);
    // The first matching key decides the port: "8080" gives 8080, while "70000" exceeds 65535 and
    // gives the default.
    return port ? static_cast<std::uint16_t>(*port) : DISCOVERY_DEFAULT_PORT;
  }
  return DISCOVERY_DEFAULT_PORT;
}

DiscoveredServer server_from_resolved(const ResolvedService& service) {
  DiscoveredServer server;
  if (!service.addresses.empty()) {
    server.host = address_text(service.addresses.front());
  } else {
    std::string_view host = service.host_name;
    while (host.ends_with('.')) host.remove_suffix(1);
    server.host = std::string(host);
  }
  server.port = port_from_txt(service.txt);
  return server;
}

Result<DiscoveredServer> discover_server() {
  MV_INFO(TARGET, "No server specified, browsing mDNS for _morvane._tcp...");
  BrowseState state;
  Browser browser(state);
  if (auto created = browser.create(); !created) return std::unexpected(std::move(created.error()));
  if (auto browsing = browser.browse(); !browsing) return std::unexpected(std::move(browsing.error()));
  const auto deadline = std::chrono::steady_clock::now() + DISCOVERY_DEADLINE;

  std::unique_lock lock(state.mutex);
  // Wakes as soon as a result or a close is seen; the predicate also catches a result that arrived
  // before the wait began.
  state.changed.wait_until(lock, deadline, [&] { return state.resolved.has_value() || state.closed; });
  if (!state.resolved) {
    // state.mutex is released before stop, because stop takes the poll lock while a callback
    // holding that lock may be waiting for state.mutex.
    lock.unlock();
    browser.stop();
    return std::unexpected(Error(TIMED_OUT));
  }
  const ResolvedService service = std::move(*state.resolved);
  lock.unlock();
  const DiscoveredServer server = server_from_resolved(service);
  MV_INFO(TARGET, "Discovered Morvane server via mDNS", log::kv("host", server.host), log::kv("port", server.port),
          log::kv("name", service.full_name));
  // Browsing stops before the return; Browser's destructor then stops the poll thread and frees
  // the client, taking any resolvers still running with it.
  browser.stop();
  return server;
}

}  // namespace morvane::app
