// The publisher key setting: only an Ed25519 public key, given as a PEM file or its base64 line, is taken.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "publisher_key.h"

namespace ridadize {
namespace {

TEST(PublisherKey, OnlyAnEd25519PublicKeyIsTaken) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ridadize-key-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;
  ASSERT_EQ(std::system(("cd '" + dir + "' && openssl genpkey -algorithm ed25519 -out ed.key && "
                         "openssl pkey -in ed.key -pubout -out ed.pub && "
                         "openssl genpkey -algorithm ed448 -out ed448.key && openssl pkey -in ed448.key -pubout -out ed448.pub && "
                         "openssl genpkey -algorithm ec -pkeyopt ec_paramgen_curve:P-256 -out ec.key && "
                         "openssl pkey -in ec.key -pubout -out ec.pub")
                            .c_str()),
            0);
  auto line = [&](const char *file) {
    std::ifstream in(dir + "/" + file);
    std::string l;
    std::getline(in, l);
    std::getline(in, l);
    return l;
  };
  const std::string ed_line = line("ed.pub");
  const std::vector<std::pair<std::string, bool>> cases = {
      {dir + "/ed.pub", true},
      {ed_line, true},
      {dir + "/ed.key", false},  // a private key file is not a public key
      {dir + "/ed448.pub", false},
      {dir + "/ec.pub", false},
      {line("ec.pub"), false},
      {ed_line + "AAAA", false},  // trailing bytes after the key
      {ed_line.substr(4), false},
      {"not base64 at all!", false},
      {dir + "/missing.pub", false},
      {"", false},
  };
  for (const auto &[setting, ok] : cases) EXPECT_EQ(LoadPublisherKey(setting) != nullptr, ok) << setting;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ridadize
