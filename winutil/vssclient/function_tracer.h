// Developer trace of the snapshot client: "ENTER"/"EXIT" lines per traced
// call and progress lines in between, written to the debugger output while
// the process-wide tracing switch is on.
//
// Format strings follow the system's wide conventions: "%s" takes a wide
// string (const wchar_t*).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

class FunctionTracer {
 public:
  FunctionTracer(std::wstring file, int line, std::wstring function);
  ~FunctionTracer();
  FunctionTracer(const FunctionTracer&) = delete;
  FunctionTracer& operator=(const FunctionTracer&) = delete;

  // Formats the text (cut at 4095 characters) and traces it with a line feed.
  void WriteLine(const wchar_t* format, ...);
  // One trace line "[[function @ base:line]] text" when the switch is on.
  static void Trace(const std::wstring& file, int line, const std::wstring& function,
                    const wchar_t* format, ...);
  static void EnableTracingMode();

  const std::wstring& file() const { return file_; }
  const std::wstring& function() const { return function_; }

 private:
  std::wstring file_;
  int line_;
  std::wstring function_;
};

// The text of a printf-style wide format, cut at 4095 characters.
std::wstring formatBounded(const wchar_t* format, va_list args);

// The guarded calls: trace lines, then winutil::AgentException with the
// enclosing function's location. `description` is the call as written.
void checkComCall(FunctionTracer& ft, int line, const wchar_t* description, std::uint32_t hr,
                  const char* funcsig);
// `succeeded` is the call's own failure test; on failure the last error
// decides (0 lets the caller go on). `shownAs` replaces the quoted
// description in the trace lines.
void checkSystemCall(FunctionTracer& ft, int line, const wchar_t* description, bool succeeded,
                     const char* funcsig, const wchar_t* shownAs = nullptr);

#define VSS_WIDEN2(x) L##x
#define VSS_WIDEN(x) VSS_WIDEN2(x)
// A tracer for the enclosing function, named `ft`.
#define VSS_TRACER(name) ::FunctionTracer ft(VSS_WIDEN(__FILE__), __LINE__, name)
#define VSS_TRACE(...) ::FunctionTracer::Trace(ft.file(), __LINE__, ft.function(), __VA_ARGS__)
#define VSS_CHECK_COM(description, hr) \
  ::checkComCall(ft, __LINE__, description, (hr), __PRETTY_FUNCTION__)
#define VSS_CHECK_WIN32(description, ok, ...) \
  ::checkSystemCall(ft, __LINE__, description, (ok), __PRETTY_FUNCTION__, ##__VA_ARGS__)
