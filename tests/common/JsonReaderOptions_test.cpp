// The JSON reader's option that keeps big integers exact, the byte decoding
// json.loads applies to bytes, and the strict UTF-8 check.
#include <gtest/gtest.h>

#include <string>

#include "common/qor_errors.hpp"
#include "common/qor_json.hpp"

namespace {
namespace jsonopt_test {

using qor::Json;

TEST(JsonReaderOptions, BigIntegersKeepTheirDigitsOnlyWhenAsked) {
  const std::string text = R"([123456789012345678901234567890, -98765432109876543210, 18446744073709551615, -5, 1.5])";
  EXPECT_TRUE(qor::json_loads(text)[0].is_number_float());
  const Json kept = qor::json_loads(text, qor::JsonLoadOptions{true});
  EXPECT_EQ(qor::json_dumps(kept), text);
  EXPECT_TRUE(kept[2].is_number_unsigned());  // still fits 64 bits
  EXPECT_TRUE(kept[3].is_number_integer());
  EXPECT_THROW(qor::json_dumps(Json::binary({1, 2})), qor::TypeError);  // other bytes stay unwritable
}

TEST(JsonReaderOptions, BytesDecodedByTheirLeadingBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"plain UTF-8", "[\"\xc3\xa9\"]", "[\"\xc3\xa9\"]"},
      {"UTF-8 mark dropped", "\xef\xbb\xbf[]", "[]"},
      {"UTF-16 LE mark", "\xff\xfe[\0]\0"s, "[]"},
      {"UTF-16 BE mark", "\xfe\xff\0[\0]"s, "[]"},
      {"UTF-16 BE by zeros", "\0[\0]"s, "[]"},
      {"UTF-16 LE by zeros", "[\0]\0"s, "[]"},
      {"UTF-16 surrogate pair", "\xff\xfe\x3d\xd8\x00\xde"s, "\xf0\x9f\x98\x80"},
      {"UTF-32 LE mark", "\xff\xfe\0\0[\0\0\0]\0\0\0"s, "[]"},
      {"UTF-32 BE by zeros", "\0\0\0[\0\0\0]"s, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qor::json_bytes_to_text(c.bytes), c.want);
  }
  EXPECT_THROW(qor::json_bytes_to_text("\xff\xfe\x00\xdc"s), qor::ValueError);  // lone low surrogate
  // Units of the surrogate-escape range are refused as well: they never
  // become the raw byte an escape stands for (0x80 here).
  EXPECT_THROW(qor::json_bytes_to_text("\xff\xfe\x80\xdc"s), qor::ValueError);
  EXPECT_THROW(qor::json_bytes_to_text("\xff\xfe\0\0\x80\xdc\0\0"s), qor::ValueError);
  EXPECT_THROW(qor::json_bytes_to_text("[\"\xc0\xaf\"]"), qor::ValueError);
}

TEST(JsonReaderOptions, StrictUtf8MessagesNameByteAndPosition) {
  struct Case {
    std::string bytes;
    std::string want;  // empty: accepted
  };
  const Case cases[] = {
      {"plain ascii text of some length", ""},
      {"\xf4\x8f\xbf\xbf", ""},
      {"ab\xc0\xaf", "'utf-8' codec can't decode byte 0xc0 in position 2: invalid start byte"},
      {"\xe0\x80\xaf", "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"12345678\xc3", "'utf-8' codec can't decode byte 0xc3 in position 8: unexpected end of data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    if (c.want.empty()) {
      EXPECT_NO_THROW(qor::check_utf8_strict(c.bytes));
      continue;
    }
    try {
      qor::check_utf8_strict(c.bytes);
      ADD_FAILURE() << "accepted";
    } catch (const qor::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.want);
    }
  }
}

}  // namespace jsonopt_test
}  // namespace
