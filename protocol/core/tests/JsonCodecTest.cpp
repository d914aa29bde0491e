/*
 * Pins the rules by which JSON text becomes typed values and goes back to text. Text passes
 * through parseJson into a Json value, decode or an ObjectReader turns that into a C++ type while
 * tracking the path, and encode or an ObjectWriter leads back to dumpJson. Failures surface as
 * DecodingError with a kind, a path and a description, which callers can tell apart. The value
 * types for ids, dates and URLs have parsers of their own, which return an empty result instead of
 * throwing.
 */
#include "core/JsonCodec.h"
#include "core/TextEquivalence.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolvan::protocol {
namespace {

using namespace std::chrono;

// Parsing sits inside the try as well, so malformed text and a misfit value both give an empty
// optional. An empty optional compares unequal to any plain value, so a failed read makes an ==
// check false; other exceptions escape and fail the test.
template <class T>
std::optional<T> tryDecode(std::string_view text) {
    try {
        return decode<T>(parseJson(text), {});
    } catch (const DecodingError &) {
        return std::nullopt;
    }
}

struct IntegerCase {
    const char *name;
    // A callable rather than a value, because the rows decode to different types and could not
    // share one typed column.
    std::function<bool()> reads;
    bool expected;
};

TEST(JsonCodec, IntegersReadExactlyWithinTheirWidth) {
    // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so that row
    // fails if integers pass through floating point. Whole numbers count by value, not spelling:
    // 3.0 reads as 3 while 1.5 is refused. 1e39 lies above the largest float, about 3.4e38, and
    // must fail instead of becoming infinity.
    const IntegerCase cases[] = {
        {"Int64Max", [] { return tryDecode<std::int64_t>("9223372036854775807") == INT64_MAX; }, true},
        {"Int64Min", [] { return tryDecode<std::int64_t>("-9223372036854775808") == INT64_MIN; }, true},
        {"Int64AboveMax", [] { return tryDecode<std::int64_t>("9223372036854775808").has_value(); }, false},
        {"Int64BelowMin", [] { return tryDecode<std::int64_t>("-9223372036854775809").has_value(); }, false},
        {"UInt64Max", [] { return tryDecode<std::uint64_t>("18446744073709551615") == UINT64_MAX; }, true},
        {"UInt64AboveMax", [] { return tryDecode<std::uint64_t>("18446744073709551616").has_value(); }, false},
        {"UInt64Negative", [] { return tryDecode<std::uint64_t>("-1").has_value(); }, false},
        {"UInt64Above2To53", [] { return tryDecode<std::uint64_t>("9007199254740993") == 9007199254740993ull; }, true},
        {"UInt16Max", [] { return tryDecode<std::uint16_t>("65535") == 65535; }, true},
        {"UInt16AboveMax", [] { return tryDecode<std::uint16_t>("65536").has_value(); }, false},
        {"UInt8AboveMax", [] { return tryDecode<std::uint8_t>("256").has_value(); }, false},
        {"UInt32Max", [] { return tryDecode<std::uint32_t>("4294967295") == 4294967295u; }, true},
        {"UInt32AboveMax", [] { return tryDecode<std::uint32_t>("4294967296").has_value(); }, false},
        {"Fraction", [] { return tryDecode<std::int64_t>("1.5").has_value(); }, false},
        {"WholeWrittenAsFloat", [] { return tryDecode<std::int64_t>("3.0") == 3; }, true},
        {"StringIsNoNumber", [] { return tryDecode<std::int64_t>("\"3\"").has_value(); }, false},
        {"BoolIsNoNumber", [] { return tryDecode<std::uint8_t>("true").has_value(); }, false},
        {"FloatOutOfRange", [] { return tryDecode<float>("1e39").has_value(); }, false},
        {"DoubleTakesIntegers", [] { return tryDecode<double>("2") == 2.0; }, true},
    };
    for (const auto &c : cases) EXPECT_EQ(c.reads(), c.expected) << c.name;
}

TEST(JsonCodec, FloatsAreWrittenInTheirShortestForm) {
    // Widened to double, 0.1f would print as 0.10000000149011612, so the text has to be chosen at
    // float precision.
    EXPECT_EQ(dumpJson(encode(0.1f)), "0.1");
    EXPECT_EQ(decode<float>(parseJson(dumpJson(encode(0.3f))), {}), 0.3f);
}

TEST(JsonCodec, ReaderTellsRequiredOptionalAndNull) {
    const Json object = parseJson(R"({"a": 1, "n": null, "s": "x"})");
    const ObjectReader reader(object, {});
    EXPECT_EQ(reader.required<int>("a"), 1);
    EXPECT_EQ(reader.optional<std::string>("s"), "x");
    EXPECT_EQ(reader.optional<std::string>("n"), std::nullopt);
    EXPECT_EQ(reader.optional<std::string>("absent"), std::nullopt);
    // A null and a missing key both leave a required member without a value, yet they are reported
    // as different kinds. FAIL also returns from the test, so nothing after it runs.
    try {
        reader.required<std::string>("n");
        FAIL() << "null read as a required value";
    } catch (const DecodingError &e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::ValueNotFound);
    }
    try {
        reader.required<std::string>("absent");
        FAIL() << "absent key read as a required value";
    } catch (const DecodingError &e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::KeyNotFound);
        // The path names the missing key itself, not just the object that lacks it.
        EXPECT_EQ(e.path(), "absent");
    }
    EXPECT_THROW(reader.optional<std::string>("a"), DecodingError);  // present with the wrong type
    EXPECT_THROW(ObjectReader(parseJson("[]"), {}), DecodingError);
}

// A minimal type read through its own fromJson. It hands the path it was given on to its reader,
// which is how a failure deep inside can report the whole way from the document root.
struct Dated {
    ServiceDate lastSeenAt;
    static Dated fromJson(const Json &value, const JsonPath &path) {
        const ObjectReader r(value, path);
        return {r.required<ServiceDate>("lastSeenAt")};
    }
};

TEST(JsonCodec, FailureNamesThePathOfTheFailingMember) {
    // The first host is valid, so the expected index 1 proves that the path names the failing
    // element and not merely the array.
    const Json doc = parseJson(R"({"hosts": [{"lastSeenAt": "2026-01-01T00:00:00Z"}, {"lastSeenAt": "yesterday"}]})");
    try {
        ObjectReader(doc, {}).required<std::vector<Dated>>("hosts");
        FAIL() << "bad date accepted";
    } catch (const DecodingError &e) {
        EXPECT_EQ(e.path(), "hosts[1].lastSeenAt");
        EXPECT_EQ(e.description(), "Invalid service timestamp");
        EXPECT_EQ(e.kind(), DecodingError::Kind::DataCorrupted);
    }
    // A null element is not skipped: one bad item fails the whole vector.
    EXPECT_THROW(ObjectReader(parseJson(R"({"l": [1, null]})"), {}).required<std::vector<int>>("l"), DecodingError);
}

TEST(JsonCodec, WriterLeavesOutAbsentOptionalsAndKeepsOrder) {
    ObjectWriter w;
    // The empty optional drops its key altogether, while an optional holding "" is a value and
    // stays. "z" comes out before "m", so members keep the order of the add calls and are not
    // sorted.
    w.add("z", 1).add("a", std::optional<std::string>{}).add("m", std::optional<std::string>{""});
    EXPECT_EQ(dumpJson(w.take()), R"({"z":1,"m":""})");
}

TEST(JsonCodec, UuidsReadInEitherCaseAndWriteUpperCase) {
    const auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    const auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
    // Both optionals are dereferenced below, so the test must stop here if either parse failed.
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    EXPECT_EQ(dumpJson(encode(*lower)), "\"0F8FAD5B-D9CB-469F-A165-70867728950E\"");
    EXPECT_EQ(lower->toLowerString(), "0f8fad5b-d9cb-469f-a165-70867728950e");
    // Only the hyphenated 8-4-4-4-12 form reads. The rows break it by being empty, lacking
    // hyphens, missing the last digit, adding braces, using an underscore as separator and holding
    // a letter that is not hexadecimal.
    for (const char *bad : {"", "0f8fad5bd9cb469fa16570867728950e", "0f8fad5b-d9cb-469f-a165-70867728950", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                            "0f8fad5b-d9cb-469f-a165_70867728950e", "0g8fad5b-d9cb-469f-a165-70867728950e"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
    const Uuid random = Uuid::random();
    // Index 14 is the first digit of the third group (8 + 1 + 4 + 1 characters precede it), where
    // a random UUID carries its version, 4.
    EXPECT_EQ(random.toString()[14], '4');
    EXPECT_NE(random, Uuid::random());
}

struct DateCase {
    const char *text;
    bool valid;
    // Compared only when the text is valid; refused rows carry a 0 that is not looked at.
    std::int64_t unixNanoseconds;
};

TEST(JsonCodec, ServiceDatesReadWithOrWithoutFractionAndRequireAZone) {
    // The first four rows name the same second: 04:38:18 at +01:00 and 22:38:18 of the day before
    // at -0500 are both 03:38:18 UTC. A fraction is scaled to nanoseconds, so .25 adds 250000000.
    // The zone offset may omit its colon, but a missing zone, a dot without digits, a day or hour
    // outside the calendar and trailing text are refused.
    const DateCase cases[] = {
        {"2026-12-19T03:38:18Z", true, 1797651498'000000000},
        {"2026-12-19T03:38:18.25Z", true, 1797651498'250000000},
        {"2026-12-19T04:38:18.000000001+01:00", true, 1797651498'000000001},
        {"2026-12-18T22:38:18-0500", true, 1797651498'000000000},
        {"2026-12-19T03:38:18", false, 0},
        {"2026-12-19 03:38:18Z", false, 0},
        {"2026-12-19T03:38:18.Z", false, 0},
        {"2026-02-30T00:00:00Z", false, 0},
        {"2026-12-19T24:00:00Z", false, 0},
        {"2026-12-19T03:38:18Zjunk", false, 0},
        {"", false, 0},
    };
    for (const auto &c : cases) {
        const auto date = ServiceDate::parse(c.text);
        ASSERT_EQ(date.has_value(), c.valid) << c.text;
        if (date) {
            EXPECT_EQ(date->instant().time_since_epoch().count(), c.unixNanoseconds) << c.text;
        }
    }
    // Writing cuts the fraction off and does not round: .999 stays in second 18. Equality still
    // sees the fraction, so a date that went through toString may differ from the one it came
    // from.
    EXPECT_EQ(ServiceDate::parse("2026-12-19T03:38:18.999Z")->toString(), "2026-12-19T03:38:18Z");
    EXPECT_NE(ServiceDate::parse("2026-12-19T03:38:18.5Z"), ServiceDate::parse("2026-12-19T03:38:18Z"));
}

TEST(JsonCodec, UrlsAreAbsoluteAndFollowTheUriGrammar) {
    for (const char *good : {"https://host.example:8443/path?q=1#frag", "http://127.0.0.1:8080", "wss://a/b%20c",
                             "http://[::1]:8080/x", "https://user:pw@[2001:db8::7]:443",
                             "https://[v1.fe80::a+en1]/", "http:///tolvan", "media.example:7880", "mailto:ada@example.com"}) {
        EXPECT_TRUE(Url::parse(good)) << good;
    }
    // Without a colon "mac.local/path" has no scheme and is relative, hence refused. Square
    // brackets are allowed only around an IP literal as host, ports take digits only, and a
    // percent sign needs two hexadecimal digits.
    for (const char *bad : {"", "https://a b", "https://a/%zz", "https://a/#x#y", "1http://a", "https://a/\"q\"",
                            "https://ä", "relative/path", "mac.local/path", "/absolute/path", "//host.example/x",
                            "https://[::1", "https://[::1/x]", "https://[::1]x", "https://[::1]:8x", "https://a:80b/",
                            "https://a]b/", "https://[a]b@c/", "https://[zz::1]/", "https://[]/", "https://a/[1]",
                            "https://a@b@c/"}) {
        EXPECT_FALSE(Url::parse(bad)) << bad;
    }
}

TEST(JsonCodec, CanonicallyEquivalentStringsAreEqual) {
    EXPECT_TRUE(canonicallyEqual("Caf\xC3\xA9", "Cafe\xCC\x81"));  // precomposed and decomposed é
    EXPECT_FALSE(canonicallyEqual("Cafe", "Caf\xC3\xA9"));
    // Neither byte can occur in UTF-8. Replacing both with the same substitute character before
    // comparing would wrongly make them equal.
    EXPECT_FALSE(canonicallyEqual("\xFF", "\xFE"));
    EXPECT_TRUE(canonicallyEqual("", ""));
}

TEST(JsonCodec, KeyedCaseNeedsExactlyOneCaseMember) {
    const std::vector<std::string_view> names{"a", "b"};
    // The result is the index into names, so "b" gives 1; members not listed there do not count
    // towards the one expected.
    EXPECT_EQ(keyedCase(parseJson(R"({"b": {}, "other": 1})"), {}, "T", names), 1u);
    for (const char *bad : {"{}", R"({"a": {}, "b": {}})", R"({"c": {}})"}) {
        try {
            keyedCase(parseJson(bad), {}, "T", names);
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining texts are still tried.
            ADD_FAILURE() << bad;
        } catch (const DecodingError &e) {
            EXPECT_EQ(e.description(), "Invalid number of keys found, expected one.");
            EXPECT_EQ(e.kind(), DecodingError::Kind::TypeMismatch);
        }
    }
}

TEST(JsonCodec, ParsingRejectsInvalidAndDeeplyNestedInput) {
    EXPECT_THROW(parseJson("{"), DecodingError);
    EXPECT_THROW(parseJson("\"\xFF\""), DecodingError);
    // Brackets nested 10000 deep are balanced and well formed, so it is the depth that must be
    // refused, with an ordinary DecodingError.
    EXPECT_THROW(parseJson(std::string(10000, '[') + std::string(10000, ']')), DecodingError);
    EXPECT_NO_THROW(parseJson(R"({"a": "[[[[{{{{"})"));
    // Writing is more lenient than reading: the stray byte becomes U+FFFD, whose UTF-8 bytes are
    // EF BF BD, and nothing is thrown.
    EXPECT_EQ(dumpJson(Json(std::string("\xFF"))), "\"\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace tolvan::protocol
