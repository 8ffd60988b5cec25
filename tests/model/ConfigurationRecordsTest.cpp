#include "model/Configuration.h"

#include <gtest/gtest.h>

TEST (ConfigurationRecords, UuidHasItsShape)
{
    const auto uuid = generateUuid();
    ASSERT_EQ (uuid.size(), 36u);
    for (size_t i = 0; i < uuid.size(); ++i)
    {
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ (uuid[i], '-');
        else
            EXPECT_NE (std::string ("0123456789abcdef").find (uuid[i]), std::string::npos);
    }
}
