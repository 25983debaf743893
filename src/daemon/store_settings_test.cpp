/*
 * Runs load_or_init on a real store and checks that its one-time step leaves a mark that a second
 * opening of the database can read.
 */
#include "daemon/store_settings.hpp"
#include "core/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace yw::config {
namespace {

namespace fs = std::filesystem;

TEST(StoreSettings, TheOneTimeStepIsRememberedInTheDatabase) {
  yw::testing::TempDir dir;
  {
    auto store = store::Store::open(dir / "yarro-wells.db");
    ASSERT_TRUE(store) << store.error().full();
    StoreSettings settings(*store);
    auto config = load_or_init(dir / "config.toml", settings);
    ASSERT_TRUE(config) << config.error().full();
    EXPECT_EQ(config->default_mode, AccessMode::kAuto);
  }
  // The block has ended, so its store objects are destroyed before the file is opened again.
  auto reopened = store::Store::open(dir / "yarro-wells.db");
  ASSERT_TRUE(reopened);
  auto migrated = reopened->get_setting(kDefaultModeMigrated);
  ASSERT_TRUE(migrated);
  EXPECT_EQ(*migrated, std::optional<std::string>("true"));
}

}  // namespace
}  // namespace yw::config
