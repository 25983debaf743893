// The shared-folder check on real folders in a private temporary tree.
#include "share/folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/test_child.hpp"

namespace yw::share {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so every test starts with its own tmp_
// tree.
class SharedFolder : public ::testing::Test {
 protected:
  fs::path make(const fs::path& relative) {
    const fs::path p = tmp_.path() / relative;
    fs::create_directories(p);
    return p;
  }
  // Names the home folder without creating it; it exists only after a test makes it or something
  // below it.
  fs::path home() const { return tmp_.path() / "home" / "u"; }
  // Gives the error's message, or an empty text when the folder is accepted, so both outcomes can
  // be compared as strings.
  std::string refusal(const fs::path& folder) {
    auto checked = check_shared_folder(folder, home());
    return checked ? std::string() : checked.error().message();
  }
  yw::testing::TempDir tmp_;
};

TEST_F(SharedFolder, GivesTheCanonicalFolder) {
  const fs::path project = make("home/u/code/project");
  fs::create_directory_symlink(project, tmp_.path() / "link");
  auto checked = check_shared_folder(tmp_.path() / "link", home());
  ASSERT_TRUE(checked) << checked.error().full();
  // The expected path is made canonical as well, because the temporary folder may itself be
  // reached through a link.
  EXPECT_EQ(*checked, fs::canonical(project));
}

TEST_F(SharedFolder, RefusesWhatCannotBeShared) {
  make("home/u/code");
  // The unnamed stream closes at the end of this statement, so the file is on disk before it is
  // checked.
  std::ofstream(tmp_.path() / "file.txt") << "x";
  // Refused for being relative before anything looks for it on disk.
  EXPECT_EQ(refusal("home/u/code"), "the shared folder must be an absolute path");
  EXPECT_EQ(refusal(tmp_.path() / "missing"), "the shared folder does not exist");
  EXPECT_EQ(refusal(tmp_.path() / "file.txt"), "the shared folder is not a folder");
  EXPECT_EQ(refusal("/"), "a whole disk cannot be shared");
  EXPECT_EQ(refusal(home()), "the home folder, or a folder above it, cannot be shared");
  EXPECT_EQ(refusal(tmp_.path() / "home"), "the home folder, or a folder above it, cannot be shared");
  // The home given with dots reaches the same folder.
  auto dotted = check_shared_folder(home(), tmp_.path() / "home" / "u" / "." / "x" / "..");
  ASSERT_FALSE(dotted);
  EXPECT_EQ(dotted.error().message(), "the home folder, or a folder above it, cannot be shared");
}

TEST_F(SharedFolder, RefusesSecretPlacesAnywhereInThePath) {
  struct Case {
    std::string relative;
    // The cases marked false are near misses: a name that merely resembles a secret one, a
    // neighbour of a secret place, or "AppData" outside the home folder.
    bool refused;
  } cases[] = {
      {"work/.SSH", true},          {"work/.ssh.", true},         {"work/.ssh:stream", true},
      {"work/.env.local/src", true}, {"work/prod.env", true},     {"work/id_rsa.pub", true},
      {"work/keys.PEM", true},      {"work/vault.kdbx/x", true},  {"work/repo/.git/config", true},
      {"home/u/AppData/Local/x", true}, {"home/u/.config", true}, {"home/u/.local/share/keyrings/k", true},
      {"home/u/Library/Application Support/Google", true},
      {"work/.env-local", false},   {"work/project.keys", false}, {"work/repo/.git/configs", false},
      {"home/u/.local/share/other", false}, {"home/u/Library/Application Support/Other", false},
      {"work/AppData", false},
  };
  // The folders pile up in one tree. The "work" cases at the start run before home/u exists, so
  // there the check relies on the lexical form of the home.
  for (const Case& c : cases) {
    const fs::path folder = make(c.relative);
    EXPECT_EQ(refusal(folder), c.refused ? "this folder holds secrets and cannot be shared" : "") << c.relative;
  }
}

}  // namespace
}  // namespace yw::share
