// Writer and component selection of the snapshot client.
#include <algorithm>

#include "winutil/exceptions.h"
#include "winutil/vssclient/function_tracer.h"
#include "winutil/vssclient/vss_client.h"
#include "winutil/vssclient/vss_codes.h"
#include "winutil/wide_text.h"

namespace {

// The three spellings a user may give for a writer: its display name, its writer id and its
// instance id.
std::vector<std::wstring> writerForms(const VssWriter& writer) {
  return {writer.name, writer.id, writer.instanceId};
}

// Each writer form is joined to the component's full path with a colon, e.g. writer "Foo" and path
// "\A\B" give "Foo:\A\B".
std::vector<std::wstring> componentForms(const VssWriter& writer, const VssComponent& component) {
  std::vector<std::wstring> forms;
  for (const auto& w : writerForms(writer)) forms.push_back(w + L":" + component.fullPath);
  return forms;
}

// Matches whole strings only, ignoring case: ContainsStringNoCase requires equal length, so a
// prefix of a form never names it.
bool namesItem(const std::vector<std::wstring>& forms, const std::wstring& item) {
  return ContainsStringNoCase(item, forms);
}

// A component can still reach the backup only if it is not excluded and is either selectable or
// top-level.
bool isCandidate(const VssComponent& c) { return !c.isExcluded && (c.isSelectable || c.isTopLevel); }

// The wide item is narrowed and placed between the two literal parts of the exception text.
std::string raisedText(const char* before, const std::wstring& item, const char* after) {
  return std::string(before) + winutil::narrow(item) + after;
}

}  // namespace

// The passes must run in this order: each Discover step reads the isExcluded flags set by the ones
// before it, the Verify steps read isExplicitlyIncluded, and components are added only after every
// listed item has passed. A failed verification throws, so nothing is added in that case.
void VssClient::SelectComponentsForBackup(const std::vector<std::wstring>& shadowSourceVolumes,
                                          const std::vector<std::wstring>& excludedWriterAndComponentList,
                                          const std::vector<std::wstring>& includedWriterAndComponentList) {
  VSS_TRACER(L"VssClient::SelectComponentsForBackup");
  DiscoverDirectlyExcludedComponents(excludedWriterAndComponentList);
  DiscoverNonShadowedExcludedComponents(shadowSourceVolumes);
  DiscoverAllExcludedComponents();
  DiscoverExcludedWriters();
  DiscoverExplicitelyIncludedComponents();
  ft.WriteLine(L"Verifying explicitly specified writers/components ...");
  for (const auto& item : includedWriterAndComponentList) {
    // An item containing a colon is taken as writer:component; anything else is a writer name or
    // id.
    if (item.find(L':') != std::wstring::npos)
      VerifyExplicitelyIncludedComponent(item);
    else
      VerifyExplicitelyIncludedWriter(item);
  }
  SelectExplicitelyIncludedComponents();
}

// A writer named in the list is excluded as a whole and its components are left unmarked.
// Otherwise each matching component is marked excluded, and a writer whose components are then all
// excluded becomes excluded too. std::all_of is true on an empty range, so a writer with no
// components is excluded here.
void VssClient::DiscoverDirectlyExcludedComponents(const std::vector<std::wstring>& excludedList) {
  VSS_TRACER(L"VssClient::DiscoverDirectlyExcludedComponents");
  ft.WriteLine(L"Discover directly excluded components ...");
  for (auto& writer : m_writers) {
    if (std::any_of(excludedList.begin(), excludedList.end(),
                    [&](const std::wstring& item) { return namesItem(writerForms(writer), item); })) {
      writer.isExcluded = true;
      continue;
    }
    for (auto& component : writer.components) {
      const auto forms = componentForms(writer, component);
      if (std::any_of(excludedList.begin(), excludedList.end(),
                      [&](const std::wstring& item) { return namesItem(forms, item); })) {
        ft.WriteLine(L"- Component '%s' from writer '%s' is explicitly excluded from backup ",
                     component.fullPath.c_str(), writer.name.c_str());
        component.isExcluded = true;
      }
    }
    if (std::all_of(writer.components.begin(), writer.components.end(),
                    [](const VssComponent& c) { return c.isExcluded; })) {
      ft.WriteLine(L"- Excluding writer '%s' since it has no selected components for restore.",
                   writer.name.c_str());
      writer.isExcluded = true;
    }
  }
}

// A component is excluded as soon as one of its affected volumes is missing from the shadow set;
// volume names are compared whole and without case.
void VssClient::DiscoverNonShadowedExcludedComponents(const std::vector<std::wstring>& volumes) {
  VSS_TRACER(L"VssClient::DiscoverNonShadowedExcludedComponents");
  ft.WriteLine(L"Discover components that reside outside the shadow set ...");
  for (auto& writer : m_writers) {
    if (writer.isExcluded) continue;
    for (auto& component : writer.components) {
      if (component.isExcluded) continue;
      for (const auto& volume : component.affectedVolumes) {
        if (ContainsStringNoCase(volume, volumes)) continue;
        ft.WriteLine(L"- Component '%s' from writer '%s' is excluded from backup (it requires %s in the shadow set)",
                     component.fullPath.c_str(), writer.name.c_str(),
                     GetDisplayNameForVolume(volume).c_str());
        component.isExcluded = true;
        // Stops at the first missing volume, so the component is logged once.
        break;
      }
    }
  }
}

// Exclusion spreads upward: a component enclosing an excluded one is excluded too.
// EnclosesComponent compares path prefixes, so deeper descendants are checked directly and one
// pass reaches every ancestor of an excluded component, e.g. "\A" is excluded because of an
// excluded "\A\B\C".
void VssClient::DiscoverAllExcludedComponents() {
  VSS_TRACER(L"VssClient::DiscoverAllExcludedComponents");
  ft.WriteLine(L"Discover all excluded components ...");
  for (auto& writer : m_writers) {
    if (writer.isExcluded) continue;
    for (auto& component : writer.components) {
      for (const auto& descendant : writer.components) {
        if (!component.EnclosesComponent(descendant) || !descendant.isExcluded) continue;
        ft.WriteLine(L"- Component '%s' from writer '%s' is excluded from backup (it has an excluded descendent: '%s')",
                     component.fullPath.c_str(), writer.name.c_str(), descendant.name.c_str());
        component.isExcluded = true;
        break;
      }
    }
  }
}

// A writer still in the backup is dropped for either of two reasons: none of its components
// remains a candidate, or one of its top-level components is not selectable and is excluded.
void VssClient::DiscoverExcludedWriters() {
  VSS_TRACER(L"VssClient::DiscoverExcludedWriters");
  ft.WriteLine(L"Discover excluded writers ...");
  for (auto& writer : m_writers) {
    if (writer.isExcluded) continue;
    if (std::none_of(writer.components.begin(), writer.components.end(), isCandidate)) {
      ft.WriteLine(L"- The writer '%s' is now entirely excluded from the backup:", writer.name.c_str());
      ft.WriteLine(L"  (it does not contain any components that can be potentially included in the backup)");
      writer.isExcluded = true;
      continue;
    }
    for (const auto& component : writer.components) {
      if (!component.isTopLevel || component.isSelectable || !component.isExcluded) continue;
      ft.WriteLine(L"- The writer '%s' is now entirely excluded from the backup:", writer.name.c_str());
      ft.WriteLine(L"  (the top-level non-selectable component '%s' is an excluded component)",
                   component.fullPath.c_str());
      writer.isExcluded = true;
      break;
    }
  }
}

// A candidate is marked explicitly included only when no other candidate encloses it, so only the
// topmost candidates are added and enclosed ones go in through them. E.g. candidates "\A" and
// "\A\B" give true for "\A" and false for "\A\B". Components that are not candidates keep whatever
// flag they had.
void VssClient::DiscoverExplicitelyIncludedComponents() {
  VSS_TRACER(L"VssClient::DiscoverExplicitelyIncludedComponents");
  ft.WriteLine(L"Discover explicitly included components ...");
  for (auto& writer : m_writers) {
    if (writer.isExcluded) continue;
    for (auto& component : writer.components) {
      if (!isCandidate(component)) continue;
      component.isExplicitlyIncluded =
          std::none_of(writer.components.begin(), writer.components.end(), [&](const VssComponent& other) {
            return isCandidate(other) && other.EnclosesComponent(component);
          });
    }
  }
}

// Takes the first non-excluded component, in writer order, that one of its forms names. It passes
// when that component or a component enclosing it is explicitly included; otherwise it throws.
// When no such component exists it throws the not-found error.
void VssClient::VerifyExplicitelyIncludedComponent(const std::wstring& item) {
  VSS_TRACER(L"VssClient::VerifyExplicitelyIncludedComponent");
  ft.WriteLine(L"- Verifing component \"%s\" ...", item.c_str());
  for (const auto& writer : m_writers) {
    if (writer.isExcluded) continue;
    for (const auto& component : writer.components) {
      // Excluded writers and components are skipped, so naming an excluded component ends in the
      // not-found error rather than the not-included one.
      if (component.isExcluded || !namesItem(componentForms(writer, component), item)) continue;
      VSS_TRACE(L"- Found component '%s' from writer '%s'", component.fullPath.c_str(), writer.name.c_str());
      const bool selected =
          component.isExplicitlyIncluded ||
          std::any_of(writer.components.begin(), writer.components.end(), [&](const VssComponent& other) {
            return other.isExplicitlyIncluded && other.EnclosesComponent(component);
          });
      if (selected) {
        ft.WriteLine(L"  - The component \"%s\" is selected", item.c_str());
        return;
      }
      ft.WriteLine(L"ERROR: The component \"%s\" was not included in the backup! Aborting backup ...", item.c_str());
      ft.WriteLine(L"- Please reveiw the component/subcomponent definitions");
      ft.WriteLine(L"- Also, please verify list of volumes to be shadow copied.");
      throw winutil::AgentException(raisedText("The component \"", item, "\" was not included in the backup"),
                                    WINUTIL_LOCATION);
    }
  }
  ft.WriteLine(L"ERROR: The component \"%s\" was not found in the writer components list! Aborting backup ...",
               item.c_str());
  ft.WriteLine(L"- Please check the syntax of the component name.");
  throw winutil::AgentException(
      raisedText("The component \"", item, "\" was not found in the writer components list"), WINUTIL_LOCATION);
}

// Takes the first writer still in the backup that the item names by name, id or instance id, and
// throws if any of its components is excluded. An excluded writer is skipped, so naming one ends
// in the not-found error.
void VssClient::VerifyExplicitelyIncludedWriter(const std::wstring& item) {
  VSS_TRACER(L"VssClient::VerifyExplicitelyIncludedWriter");
  ft.WriteLine(L"- Verifing that all components of writer \"%s\" are included in backup ...", item.c_str());
  for (const auto& writer : m_writers) {
    if (writer.isExcluded || !namesItem(writerForms(writer), item)) continue;
    for (const auto& component : writer.components) {
      if (!component.isExcluded) continue;
      ft.WriteLine(L"ERROR: The writer \"%s\" has components not included in the backup! Aborting backup ...",
                   writer.name.c_str());
      ft.WriteLine(L"- The component \"%s\" was not included in the backup.", component.fullPath.c_str());
      ft.WriteLine(L"- Please reveiw the component/subcomponent definitions");
      ft.WriteLine(L"- Also, please verify list of volumes to be shadow copied.");
      throw winutil::AgentException(
          raisedText("The writer \"", writer.name, "\" has components not included in the backup"),
          WINUTIL_LOCATION);
    }
    ft.WriteLine(L"   - All components from writer \"%s\" are selected", item.c_str());
    return;
  }
  ft.WriteLine(L"ERROR: The writer \"%s\" was not found! Aborting backup ...", item.c_str());
  ft.WriteLine(L"- Please check the syntax of the writer name/id.");
  throw winutil::AgentException(raisedText("The writer \"", item, "\" was not found"), WINUTIL_LOCATION);
}

// Adds the explicitly included components of each writer still in the backup. A failing add throws
// through checkVssCall, and components added before it stay added; the long string is only the
// operation text for the failure message.
void VssClient::SelectExplicitelyIncludedComponents() {
  VSS_TRACER(L"VssClient::SelectExplicitelyIncludedComponents");
  ft.WriteLine(L"Select explicitly included components ...");
  for (const auto& writer : m_writers) {
    if (writer.isExcluded) continue;
    ft.WriteLine(L" * Writer '%s':", writer.name.c_str());
    for (const auto& component : writer.components) {
      if (!component.isExplicitlyIncluded) continue;
      ft.WriteLine(L"   - Add component %s", component.fullPath.c_str());
      winutil::checkVssCall(m_pVssObject->addComponent(componentRef(writer, component)),
                            "m_pVssObject->AddComponent( WString2Guid(writer.instanceId), WString2Guid(writer.id), "
                            "component.type, component.logicalPath.c_str(), component.name.c_str())");
    }
  }
}
