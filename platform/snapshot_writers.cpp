/*
 * Builds writer metadata objects that answer the metadata calls from a plain WriterSpec
 * description. SpecWriterMeta copies the spec and hands out each component as a SpecComponentMeta
 * that shares the same CallResult, so one function decides every call's result code by the call's
 * name. Each call fills its output before it returns that code, so a caller gets the data even
 * when the code is a failure.
 */
#include "platform/snapshot_writers.h"

namespace platform::snap {

namespace {

// Entry i of a file list, then the scripted result of the call.
Hr pick(const std::vector<FileSpec>& list, std::uint32_t i, FileSpec& out, const CallResult& result,
        const char* call) {
  // An index past the list returns InvalidArg before the scripted result is asked, and out is left
  // untouched.
  if (i >= list.size()) return InvalidArg;
  out = list[i];
  return result(call);
}

class SpecComponentMeta : public ComponentMeta {
 public:
  SpecComponentMeta(ComponentSpec spec, CallResult result) : spec_(std::move(spec)), result_(std::move(result)) {}
  Hr info(ComponentInfo& out) override {
    out = spec_.info;
    // The counts come from the list sizes and override whatever the spec's info holds; for
    // example, two files and no logs give files 2 and logFiles 0.
    out.files = static_cast<std::uint32_t>(spec_.files.size());
    out.databases = static_cast<std::uint32_t>(spec_.databases.size());
    out.logFiles = static_cast<std::uint32_t>(spec_.logs.size());
    return result_("info");
  }
  Hr file(std::uint32_t i, FileSpec& out) override { return pick(spec_.files, i, out, result_, "file"); }
  Hr database(std::uint32_t i, FileSpec& out) override {
    return pick(spec_.databases, i, out, result_, "database");
  }
  Hr databaseLog(std::uint32_t i, FileSpec& out) override {
    return pick(spec_.logs, i, out, result_, "databaseLog");
  }

 private:
  ComponentSpec spec_;
  CallResult result_;
};

class SpecWriterMeta : public WriterMeta {
 public:
  SpecWriterMeta(WriterSpec spec, CallResult result) : spec_(std::move(spec)), result_(std::move(result)) {}
  Hr identity(WriterIdentity& out) override {
    out = spec_.identity;
    return result_("identity");
  }
  Hr restore(RestoreInfo& out) override {
    out = spec_.restore;
    return result_("restore");
  }
  Hr counts(FileCounts& out) override {
    // No include list is kept, so include is always 0.
    out.include = 0;
    out.exclude = static_cast<std::uint32_t>(spec_.excludes.size());
    out.components = static_cast<std::uint32_t>(spec_.components.size());
    return result_("counts");
  }
  Hr excludeFile(std::uint32_t i, FileSpec& out) override {
    return pick(spec_.excludes, i, out, result_, "excludeFile");
  }
  Hr component(std::uint32_t i, std::unique_ptr<ComponentMeta>& out) override {
    // As in pick, an index past the list returns InvalidArg and leaves out unset.
    if (i >= spec_.components.size()) return InvalidArg;
    out = std::make_unique<SpecComponentMeta>(spec_.components[i], result_);
    return result_("component");
  }

 private:
  WriterSpec spec_;
  CallResult result_;
};

}  // namespace

std::uint32_t WriterSpec::stateAfter(const std::string& step) const {
  auto it = states.find(step);
  return it == states.end() ? 1 : it->second;
}

std::unique_ptr<WriterMeta> makeWriterMeta(const WriterSpec& spec, CallResult result) {
  return std::make_unique<SpecWriterMeta>(spec, std::move(result));
}

}  // namespace platform::snap
