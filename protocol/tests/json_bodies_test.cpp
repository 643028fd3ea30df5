// The handshake records: one table of reading cases per record, exact error
// texts, and the writer checked byte for byte against nlohmann's
// ordered_json::dump() (an independent oracle, used in tests only).
#include "morvane/protocol/json_bodies.hpp"
#include "morvane/protocol/message.hpp"

#include "support/process.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace morvane::protocol;

// T is the record type. It must provide from_json, operator== and a printable error.
template <class T>
struct JsonCase {
  std::string name;
  std::string input;
  std::optional<T> expected;  // the record, or nullopt when refused with `error`
  std::string error = {};     // the JSON error text (display minus "JSON payload error: ")
};

// Calls T::from_json on each case's text. Accepted cases are compared whole with ==. Refused cases
// must have kind Json, and the display must be the fixed prefix followed by the case's error text.
template <class T>
void run_cases(const std::vector<JsonCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = T::from_json(c.input);
    if (c.expected) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ProtocolError::Kind::Json);
      EXPECT_EQ(r.error().display(), "JSON payload error: " + c.error);
    }
  }
}

// Gives depth opening brackets followed by depth closing ones; nested(3) is "[[[]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Errors name the line and column of the last byte consumed. For example, "missing muted" reports
// column 13, the closing brace of the 13-byte text. On a new line the column restarts at 1, as in
// "trailing comma on a new line". Empty input reports column 0.
TEST(ClientInfoJson, ReadingCases) {
  // As a skipped member value, this unterminated run is read to the end of input. The column is 5
  // + size because {"x": is 5 bytes. As the root, the first '[' selects the array form and the
  // second is refused as a u16 at column 2.
  const std::string two_mib(2 * 1024 * 1024, '[');
  // Overflows a double, like 1e400, but without an exponent. It is refused only where volume is
  // actually read.
  const std::string kHuge = "1" + std::string(400, '0');  // 401 digits, beyond a double
  // These cases pin the following. Integers must fit u16 with no fraction or exponent, so 50.0 and
  // 5e1 are refused while -0 reads as 0. Duplicate keys are refused. Trailing whitespace is
  // allowed, but any other trailing byte, including NUL, is refused. A leading byte-order mark is
  // refused. Invalid UTF-8 inside a skipped string stops reading, and the error text shows it with
  // U+FFFD.
  run_cases<ClientInfo>({
      {"object", R"({"volume":42,"muted":false})", ClientInfo{42, false}},
      {"any order", R"({"muted":true,"volume":3})", ClientInfo{3, true}},
      {"whitespace around", " \t\r\n{ \"volume\" : 1 , \"muted\" : true } \n", ClientInfo{1, true}},
      {"escaped key", R"({"vol\u0075me":5,"muted":false})", ClientInfo{5, false}},
      {"array", "[50,true]", ClientInfo{50, true}},
      {"array with space", "[50, true]", ClientInfo{50, true}},
      {"array too short", "[50]", std::nullopt, "invalid length 1, expected struct ClientInfo with 2 elements at line 1 column 4"},
      {"empty array", "[]", std::nullopt, "invalid length 0, expected struct ClientInfo with 2 elements at line 1 column 2"},
      {"array too long", "[50,true,1]", std::nullopt, "trailing characters at line 1 column 10"},
      {"array trailing comma", "[50,true,]", std::nullopt, "trailing comma at line 1 column 10"},
      {"object trailing comma", R"({"volume":1,"muted":true,})", std::nullopt, "trailing comma at line 1 column 26"},
      {"trailing comma on a new line", "[50,true,\n]", std::nullopt, "trailing comma at line 2 column 1"},
      {"unterminated string ending in a comma and a brace", R"({"x":",})", std::nullopt,
       "syntax error while parsing value - invalid string: missing closing quote; last read: '\",}' at line 1 column 8"},
      {"missing muted", R"({"volume":42})", std::nullopt, "missing field `muted` at line 1 column 13"},
      {"missing both", "{}", std::nullopt, "missing field `volume` at line 1 column 2"},
      {"duplicate", R"({"volume":1,"volume":2,"muted":true})", std::nullopt, "duplicate field `volume` at line 1 column 20"},
      {"extra member", R"({"volume":1,"x":[1,{"a":[]}],"muted":true})", ClientInfo{1, true}},
      {"extra member 200 deep", R"({"x":)" + nested(200) + R"(,"volume":9,"muted":false})", ClientInfo{9, false}},
      {"extra member 2 MiB of [", R"({"x":)" + two_mib, std::nullopt,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column " +
           std::to_string(5 + two_mib.size())},
      {"2 MiB of [", two_mib, std::nullopt, "invalid type: sequence, expected u16 at line 1 column 2"},
      {"extra member malformed", R"({"x":tru,"volume":1,"muted":true})", std::nullopt,
       "syntax error while parsing value - invalid literal; last read: '\"x\":tru,' at line 1 column 9"},
      {"volume 150", R"({"volume":150,"muted":false})", ClientInfo{150, false}},
      {"volume -0", R"({"volume":-0,"muted":false})", ClientInfo{0, false}},
      {"volume 65535", R"({"volume":65535,"muted":false})", ClientInfo{65535, false}},
      {"volume 70000", R"({"volume":70000,"muted":true})", std::nullopt, "invalid value: integer `70000`, expected u16 at line 1 column 15"},
      {"volume -1", R"({"volume":-1,"muted":true})", std::nullopt, "invalid value: integer `-1`, expected u16 at line 1 column 12"},
      {"volume 2^64", R"({"volume":18446744073709551616,"muted":true})", std::nullopt,
       "invalid value: integer `18446744073709551616`, expected u16 at line 1 column 30"},
      {"volume 50.0", R"({"volume":50.0,"muted":true})", std::nullopt, "invalid type: floating point `50.0`, expected u16 at line 1 column 14"},
      {"volume 5e1", R"({"volume":5e1,"muted":true})", std::nullopt, "invalid type: floating point `5e1`, expected u16 at line 1 column 13"},
      {"volume string", R"({"volume":"50","muted":true})", std::nullopt, R"(invalid type: string "50", expected u16 at line 1 column 14)"},
      {"volume null", R"({"volume":null,"muted":true})", std::nullopt, "invalid type: null, expected u16 at line 1 column 14"},
      {"volume overflow", R"({"volume":1e400})", std::nullopt, "number overflow parsing '1e400' at line 1 column 15"},
      {"volume -1e400", R"({"muted":true,"volume":-1e400})", std::nullopt,
       "number overflow parsing '-1e400' at line 1 column 29"},
      {"volume 401 digits", R"({"volume":)" + kHuge + R"(,"muted":true})", std::nullopt,
       "number overflow parsing '" + kHuge + "' at line 1 column 411"},
      {"array form element overflow", "[1e400,true]", std::nullopt, "number overflow parsing '1e400' at line 1 column 6"},
      {"array form third element overflow", "[50,true,1e400]", std::nullopt,
       "number overflow parsing '1e400' at line 1 column 14"},
      {"root overflow", "1e400", std::nullopt, "number overflow parsing '1e400' at line 1 column 5"},
      // An extra member's value is skipped whatever number it is.
      {"extra member 1e400", R"({"x":1e400,"volume":1,"muted":true})", ClientInfo{1, true}},
      {"extra member -1e400", R"({"volume":2,"x":-1e400,"muted":true})", ClientInfo{2, true}},
      {"extra member [1e400]", R"({"x":[1e400],"volume":3,"muted":false})", ClientInfo{3, false}},
      {"extra member 401 digits", R"({"x":)" + kHuge + R"(,"volume":4,"muted":true})", ClientInfo{4, true}},
      {"extra member 1E+400 deep inside", R"({"x":{"a":[0,{"b":1E+400}, -2.5e999 ]},"volume":5,"muted":true})",
       ClientInfo{5, true}},
      {"extra member 1e-400", R"({"x":1e-400,"volume":6,"muted":true})", ClientInfo{6, true}},
      {"extra member just beyond a double", R"({"x":1.7976931348623159e308,"volume":7,"muted":true})",
       ClientInfo{7, true}},
      {"string that looks like an overflow", R"({"x":"1e400","volume":8,"muted":true})", ClientInfo{8, true}},
      {"skipped overflow, then a read one", R"({"x":1e400,"volume":1e401,"muted":true})", std::nullopt,
       "number overflow parsing '1e401' at line 1 column 25"},
      {"muted overflow", R"({"volume":1,"muted":1e400})", std::nullopt,
       "number overflow parsing '1e400' at line 1 column 25"},
      {"overflow after the value", R"({"volume":1,"muted":true} 1e400)", std::nullopt,
       "trailing characters at line 1 column 31"},
      {"muted 1", "{\"volume\":1,\n\"muted\":1}", std::nullopt, "invalid type: integer `1`, expected a boolean at line 2 column 9"},
      {"muted string", R"({"volume":1,"muted":"true"})", std::nullopt, R"(invalid type: string "true", expected a boolean at line 1 column 26)"},
      {"trailing whitespace", "{\"volume\":1,\"muted\":true}  \n", ClientInfo{1, true}},
      {"trailing character", R"({"volume":1,"muted":true} x)", std::nullopt, "trailing characters at line 1 column 27"},
      {"second object", R"({"volume":1,"muted":true}{})", std::nullopt, "trailing characters at line 1 column 26"},
      // The tokenizer alone would take the NUL for the end of the input.
      {"NUL after the value", std::string("{\"volume\":1,\"muted\":true}\0{}", 28), std::nullopt,
       "trailing characters at line 1 column 26"},
      {"NUL after whitespace", std::string("[1,true] \0", 10), std::nullopt, "trailing characters at line 1 column 10"},
      {"byte-order mark", "\xEF\xBB\xBF{\"volume\":1,\"muted\":true}", std::nullopt, "expected value at line 1 column 1"},
      {"number", "5", std::nullopt, "invalid type: integer `5`, expected struct ClientInfo at line 1 column 1"},
      {"string", R"("x")", std::nullopt, R"(invalid type: string "x", expected struct ClientInfo at line 1 column 3)"},
      {"null", "null", std::nullopt, "invalid type: null, expected struct ClientInfo at line 1 column 4"},
      {"empty", "", std::nullopt,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
      {"unterminated", R"({"volume":1,"muted":tr)", std::nullopt,
       "syntax error while parsing value - invalid literal; last read: '\"muted\":tr' at line 1 column 22"},
      {"invalid UTF-8 in an extra member", "{\"x\":\"\xC3\x28\",\"volume\":1,\"muted\":true}", std::nullopt,
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD(' at line 1 column 8"},
  });
}

// Both i32 bounds are inclusive. -2147483647 - 1 keeps the literal an int, because 2147483648
// alone does not fit one. A fraction is a type error rather than a rounded value.
TEST(ServerSettingsJson, ReadingCases) {
  run_cases<ServerSettings>({
      {"object", R"({"bufferMs":1000,"latency":-20,"volume":100,"muted":false})", ServerSettings{1000, -20, 100, false}},
      {"array", "[1000,0,50,true]", ServerSettings{1000, 0, 50, true}},
      {"i32 bounds", R"({"bufferMs":2147483647,"latency":-2147483648,"volume":0,"muted":false})",
       ServerSettings{2147483647, -2147483647 - 1, 0, false}},
      {"bufferMs above i32", R"({"bufferMs":2147483648,"latency":0,"volume":0,"muted":false})", std::nullopt,
       "invalid value: integer `2147483648`, expected i32 at line 1 column 22"},
      {"latency below i32", R"({"bufferMs":0,"latency":-2147483649,"volume":0,"muted":false})", std::nullopt,
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 35"},
      {"latency fraction", R"({"bufferMs":0,"latency":1.5,"volume":0,"muted":false})", std::nullopt,
       "invalid type: floating point `1.5`, expected i32 at line 1 column 27"},
      {"missing latency", R"({"bufferMs":0,"volume":0,"muted":false})", std::nullopt, "missing field `latency` at line 1 column 39"},
      {"array of three", "[1,2,3]", std::nullopt, "invalid length 3, expected struct ServerSettings with 4 elements at line 1 column 7"},
      {"bool", "true", std::nullopt, "invalid type: boolean `true`, expected struct ServerSettings at line 1 column 4"},
  });
}

// Sets every field except auth, which stays empty. The formatting test shows this as "Auth: None".
Hello sample_hello() {
  Hello h;
  h.mac = "00:11:22:33:44:55";
  h.host_name = "kitchen";
  h.version = "0.27.0";
  h.client_name = "Morvane";
  h.os = "Linux";
  h.arch = "aarch64";
  h.instance = 1;
  h.id = "00:11:22:33:44:55";
  h.corv_stream_protocol_version = 2;
  return h;
}

// Keys are capitalised and matched case sensitively, so "mac" leaves MAC missing. Auth may be
// absent, null, an object or a two-element array. The array form of Hello needs all ten elements,
// with null standing for no Auth. The short "Instance" and "MAC" inputs are refused for their
// value before any missing field is reported.
TEST(HelloJson, ReadingCases) {
  // The nine required members in writing order, 186 bytes, so "{" + members + "}" is 188.
  // substr(5) drops the 5-byte "MAC" key so the lower-case case can prepend "mac".
  const std::string members =
      R"("MAC":"00:11:22:33:44:55","HostName":"kitchen","Version":"0.27.0","ClientName":"Morvane","OS":"Linux",)"
      R"("Arch":"aarch64","Instance":1,"ID":"00:11:22:33:44:55","CorvStreamProtocolVersion":2)";
  // The same nine values in order, for the array form.
  const std::string values = R"("00:11:22:33:44:55","kitchen","0.27.0","Morvane","Linux","aarch64",1,"00:11:22:33:44:55",2)";
  Hello with_auth = sample_hello();
  with_auth.auth = Auth{"Basic", "secret"};
  run_cases<Hello>({
      {"without Auth", "{" + members + "}", sample_hello()},
      {"Auth null", "{" + members + R"(,"Auth":null})", sample_hello()},
      {"Auth object", "{" + members + R"(,"Auth":{"scheme":"Basic","param":"secret"}})", with_auth},
      {"Auth array", "{" + members + R"(,"Auth":["Basic","secret"]})", with_auth},
      {"Auth first", R"({"Auth":{"param":"secret","scheme":"Basic"},)" + members + "}", with_auth},
      {"array of ten, null", "[" + values + ",null]", sample_hello()},
      {"array of ten, Auth", "[" + values + R"(,["Basic","secret"]])", with_auth},
      {"array of nine", "[" + values + "]", std::nullopt, "invalid length 9, expected struct Hello with 10 elements at line 1 column 92"},
      {"lower-case mac", "{" + std::string(R"("mac")") + members.substr(5) + "}", std::nullopt,
       "missing field `MAC` at line 1 column 188"},
      {"Auth string", "{" + members + R"(,"Auth":"Basic"})", std::nullopt,
       R"(invalid type: string "Basic", expected struct Auth at line 1 column 202)"},
      {"Auth without param", "{" + members + R"(,"Auth":{"scheme":"Basic"}})", std::nullopt,
       "missing field `param` at line 1 column 213"},
      {"Auth short array", "{" + members + R"(,"Auth":["Basic"]})", std::nullopt,
       "invalid length 1, expected struct Auth with 2 elements at line 1 column 204"},
      {"Auth twice", "{" + members + R"(,"Auth":null,"Auth":null})", std::nullopt, "duplicate field `Auth` at line 1 column 206"},
      {"Instance negative", R"({"Instance":-1})", std::nullopt, "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {"Instance 2^32", R"({"Instance":4294967296})", std::nullopt, "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {"MAC number", R"({"MAC":5})", std::nullopt, "invalid type: integer `5`, expected a string at line 1 column 8"},
  });
}

TEST(AuthJson, ReadingCases) {
  run_cases<Auth>({
      {"object", R"({"scheme":"Basic","param":"x"})", Auth{"Basic", "x"}},
      {"array", R"(["Basic","x"])", Auth{"Basic", "x"}},
      {"escapes decoded", R"({"scheme":"a\"b\\c\u00e9","param":""})", Auth{"a\"b\\c\xC3\xA9", ""}},
      {"missing scheme", R"({"param":"x"})", std::nullopt, "missing field `scheme` at line 1 column 13"},
      {"number", "1", std::nullopt, "invalid type: integer `1`, expected struct Auth at line 1 column 1"},
  });
}

TEST(JsonBodies, RecursionIsBoundedOnlyForRecords) {
  // The only records here nest two levels; a skipped member may nest as deep
  // as memory allows, and costs no stack.
  const std::string deep = R"({"x":)" + nested(100000) + R"(,"volume":1,"muted":true})";
  EXPECT_TRUE(ClientInfo::from_json(deep));
}

// ---- writing ----------------------------------------------------------

TEST(JsonWriting, ClientInfoIsTheTwentySevenBytesAfterItsLength) {
  // write puts a 4-byte little-endian length, 27, in front of the JSON text, with no terminator
  // after it.
  std::vector<std::uint8_t> out;
  ASSERT_TRUE((ClientInfo{42, false}.write(out)));
  const std::string text = R"({"volume":42,"muted":false})";
  std::vector<std::uint8_t> expected = {27, 0, 0, 0};
  expected.insert(expected.end(), text.begin(), text.end());
  EXPECT_EQ(out, expected);
}

TEST(JsonWriting, EscapesAsSpecified) {
  Hello h = sample_hello();
  // The value mixes a quote, tab, a 0x01 control, backslash, slash, DEL, a two-byte UTF-8
  // character and the four short escapes.
  h.client_name = std::string("a\"b\tc\x01") + "d\\e/f\x7F\xC3\xA9\n\r\b\f";
  const std::string text = h.serialize();
  EXPECT_NE(text.find(R"("ClientName":"a\"b\tc\u0001d\\e/f)" "\x7F\xC3\xA9" R"(\n\r\b\f")"), std::string::npos) << text;
  // No spaces anywhere, since sample_hello holds none either.
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_EQ(text.find("Auth"), std::string::npos);  // absent: no key at all
}

TEST(JsonWriting, MatchesTheOracleByteForByte) {
  std::string every_control;
  // Every byte below 0x20, so each control escape is compared.
  for (int c = 0; c < 0x20; ++c) every_control.push_back(static_cast<char>(c));
  const std::vector<std::string> texts = {"", "plain", "quote\" backslash\\ slash/", every_control,
                                          "\x7F del", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"};
  for (const auto& s : texts) {
    Hello h = sample_hello();
    h.host_name = s;
    h.client_name = s;
    // The u32 maximum checks the full range of Instance.
    h.instance = 4294967295U;
    h.auth = Auth{s, "p" + s};
    // ordered_json keeps insertion order, so the keys are set in the writer's order and dump()
    // must match exactly.
    nlohmann::ordered_json o;
    o["MAC"] = h.mac;
    o["HostName"] = h.host_name;
    o["Version"] = h.version;
    o["ClientName"] = h.client_name;
    o["OS"] = h.os;
    o["Arch"] = h.arch;
    o["Instance"] = h.instance;
    o["ID"] = h.id;
    o["CorvStreamProtocolVersion"] = h.corv_stream_protocol_version;
    o["Auth"]["scheme"] = h.auth->scheme;
    o["Auth"]["param"] = h.auth->param;
    EXPECT_EQ(h.serialize(), o.dump());
    // Auth written alone must equal the nested object's dump.
    EXPECT_EQ(h.auth->serialize(), o["Auth"].dump());
  }
  // The i32 extremes and the u16 maximum.
  for (const auto& s : std::vector<ServerSettings>{{0, 0, 0, false}, {-2147483647 - 1, 2147483647, 65535, true}}) {
    nlohmann::ordered_json o;
    o["bufferMs"] = s.buffer_ms;
    o["latency"] = s.latency;
    o["volume"] = s.volume;
    o["muted"] = s.muted;
    EXPECT_EQ(s.serialize(), o.dump());
  }
  for (const auto& c : std::vector<ClientInfo>{{0, true}, {65535, false}}) {
    nlohmann::ordered_json o;
    o["volume"] = c.volume;
    o["muted"] = c.muted;
    EXPECT_EQ(c.serialize(), o.dump());
  }
}

TEST(JsonWriting, InvalidUtf8IsWrittenAsReplacementCharacters) {
  // Python's lossy decoding (maximal subparts) is the oracle.
  MORVANE_REQUIRE_PROGRAM("/usr/bin/python3");
  // Ill-formed sequences of several lengths, some next to valid text and one a run of bare
  // continuation bytes. Each must come out exactly as the oracle decodes it.
  const std::vector<std::string> inputs = {"host\xFF", "\xC3\x28", "\xE2\x82", "\xED\xA0\x80x", "\xF4\x90\x80\x80",
                                           "\xF0\x9F\x8E", "\xC0\xAF", "ok\xE2\x82\xACok", "\x80\x80\xBF"};
  for (const auto& in : inputs) {
    // The Python one-liner reads stdin as bytes, decodes with 'replace' and writes the result back
    // as UTF-8 bytes.
    const auto py = morvane::test::run_command(
        {"/usr/bin/python3", "-c",
         "import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8','replace').encode('utf-8'))"},
        in);
    ASSERT_EQ(py.exit_code, 0) << py.errors;
    Hello h = sample_hello();
    h.host_name = in;
    const std::string text = h.serialize();
    // parse throws on malformed JSON, so this also checks the output is well formed.
    const auto parsed = nlohmann::json::parse(text);  // valid JSON
    EXPECT_EQ(parsed["HostName"].get<std::string>(), py.output);
    // The text field reader applies the same rule.
    std::vector<std::uint8_t> field = {static_cast<std::uint8_t>(in.size()), 0, 0, 0};
    field.insert(field.end(), in.begin(), in.end());
    Cursor reader = field;
    // read_string takes the length-prefixed field from the cursor, replacing bytes the same way.
    EXPECT_EQ(read_string(reader), py.output);
  }
}

TEST(JsonWriting, WriteThenReadGivesTheSameRecord) {
  Hello h = sample_hello();
  // The quote in the parameter checks that escaping survives a round trip.
  h.auth = Auth{"Bearer", "t\"k"};
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(h.write(out));
  Cursor reader = out;
  EXPECT_EQ(Hello::read(reader), h);
  // The read must consume exactly the length-prefixed body and nothing more.
  EXPECT_TRUE(reader.empty());
}

TEST(JsonBodies, InvalidUtf8InABodyIsReplacedBeforeParsing) {
  const std::string text = "{\"scheme\":\"a\xFF\",\"param\":\"\"}";
  Hello h = sample_hello();
  std::string json = h.serialize();
  // Inserts the Auth member before the closing brace of the serialized Hello.
  json.insert(json.size() - 1, ",\"Auth\":" + text);
  // The body stays under 256 bytes, so the length fits in the low byte.
  std::vector<std::uint8_t> body = {static_cast<std::uint8_t>(json.size()), 0, 0, 0};
  body.insert(body.end(), json.begin(), json.end());
  Cursor reader = body;
  auto r = Hello::read(reader);
  ASSERT_TRUE(r) << r.error().display();
  // The FF byte becomes U+FFFD before parsing. from_json on raw text instead refuses invalid
  // UTF-8, as the last ClientInfo case shows.
  EXPECT_EQ(r->auth->scheme, "a\xEF\xBF\xBD");
}

TEST(AuthSecrecy, DebugAndFormattingNeverShowTheParameter) {
  Hello h = sample_hello();
  h.auth = Auth{"Basic", "c2VjcmV0"};
  // Both debug() and fmt formatting print <redacted> in place of param.
  EXPECT_EQ(h.auth->debug(), R"(Auth { scheme: "Basic", param: <redacted> })");
  EXPECT_EQ(fmt::format("{}", *h.auth), R"(Auth { scheme: "Basic", param: <redacted> })");
  // Formatting a Hello must redact the nested Auth too.
  const std::string shown = fmt::format("{}", h);
  EXPECT_EQ(shown.find("c2VjcmV0"), std::string::npos);
  EXPECT_NE(shown.find("<redacted>"), std::string::npos);
  // Field names appear as on the wire, and an absent Auth prints as None.
  EXPECT_EQ(fmt::format("{}", sample_hello()),
            R"(Hello { MAC: "00:11:22:33:44:55", HostName: "kitchen", Version: "0.27.0", ClientName: "Morvane", )"
            R"(OS: "Linux", Arch: "aarch64", Instance: 1, ID: "00:11:22:33:44:55", CorvStreamProtocolVersion: 2, )"
            R"(Auth: None })");
}

}  // namespace
