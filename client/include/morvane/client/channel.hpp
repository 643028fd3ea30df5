// A bounded, multi-producer, single-consumer channel.
//
// make_channel<T>(capacity) returns a Sender and a Receiver sharing one
// queue of at most `capacity` items. make_channel<T>(capacity, max_bytes,
// bytes_of) also bounds the queue in bytes: an item is queued only while
// the bytes_of of the queued items and the new one stay within max_bytes
// (an item alone in the queue is always let in, so that no producer can
// wait for ever). Senders are copyable (each copy is one more producer);
// the Receiver is move-only.
//
// Rules:
// - Sender::try_send never waits: when the queue is full (in items or in
//   bytes), or the receiver is gone, the item is dropped and the result
//   says why.
// - A producer that must not lose its item waits for room with
//   async_send (channel_asio.hpp) or Sender::send_blocking.
// - The channel is closed for the consumer when every sender is gone; items
//   already queued stay receivable, and the consumer sees the end only after
//   the last of them.
// - The channel is closed for producers when the receiver is gone; queued
//   items are released then, and every waiting producer is woken.
//
// Waking: the consumer may register one wake-up callback that runs once,
// on the thread of whoever makes the channel ready (a send, or the last
// sender going). Producers waiting for room register callbacks likewise.
// Callbacks run outside the channel's lock and must be cheap (post work
// somewhere, flip a flag); channel_asio.hpp builds asio waits on them.
//
// All operations are thread-safe. None of them is meant for the audio path
// (they take a mutex and may allocate).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace morvane::client {

enum class TrySendResult : std::uint8_t {
  Sent,
  Full,    // the queue held `capacity` items, or no room for the item's bytes; dropped
  Closed,  // the receiver is gone; the item was dropped
};

// What the consumer would find now.
enum class ChannelState : std::uint8_t {
  Empty,   // nothing queued, senders remain
  Ready,   // at least one item queued
  Closed,  // nothing queued and every sender is gone
};

namespace detail {

template <class T>
class ChannelCore {
 public:
  // The bytes an item counts against the byte bound.
  using BytesOf = std::size_t (*)(const T&);

  explicit ChannelCore(std::size_t capacity, std::size_t max_bytes = SIZE_MAX, BytesOf bytes_of = nullptr)
      : capacity_(capacity == 0 ? 1 : capacity), max_bytes_(max_bytes), bytes_of_(bytes_of) {}

  using Waker = std::function<void()>;

  // What `item` counts against the byte bound (0 without one).
  std::size_t bytes_of(const T& item) const { return bytes_of_ ? bytes_of_(item) : 0; }

  // Queues the item if there is room. On Full or Closed the item is left in
  // `item` (the caller decides whether to drop it).
  TrySendResult try_push(T& item) {
    Waker wake;
    {
      std::lock_guard lock(mutex_);
      if (!receiver_alive_) return TrySendResult::Closed;
      const std::size_t bytes = bytes_of(item);
      if (!has_room_locked(bytes)) return TrySendResult::Full;
      push_locked(item, bytes);
      wake = std::move(receiver_waker_);
      receiver_waker_ = nullptr;
    }
    ready_cv_.notify_one();
    if (wake) wake();
    return TrySendResult::Sent;
  }

  std::optional<T> try_pop() {
    std::optional<T> out;
    std::vector<Waker> wake;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return std::nullopt;
      out.emplace(pop_locked());
      wake = take_room_wakers_locked();
    }
    // One slot freed (and maybe bytes enough for several): every blocked
    // producer checks whether its item fits now.
    room_cv_.notify_all();
    for (auto& w : wake) w();
    return out;
  }

  ChannelState state() const {
    std::lock_guard lock(mutex_);
    return state_locked();
  }

  // Registers the consumer's one-shot callback. Returns false (and keeps
  // nothing) when the channel is already Ready or Closed.
  bool set_receiver_waker(Waker waker) {
    std::lock_guard lock(mutex_);
    if (state_locked() != ChannelState::Empty) return false;
    receiver_waker_ = std::move(waker);
    return true;
  }
  void clear_receiver_waker() {
    Waker old;
    std::lock_guard lock(mutex_);
    old = std::move(receiver_waker_);
    receiver_waker_ = nullptr;
  }
  // Takes the consumer's callback out without running it, as a producer
  // does between its push and its wake-up call (the callback may then run
  // on that thread at any later moment). Empty when none is registered.
  Waker take_receiver_waker() {
    std::lock_guard lock(mutex_);
    Waker out = std::move(receiver_waker_);
    receiver_waker_ = nullptr;
    return out;
  }

  // Registers a producer's one-shot callback for "room for an item of
  // `bytes` bytes, or closed". Returns 0 (and keeps nothing) when there is
  // room or the receiver is gone now.
  std::uint64_t add_room_waker(Waker waker, std::size_t bytes = 0) {
    std::lock_guard lock(mutex_);
    if (!receiver_alive_ || has_room_locked(bytes)) return 0;
    const std::uint64_t id = ++next_waker_id_;
    room_wakers_.emplace_back(id, std::move(waker));
    return id;
  }
  void remove_room_waker(std::uint64_t id) {
    Waker old;
    std::lock_guard lock(mutex_);
    for (auto it = room_wakers_.begin(); it != room_wakers_.end(); ++it) {
      if (it->first == id) {
        old = std::move(it->second);
        room_wakers_.erase(it);
        break;
      }
    }
  }

  // Blocking waits for threads that are not on an event loop.
  std::optional<T> pop_blocking() {
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(pop_locked());
    auto wake = take_room_wakers_locked();
    lock.unlock();
    room_cv_.notify_all();
    for (auto& w : wake) w();
    return out;
  }
  TrySendResult push_blocking(T& item) {
    Waker wake;
    {
      std::unique_lock lock(mutex_);
      const std::size_t bytes = bytes_of(item);
      room_cv_.wait(lock, [&] { return !receiver_alive_ || has_room_locked(bytes); });
      if (!receiver_alive_) return TrySendResult::Closed;
      push_locked(item, bytes);
      wake = std::move(receiver_waker_);
      receiver_waker_ = nullptr;
    }
    ready_cv_.notify_one();
    if (wake) wake();
    return TrySendResult::Sent;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }
  void drop_sender() {
    Waker wake;
    {
      std::lock_guard lock(mutex_);
      if (--senders_ != 0) return;
      wake = std::move(receiver_waker_);
      receiver_waker_ = nullptr;
    }
    ready_cv_.notify_all();
    if (wake) wake();
  }
  void drop_receiver() {
    std::deque<T> released;
    std::vector<Waker> wake;
    Waker own;
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
      released.swap(items_);
      queued_bytes_.clear();
      total_bytes_ = 0;
      own = std::move(receiver_waker_);
      receiver_waker_ = nullptr;
      wake = take_room_wakers_locked();
    }
    room_cv_.notify_all();
    for (auto& w : wake) w();
  }

  bool receiver_alive() const {
    std::lock_guard lock(mutex_);
    return receiver_alive_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }
  std::size_t max_bytes() const { return max_bytes_; }
  // Whether an item of `bytes` offered now would be queued (a hint: the
  // receiver may take an item meanwhile; the offer itself decides).
  bool has_room(std::size_t bytes) const {
    std::lock_guard lock(mutex_);
    return receiver_alive_ && has_room_locked(bytes);
  }
  // The bytes of the queued items.
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return total_bytes_;
  }

 private:
  bool has_room_locked(std::size_t bytes) const {
    if (items_.size() >= capacity_) return false;
    return items_.empty() || (total_bytes_ <= max_bytes_ && bytes <= max_bytes_ - total_bytes_);
  }
  void push_locked(T& item, std::size_t bytes) {
    items_.push_back(std::move(item));
    if (bytes_of_) {
      queued_bytes_.push_back(bytes);
      total_bytes_ += bytes;
    }
  }
  T pop_locked() {
    T out(std::move(items_.front()));
    items_.pop_front();
    if (bytes_of_) {
      total_bytes_ -= queued_bytes_.front();
      queued_bytes_.pop_front();
    }
    return out;
  }
  ChannelState state_locked() const {
    if (!items_.empty()) return ChannelState::Ready;
    return senders_ == 0 ? ChannelState::Closed : ChannelState::Empty;
  }
  std::vector<Waker> take_room_wakers_locked() {
    std::vector<Waker> out;
    out.reserve(room_wakers_.size());
    for (auto& [id, w] : room_wakers_) out.push_back(std::move(w));
    room_wakers_.clear();
    return out;
  }

  const std::size_t capacity_;
  const std::size_t max_bytes_;
  const BytesOf bytes_of_;
  mutable std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::condition_variable room_cv_;
  std::deque<T> items_;
  std::deque<std::size_t> queued_bytes_;  // bytes_of of each queued item, when bounded in bytes
  std::size_t total_bytes_ = 0;
  std::size_t senders_ = 0;
  bool receiver_alive_ = true;
  Waker receiver_waker_;
  std::vector<std::pair<std::uint64_t, Waker>> room_wakers_;
  std::uint64_t next_waker_id_ = 0;
};

}  // namespace detail

template <class T>
class Receiver;

// One producer's end. Copying makes another producer; the channel closes
// for the consumer when the last copy goes. A moved-from or
// default-constructed Sender is empty: its sends report Closed.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
    if (core_) core_->add_sender();
  }
  Sender(const Sender& other) : Sender(other.core_) {}
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) Sender(other).swap(*this);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { reset(); }

  void swap(Sender& other) noexcept { core_.swap(other.core_); }

  // Drops this producer (the channel may close for the consumer).
  void reset() {
    if (core_) core_->drop_sender();
    core_.reset();
  }

  // Queues the item without waiting; on Full or Closed it is dropped.
  TrySendResult try_send(T item) { return try_send_keep(item); }

  // Like try_send, but on Full or Closed the item stays in `item`.
  TrySendResult try_send_keep(T& item) {
    if (!core_) return TrySendResult::Closed;
    return core_->try_push(item);
  }

  // Waits (blocking this thread) for room; Closed when the receiver is gone.
  TrySendResult send_blocking(T item) {
    if (!core_) return TrySendResult::Closed;
    return core_->push_blocking(item);
  }

  // Whether the receiver is gone.
  [[nodiscard]] bool is_closed() const { return !core_ || !core_->receiver_alive(); }

  // For waits built on the channel (channel_asio.hpp).
  [[nodiscard]] detail::ChannelCore<T>* core() const { return core_.get(); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// The consumer's end. Move-only; dropping it closes the channel for
// producers and releases the queued items.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  void reset() {
    if (core_) core_->drop_receiver();
    core_.reset();
  }

  // The oldest item, or nothing when the queue is empty (check state() to
  // tell "empty for now" from "closed").
  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    return core_->try_pop();
  }

  // Waits (blocking this thread) for an item; nothing when closed and drained.
  std::optional<T> receive_blocking() {
    if (!core_) return std::nullopt;
    return core_->pop_blocking();
  }

  [[nodiscard]] ChannelState state() const { return core_ ? core_->state() : ChannelState::Closed; }
  [[nodiscard]] std::size_t size() const { return core_ ? core_->size() : 0; }
  [[nodiscard]] explicit operator bool() const { return core_ != nullptr; }

  [[nodiscard]] detail::ChannelCore<T>* core() const { return core_.get(); }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity);
  return {Sender<T>(core), Receiver<T>(core)};
}

// A channel bounded in items and in bytes: bytes_of(item) is what an item
// counts against max_bytes (it must give the same value for an item each
// time, and must not throw).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::size_t max_bytes,
                                               typename detail::ChannelCore<T>::BytesOf bytes_of) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity, max_bytes, bytes_of);
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace morvane::client
