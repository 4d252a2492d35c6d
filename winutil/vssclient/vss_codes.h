// Names and descriptions of snapshot-service result codes, and the texts of
// winutil::VssException.
#pragma once

#include <cstdint>
#include <string>

// Translates result codes through a constant table; codes outside it go
// through formatUnknownCode.
class CodeTranslator {
 public:
  struct Entry {
    std::uint32_t code;
    const wchar_t* text;
  };
  constexpr CodeTranslator(const Entry* table, int count, int mode)
      : table_(table), count_(count), mode_(mode) {}

  std::wstring translate(std::uint32_t code) const;
  bool contains(std::uint32_t code) const;

 protected:
  virtual std::wstring formatUnknownCode(std::uint32_t code) const = 0;
  int mode() const { return mode_; }

 private:
  const Entry* table_;
  int count_;
  int mode_;  // 1 descriptions, 0 names
};

class VssCodeTranslator : public CodeTranslator {
 public:
  using CodeTranslator::CodeTranslator;
  static const VssCodeTranslator& names();
  static const VssCodeTranslator& descriptions();

 protected:
  // "0x<hex>", in description mode ": " and the system text (or
  // "Unable to display error message."), then a line feed.
  std::wstring formatUnknownCode(std::uint32_t code) const override;
};

// The symbolic name, else the system's text, else "<Unknown error code>".
std::wstring GetHResultName(std::uint32_t code);
std::wstring TranslateVssCode(std::uint32_t code);

namespace winutil {

enum VssTextKind : std::uint32_t { VssCallFailed = 0, VssAsyncFailed = 1, VssTimedOut = 2 };

std::string vssOperationText(std::uint32_t kind, const std::string& operation);
std::string vssErrorText(std::uint32_t kind, std::uint32_t code, const std::string& operation);
// Raises winutil::VssException with the call-failure text when `hr` is a failure.
void checkVssCall(std::uint32_t hr, const std::string& operation);

}  // namespace winutil
