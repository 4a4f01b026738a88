#include "service/upload_decode.h"

#include <gtest/gtest.h>

#include <random>

#include "support/base64_reference.h"

namespace talmira {
namespace {

using nlohmann::json;

std::string encode(std::string_view bytes) { return testing::base64_reference(bytes); }

std::string wav_bytes(std::size_t size) {
  std::string b(size, '\x01');
  if (size >= 4) b.replace(0, 4, "RIFF");
  if (size >= 12) b.replace(8, 4, "WAVE");
  return b;
}

void expect_invalid(const Result<std::string>& r, std::string_view message = "Некорректные данные файла.") {
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Validation);
  EXPECT_EQ(r.error().code, "INVALID_INPUT");
  EXPECT_EQ(r.error().message, message);
  EXPECT_FALSE(r.error().status);
  EXPECT_FALSE(r.error().details);
}

TEST(DecodeUploadTest, StrictPaddingAndLowBits) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;  // nothing: refused
  };
  const Case cases[] = {
      {"QQ==", std::string("A")},
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"", std::string()},
      {"   \r\n\t", std::string()},
      {"QQ", std::nullopt},        // no padding
      {"QQ=", std::nullopt},       // short padding
      {"QR==", std::nullopt},      // non-zero low bits before "=="
      {"QUJ=", std::nullopt},      // non-zero low bits before "="
      {"Q===", std::nullopt},      // three padding symbols
      {"====", std::nullopt},
      {"QQ==QUJD", std::nullopt},  // padding before the end
      {"QQ=A", std::nullopt},
      {"QUJD=", std::nullopt},     // surplus padding
      {"QU\vJD", std::nullopt},    // vertical tab is not skipped
      {"QU\xC2\xA0JD", std::nullopt},  // nor is a no-break space inside
      {"QUJ-", std::nullopt},      // URL-safe alphabet is not standard
      {"QUJ_", std::nullopt},
      {"DATA:text/plain;base64,QQ==", std::nullopt},  // the prefix is case-sensitive
  };
  for (const auto& c : cases) {
    auto r = decode_upload(c.text, "x.bin", 1000);
    if (c.bytes) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(*r, *c.bytes) << c.text;
    } else {
      SCOPED_TRACE(c.text);
      expect_invalid(r);
    }
  }
}

TEST(DecodeUploadTest, DataUrlsAndWhiteSpace) {
  std::string bytes = wav_bytes(300);
  std::string b64 = encode(bytes);
  // Lines of 76 with CR LF, plus spaces and tabs inside.
  std::string wrapped;
  for (std::size_t i = 0; i < b64.size(); i += 76) wrapped += b64.substr(i, 76) + "\r\n";
  wrapped.insert(10, "  \t ");
  const std::string same[] = {
      b64,
      wrapped,
      "data:audio/wav;base64," + b64,
      "\n  data:audio/wav;base64," + wrapped + " \u3000",  // trimmed first, then recognised
      "data:," + b64,                                    // what precedes the comma is not examined
  };
  for (const auto& text : same) {
    auto r = decode_upload(text, "audio.wav", kAudioLimit);
    ASSERT_TRUE(r.ok()) << text.substr(0, 40);
    EXPECT_EQ(*r, bytes);
  }
  // No comma: refused; nothing after the comma: zero bytes.
  expect_invalid(decode_upload("data:audio/wav;base64" + b64, "audio.wav", kAudioLimit));
  auto empty = decode_upload("data:audio/wav;base64,", "audio.wav", kAudioLimit);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(DecodeUploadTest, LimitIsTestedBeforeAndAfterDecoding) {
  const std::string expected_message = "Файл «audio.wav» слишком большой: допускается не более 6,5 МБ.";
  struct Case {
    std::size_t size;
    bool passes;
  };
  for (Case c : {Case{6'815'744, true}, Case{6'815'745, false}, Case{6'815'748, false}}) {
    SCOPED_TRACE(c.size);
    std::string b64 = encode(wav_bytes(c.size));
    auto r = decode_audio(b64);
    if (c.passes) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->size(), c.size);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Validation);
    EXPECT_EQ(r.error().code, "FILE_TOO_LARGE");
    EXPECT_EQ(r.error().message, expected_message);
    EXPECT_EQ(r.error().serialize()["details"], json({{"limit_bytes", 6815744}}));
  }
  // 6,815,745 bytes pass the length test and fail after decoding; 6,815,748
  // fail on length alone: a text of that length that is no Base64 at all
  // still gets the size error, not INVALID_INPUT.
  std::string not_base64(encode(wav_bytes(6'815'748)).size(), '*');
  EXPECT_EQ(decode_audio(not_base64).error().code, "FILE_TOO_LARGE");
  std::string passes_length(encode(wav_bytes(6'815'745)).size(), '*');
  EXPECT_EQ(decode_audio(passes_length).error().code, "INVALID_INPUT");
}

TEST(DecodeAudioTest, WavHeaderCheck) {
  const std::string voice = "Запись голоса повреждена или имеет неподдерживаемый формат. Запишите сообщение ещё раз.";
  EXPECT_TRUE(decode_audio(encode(wav_bytes(44))).ok());
  expect_invalid(decode_audio(encode(wav_bytes(43))), voice);
  std::string no_wave = wav_bytes(44);
  no_wave[9] = 'X';
  expect_invalid(decode_audio(encode(no_wave)), voice);
  std::string no_riff = wav_bytes(44);
  no_riff[0] = 'r';
  expect_invalid(decode_audio(encode(no_riff)), voice);
  // Nothing to decode is zero bytes, and so not a recording.
  for (const char* text : {"", "  \n ", "data:audio/wav;base64,"}) expect_invalid(decode_audio(text), voice);
  expect_invalid(decode_audio("data:audio/wav"));  // no comma: the data message
}

TEST(FileTooLargeTest, LimitAndNameAsShown) {
  struct Case {
    std::uint64_t limit;
    const char* shown;
  };
  for (Case c : {Case{10'485'760, "10"}, Case{6'815'744, "6,5"}, Case{2'044'723, "1,9"}, Case{1'048'575, "0,9"},
                 Case{0, "0"}}) {
    AppError e = file_too_large("a.png", c.limit);
    EXPECT_EQ(e.message, fmt::format("Файл «a.png» слишком большой: допускается не более {} МБ.", c.shown));
    EXPECT_EQ(e.details->at("limit_bytes"), json(c.limit));
  }
  std::string name120;
  for (int i = 0; i < 120; ++i) name120 += "ж";
  EXPECT_EQ(file_too_large(name120, 10'485'760).message,
            "Файл «" + name120 + "» слишком большой: допускается не более 10 МБ.");
  EXPECT_EQ(file_too_large(name120 + "ы", 10'485'760).message,
            "Файл «" + name120 + "…» слишком большой: допускается не более 10 МБ.");
}

TEST(FilePartTest, RefusesContentTypesThatDoNotParse) {
  for (const char* ok : {"audio/wav", "application/vnd.ms-excel.sheet.macroEnabled.12", "text/plain; charset=utf-8",
                         "text/plain;charset=\"utf 8\""}) {
    auto part = file_part("bytes", "a.bin", ok);
    ASSERT_TRUE(part.ok()) << ok;
    EXPECT_EQ(part->data, "bytes");
    EXPECT_EQ(part->file_name, "a.bin");
    EXPECT_EQ(part->content_type, ok);
  }
  for (const char* bad : {"", "audio", "audio/", "/wav", "audio wav", "a/b;", "a/b; c", "a/b\r\nX: y", "a/b;c=\"x"}) {
    auto part = file_part("bytes", "a.bin", bad);
    ASSERT_FALSE(part.ok()) << bad;
    EXPECT_EQ(part.error().kind, ErrorKind::Internal);
    EXPECT_EQ(part.error().code, "INTERNAL");
    EXPECT_EQ(part.error().message, "Не удалось подготовить файл к отправке.");
  }
}

// Property: for random bytes, OpenSSL's canonical encoding, cut into random
// chunks joined by the white space the decoder skips, decodes to the same
// bytes; changing any one symbol into one outside the alphabet, or dropping
// one, is refused.
TEST(DecodeBase64Property, RoundTripThroughOpenSslEncoder) {
  std::mt19937_64 rng(20260415);
  const char* gaps[] = {"\r\n", "\n", " ", "\t", "\f", "  \r\n\t"};
  for (int round = 0; round < 2000; ++round) {
    std::size_t size = round < 64 ? static_cast<std::size_t>(round) : rng() % 700;
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    std::string b64 = encode(bytes);
    std::string chunked;
    for (std::size_t i = 0; i < b64.size();) {
      std::size_t len = 1 + rng() % 80;
      chunked += b64.substr(i, len);
      chunked += gaps[rng() % std::size(gaps)];
      i += len;
    }
    auto decoded = decode_base64_strict(chunked);
    ASSERT_TRUE(decoded) << b64;
    ASSERT_EQ(*decoded, bytes) << b64;
    if (b64.empty()) continue;
    std::string broken = b64;
    broken[rng() % broken.size()] = "!-_.:*"[rng() % 6];
    EXPECT_FALSE(decode_base64_strict(broken)) << broken;
    std::string shorter = b64;
    shorter.erase(rng() % shorter.size(), 1);
    EXPECT_FALSE(decode_base64_strict(shorter)) << shorter;
  }
}

}  // namespace
}  // namespace talmira
