// The device certificate list's cache files: each read replaces the file whole, and a read that fails
// leaves no older copy behind, so the row shows that its certificate does not read.
#include "core/certs/device_certificate_list.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/util/files.h"
#include "support/cert_env.h"

namespace fennik {
namespace {

using namespace fennik::testing;
namespace fs = std::filesystem;

TEST(DeviceCertificateList, AFailedReadShowsNoOlderCopy) {
  CertHome home;
  const std::string a = home.DerOf(home.IssueFor("A", "Ana")), b = home.DerOf(home.IssueFor("B", "Bia"));
  ASSERT_EQ(home.Put("A_cer", a), 0);
  ASSERT_EQ(home.Put("B_cer", b), 0);
  WriteText(GetCertificateFilePath("A"), "an older, longer copy left from another run: " + b);
  WriteText(GetCertificateFilePath("B"), b);

  home.emu.RefuseAfter(5004, 20, 1);  // A_cer reads, B_cer does not
  DeviceCertificateList list = BuildDeviceCertificateList();
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_EQ(Slurp(GetCertificateFilePath("A")), a) << "replaced whole";
  EXPECT_EQ(list.rows[0].certificate, "Ana");
  EXPECT_FALSE(fs::exists(GetCertificateFilePath("B")));
  EXPECT_EQ(list.rows[1].columns(), (std::array<std::string, 5>{"", "desabilitado", " *", "esse é seu mesmo", "B"}));
  EXPECT_EQ(RowKeyName(list.rows[1]), "B");
  EXPECT_TRUE(list.found);
  EXPECT_TRUE(list.mismatched_files.empty());

  // Read again: a whole file, not one added to what was there.
  list = BuildDeviceCertificateList();
  EXPECT_EQ(list.rows[1].certificate, "Bia");
  EXPECT_EQ(Slurp(GetCertificateFilePath("B")), b);
}

}  // namespace
}  // namespace fennik
