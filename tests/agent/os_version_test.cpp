// The operating-system text of the start banner.
#include <gtest/gtest.h>

#include <cctype>

#include "agent/os_version.h"
#include "platform/fake/fake_process.h"
#include "platform/platform.h"

namespace {

using platform::CpuArch;
using platform::OsVersion;
using platform::ProductType;
namespace suite = platform::suite;

// One parameter set: a label that also names the test, the faked version, the processor
// architecture, the R2 flag and the expected banner text.
struct Row {
  const char* what;
  OsVersion version;
  CpuArch arch;
  bool r2;
  const char* text;
};

// Installs a platform that fakes only the process, which supplies the version, architecture and R2
// flag the banner is built from.
class OsVersionTest : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    auto p = std::make_unique<platform::Platform>();
    p->process = process;
    platform::install(std::move(p));
  }
  void TearDown() override { platform::install(nullptr); }
  std::shared_ptr<platform::FakeProcess> process = std::make_shared<platform::FakeProcess>();
};

TEST_P(OsVersionTest, NameEditionAndServicePack) {
  const Row& row = GetParam();
  process->version = row.version;
  process->arch = row.arch;
  process->r2 = row.r2;
  EXPECT_EQ(GetWindowsVersionString(), row.text);
}

// The rows show several rules. Datacenter wins when Enterprise is also set. An empty service pack
// leaves two spaces before "(Build". A 5.2 workstation on x64 is named XP Professional x64.
// Version 6.1 gets no product name, only edition and service pack text.
INSTANTIATE_TEST_SUITE_P(
    Rows, OsVersionTest,
    ::testing::Values(
        Row{"2003 x64 Standard SP2", {5, 2, 3790, "Service Pack 2", 0, ProductType::Server}, CpuArch::Amd64, false,
            "Microsoft Windows Server 2003, Standard x64 Edition Service Pack 2 (Build 3790)"},
        Row{"2003 x64 Datacenter before Enterprise", {5, 2, 3790, "", suite::Datacenter | suite::Enterprise,
            ProductType::DomainController}, CpuArch::Amd64, false,
            "Microsoft Windows Server 2003, Datacenter x64 Edition  (Build 3790)"},
        Row{"2003 x86 Web", {5, 2, 3790, "", suite::Blade, ProductType::Server}, CpuArch::X86, false,
            "Microsoft Windows Server 2003, Web Edition  (Build 3790)"},
        Row{"2003 R2 Enterprise", {5, 2, 3790, "Service Pack 2", suite::Enterprise, ProductType::Server},
            CpuArch::X86, true, "Microsoft Windows Server 2003 \"R2\" Enterprise Edition Service Pack 2 (Build 3790)"},
        Row{"XP x64", {5, 2, 3790, "Service Pack 2", 0, ProductType::Workstation}, CpuArch::Amd64, false,
            "Microsoft Windows XP Professional x64 Edition Service Pack 2 (Build 3790)"},
        Row{"Vista Home", {6, 0, 6002, "Service Pack 2", suite::Personal, ProductType::Workstation}, CpuArch::X86,
            false, "Windows Vista Home Edition Service Pack 2 (Build 6002)"},
        Row{"Longhorn server", {6, 0, 6001, "Service Pack 1", suite::Enterprise, ProductType::Server},
            CpuArch::Amd64, false, "Windows Server \"Longhorn\" Service Pack 1 (Build 6001)"},
        Row{"6.1 workstation x64", {6, 1, 7601, "Service Pack 1", 0, ProductType::Workstation}, CpuArch::Amd64,
            false, "Service Pack 1 (Build 7601)"},
        Row{"6.1 workstation x86", {6, 1, 7600, "", 0, ProductType::Workstation}, CpuArch::X86, false,
            "Professional  (Build 7600)"}),
    [](const ::testing::TestParamInfo<Row>& info) {
      // Test names may hold only letters, digits and underscores, so the label is stripped to its
      // alphanumerics.
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c))) name.push_back(*c);
      return name;
    });

TEST_F(OsVersionTest, UnreadableVersionGivesEmptyText) {
  // With no version available the banner text is empty rather than partial.
  process->version.reset();
  EXPECT_EQ(GetWindowsVersionString(), "");
}

}  // namespace
