/*
 * Pins down the JSON reader and writer by exact results: failure messages with their line and
 * column, the class each number gets, and the bytes written out. Most tests walk a table of cases,
 * and SCOPED_TRACE names the case at fault. Text goes through parse and the tree is compared
 * directly or written back with to_text, while append_f64, append_f32 and append_quoted are also
 * called on their own. Some tests parse repeatedly on one thread on purpose, because what an
 * earlier parse leaves behind must not show in the next.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/text.hpp"
#include "json/output.hpp"

namespace yw::json {
namespace {

// The innermost array is empty, so the nesting depth is exactly `levels`: 2 gives [[]].
std::string nested_arrays(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Parse, GrammarFailuresNameTheTextAndPosition) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"empty input", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", " \n ", "EOF while parsing a value at line 2 column 1"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"letter", "x", "expected value at line 1 column 1"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"dot without digits", "1.x", "invalid number at line 1 column 3"},
      {"dot at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"exponent without digits", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"minus alone", "-x", "invalid number at line 1 column 2"},
      {"too large", "1e400", "number out of range at line 1 column 5"},
      {"cut null", "nul", "EOF while parsing a value at line 1 column 3"},
      {"bad ident", "nulx", "expected ident at line 1 column 4"},
      {"bad boolean", "tru ", "expected ident at line 1 column 4"},
      {"unclosed list", "[1,2", "EOF while parsing a list at line 1 column 4"},
      {"list trailing comma", "[1,]", "trailing comma at line 1 column 4"},
      {"list missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"unclosed object", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"object trailing comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"object missing comma", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"number key", "{1:2}", "key must be a string at line 1 column 2"},
      {"unclosed string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"control character", "\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"unknown escape", "\"\\x\"", "invalid escape at line 1 column 3"},
      {"bad hex digit", "\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"cut hex escape", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"lone leading surrogate", "\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"leading surrogate then a letter", "\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"leading surrogate then another escape", "\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then other escape", "\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"invalid UTF-8", "\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"trailing characters", "{} x", "trailing characters at line 1 column 4"},
      {"second line", "[\n  1,\n  x]", "expected value at line 3 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text);
    // ASSERT leaves the test here, because the next line may read error() only from a result that
    // holds one. The cases after a wrongly accepted text are then not run.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(Parse, SeparatorsReadTheSameWithAndWithoutWhiteSpace) {
  // Compact text takes a shorter way past commas and colons; spaced text and every failure
  // around them read as before.
  struct Case {
    std::string_view text, want;  // the compact text read, or the failure
  };
  // White space is skipped before a position is taken. In {"a":1,"b" 2} the key ends at column 10
  // and the space is 11, so the missing colon is reported at the 2, column 12.
  const Case cases[] = {
      {R"({ "a" : 1 , "b" :"x" ,"c":[ 1 ,2,"y" ,{"d" :null} ] })", R"({"a":1,"b":"x","c":[1,2,"y",{"d":null}]})"},
      {"[1,\t2,\"a\",[],{}]", R"([1,2,"a",[],{}])"},
      {R"({"a":1,"b" 2})", "expected `:` at line 1 column 12"},
      {R"({"a":1,"b"})", "expected `:` at line 1 column 11"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"({"a":1,"b")", "EOF while parsing an object at line 1 column 10"},
      {R"({"a":1,"b":2,})", "trailing comma at line 1 column 14"},
      {"[1, ]", "trailing comma at line 1 column 5"},
      {"[[1],[2],]", "trailing comma at line 1 column 10"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    // One column of the table serves both outcomes: a value is written back as compact text and a
    // failure gives its message. A case that succeeds or fails unexpectedly therefore shows up as
    // two different texts.
    EXPECT_EQ(got.has_value() ? to_text(*got) : got.error().message(), c.want);
  }
}

TEST(Parse, NestingLimitAllows127Levels) {
  // The limit is met at an opening bracket, before its contents are read: with 128 levels the
  // 128th bracket fails, hence column 128. Objects share the limit, and the null inside the
  // innermost one adds no level.
  EXPECT_TRUE(parse(nested_arrays(127)).has_value());
  auto deep = parse(nested_arrays(128));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 128");
  auto objects = [](int levels) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += "{\"a\":";
    return s + "null" + std::string(levels, '}');
  };
  EXPECT_TRUE(parse(objects(127)).has_value());
  EXPECT_FALSE(parse(objects(128)).has_value());
}

TEST(Parse, NumbersKeepTheirClass) {
  struct Case {
    std::string_view text;
    Value::Type type;
  };
  // The cases sit on both sides of each range. 18446744073709551615 is the largest unsigned 64-bit
  // number and one more turns into a float; -9223372036854775808 is the lowest signed one and one
  // less does the same. Nineteen nines fit as unsigned but not when negated. "-0" has to be a
  // float, since a whole zero has no sign to keep, and a dot or exponent makes a float even of a
  // whole value.
  const Case cases[] = {
      {"0", Value::Type::kUnsigned},
      {"18446744073709551615", Value::Type::kUnsigned},
      {"18446744073709551616", Value::Type::kFloat},
      {"-1", Value::Type::kNegative},
      {"-9223372036854775808", Value::Type::kNegative},
      {"-9223372036854775809", Value::Type::kFloat},
      {"-0", Value::Type::kFloat},
      {"5.0", Value::Type::kFloat},
      {"5e0", Value::Type::kFloat},
      {"1234567890123456789", Value::Type::kUnsigned},
      {"-1234567890123456789", Value::Type::kNegative},
      {"9999999999999999999", Value::Type::kUnsigned},
      {"-9999999999999999999", Value::Type::kFloat},
      {"12.5", Value::Type::kFloat},
      {"-7E2", Value::Type::kFloat},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->type(), c.type);
    // With text to spare after it (numbers are read apart then), inside a list.
    auto inside = parse("[" + std::string(c.text) + std::string(24, ' ') + "]");
    ASSERT_TRUE(inside.has_value()) << inside.error().message();
    EXPECT_EQ(*inside, Value(Array{*got}));
  }
  // Too small is not treated like too large: 1e-400 lies below the smallest double and reads as
  // zero, where 1e400 is a failure.
  EXPECT_EQ(parse("1e-400")->if_f64(), 0.0);
  EXPECT_EQ(parse("-9223372036854775808")->if_i64(), std::numeric_limits<std::int64_t>::min());
}

TEST(Parse, ObjectsAreSortedAndTheLastRepeatWins) {
  // "a" comes before "ab" because a prefix sorts first, and the second "b" replaces 1 with 3. The
  // inner object is given out of order as well, to show that sorting reaches every level here.
  auto v = parse(R"({"b":1,"a":2,"b":3,"ab":{"z":0,"y":1}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_text(*v), R"({"a":2,"ab":{"y":1,"z":0},"b":3})");
  ASSERT_NE(v->find("b"), nullptr);
  EXPECT_EQ(v->find("b")->if_u64(), 3u);
}

TEST(Parse, StringsResolveEscapesAndSurrogatePairs) {
  auto v = parse(R"("a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v->if_string(), "a\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(Write, EscapesOnlyWhatJsonNeeds) {
  std::string s = "q\" b\\ /\x7f \xC3\xA9";
  s += std::string("\b\t\n\f\r\x01\x1f", 7);
  EXPECT_EQ(to_text(Value(s)), "\"q\\\" b\\\\ /\x7f \xC3\xA9\\b\\t\\n\\f\\r\\u0001\\u001f\"");
}

TEST(Write, InvalidUtf8BecomesReplacementCharacters) {
  // U+FFFD, the replacement character, in UTF-8.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view name;
    std::string text, want;
  };
  // Each byte of a bad sequence gets its own mark, not the sequence as a whole: the cut E2 82
  // gives two, the surrogate ED A0 80 three. A byte that follows a cut sequence is still handled
  // normally, so the quote after C3 is escaped. Some literals are split in two because a hex
  // escape would otherwise swallow the following letters or digits.
  const Case cases[] = {
      {"valid two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80" "b", "a" + r + "b"},
      {"cut sequence at the end", "abcdefgh\xE2\x82", "abcdefgh" + r + r},
      {"cut sequence before ASCII", "\xC3\"", r + "\\\""},
      {"overlong", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"never a lead byte", "\xFF\xFEx", r + r + "x"},
      {"inside a long ASCII run", "0123456789\xFE" "0123456789", "0123456789" + r + "0123456789"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string written = to_text(Value(c.text));
    EXPECT_EQ(written, "\"" + c.want + "\"");
    EXPECT_TRUE(text::is_valid_utf8(written));
    Object o;
    o.insert_or_assign(c.text, Value(true));
    EXPECT_EQ(to_text(Value(std::move(o))), "{\"" + c.want + "\":true}");  // keys as well
  }
}

TEST(Write, FloatsInTheirShortestForm) {
  struct Case {
    double value;
    std::string_view want;
  };
  // The switch to exponents lies between 1e15 and 1e16 at the top and between 0.00001 and 1e-6 at
  // the bottom. Whole values written without an exponent keep ".0", without which the reader would
  // take them for whole numbers.
  const Case cases[] = {
      {1.0, "1.0"},
      {3.0, "3.0"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.00001, "0.00001"},
      {1e-6, "1e-6"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {2.220446049250313e-16, "2.220446049250313e-16"},
      {5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    std::string out;
    append_f64(out, c.value);
    EXPECT_EQ(out, c.want);
    auto back = parse(out);
    ASSERT_TRUE(back.has_value());
    // Reading back must give the very same double, so the short form may not lose a digit that
    // matters. Negative zero equals zero in this comparison, so its sign is checked only by the
    // text above.
    EXPECT_EQ(back->if_f64(), c.value);
  }
  std::string f;
  // The shortest digits depend on the width: 0.1 is enough to pick out the float, but a Value
  // widens it to double, whose nearest short form is 0.10000000149011612.
  append_f32(f, 0.1f);
  EXPECT_EQ(f, "0.1");
  EXPECT_EQ(to_text(Value(0.1f)), "0.10000000149011612");
  // JSON has no text for NaN or the infinities, so they are written as null and do not come back
  // as floats.
  EXPECT_EQ(to_text(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(to_text(Value(-std::numeric_limits<double>::infinity())), "null");
}

// Byte by byte, as the JSON grammar says: the yardstick for the scans that skip plain runs.
std::string quoted_plainly(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Among control bytes only those the tests below feed in have a case; another would pass
    // through unescaped. A new special byte in those tests needs its case here too.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\x01': out += "\\u0001"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

TEST(Write, EverySpecialByteAtEveryPlaceOfEveryLengthWhileTheTextGrows) {
  // Lengths across two scan widths, one special (or none) at each place, in one growing text:
  // each string is appended to what came before, so the buffer grows many times on the way.
  const std::string specials[] = {"", "\"", "\\", "\n", "\t", "\x01", "\xC3\xA9"};
  Array strings;
  std::string want = "[";
  for (std::size_t length = 0; length <= 40; ++length) {
    for (const std::string& special : specials) {
      // `at` runs up to and including `length`, so the special byte also comes last, right before
      // the closing quote.
      for (std::size_t at = 0; at <= length; ++at) {
        std::string s(length, 'a');
        // The letters shift with the length, so strings of neighbouring lengths differ from their
        // first letter: length 3 gives "def", length 4 "efgh". Bytes copied from the wrong string
        // would be noticed.
        for (std::size_t i = 0; i < length; ++i) s[i] = static_cast<char>('a' + (i + length) % 26);
        s.insert(at, special);
        if (strings.size() > 0) want += ',';
        want += quoted_plainly(s);
        strings.emplace_back(std::move(s));
        // An empty special gives the same string at every place, so one per length is enough. Each
        // length adds 1 + 6 * (length + 1) strings, 5207 in total.
        if (special.empty()) break;
      }
    }
  }
  want += "]";
  // `strings` is copied, not moved, because the loop at the end still picks its samples from it.
  Value v(strings);
  EXPECT_EQ(to_text(v), want);
  // And back: the reader's scan stops at the same bytes, at the end of the input too.
  auto back = parse(want);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, v);
  // Every 37th string, 141 of them, is parsed as a whole input. Its closing quote is then the last
  // byte, with no further text behind it for a wide scan to read.
  for (std::size_t i = 0; i < strings.size(); i += 37) {
    std::string alone = quoted_plainly(*strings[i].if_string());
    auto one = parse(alone);
    ASSERT_TRUE(one.has_value()) << alone;
    EXPECT_EQ(*one, strings[i]);
  }
}

TEST(Parse, LargeObjectsAreSortedAndTheLastRepeatWinsToo) {
  std::string text = "{";
  Object want;
  for (int i = 0; i < 40; ++i) {
    // 7 and 23 share no factor, so the first 23 rounds give 23 different keys and the other 17
    // repeat earlier ones: "k0" gets 0 and later 23. `want` is filled in the same order with
    // insert_or_assign, which also keeps the last.
    std::string key = "k" + std::to_string((i * 7) % 23);  // repeats among forty keys
    if (i > 0) text += ',';
    text += "\"" + key + "\":" + std::to_string(i);
    want.insert_or_assign(key, Value(i));
  }
  text += "}";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(*v, Value(want));
  EXPECT_EQ(v->if_object()->size(), 23u);
}

TEST(Parse, EscapedKeysStayWholeBesideTheirValues) {
  // A key's escapes and its value's (and the keys inside a value) are resolved apart.
  struct Case {
    std::string_view name, text;
    Value want;
  };
  const Case cases[] = {
      {"escaped key, escaped string", R"({"a\nb":"c\td"})", Object{{"a\nb", "c\td"}}},
      {"escaped key, object with escaped keys",
       R"({"k\u00e9y":{"in\"ner":1,"x\\y":{"deep\/er":[true]}}})",
       Object{{"k\u00e9y", Object{{"in\"ner", 1}, {"x\\y", Object{{"deep/er", Array{true}}}}}}}},
      {"escaped key, array of escaped strings", R"({"l\u0069st":["\n","\"",{"\u0041":"\b"}]})",
       Object{{"list", Array{"\n", "\"", Object{{"A", "\b"}}}}}},
      {"escaped strings before and after inner containers",
       R"(["a\n",["b\t",{"c\"":"d\\"}],"e\r",{"f\b":["g\f"],"i":"j"},"h\/"])",
       Array{"a\n", Array{"b\t", Object{{"c\"", "d\\"}}}, "e\r", Object{{"f\b", Array{"g\f"}}, {"i", "j"}}, "h/"}},
      {"repeated escaped keys, the last wins", R"({"\u0061":1,"a":{"\u0061":2},"\u0061":3})",
       Object{{"a", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Parse, ParsesAfterFailuresAreWhole) {
  // The stacks a thread reuses are left holding open containers when a parse fails.
  const std::string_view failing[] = {
      R"([1,[2,{"a":[3,"x",{"b":)",
      R"({"a":{"b":[1,2,{"c":"d"},)",
      R"([{"k\n":"v\t"},[[["\u12)",
  };
  for (std::string_view text : failing) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text).has_value());
    // The follow-up text has an array and an object inside an object, so leftovers from the failed
    // parse would appear as extra elements or members.
    auto next = parse(R"({"z":[1,{"y":"w"}],"a":[]})");
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, Value(Object{{"a", Array{}}, {"z", Array{1, Object{{"y", "w"}}}}}));
  }
}

TEST(Parse, KeysAndStringsOfEveryLengthAroundTheStringsOwnStorage) {
  // Short strings are built by their length, long ones allocate, and the scan takes 16 and 32
  // bytes a step: every length across those lines, as keys and values, plain, with an escape
  // and with a two-byte letter at a place that moves with the length, in objects and arrays.
  for (std::size_t n = 0; n <= 70; ++n) {
    SCOPED_TRACE(n);
    std::string plain;
    for (std::size_t i = 0; i < n; ++i) plain += static_cast<char>('a' + i % 26);
    const std::size_t at = n / 2;
    // One letter gives way to the escape, so the text grows by a byte while the resolved string
    // keeps n bytes: for n = 10 the "f" at place 5 becomes a newline. The guard for n = 0 is
    // needed because substr throws when it starts past the end.
    const std::string escaped = n == 0 ? "" : plain.substr(0, at) + "\\n" + plain.substr(at + 1);
    const std::string resolved = n == 0 ? "" : plain.substr(0, at) + "\n" + plain.substr(at + 1);
    // Two letters give way to one two-byte letter, which keeps the size at n bytes. Below n = 2
    // there are not two to replace, and substr would throw.
    const std::string letter = n < 2 ? plain : plain.substr(0, n / 3) + "\u00e9" + plain.substr(n / 3 + 2);
    // The tilde makes the three keys differ for n of 1 and more, and gives key sizes of n and n +
    // 1. For n = 0 the second and third key are both "~", and the parsed and the expected object
    // must settle that repeat alike.
    const std::string text = "{\"" + plain + "\":\"" + plain + "\",\"~" + escaped + "\":[\"" + escaped + "\",\"" +
                             letter + "\"],\"" + letter + "~\":\"" + letter + "\"}";
    auto got = parse(text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, Value(Object{{plain, plain}, {"~" + resolved, Array{resolved, letter}}, {letter + "~", letter}}));
    const std::string* back = got->find_string(plain);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->size(), n);
  }
}

TEST(Parse, LongStringsWithEscapesAsValuesAndKeys) {
  // Longer than what a thread keeps of its escape texts, escapes at both ends and inside.
  std::string long_text = "\n" + std::string(40000, 'x') + "\u00e9\"" + std::string(30000, 'y') + "\t";
  Value v(Object{{long_text, Array{long_text, "short\n"}}, {"k", long_text}});
  const std::string text = to_text(v);
  // The second round parses with whatever the first left in the thread, and the short text
  // afterwards must show nothing of the long ones.
  for (int round = 0; round < 2; ++round) {
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, v);
    EXPECT_EQ(to_text(*back), text);
  }
  auto small = parse(R"(["a\nb"])");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(*small, Value(Array{"a\nb"}));
}

TEST(Write, AppendsAfterWhatTheTextHolds) {
  const Value v(Object{{"a", Array{1, "x\ny"}}, {"b", std::string(5000, 'z')}});
  // The text written into an empty string is the yardstick: whatever stood before must stay
  // untouched, with exactly these bytes after it.
  const std::string alone = to_text(v);
  struct Case {
    std::string_view name;
    std::string before;
  };
  std::string reserved = "[";
  reserved.reserve(100000);
  const Case cases[] = {{"empty", ""}, {"short", "["}, {"longer than the text", std::string(9000, ' ')},
                        {"with room to spare", reserved}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = c.before;
    append_text(out, v);
    EXPECT_EQ(out, c.before + alone);
    std::string quoted = c.before;
    append_quoted(quoted, "q\"\x01\xFF");
    EXPECT_EQ(quoted, c.before + "\"q\\\"\\u0001\xEF\xBF\xBD\"");
  }
}

TEST(Write, RoundTripsCompactText) {
  // The text must already be in the writer's own form, with sorted keys, no spaces and shortest
  // floats; otherwise it could not come back byte for byte.
  std::string_view text = R"({"a":[1,-2,3.5,true,false,null,"x"],"b":{},"c":[]})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_text(*v), text);
}

}  // namespace
}  // namespace yw::json
