/*
 * Checks how the web-service records convert to and from JSON through the library's get and json
 * conversions. It covers which reply shapes a LoginResponse accepts and which exception id each
 * malformed input raises: 302 for a wrong type, 403 for a missing key, 304 for a non-object and
 * 316 for invalid UTF-8 on dump. It also checks that registration bodies serialise with a fixed
 * text and survive a round trip, and that md5Hex hashes the two arguments joined. Most tests parse
 * validLogin afresh and change a single key, so a failure can only come from that key.
 */
#include "webservice/WebServiceRecords.h"

#include <gtest/gtest.h>

#include <climits>

namespace
{
using json = nlohmann::json;

// Every required key is present with the right type. Tests copy it and change or erase one key, so
// the other four stay valid.
const char* const validLogin =
    R"({"username":"u","roles":["A","B"],"access_token":"t","token_type":"bearer","expires_in":60})";

// The id of the JSON library's exception thrown by converting the text, or 0.
template <typename Record>
int conversionErrorId (const std::string& text)
{
    try
    {
        (void) json::parse (text).get<Record>();
    }
    catch (const json::exception& error)
    {
        // Parse errors derive from json::exception too, so malformed text returns the parse
        // error's id rather than escaping the helper.
        return error.id;
    }
    // Zero means the text parsed and converted without any exception.
    return 0;
}

// Like conversionErrorId but fixed to LoginResponse, and it returns what() so a test can look for
// the key's name in the message. It returns an empty string when nothing throws.
std::string conversionErrorText (const std::string& text)
{
    try
    {
        (void) json::parse (text).get<LoginResponse>();
    }
    catch (const json::exception& error)
    {
        return error.what();
    }
    return {};
}
} // namespace

// Keys are looked up by name, so their order does not matter and an unknown key such as extra is
// ignored. roles keeps the array's order, B before A.
TEST (WebServiceRecords, LoginReplyConvertsWhateverTheKeyOrderAndExtraKeys)
{
    const auto response = json::parse (
        R"({"extra":{"x":1},"expires_in":60,"token_type":"bearer","access_token":"tok","roles":["B","A"],"username":"u"})")
                              .get<LoginResponse>();
    EXPECT_EQ (response.username, "u");
    EXPECT_EQ (response.roles, (std::vector<std::string> { "B", "A" }));
    EXPECT_EQ (response.access_token, "tok");
    EXPECT_EQ (response.token_type, "bearer");
    EXPECT_EQ (response.expires_in, 60);
}

TEST (WebServiceRecords, ExpiresInTakesNumbersAndBooleans)
{
    // Each pair is expires_in's JSON text and the int32_t the record must hold. Floats truncate
    // toward zero (2.9 → 2, -2.9 → -2) and booleans give 1 or 0. Integers keep their low 32 bits
    // (4294967297 = 2^32 + 1 → 1; 2^31 → INT32_MIN). Floats beyond the range are held at the
    // nearer limit.
    const std::vector<std::pair<std::string, int32_t>> cases {
        { "2.9", 2 },
        { "-2.9", -2 },
        { "true", 1 },
        { "false", 0 },
        { "0", 0 },
        { "-7", -7 },
        { "4294967297", 1 },                 // low 32 bits of an integer
        { "2147483648", INT32_MIN },
        { "18446744073709551615", -1 },      // unsigned, low 32 bits
        { "1e300", INT32_MAX },              // beyond the 32-bit range: held at its edge
        { "-1e300", INT32_MIN },
        { "2147483647.5", INT32_MAX },
    };
    for (const auto& [value, expected] : cases)
    {
        // Adds the case's text to any failure reported inside this loop iteration.
        SCOPED_TRACE (value);
        auto reply = json::parse (validLogin);
        // Replacing the value through operator[] leaves the other keys untouched.
        reply["expires_in"] = json::parse (value);
        EXPECT_EQ (reply.get<LoginResponse>().expires_in, expected);
    }
}

TEST (WebServiceRecords, WrongTypesThrowTypeError302)
{
    // Each row puts a wrong JSON type into one key. Strings, null or arrays are rejected for the
    // number, and a plain string, a mixed array or null for roles. Non-strings are rejected for
    // the text keys. A string of digits such as "3600" is still refused.
    const std::vector<std::pair<const char*, const char*>> loginCases {
        { "expires_in", R"("3600")" },
        { "expires_in", "null" },
        { "expires_in", "[1]" },
        { "roles", R"("REGISTERED_MACHINE")" },
        { "roles", R"(["A",1])" },
        { "roles", "null" },
        { "access_token", "42" },
        { "username", "true" },
        { "token_type", "{}" },
    };
    for (const auto& [key, value] : loginCases)
    {
        SCOPED_TRACE (std::string (key) + " = " + value);
        auto reply = json::parse (validLogin);
        reply[key] = json::parse (value);
        // Dumping back to text lets the text-taking helper run the same conversion.
        EXPECT_EQ (conversionErrorId<LoginResponse> (reply.dump()), 302);
    }

    // Registration records check types too: a number where the boolean newsletterSubscription, the
    // text releaseChannel or the text fwVersion belongs gives 302.
    EXPECT_EQ (conversionErrorId<UserRegistration> (
                   R"({"uuid":"u","firstName":"f","lastName":"l","email":"e","newsletterSubscription":0})"),
               302);
    EXPECT_EQ (conversionErrorId<MachineRegistration> (
                   R"({"hostname":"h","platform":"p","releaseChannel":1,"swVersion":"s"})"),
               302);
    EXPECT_EQ (conversionErrorId<DeviceRegistration> (R"({"uuid":"u","type":"t","fwVersion":1.04})"), 302);
}

TEST (WebServiceRecords, EmptyRolesGiveAnEmptyList)
{
    auto reply = json::parse (validLogin);
    // An empty array is a valid value for roles, unlike a missing roles key.
    reply["roles"] = json::array();
    EXPECT_TRUE (reply.get<LoginResponse>().roles.empty());
}

TEST (WebServiceRecords, MissingKeysThrowOutOfRange403NamingTheKey)
{
    for (const auto* key : { "username", "roles", "access_token", "token_type", "expires_in" })
    {
        SCOPED_TRACE (key);
        auto reply = json::parse (validLogin);
        // Removing a key must throw 403, and the message must name the key in single quotes, such
        // as 'roles'.
        reply.erase (key);
        EXPECT_EQ (conversionErrorId<LoginResponse> (reply.dump()), 403);
        EXPECT_NE (conversionErrorText (reply.dump()).find (std::string ("'") + key + "'"), std::string::npos);
    }
    // An empty object fails on its first required key. The UserRegistration body lacks only
    // newsletterSubscription, so that key is required as well.
    EXPECT_EQ (conversionErrorId<DeviceRegistration> ("{}"), 403);
    EXPECT_EQ (conversionErrorId<UserRegistration> (
                   R"({"uuid":"u","firstName":"f","lastName":"l","email":"e"})"),
               403);
}

TEST (WebServiceRecords, ValuesThatAreNotObjectsThrowTypeError304)
{
    // Each text is valid JSON but not an object, and all four record types reject it with 304.
    for (const auto* text : { "[]", R"("text")", "12", "null", "true" })
    {
        SCOPED_TRACE (text);
        EXPECT_EQ (conversionErrorId<LoginResponse> (text), 304);
        EXPECT_EQ (conversionErrorId<MachineRegistration> (text), 304);
        EXPECT_EQ (conversionErrorId<UserRegistration> (text), 304);
        EXPECT_EQ (conversionErrorId<DeviceRegistration> (text), 304);
    }
}

TEST (WebServiceRecords, SerialisedBodiesAreCompactWithSortedKeys)
{
    // The default json object keeps keys sorted and dump() without an indent writes no spaces, so
    // each body has one exact text. Non-ASCII bytes are written unchanged; double quotes are
    // escaped and the apostrophe is not.
    EXPECT_EQ (json (LoginRequest { "name", "MD5:x:1" }).dump(), R"({"password":"MD5:x:1","username":"name"})");
    EXPECT_EQ (json (MachineRegistration { "host", "Linux", "BETA", "1.2.0" }).dump(),
               R"({"hostname":"host","platform":"Linux","releaseChannel":"BETA","swVersion":"1.2.0"})");
    EXPECT_EQ (json (UserRegistration { "id", "Zo\xc3\xab", "O'Brien \"Jr\"", "z@x.y", false }).dump(),
               "{\"email\":\"z@x.y\",\"firstName\":\"Zo\xc3\xab\",\"lastName\":\"O'Brien \\\"Jr\\\"\","
               "\"newsletterSubscription\":false,\"uuid\":\"id\"}");
    EXPECT_EQ (json (DeviceRegistration { "id", "type", "1.04" }).dump(),
               R"({"fwVersion":"1.04","type":"type","uuid":"id"})");
}

TEST (WebServiceRecords, RegistrationsRoundTrip)
{
    const MachineRegistration machine { "h\xc3\xb8st", "Linux", "STABLE", "1.2.0" };
    // The record goes to JSON, to text, back to JSON and back to a record; every field must
    // survive, the non-ASCII hostname included.
    const auto machineBack = json::parse (json (machine).dump()).get<MachineRegistration>();
    EXPECT_EQ (machineBack.hostname, machine.hostname);
    EXPECT_EQ (machineBack.platform, machine.platform);
    EXPECT_EQ (machineBack.releaseChannel, machine.releaseChannel);
    EXPECT_EQ (machineBack.swVersion, machine.swVersion);

    const UserRegistration user { "u", "F", "L", "e@x.y", true };
    const auto userBack = json::parse (json (user).dump()).get<UserRegistration>();
    EXPECT_EQ (userBack.uuid, "u");
    EXPECT_EQ (userBack.firstName, "F");
    EXPECT_EQ (userBack.lastName, "L");
    EXPECT_EQ (userBack.email, "e@x.y");
    EXPECT_TRUE (userBack.newsletterSubscription);

    const DeviceRegistration device { "u", "t", "1.04" };
    const auto deviceBack = json::parse (json (device).dump()).get<DeviceRegistration>();
    EXPECT_EQ (deviceBack.uuid, "u");
    EXPECT_EQ (deviceBack.type, "t");
    EXPECT_EQ (deviceBack.fwVersion, "1.04");
}

TEST (WebServiceRecords, InvalidUtf8ThrowsTypeError316WhenSerialised)
{
    // The first name ends in a UTF-8 lead byte with no continuation byte. Building the json still
    // works; only dump() checks the bytes and throws.
    const json body = UserRegistration { "u", "Zo\xc3", "L", "e", false };
    try
    {
        (void) body.dump();
        FAIL() << "no exception";
    }
    catch (const json::type_error& error)
    {
        EXPECT_EQ (error.id, 316);
    }
}

TEST (WebServiceRecords, Md5HexGivesTheDigestOfBothStringsInOrder)
{
    // Each expected value is the digest of the two arguments joined, so "a" with "bc" hashes the
    // same bytes as "abc".
    EXPECT_EQ (md5Hex ("", ""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ (md5Hex ("a", "bc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ (md5Hex ("", "message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
    EXPECT_EQ (md5Hex ("12345678901234567890123456789012345678901234567890123456789012345678901234567890", ""),
               "57edf4a22be3c955ac49da2e2107b67a");

    // Bytes beyond ASCII and zero bytes count like any other; only the joined bytes matter.
    const std::string message ("1700000000\xc3\xa9\0tail-0f", 20);
    // Every split from 0 to 20 bytes, including ones on either side of the zero byte, must give
    // the digest of the whole message.
    for (size_t cut = 0; cut <= message.size(); ++cut)
        EXPECT_EQ (md5Hex (message.substr (0, cut), message.substr (cut)), md5Hex (message, "")) << cut;
    // Order matters: "abc" and "cab" are different inputs.
    EXPECT_NE (md5Hex ("ab", "c"), md5Hex ("c", "ab"));
}
