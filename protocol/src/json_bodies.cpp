// The handshake records: their field tables for the common reader, their
// writers, and the JSON-body framing (u32 length, then the text).
#include "morvane/protocol/json_bodies.hpp"

#include "json_reader.hpp"
#include "json_writer.hpp"

#include <fmt/format.h>

namespace morvane::protocol {

namespace {

// The keys here are what the reader matches member names against, so they must equal the keys
// write_auth emits or a round trip fails. Their order also sets the positional order when the body
// is a JSON array instead of an object.
constexpr json::FieldDesc kAuthFields[] = {
    json::field<&Auth::scheme>("scheme"),
    json::field<&Auth::param>("param"),
};
// Both texts are quoted in the reader's error messages when an Auth value has the wrong type or
// too few elements.
constexpr json::RecordDesc kAuthDesc{"struct Auth", "struct Auth with 2 elements", kAuthFields};

// An array body fills these fields positionally, for example MAC from the first element and Auth
// from the tenth. kAuthDesc lets the Auth value be read as a nested record.
constexpr json::FieldDesc kHelloFields[] = {
    json::field<&Hello::mac>("MAC"),
    json::field<&Hello::host_name>("HostName"),
    json::field<&Hello::version>("Version"),
    json::field<&Hello::client_name>("ClientName"),
    json::field<&Hello::os>("OS"),
    json::field<&Hello::arch>("Arch"),
    json::field<&Hello::instance>("Instance"),
    json::field<&Hello::id>("ID"),
    json::field<&Hello::corv_stream_protocol_version>("CorvStreamProtocolVersion"),
    json::field<&Hello::auth>("Auth", &kAuthDesc),
};
constexpr json::RecordDesc kHelloDesc{"struct Hello", "struct Hello with 10 elements", kHelloFields};

constexpr json::FieldDesc kServerSettingsFields[] = {
    json::field<&ServerSettings::buffer_ms>("bufferMs"),
    json::field<&ServerSettings::latency>("latency"),
    json::field<&ServerSettings::volume>("volume"),
    json::field<&ServerSettings::muted>("muted"),
};
constexpr json::RecordDesc kServerSettingsDesc{"struct ServerSettings", "struct ServerSettings with 4 elements",
                                               kServerSettingsFields};

constexpr json::FieldDesc kClientInfoFields[] = {
    json::field<&ClientInfo::volume>("volume"),
    json::field<&ClientInfo::muted>("muted"),
};
constexpr json::RecordDesc kClientInfoDesc{"struct ClientInfo", "struct ClientInfo with 2 elements", kClientInfoFields};

// Any reader error becomes a ProtocolError of the Json kind. Its message already carries the line
// and column, and display() prefixes "JSON payload error: ". On failure the partly filled record
// is dropped.
template <class T>
ProtocolResult<T> parse(std::string_view text, const json::RecordDesc& desc) {
  T record;
  if (auto error = json::read_record(text, desc, record)) return std::unexpected(ProtocolError::json(error->display()));
  return record;
}

// A JSON body: the text read by the field reader (so ill-formed UTF-8 is
// already U+FFFD), then parsed. Field errors come back unchanged.
template <class T>
ProtocolResult<T> read_body(Cursor& reader, const json::RecordDesc& desc) {
  // Framing errors, such as a missing prefix, a short body or a length over MAX_FIELD_LEN, are
  // returned before any JSON is parsed. The cursor has already moved past the field or to the end
  // of the input, even when parsing later fails.
  auto text = read_string(reader);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse<T>(*text, desc);
}

// Auth::serialize and the nested Auth inside Hello both use this writer, so the two always emit
// the same keys in the same order.
void write_auth(json::Writer& w, const Auth& auth) {
  w.begin_object();
  w.key("scheme");
  w.string(auth.scheme);
  w.key("param");
  w.string(auth.param);
  w.end_object();
}

}  // namespace

std::string Auth::serialize() const {
  json::Writer w;
  write_auth(w, *this);
  return std::move(w.text());
}

ProtocolResult<Auth> Auth::from_json(std::string_view text) { return parse<Auth>(text, kAuthDesc); }

// param is never printed, only the placeholder, so debug output can be logged without the
// credential. scheme is escaped and quoted by append_string.
std::string Auth::debug() const {
  std::string out = "Auth { scheme: ";
  json::append_string(out, scheme);
  out += ", param: <redacted> }";
  return out;
}

// The keys are written in the same order as kHelloFields, so the object's members follow the
// positional order an array body would use.
std::string Hello::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("MAC");
  w.string(mac);
  w.key("HostName");
  w.string(host_name);
  w.key("Version");
  w.string(version);
  w.key("ClientName");
  w.string(client_name);
  w.key("OS");
  w.string(os);
  w.key("Arch");
  w.string(arch);
  w.key("Instance");
  w.unsigned_integer(instance);
  w.key("ID");
  w.string(id);
  w.key("CorvStreamProtocolVersion");
  w.unsigned_integer(corv_stream_protocol_version);
  if (auth) {  // absent: no key at all, not null
    w.key("Auth");
    write_auth(w, *auth);
  }
  w.end_object();
  return std::move(w.text());
}

// The body is serialize()'s text behind a u32 length. If the text exceeds MAX_WIRE_LEN,
// write_string refuses it before touching out.
ProtocolResult<void> Hello::write(std::vector<std::uint8_t>& out) const { return write_string(out, serialize()); }
ProtocolResult<Hello> Hello::read(Cursor& reader) { return read_body<Hello>(reader, kHelloDesc); }
ProtocolResult<Hello> Hello::from_json(std::string_view text) { return parse<Hello>(text, kHelloDesc); }

std::string Hello::debug() const {
  std::string out = "Hello { MAC: ";
  json::append_string(out, mac);
  out += ", HostName: ";
  json::append_string(out, host_name);
  out += ", Version: ";
  json::append_string(out, version);
  out += ", ClientName: ";
  json::append_string(out, client_name);
  out += ", OS: ";
  json::append_string(out, os);
  out += ", Arch: ";
  json::append_string(out, arch);
  out += fmt::format(", Instance: {}, ID: ", instance);
  json::append_string(out, id);
  // The doubled brace is fmt's escape for a literal "}", so the output ends with a single closing
  // brace.
  out += fmt::format(", CorvStreamProtocolVersion: {}, Auth: {} }}", corv_stream_protocol_version,
                     auth ? auth->debug() : std::string("None"));
  return out;
}

// bufferMs and latency are written as signed integers and volume as unsigned. This must match the
// member kinds that kServerSettingsFields checks on reading.
std::string ServerSettings::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("bufferMs");
  w.integer(buffer_ms);
  w.key("latency");
  w.integer(latency);
  w.key("volume");
  w.unsigned_integer(volume);
  w.key("muted");
  w.boolean(muted);
  w.end_object();
  return std::move(w.text());
}

// The framing is the same as for Hello: a u32 length prefix, then the JSON text.
ProtocolResult<void> ServerSettings::write(std::vector<std::uint8_t>& out) const { return write_string(out, serialize()); }
ProtocolResult<ServerSettings> ServerSettings::read(Cursor& reader) {
  return read_body<ServerSettings>(reader, kServerSettingsDesc);
}
ProtocolResult<ServerSettings> ServerSettings::from_json(std::string_view text) {
  return parse<ServerSettings>(text, kServerSettingsDesc);
}

// Only volume and muted are written, matching the two keys in kClientInfoFields.
std::string ClientInfo::serialize() const {
  json::Writer w;
  w.begin_object();
  w.key("volume");
  w.unsigned_integer(volume);
  w.key("muted");
  w.boolean(muted);
  w.end_object();
  return std::move(w.text());
}

ProtocolResult<void> ClientInfo::write(std::vector<std::uint8_t>& out) const { return write_string(out, serialize()); }
// A field that reads correctly but holds an object missing volume or muted fails with "missing
// field", reported as a Json error.
ProtocolResult<ClientInfo> ClientInfo::read(Cursor& reader) { return read_body<ClientInfo>(reader, kClientInfoDesc); }
ProtocolResult<ClientInfo> ClientInfo::from_json(std::string_view text) {
  return parse<ClientInfo>(text, kClientInfoDesc);
}

}  // namespace morvane::protocol
