// The typed JSON record reader: one table-driven mechanism for every record
// of the protocol.
//
// A record is described by a RecordDesc: its fields in declaration order,
// each with its JSON key, its kind (bool, integer widths, f32, text, enum,
// nested record, list of records), whether it is optional, and how to store
// a value into the C++ struct. read_record() runs nlohmann's SAX tokenizer
// over the text and drives an explicit stack of frames from its events, so
// nothing here recurses on input: a skipped value of any depth costs one
// counter.
//
// Rules (the same for every record):
// - object form: keys matched exactly; extra members skipped whatever their
//   value (a number beyond the range of a double included; in a field that
//   is read, such a number fails with "number overflow parsing '{}'" at its
//   end); a known key seen twice fails ("duplicate field `k`") before its
//   second value; at the end the first required field missing in
//   declaration order fails ("missing field `k`");
// - array form: the field values in declaration order, every element
//   present (optional ones may be null);
// - only whitespace after the value ("trailing characters");
// - errors carry the position: line from 1, column = bytes consumed on that
//   line when the error was found (0 before any byte). A number ends at its
//   last digit, not at the byte after it that the tokenizer peeks at.
// - a UTF-8 byte-order mark before the value is refused: it is not JSON
//   whitespace, and a peer that sends one does not send the protocol's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morvane::protocol::json {

enum class Kind : std::uint8_t { Bool, U16, I32, U32, I64, U64, F32, Text, Enum, Record, List };

// A value already checked against its field's kind. `null` is set only for
// an optional field given null.
struct Scalar {
  bool null = false;
  bool b = false;
  std::int64_t i = 0;   // I32, I64
  std::uint64_t u = 0;  // U16, U32, U64; Enum: the index of the name
  float f = 0.0F;       // F32
  std::string_view s;   // Text
};

// An enumeration read from its name, as a string or as an object with one
// member of that name whose value is null.
struct EnumDesc {
  std::string_view expecting;            // "enum RepeatMode"
  std::span<const std::string_view> names;
  std::string_view one_of;               // "one of `off`, `track`, `playlist`"
};

struct RecordDesc;

struct FieldDesc {
  std::string_view key;
  Kind kind = Kind::Bool;
  bool optional = false;                     // may be missing (object form) or null
  const RecordDesc* record = nullptr;        // Record, List: the (element) record
  const EnumDesc* enumeration = nullptr;     // Enum
  void (*set)(void* obj, const Scalar& v) = nullptr;  // scalar kinds and Enum
  void* (*enter)(void* obj) = nullptr;       // Record: the nested record's storage; List: a new element
  // List: the most elements accepted, 0 for no bound. The element past the
  // bound fails ("invalid length {n}, expected at most {max} {elements}")
  // before it is stored, so a long list is never built.
  std::size_t max_elements = 0;
  std::string_view elements;                 // List with a bound: what an element is called ("bands")
};

struct RecordDesc {
  std::string_view expecting;         // "struct ClientInfo"
  std::string_view length_expecting;  // "struct ClientInfo with 2 elements"
  std::span<const FieldDesc> fields;
};

struct JsonError {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
  // "{message} at line {line} column {column}"
  [[nodiscard]] std::string display() const;
};

// Reads one record of `desc` from `text` into `record` (a default-constructed
// object of the described type). On failure `record` may be partly filled
// and must be discarded.
std::optional<JsonError> read_record(std::string_view text, const RecordDesc& desc, void* record);

template <class T>
std::optional<JsonError> read_record(std::string_view text, const RecordDesc& desc, T& record) {
  return read_record(text, desc, static_cast<void*>(&record));
}

// ---- building field tables from member pointers --------------------------

namespace detail {

template <class>
struct Member;
template <class C, class T>
struct Member<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
struct Unwrap {
  using Type = T;
  static constexpr bool optional = false;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using Type = T;
  static constexpr bool optional = true;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return Kind::U16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return Kind::I32;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::U32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Kind::I64;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::U64;
  else if constexpr (std::is_same_v<T, float>) return Kind::F32;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::Text;
  else if constexpr (std::is_enum_v<T>) return Kind::Enum;
  else if constexpr (IsVector<T>::value) return Kind::List;
  else return Kind::Record;
}

template <class T>
void store(T& member, const Scalar& v) {
  if constexpr (std::is_same_v<T, bool>) member = v.b;
  else if constexpr (std::is_same_v<T, float>) member = v.f;
  else if constexpr (std::is_same_v<T, std::string>) member.assign(v.s);
  else if constexpr (std::is_enum_v<T>) member = static_cast<T>(v.u);
  else if constexpr (std::is_signed_v<T>) member = static_cast<T>(v.i);
  else member = static_cast<T>(v.u);
}

template <auto M>
void set_member(void* obj, const Scalar& v) {
  using Info = Member<decltype(M)>;
  auto& member = static_cast<typename Info::Class*>(obj)->*M;
  using Wrapped = Unwrap<typename Info::Type>;
  if constexpr (Wrapped::optional) {
    if (v.null) {
      member.reset();
      return;
    }
    typename Wrapped::Type value{};
    store(value, v);
    member = std::move(value);
  } else {
    if (v.null) return;  // an optional field stored without std::optional stays at its default
    store(member, v);
  }
}

template <auto M>
void* enter_member(void* obj) {
  using Info = Member<decltype(M)>;
  auto& member = static_cast<typename Info::Class*>(obj)->*M;
  if constexpr (Unwrap<typename Info::Type>::optional) {
    member.emplace();
    return &*member;
  } else if constexpr (IsVector<typename Info::Type>::value) {
    member.emplace_back();
    return &member.back();
  } else {
    return &member;
  }
}

}  // namespace detail

// The field for member M under `key`. Its kind comes from the member's type;
// a std::optional member is optional. A nested record or list element names
// its RecordDesc, an enum its EnumDesc.
template <auto M>
constexpr FieldDesc field(std::string_view key, const RecordDesc* record = nullptr,
                          const EnumDesc* enumeration = nullptr) {
  using Info = detail::Member<decltype(M)>;
  using Wrapped = detail::Unwrap<typename Info::Type>;
  constexpr Kind kind = detail::kind_of<typename Wrapped::Type>();
  FieldDesc f;
  f.key = key;
  f.kind = kind;
  f.optional = Wrapped::optional;
  if constexpr (kind == Kind::Record || kind == Kind::List) {
    f.record = record;
    f.enter = &detail::enter_member<M>;
  } else {
    f.enumeration = enumeration;
    f.set = &detail::set_member<M>;
  }
  return f;
}

template <auto M>
constexpr FieldDesc field(std::string_view key, const EnumDesc* enumeration) {
  return field<M>(key, nullptr, enumeration);
}

// A field that may be missing or null although its member is a plain value
// (it then keeps its default, e.g. an empty text).
template <auto M>
constexpr FieldDesc optional_field(std::string_view key) {
  FieldDesc f = field<M>(key);
  f.optional = true;
  return f;
}

// A list field for member M that accepts at most `max_elements` elements,
// called `elements` in the refusal.
template <auto M>
constexpr FieldDesc bounded_list_field(std::string_view key, const RecordDesc* element, std::size_t max_elements,
                                       std::string_view elements) {
  FieldDesc f = field<M>(key, element);
  static_assert(detail::kind_of<typename detail::Member<decltype(M)>::Type>() == Kind::List);
  f.max_elements = max_elements;
  f.elements = elements;
  return f;
}

// The index of `name` in `names`, or names.size().
std::size_t match_name(std::span<const std::string_view> names, std::string_view name) noexcept;

}  // namespace morvane::protocol::json
