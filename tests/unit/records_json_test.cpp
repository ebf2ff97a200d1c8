#include <gtest/gtest.h>

#include "models/records.hpp"

TEST(RecordsJson, Placeholder) {
    EXPECT_EQ(zarnowel::models::to_json(zarnowel::models::TrackerInfoItem{}),
              "{\"url\":\"\",\"status\":\"\"}");
}
