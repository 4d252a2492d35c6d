#include <dlfcn.h>
#include <gtest/gtest.h>

#include "program_support.h"

using namespace installer_test;

namespace {

// Loads the library as a setup would, from the working directory (where its
// details log goes), and calls the two exports by their mangled names.
TEST(ExportsTest, InstallAndVerifyThroughTheLoadedLibrary) {
  InstallerWorkDir m;
  const fs::path saved = fs::current_path();
  fs::current_path(m.work());
  ::setenv("KESTRAD_MACHINE", m.root().c_str(), 1);

  void* lib = ::dlopen(PELLMARK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  using Install = bool (*)(void*, const char16_t*);
  using Verify = bool (*)(const char16_t*);
  auto install = reinterpret_cast<Install>(::dlsym(lib, "_Z21CallbackInstallDriverPvPKDs"));
  auto verify = reinterpret_cast<Verify>(::dlsym(lib, "_Z27CallbackInstallDriverVerifyPKDs"));
  ASSERT_NE(install, nullptr);
  ASSERT_NE(verify, nullptr);
  EXPECT_EQ(::dlsym(lib, "CallbackInstallDriver"), nullptr);  // no plain names
  // Nothing of the platform layer shows.
  EXPECT_EQ(::dlsym(lib, "_ZN8platform6systemEv"), nullptr);

  EXPECT_FALSE(verify(u"x64\\KvVSSFilterInstall.inf"));
  EXPECT_TRUE(install(nullptr, u"x64\\KvVSSFilterInstall.inf"));
  EXPECT_TRUE(verify(u"x64\\KvVSSFilterInstall.inf"));
  ::dlclose(lib);
  fs::current_path(saved);

  EXPECT_EQ(m.value(serviceKey("kvvssfltr"), "Start"), platform::RegValue::dword(0));
  EXPECT_EQ(m.value(kSnapshotClassKey, "UpperFilters"), platform::RegValue::multiString({"kvvssfltr"}));
  const auto lines = m.detailLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "Verification faliure in: x64\\KvVSSFilterInstall.inf");
  EXPECT_EQ(lines[2], "Installing : x64\\KvVSSFilterInstall.inf");
  EXPECT_EQ(lines[3], "Verification success in : SYSTEM\\CurrentControlSet\\Services\\kvvssfltr");
}

}  // namespace
