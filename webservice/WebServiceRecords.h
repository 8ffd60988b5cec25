#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// Bodies of the web service's requests and replies. Field names are the JSON keys; the
// login reply keeps the service's own snake-case keys.

struct LoginRequest
{
    std::string username;
    std::string password;
};

struct LoginResponse
{
    std::string username;
    std::vector<std::string> roles;
    std::string access_token;
    std::string token_type;
    int32_t expires_in; // always set by from_json
};

struct MachineRegistration
{
    std::string hostname;
    std::string platform;
    std::string releaseChannel;
    std::string swVersion;
};

struct UserRegistration
{
    std::string uuid;
    std::string firstName;
    std::string lastName;
    std::string email;
    bool newsletterSubscription = false;
};

struct DeviceRegistration
{
    std::string uuid;
    std::string type;
    std::string fwVersion;
};

// The conversions throw the JSON library's own errors: type error 304 for a value that
// is not an object, out-of-range 403 for a missing key, type error 302 for a wrong type.
void to_json (nlohmann::json& json, const LoginRequest& record);
void from_json (const nlohmann::json& json, LoginResponse& record);
// The registrations go both ways: one member per field, looked up with the library's
// throwing access in field order.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE (MachineRegistration, hostname, platform, releaseChannel, swVersion)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE (UserRegistration, uuid, firstName, lastName, email, newsletterSubscription)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE (DeviceRegistration, uuid, type, fwVersion)

// MD5 of the bytes of first followed by those of second, as 32 lower-case hex digits.
// Throws std::runtime_error when the crypto library cannot compute the digest.
std::string md5Hex (const std::string& first, const std::string& second);
