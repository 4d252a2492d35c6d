#include "platform/snapshot_writers.h"

namespace platform::snap {

namespace {

Hr pick(const std::vector<FileSpec>& list, std::uint32_t i, FileSpec& out) {
  if (i >= list.size()) return InvalidArg;
  out = list[i];
  return Ok;
}

class SpecComponentMeta : public ComponentMeta {
 public:
  SpecComponentMeta(ComponentSpec spec, CallResult result) : spec_(std::move(spec)), result_(std::move(result)) {}
  Hr info(ComponentInfo& out) override {
    out = spec_.info;
    out.files = static_cast<std::uint32_t>(spec_.files.size());
    out.databases = static_cast<std::uint32_t>(spec_.databases.size());
    out.logFiles = static_cast<std::uint32_t>(spec_.logs.size());
    return result_("info");
  }
  Hr file(std::uint32_t i, FileSpec& out) override { return get("file", spec_.files, i, out); }
  Hr database(std::uint32_t i, FileSpec& out) override { return get("database", spec_.databases, i, out); }
  Hr databaseLog(std::uint32_t i, FileSpec& out) override { return get("databaseLog", spec_.logs, i, out); }

 private:
  Hr get(const char* call, const std::vector<FileSpec>& list, std::uint32_t i, FileSpec& out) {
    Hr hr = pick(list, i, out);
    return failed(hr) ? hr : result_(call);
  }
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
    out.include = 0;
    out.exclude = static_cast<std::uint32_t>(spec_.excludes.size());
    out.components = static_cast<std::uint32_t>(spec_.components.size());
    return result_("counts");
  }
  Hr excludeFile(std::uint32_t i, FileSpec& out) override {
    Hr hr = pick(spec_.excludes, i, out);
    return failed(hr) ? hr : result_("excludeFile");
  }
  Hr component(std::uint32_t i, std::unique_ptr<ComponentMeta>& out) override {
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
