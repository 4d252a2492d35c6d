/*
 * Tests of how VssClient::CreateSnapshotSet picks writer components, against the fake service of
 * VssFixture. SetUp installs writers with small component trees; select runs Initialize and
 * CreateSnapshotSet for volume C with exclude and include lists and returns the names the service
 * recorded as added. Afterwards the client's writers() show which writers were excluded and what
 * was parsed from the metadata. selectionError turns a thrown error into comparable text, with an
 * empty string meaning the selection succeeded.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/vssclient/vss_fixture.h"
#include "winutil/exceptions.h"
#include "winutil/vssclient/vss_client.h"
#include "winutil/wide_text.h"

namespace {

namespace snap = platform::snap;
using vsstest::component;
using vsstest::writer;

class Selection : public vsstest::VssFixture {
 protected:
  // App: \A (not selectable, top level) holding \A\B (selectable) and
  // \A\B\C; \A\Remote has a file on D:. Other: one component on C:.
  void SetUp() override {
    VssFixture::SetUp();
    // Each component is logical path, name, selectable flag and file specs. A component's full
    // path joins its logical path and its name.
    service->writers = {
        writer("App", 1,
               {component("", "A", false, {"C:\\a"}), component("A", "B", true, {"C:\\a\\b"}),
                component("A\\B", "C", false, {"c:\\A\\B\\c", "C:\\a\\b\\C"}), component("", "Solo", true, {"C:\\s"})}),
        writer("Empty", 2, {}),
        writer("Other", 3, {component("", "X", true, {"C:\\x"})}),
    };
  }

  // Runs the snapshot sequence; the names of the components added.
  std::vector<std::string> select(const std::vector<std::wstring>& excluded, const std::vector<std::wstring>& included) {
    // Each call makes a new client, but service->added is not cleared here, so loops clear it
    // before each call.
    client = std::make_unique<VssClient>();
    client->Initialize(0, L"", false);
    client->CreateSnapshotSet({winutil::widen(vsstest::volumeC)}, L"", excluded, included);
    std::vector<std::string> names;
    for (const auto& c : service->added) names.push_back(c.name);
    return names;
  }

  std::string selectionError(const std::vector<std::wstring>& included) {
    try {
      select({}, included);
    } catch (const winutil::VssException& e) {
      return std::string("VssException: ") + e.what();
    } catch (const winutil::AgentException& e) {
      std::string text = e.what();
      // The error text is cut before the function signature, leaving only the message.
      return text.substr(0, text.find(" (void VssClient::"));
    }
    return "";
  }

  const VssWriter& named(const std::wstring& name) {
    const auto& ws = client->writers();
    // The writer must exist: the result of find_if is dereferenced without a check.
    return *std::find_if(ws.begin(), ws.end(), [&](const VssWriter& w) { return w.name == name; });
  }

  std::unique_ptr<VssClient> client;
};

TEST_F(Selection, EmptyListsAddTheTopmostCandidatesOnTheVolume) {
  // A is top level, so it is added even though it is not selectable; B, below it, is not. Solo and
  // X are top level as well. Empty has no components and is excluded.
  EXPECT_EQ(select({}, {}), (std::vector<std::string>{"A", "Solo", "X"}));
  EXPECT_TRUE(named(L"Empty").isExcluded);
  EXPECT_FALSE(named(L"App").isExcluded);
  EXPECT_FALSE(named(L"App").components[1].isExplicitlyIncluded);  // \A\B lies below \A
}

TEST_F(Selection, ComponentOnAnotherVolumeExcludesItAndEveryComponentAbove) {
  // Remote is on D:, so it is excluded, and so are B and A above it. With A excluded, all of App
  // goes, Solo included.
  service->writers[0].components.push_back(component("A\\B", "Remote", true, {"D:\\r"}));
  EXPECT_EQ(select({}, {}), (std::vector<std::string>{"X"}));
  // \A is top level, not selectable and now excluded: the whole writer goes.
  EXPECT_TRUE(named(L"App").isExcluded);
}

TEST_F(Selection, WriterExcludedByAnyOfItsNamesInAnyCase) {
  // The writer's name in another case and each of its two GUIDs in either case all exclude Other.
  for (const std::wstring& item : {std::wstring(L"oTHER"), std::wstring(L"{C1A55003-0000-0000-0000-000000000000}"),
                                   std::wstring(L"{1d570003-0000-0000-0000-000000000000}")}) {
    service->added.clear();
    EXPECT_EQ(select({item}, {}), (std::vector<std::string>{"A", "Solo"})) << winutil::narrow(item);
  }
}

TEST_F(Selection, ExcludedComponentItemTakesItsEnclosingComponents) {
  // Excluding \A\B excludes \A too, the top-level non-selectable component.
  EXPECT_EQ(select({L"app:\\A\\B"}, {}), (std::vector<std::string>{"X"}));
  EXPECT_TRUE(named(L"App").isExcluded);
}

TEST_F(Selection, ExplicitlyIncludedItemsAreVerified) {
  struct Case {
    std::vector<std::wstring> included;
    std::string error;
  } cases[] = {
      {{L"App:\\A\\B", L"Other", L"{1D570001-0000-0000-0000-000000000000}:\\Solo"}, ""},
      {{L"App:\\A\\B\\C"}, ""},  // below the included \A
      {{L"Empty"}, "The writer \"Empty\" was not found"},
      {{L"App:\\Nothing"}, "The component \"App:\\Nothing\" was not found in the writer components list"},
      {{L"Other:\\X\\Y"}, "The component \"Other:\\X\\Y\" was not found in the writer components list"},
  };
  for (const auto& c : cases) {
    service->added.clear();
    EXPECT_EQ(selectionError(c.included), c.error);
  }
}

TEST_F(Selection, IncludedWriterWithAnExcludedComponentFails) {
  service->writers[2].components.push_back(component("", "Far", true, {"D:\\far"}));
  // Far lies on D:, so Other cannot be included whole; the error is raised before any component is
  // added.
  EXPECT_EQ(selectionError({L"Other"}), "The writer \"Other\" has components not included in the backup");
  EXPECT_TRUE(service->added.empty());
}

TEST_F(Selection, ExcludedButSelectableComponentItemIsNotIncluded) {
  service->writers[2].components.push_back(component("", "Far", true, {"D:\\far"}));
  // An excluded component is not a candidate, so naming it reports it as not found even though it
  // is selectable.
  EXPECT_EQ(selectionError({L"Other:\\Far"}), "The component \"Other:\\Far\" was not found in the writer components list");
}

TEST_F(Selection, WriterRecordsFromTheMetadata) {
  // Writers with conditions 1 and 2 give opposite supportsRestore results below.
  service->writers[1].restore.conditions = 1;
  service->writers[2].restore.conditions = 2;
  select({}, {});
  EXPECT_FALSE(named(L"Empty").supportsRestore);
  EXPECT_TRUE(named(L"Other").supportsRestore);
  const auto& app = named(L"App").components;
  ASSERT_EQ(app.size(), 4u);
  EXPECT_EQ(app[0].fullPath, L"\\A");
  EXPECT_EQ(app[2].fullPath, L"\\A\\B\\C");
  EXPECT_TRUE(app[0].isTopLevel);
  EXPECT_FALSE(app[1].isTopLevel);
  EXPECT_TRUE(app[3].isTopLevel);
  // Expanded paths differing only in case count once.
  EXPECT_EQ(app[2].affectedPaths, std::vector<std::wstring>{L"c:\\A\\B\\c\\"});
  EXPECT_EQ(app[2].affectedVolumes, std::vector<std::wstring>{winutil::widen(vsstest::volumeC)});
  EXPECT_EQ(named(L"Other").components[0].descriptors[0].expandedPath, L"C:\\x\\");
}

TEST(Enclosure, ByWholePathSegmentsWithoutRegardToCase) {
  auto make = [](const std::wstring& path) {
    VssComponent c;
    c.fullPath = path;
    return c;
  };
  struct Case {
    std::wstring a, b;
    bool encloses;
  } cases[] = {
      {L"\\A", L"\\A\\B", true}, {L"\\A", L"\\a\\b\\C", true}, {L"\\A", L"\\AB", false},
      {L"\\A", L"\\A", false},   {L"\\A\\B", L"\\A", false},
  };
  // Enclosure holds only at whole segments: \A encloses \A\B but not \AB, and a path never
  // encloses itself or its parent.
  for (const auto& c : cases) EXPECT_EQ(make(c.a).EnclosesComponent(make(c.b)), c.encloses) << winutil::narrow(c.b);
  EXPECT_EQ(componentFullPath(L"", L"X"), L"\\X");
  EXPECT_EQ(componentFullPath(L"\\L", L"X"), L"\\L\\X");
  // A missing leading backslash in the logical path is added, so both forms give the same full
  // path.
  EXPECT_EQ(componentFullPath(L"A\\B", L"C"), L"\\A\\B\\C");
}

TEST_F(Selection, ExpansionBeyondThePathLimitRaisesTheGuardedCallError) {
  process->environment["Deep"] = std::string(300, 'd');
  // The 300-character variable makes the expanded path longer than its buffer, so
  // ExpandEnvironmentStringsW fails with 122 and the guarded call reports it.
  service->writers[2].components[0].files[0].path = "C:\\%Deep%";
  const std::string error = selectionError({});
  EXPECT_EQ(error.rfind("Win32 call ExpandEnvironmentStringsW(bstrPath, (PWCHAR)expandedPath.c_str(), "
                        "(DWORD)expandedPath.length()) failed (122): ", 0),
            0u)
      << error;
}

}  // namespace
