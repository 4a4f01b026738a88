// The answer road without a window: which road an answer takes, what it
// counts against the bound of answers on their way (a shared text once,
// however many hold it), the text each road hands the page, and the names
// of calls in flight.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/shell/answer_road.h"
#include "platform/shell/bridge.h"

namespace talmira::platform {
namespace {

using Written = AnswerRoad::Written;

AnswerRoad::Limits limits(std::size_t direct, std::size_t bound, std::size_t max_text = std::size_t{1} << 30) {
  return AnswerRoad::Limits{direct, max_text, bound};
}

// The text a direct answer hands the page.
std::string direct_text(const Written& w) {
  EXPECT_TRUE(w.direct);
  if (!w.direct) return {};
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(w.direct, &n));
  EXPECT_GT(n, 0u);
  EXPECT_EQ(data[n - 1], '\0') << "a string value ends with its NUL";
  GVariant* v = g_variant_ref_sink(w.direct_value());
  std::string out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  EXPECT_EQ(out.size(), n - 1);
  return out;
}

bool is_too_large(const std::string& text) {
  return text.find("\"INTERNAL\"") != std::string::npos && text.rfind(R"({"ok":false,"error":)", 0) == 0;
}

TEST(AnswerRoad, EachAnswerCountsUntilItIsLetGoAndPastTheBoundIsTheTooLargeError) {
  AnswerRoad road(limits(1 << 20, 100));
  const std::string head = R"({"ok":true,"value":)";  // 19 bytes, and the closing brace
  auto of_size = [&](std::size_t n) { return Reply::success(std::string(n - head.size() - 3, 'x')); };
  std::vector<Written> held;
  held.push_back(road.write(of_size(60)));
  EXPECT_EQ(road.waiting_bytes(), 60u);
  Written refused = road.write(of_size(41));
  EXPECT_TRUE(is_too_large(direct_text(refused)));
  EXPECT_EQ(road.waiting_bytes(), 60u) << "a refused answer counts nothing";
  held.push_back(road.write(of_size(40)));
  EXPECT_EQ(direct_text(held.back()), R"({"ok":true,"value":")" + std::string(40 - 22, 'x') + "\"}");
  EXPECT_EQ(road.waiting_bytes(), 100u);
  held.clear();
  EXPECT_EQ(road.waiting_bytes(), 0u);
  // Past the text's own limit, whatever room there is.
  AnswerRoad small(limits(1 << 20, 1000, 50));
  EXPECT_TRUE(is_too_large(direct_text(small.write(of_size(51)))));
  EXPECT_EQ(small.waiting_bytes(), 0u);
}

TEST(AnswerRoad, ALongAnswerAroundASharedTextCountsThatTextOnceForAllWhoHoldIt) {
  auto text = std::make_shared<const std::string>("[" + std::string(1000, '1') + "]");
  // Room for the text once and many envelopes, not for the text twice.
  AnswerRoad road(limits(100, 1500));
  std::vector<Written> readers;
  for (int i = 0; i < 20; ++i) {
    readers.push_back(road.write(Reply::success_text(text)));
    ASSERT_TRUE(readers.back().long_road);
    ASSERT_EQ(readers.back().shared.get(), text.get()) << "the text was copied";
  }
  EXPECT_EQ(road.waiting_bytes(), 1002u + 20 * 20u);
  // A text of its own (equal, not the same) does not share the room.
  Written other = road.write(Reply::success_text(std::make_shared<const std::string>(*text)));
  EXPECT_TRUE(is_too_large(direct_text(other)));
  readers.clear();
  EXPECT_EQ(road.waiting_bytes(), 0u);
  // A direct answer of a shared text is its own copy, and counts it.
  AnswerRoad direct(limits(1 << 20, 1 << 20));
  Written d = direct.write(Reply::success_text(text));
  EXPECT_FALSE(d.long_road);
  EXPECT_EQ(direct_text(d), R"({"ok":true,"value":)" + *text + "}");
  EXPECT_EQ(direct.waiting_bytes(), 1022u);
}

TEST(AnswerRoad, TheRoadIsChosenByTheWholeAnswersSize) {
  AnswerRoad road(limits(30, 1 << 20));
  const struct {
    Reply reply;
    bool long_road;
  } cases[] = {
      {Reply::success(nlohmann::ordered_json::array({1, 2})), false},        // 25 bytes
      {Reply::success(std::string(8, 'y')), false},                         // 30: at the limit
      {Reply::success(std::string(9, 'y')), true},                          // 31
      {Reply::shell_error("command x not found"), true},                    // 42
      {Reply::success_text(std::make_shared<const std::string>("[]")), false},
  };
  for (const auto& c : cases) {
    Written w = road.write(c.reply);
    EXPECT_EQ(w.long_road, c.long_road) << reply_text(c.reply);
    if (!w.long_road) EXPECT_EQ(direct_text(w), reply_text(c.reply));
    else EXPECT_EQ(w.whole, reply_text(c.reply));
  }
}

TEST(AnswerRoad, ANameInFlightIsRefusedUntilItsAnswerLeaves) {
  AnswerRoad road(limits(30, 1 << 20));
  EXPECT_TRUE(road.begin("p-1"));
  EXPECT_FALSE(road.begin("p-1"));
  EXPECT_TRUE(road.begin("p-2"));
  road.end("p-1");
  EXPECT_TRUE(road.begin("p-1"));
  road.clear();
  EXPECT_TRUE(road.begin("p-2"));
}

TEST(AnswerRoad, LongAnswersWaitUnderTheirCallAndKeyAndDropOnlyTheirOwn) {
  AnswerRoad road(limits(10, 1 << 20));
  road.hold("p-1", "victim", road.write(Reply::success(std::string(100, 'v'))));
  road.hold("p-1", "forged", road.write(Reply::success(std::string(100, 'f'))));
  EXPECT_EQ(road.waiting_answers(), 2u);
  road.drop("p-1", "forged");
  EXPECT_EQ(road.waiting_answers(), 1u);
  road.drop("p-1", "other");
  EXPECT_EQ(road.waiting_answers(), 1u);
  EXPECT_GT(road.waiting_bytes(), 100u);
  road.clear();
  EXPECT_EQ(road.waiting_bytes(), 0u);
}

}  // namespace
}  // namespace talmira::platform
