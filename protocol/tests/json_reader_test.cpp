// The generic record reader on a self-nesting record, the only way to reach
// its nesting limit (the protocol's own records nest at most four levels).
#include "../src/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace morvane::protocol;

struct Node {
  std::vector<Node> children;
};

extern const json::RecordDesc kNodeDesc;
const json::FieldDesc kNodeFields[] = {json::field<&Node::children>("c", &kNodeDesc)};
const json::RecordDesc kNodeDesc{"struct Node", "struct Node with 1 elements", kNodeFields};

std::optional<json::JsonError> read(const std::string& text) {
  Node node;
  return json::read_record(text, kNodeDesc, node);
}

TEST(RecordReader, NestingIsLimitedTo127Levels) {
  // Each '[' is one level: a node in array form, then its list of children.
  EXPECT_EQ(read(std::string(126, '[') + std::string(126, ']')), std::nullopt);
  const auto refused = read(std::string(128, '[') + std::string(128, ']'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->display(), "recursion limit exceeded at line 1 column 128");
  // Object form counts the same way: each {"c":[ is two levels, so the
  // 64th opens the 128th level with its bracket.
  std::string objects;
  for (int i = 0; i < 64; ++i) objects += R"({"c":[)";
  const auto deep = read(objects);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->display(), "recursion limit exceeded at line 1 column " + std::to_string(64 * 6));
}

TEST(RecordReader, ReadsNestedRecordsInBothForms) {
  Node node;
  ASSERT_EQ(json::read_record(std::string(R"({"c":[[[]],{"c":[]},{"x":1,"c":[[[]]]}]})"), kNodeDesc, node), std::nullopt);
  ASSERT_EQ(node.children.size(), 3U);
  EXPECT_EQ(node.children[2].children.size(), 1U);
}

}  // namespace
