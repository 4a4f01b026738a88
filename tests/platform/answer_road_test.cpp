// The answer road without a window: which road an answer takes, what it
// counts against the bound of answers on their way (a shared text once,
// however many hold it), the text each road hands the page (a long one in
// ASCII pieces, each character past ASCII escaped), how many long answers move at once,
// how many pieces of one answer are in flight at once, and the names of
// calls in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/answer_road.h"
#include "platform/shell/bridge.h"

namespace talmira::platform {
namespace {

using Written = AnswerRoad::Written;

AnswerRoad::Limits limits(std::size_t direct, std::size_t bound, std::size_t max_text = std::size_t{1} << 30,
                          std::size_t piece = std::size_t{1} << 20, std::size_t moving = 2, std::size_t depth = 1) {
  return AnswerRoad::Limits{direct, max_text, bound, piece, moving, depth};
}

// A piece's text, its value let go.
std::string piece_text(const AnswerRoad::Piece& p) {
  GVariant* v = g_variant_ref_sink(p.text);
  gsize n = 0;
  std::string out = g_variant_get_string(v, &n);
  g_variant_unref(v);
  EXPECT_EQ(out.size(), n);
  return out;
}

// The text a direct answer hands the page.
std::string direct_text(const Written& w) {
  EXPECT_TRUE(w.direct);
  if (!w.direct) return {};
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(w.direct.get(), &n));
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
  // The texts here are built by appending: GCC 12 at -O3 takes a literal + a
  // temporary string for an oversized copy inside libstdc++ (a false warning).
  auto text = std::make_shared<const std::string>(std::string("[").append(1000, '1').append("]"));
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
  EXPECT_FALSE(road.next_piece()) << "nothing of the old page's goes";
}

// The pieces of a long answer, taken one by one until the last: each is
// ASCII of at most the piece size (12 at the least: a character past U+FFFF
// escaped), and joined they are the answer's text with every other
// character as its JSON escape, which parses as the same value; the next
// comes only once the previous was taken, and the answer counts until its
// last piece was taken.
TEST(AnswerRoad, ALongAnswerGoesInASCIIPiecesThatJoinToItsEscapedText) {
  // Two-, three- and four-byte characters on every side of every cut.
  std::string mixed;
  for (int i = 0; i < 400; ++i) mixed += i % 3 == 0 ? "Ж" : i % 3 == 1 ? "€x" : "𝄞ab";
  auto shared = std::make_shared<const std::string>("\"" + mixed + "\"");
  const std::string whole = reply_text(Reply::success(mixed));
  // What the page parses: nlohmann's own ASCII writing of the same text.
  auto ascii = [](const std::string& text) { return nlohmann::ordered_json::parse(text).dump(-1, ' ', true); };
  struct Case {
    const char* what;
    Reply reply;
    std::string text;
  };
  const Case cases[] = {
      {"around a shared text", Reply::success_text(shared), ascii(R"({"ok":true,"value":)" + *shared + "}")},
      {"written whole", Reply::success(mixed), ascii(whole)},
      // Bytes that begin no character: each is U+FFFD, and what follows
      // is read as it stands.
      {"a stray byte, a cut character, an overlong one, a surrogate's bytes, one past U+10FFFF",
       Reply::success_text(std::make_shared<const std::string>("\"a\xFF" "b\xD0\xC0\x80\xED\xA0\x80\xF4\x90\x80\x80Ж\xE2\x82\"")),
       R"({"ok":true,"value":"a\ufffdb\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\u0416\ufffd\ufffd"})"},
      {"a text that ends in the first byte of a character",
       Reply::success_text(std::make_shared<const std::string>("\"Ж\xD0")), R"({"ok":true,"value":"\u0416\ufffd})"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{4}, std::size_t{12}, std::size_t{13}, std::size_t{17}, std::size_t{64},
                              std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      AnswerRoad road(limits(10, 1 << 20, std::size_t{1} << 30, piece));
      road.hold("p-1", "k", road.write(c.reply));
      std::string joined;
      for (int n = 0;; ++n) {
        ASSERT_LT(n, 10000);
        auto p = road.next_piece();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->call, "p-1");
        EXPECT_EQ(p->key, "k");
        EXPECT_EQ(p->number, static_cast<std::uint32_t>(n));
        const std::string text = piece_text(*p);
        EXPECT_LE(text.size(), std::max<std::size_t>(piece, 12));
        EXPECT_FALSE(text.empty());
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
            << n << ": " << text;
        joined += text;
        EXPECT_FALSE(road.next_piece()) << "the next waits for this one";
        EXPECT_GT(road.waiting_bytes(), 0u);
        road.piece_done(p->call, p->key, p->number, true);
        if (p->last) break;
      }
      EXPECT_EQ(joined, c.text);
      EXPECT_EQ(road.waiting_answers(), 0u);
      EXPECT_EQ(road.waiting_bytes(), 0u);
      EXPECT_FALSE(road.next_piece());
    }
  }
  // A piece is no smaller than it must be: one that ends short of its size
  // ends where the next character's escape would not fit.
  AnswerRoad road(limits(10, 1 << 20, std::size_t{1} << 30, 13));
  road.hold("p-1", "k", road.write(Reply::success_text(std::make_shared<const std::string>("\"ЖЖЖ𝄞\""))));
  std::vector<std::string> pieces;
  while (auto p = road.next_piece()) {
    pieces.push_back(piece_text(*p));
    road.piece_done(p->call, p->key, p->number, true);
  }
  EXPECT_EQ(pieces, (std::vector<std::string>{R"({"ok":true,"v)", R"(alue":"\u0416)", R"(\u0416\u0416)", R"(\ud834\udd1e")", "}"}));
}

// Many readers of one shared text: a few move at once, the rest wait their
// turn in the order they came; a piece the page did not take lets its
// answer go (and the next in turn moves); the text counts once throughout.
TEST(AnswerRoad, AFewLongAnswersMoveAtOnceAndTheRestWaitTheirTurn) {
  auto shared = std::make_shared<const std::string>(std::string("\"").append(1000, 'h').append("\""));
  AnswerRoad road(limits(100, 1 << 20, std::size_t{1} << 30, 400, 2));
  for (int i = 0; i < 6; ++i) road.hold("p-" + std::to_string(i), "k", road.write(Reply::success_text(shared)));
  EXPECT_EQ(road.waiting_bytes(), shared->size() + 6 * std::string(R"({"ok":true,"value":})").size());
  std::vector<AnswerRoad::Piece> out;
  while (auto p = road.next_piece()) out.push_back(std::move(*p));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].call, "p-0");
  EXPECT_EQ(out[1].call, "p-1");
  EXPECT_EQ(road.moving_answers(), 2u);
  for (auto& p : out) piece_text(p);
  // Not taken: p-0 is let go, and p-2 takes its place.
  road.piece_done("p-0", "k", 0, false);
  EXPECT_EQ(road.waiting_answers(), 5u);
  auto p = road.next_piece();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->call, "p-2");
  piece_text(*p);
  EXPECT_FALSE(road.next_piece());
  // A piece's end that no piece is out for changes nothing.
  road.piece_done("p-3", "k", 0, true);
  road.piece_done("p-2", "other", 0, true);
  EXPECT_EQ(road.waiting_answers(), 5u);
  // Every answer to its end, a few at a time.
  std::vector<std::string> finished;
  road.piece_done("p-1", "k", 0, true);
  road.piece_done("p-2", "k", 0, true);
  for (int n = 0; road.waiting_answers() > 0; ++n) {
    ASSERT_LT(n, 1000);
    std::vector<AnswerRoad::Piece> turn;
    while (auto q = road.next_piece()) turn.push_back(std::move(*q));
    ASSERT_FALSE(turn.empty());
    EXPECT_LE(road.moving_answers(), 2u);
    for (auto& q : turn) {
      piece_text(q);
      if (q.last) finished.push_back(q.call);
      road.piece_done(q.call, q.key, q.number, true);
    }
  }
  EXPECT_EQ(finished, (std::vector<std::string>{"p-1", "p-2", "p-3", "p-4", "p-5"}));
  EXPECT_EQ(road.waiting_bytes(), 0u);
}

// Pieces in flight at once, of answers that move at once: each answer keeps
// as many of its pieces in flight as it may (fewer only near its end), they
// are numbered in order from 0 and joined are its whole text, and it counts
// until the call of its last piece has finished, not when that piece went.
TEST(AnswerRoad, AFewPiecesOfAnAnswerAreInFlightAtOnceInOrder) {
  auto shared = std::make_shared<const std::string>(std::string("\"").append(2000, 's').append("\""));
  const std::string text = R"({"ok":true,"value":)" + *shared + "}";
  for (std::size_t depth : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
    for (std::size_t moving : {std::size_t{1}, std::size_t{2}}) {
      SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(moving) + " moving");
      AnswerRoad road(limits(100, 1 << 20, std::size_t{1} << 30, 300, moving, depth));
      const std::vector<std::string> calls = {"p-0", "p-1", "p-2"};
      for (const auto& c : calls) road.hold(c, "k", road.write(Reply::success_text(shared)));
      struct Answer {
        std::string joined;
        std::uint32_t next = 0;
        bool last_sent = false;
        std::size_t out = 0;
      };
      std::map<std::string, Answer> answers;
      // The calls of the pieces in flight, in the order they were made: the
      // web process runs them, and they finish, in that order.
      std::vector<AnswerRoad::Piece> flight;
      std::vector<std::string> finished;
      for (int n = 0; road.waiting_answers() > 0; ++n) {
        ASSERT_LT(n, 1000);
        while (auto p = road.next_piece()) {
          Answer& a = answers[p->call];
          ASSERT_FALSE(a.last_sent) << p->call << ": a piece after the last";
          EXPECT_EQ(p->number, a.next++) << p->call;
          a.joined += piece_text(*p);
          a.last_sent = p->last;
          ++a.out;
          flight.push_back(std::move(*p));
        }
        ASSERT_FALSE(flight.empty());
        EXPECT_LE(road.moving_answers(), moving);
        EXPECT_LE(flight.size(), moving * depth);
        for (const auto& [call, a] : answers) {
          if (a.last_sent) EXPECT_LE(a.out, depth) << call;
          else EXPECT_EQ(a.out, depth) << call << " could have more in flight";
        }
        AnswerRoad::Piece p = std::move(flight.front());
        flight.erase(flight.begin());
        Answer& a = answers[p.call];
        --a.out;
        const std::size_t before = road.waiting_answers();
        road.piece_done(p.call, p.key, p.number, true);
        if (a.last_sent && a.out == 0) {
          EXPECT_EQ(road.waiting_answers(), before - 1) << p.call << " is let go with its last call";
          finished.push_back(p.call);
        } else {
          EXPECT_EQ(road.waiting_answers(), before) << p.call << " still has pieces to go or to be taken";
        }
      }
      EXPECT_EQ(finished, calls);
      for (const auto& [call, a] : answers) EXPECT_EQ(a.joined, text) << call;
      EXPECT_TRUE(flight.empty());
      EXPECT_EQ(road.waiting_bytes(), 0u);
    }
  }
}

// Acknowledgements other than one for each piece in order: a doubled or a
// late one, and one of a piece not sent yet, change nothing and let no extra
// piece go; one that comes after a lost one counts for the pieces before it
// too (the page runs the pieces' calls in order), so the answer neither
// stalls nor repeats a piece.
TEST(AnswerRoad, ADoubledLateOrLostAcknowledgementKeepsThePace) {
  auto shared = std::make_shared<const std::string>(std::string("\"").append(2000, 'd').append("\""));
  const std::string text = R"({"ok":true,"value":)" + *shared + "}";
  // Seven pieces of 300 bytes, two in flight at once.
  AnswerRoad road(limits(100, 1 << 20, std::size_t{1} << 30, 300, 1, 2));
  road.hold("p-a", "k", road.write(Reply::success_text(shared)));
  std::vector<std::uint32_t> sent;
  std::string joined;
  auto send = [&] {
    while (auto p = road.next_piece()) {
      sent.push_back(p->number);
      joined += piece_text(*p);
    }
  };
  send();
  ASSERT_EQ(sent, (std::vector<std::uint32_t>{0, 1}));
  road.piece_done("p-a", "k", 0, true);
  send();
  ASSERT_EQ(sent.size(), 3u);
  road.piece_done("p-a", "k", 0, true);  // doubled
  road.piece_done("p-a", "k", 3, true);  // not sent yet
  send();
  EXPECT_EQ(sent.size(), 3u) << "still two in flight";
  // 1's acknowledgement lost: 2's takes both.
  road.piece_done("p-a", "k", 2, true);
  send();
  EXPECT_EQ(sent.size(), 5u);
  road.piece_done("p-a", "k", 2, true);  // late
  send();
  EXPECT_EQ(sent.size(), 5u);
  for (std::uint32_t n = 3; road.waiting_answers() > 0; ++n) {
    ASSERT_LT(n, 7u);
    road.piece_done("p-a", "k", n, true);
    send();
  }
  EXPECT_EQ(sent, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(joined, text);
  EXPECT_EQ(road.waiting_bytes(), 0u);
}

// A piece the page did not take while the next of its answer is in flight:
// the answer is let go at once (its bytes come back, the next in turn
// moves), no more of it goes, and the call of the piece after it, taken or
// not, changes nothing when it finishes, whichever piece of the answer the
// refused one was.
TEST(AnswerRoad, APieceNotTakenLetsItsAnswerGoWhileTheNextIsInFlight) {
  const std::string head = R"({"ok":true,"value":)";
  const struct {
    const char* what;
    std::size_t refused;  // the refused piece's number
    bool next_taken;      // what the call of the piece after it says
  } cases[] = {
      {"the first, the next not taken either", 0, false},
      {"the first, the next taken", 0, true},
      {"one in the middle", 2, true},
      {"the one before the last", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto shared = std::make_shared<const std::string>(std::string("\"").append(2000, 'r').append("\""));
    // Seven pieces of 300 bytes; one answer moves at a time.
    AnswerRoad road(limits(100, 1 << 20, std::size_t{1} << 30, 300, 1, 2));
    road.hold("p-a", "k", road.write(Reply::success_text(shared)));
    road.hold("p-b", "k", road.write(Reply::success_text(shared)));
    std::vector<AnswerRoad::Piece> flight;
    auto send = [&] {
      while (auto p = road.next_piece()) flight.push_back(std::move(*p));
    };
    send();
    for (std::size_t n = 0; n < c.refused; ++n) {
      ASSERT_EQ(flight.front().call, "p-a");
      road.piece_done("p-a", "k", flight.front().number, true);
      flight.erase(flight.begin());
      send();
    }
    ASSERT_EQ(flight.size(), 2u);
    ASSERT_EQ(flight[0].call, "p-a");
    ASSERT_EQ(flight[0].number, c.refused);
    ASSERT_EQ(flight[1].call, "p-a") << "the next of p-a is in flight";
    ASSERT_EQ(road.waiting_bytes(), shared->size() + 2 * (head.size() + 1));
    road.piece_done("p-a", "k", static_cast<std::uint32_t>(c.refused), false);
    EXPECT_EQ(road.waiting_answers(), 1u);
    EXPECT_EQ(road.waiting_bytes(), shared->size() + head.size() + 1) << "p-a's envelope came back";
    send();
    ASSERT_EQ(flight.size(), 4u);
    for (std::size_t i : {std::size_t{2}, std::size_t{3}}) {
      EXPECT_EQ(flight[i].call, "p-b");
      EXPECT_EQ(flight[i].number, i - 2);
    }
    // The piece after the refused one finishes: nothing of p-b's changes.
    road.piece_done("p-a", "k", static_cast<std::uint32_t>(c.refused + 1), c.next_taken);
    EXPECT_EQ(road.waiting_answers(), 1u);
    EXPECT_EQ(road.moving_answers(), 1u);
    EXPECT_FALSE(road.next_piece()) << "p-b's two pieces are still in flight";
    for (auto& p : flight) piece_text(p);
    // p-b goes to its end.
    std::uint32_t b_done = 0;
    for (int n = 0; road.waiting_answers() > 0; ++n) {
      ASSERT_LT(n, 100);
      road.piece_done("p-b", "k", b_done++, true);
      while (auto p = road.next_piece()) {
        EXPECT_EQ(p->call, "p-b");
        piece_text(*p);
      }
    }
    EXPECT_EQ(road.waiting_bytes(), 0u);
  }
}

// A page loaded anew while two pieces of an answer are in flight: nothing
// of the old page's waits, moves or counts, the calls of those pieces
// change nothing when they finish, and the new page's answer goes from its
// first piece.
TEST(AnswerRoad, APageLoadedAnewWithPiecesInFlightLeavesNothing) {
  auto shared = std::make_shared<const std::string>(std::string("\"").append(2000, 'c').append("\""));
  AnswerRoad road(limits(100, 1 << 20, std::size_t{1} << 30, 300, 2, 2));
  road.hold("p-1", "old", road.write(Reply::success_text(shared)));
  road.hold("p-2", "old", road.write(Reply::success_text(shared)));
  std::vector<AnswerRoad::Piece> flight;
  while (auto p = road.next_piece()) flight.push_back(std::move(*p));
  ASSERT_EQ(flight.size(), 4u);
  road.clear();
  EXPECT_EQ(road.waiting_answers(), 0u);
  EXPECT_EQ(road.moving_answers(), 0u);
  EXPECT_EQ(road.waiting_bytes(), 0u);
  road.hold("p-1", "new", road.write(Reply::success_text(shared)));
  for (auto& p : flight) {
    piece_text(p);
    road.piece_done(p.call, p.key, p.number, true);
  }
  EXPECT_EQ(road.waiting_answers(), 1u);
  std::string joined;
  for (int n = 0; road.waiting_answers() > 0; ++n) {
    ASSERT_LT(n, 100);
    auto p = road.next_piece();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->key, "new");
    EXPECT_EQ(p->number, static_cast<std::uint32_t>(n));
    joined += piece_text(*p);
    road.piece_done(p->call, p->key, p->number, true);
  }
  EXPECT_EQ(joined, R"({"ok":true,"value":)" + *shared + "}");
  EXPECT_EQ(road.waiting_bytes(), 0u);
}

}  // namespace
}  // namespace talmira::platform
