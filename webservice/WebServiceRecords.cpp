#include "webservice/WebServiceRecords.h"

#include <openssl/evp.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

namespace
{
// A number or a boolean. Integers keep their low 32 bits; floating-point values are
// truncated toward zero and held to the 32-bit range, since a cast of a value outside it
// is undefined.
int32_t toInt32 (const nlohmann::json& value)
{
    switch (value.type())
    {
        case nlohmann::json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case nlohmann::json::value_t::number_integer:
            return static_cast<int32_t> (static_cast<uint32_t> (value.get<int64_t>()));
        case nlohmann::json::value_t::number_unsigned:
            return static_cast<int32_t> (static_cast<uint32_t> (value.get<uint64_t>()));
        case nlohmann::json::value_t::number_float:
        {
            const auto number = std::trunc (value.get<double>());
            if (std::isnan (number))
                return 0;
            if (number <= static_cast<double> (std::numeric_limits<int32_t>::min()))
                return std::numeric_limits<int32_t>::min();
            if (number >= static_cast<double> (std::numeric_limits<int32_t>::max()))
                return std::numeric_limits<int32_t>::max();
            return static_cast<int32_t> (number);
        }
        default:
            // Let the library raise its own type error for every other type.
            return value.get<int32_t>();
    }
}
} // namespace

void to_json (nlohmann::json& json, const LoginRequest& record)
{
    json = nlohmann::json { { "username", record.username }, { "password", record.password } };
}

void from_json (const nlohmann::json& json, LoginResponse& record)
{
    json.at ("username").get_to (record.username);
    json.at ("roles").get_to (record.roles);
    json.at ("access_token").get_to (record.access_token);
    json.at ("token_type").get_to (record.token_type);
    record.expires_in = toInt32 (json.at ("expires_in"));
}

std::string md5Hex (const std::string& first, const std::string& second)
{
    const std::unique_ptr<EVP_MD_CTX, decltype (&EVP_MD_CTX_free)> context (EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<unsigned char, 16> digest {};
    unsigned int length = 0;

    // A digest that silently came out as zeros would make a wrong password, so a failure
    // (no memory, or MD5 unavailable in the loaded providers) is raised instead.
    if (context == nullptr
        || EVP_DigestInit_ex (context.get(), EVP_md5(), nullptr) != 1
        || EVP_DigestUpdate (context.get(), first.data(), first.size()) != 1
        || EVP_DigestUpdate (context.get(), second.data(), second.size()) != 1
        || EVP_DigestFinal_ex (context.get(), digest.data(), &length) != 1
        || length != digest.size())
        throw std::runtime_error ("MD5 digest unavailable");

    static constexpr char hexDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve (2 * digest.size());
    for (const auto byte : digest)
    {
        text += hexDigits[byte >> 4];
        text += hexDigits[byte & 0x0f];
    }
    return text;
}
