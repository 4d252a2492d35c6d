/*
 * Writes the snapshot client's developer trace and turns failed system and COM calls into
 * exceptions. A FunctionTracer prints ENTER when built and EXIT when destroyed, so one tracer per
 * scope brackets that function's trace lines. WriteLine and Trace both format through
 * formatBounded, which adapts the wide format for the C library and caps the text. Nothing is
 * written until EnableTracingMode sets the shared switch, but the check helpers throw regardless
 * of it.
 */
#include "winutil/vssclient/function_tracer.h"

#include <atomic>
#include <cwchar>
#include <sstream>
#include <vector>

#include "platform/error.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "winutil/exceptions.h"
#include "winutil/vssclient/vss_codes.h"
#include "winutil/wide_text.h"

namespace {

std::atomic<bool> tracingSwitch{false};

constexpr std::size_t traceBufferChars = 4096;
constexpr std::size_t largestFormatChars = 1 << 20;

// "%s" of the system's wide formats is "%ls" in the C library's.
std::wstring libraryFormat(const wchar_t* format) {
  // Example: L"%-10s %d %%" becomes L"%-10ls %d %%". Flags, width and precision are copied before
  // the check, and a doubled % is copied whole. An existing %ls stays unchanged because the l ends
  // the scan.
  std::wstring out;
  for (const wchar_t* p = format; *p; ++p) {
    out += *p;
    if (*p != L'%') continue;
    if (p[1] == L'%') {
      out += *++p;
      continue;
    }
    while (p[1] && std::wcschr(L"-+ #0123456789.*", p[1])) out += *++p;
    if (p[1] == L's') out += L'l';
  }
  return out;
}

std::wstring hexText(std::uint32_t value) {
  std::wostringstream s;
  s << std::hex << value;
  return s.str();
}

}  // namespace

// Each vswprintf call consumes a va_list, so every attempt uses a fresh va_copy and args itself
// stays unread. A text too long for 4096 characters gives a negative count. Retries double the
// buffer from 8192 up to 1<<20 characters, so a 5000-character result comes back cut to its first
// 4095.
std::wstring formatBounded(const wchar_t* format, va_list args) {
  const std::wstring fmt = libraryFormat(format);
  std::vector<wchar_t> buf(traceBufferChars, L'\0');
  va_list copy;
  va_copy(copy, args);
  int n = std::vswprintf(buf.data(), buf.size(), fmt.c_str(), copy);
  va_end(copy);
  // A result that does not fit: format it in full elsewhere and keep the
  // start; a format that fails at every size keeps what was written.
  for (std::size_t size = traceBufferChars * 2; n < 0 && size <= largestFormatChars; size *= 2) {
    std::vector<wchar_t> big(size, L'\0');
    va_copy(copy, args);
    n = std::vswprintf(big.data(), big.size(), fmt.c_str(), copy);
    va_end(copy);
    if (n >= 0) return std::wstring(big.data(), std::min<std::size_t>(n, traceBufferChars - 1));
  }
  buf.back() = L'\0';
  return std::wstring(buf.data());
}

FunctionTracer::FunctionTracer(std::wstring file, int line, std::wstring function)
    : file_(std::move(file)), line_(line), function_(std::move(function)) {
  WriteLine(L"ENTER %s", function_.c_str());
}

FunctionTracer::~FunctionTracer() { WriteLine(L"EXIT %s", function_.c_str()); }

void FunctionTracer::WriteLine(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = formatBounded(format, args);
  va_end(args);
  // The formatted text goes in as the argument of "%s\n", so any % it contains is not read as a
  // format a second time.
  Trace(file_, line_, function_, L"%s\n", text.c_str());
}

void FunctionTracer::Trace(const std::wstring& file, int line, const std::wstring& function,
                           const wchar_t* format, ...) {
  if (!tracingSwitch.load()) return;
  va_list args;
  va_start(args, format);
  std::wstring text = formatBounded(format, args);
  va_end(args);
  // Only the part after the last backslash is kept, so C:\src\a.cpp gives a.cpp; a path with no
  // backslash is kept whole.
  std::size_t slash = file.rfind(L'\\');
  std::wstring base = slash == std::wstring::npos ? file : file.substr(slash + 1);
  std::wstring out = L"[[" + function + L" @ " + base + L":" + std::to_wstring(line) + L"]] " + text;
  platform::process().debugOutput(winutil::narrow(out));
}

void FunctionTracer::EnableTracingMode() {
  // The switch is set before the tracer is built, so this function's own ENTER and EXIT lines are
  // written.
  tracingSwitch = true;
  FunctionTracer ft(VSS_WIDEN(__FILE__), __LINE__, L"FunctionTracer::EnableTracingMode");
}

void checkComCall(FunctionTracer& ft, int line, const wchar_t* description, std::uint32_t hr,
                  const char* funcsig) {
  const std::wstring quoted = L"\"" + std::wstring(description) + L"\"";
  FunctionTracer::Trace(ft.file(), line, ft.function(), L"Executing COM call '%s'", quoted.c_str());
  // Only the severity bit decides failure, so success codes such as 0x0004230A pass; the call is
  // traced either way.
  if ((hr & 0x80000000u) == 0) return;
  const std::wstring name = GetHResultName(hr);
  ft.WriteLine(L"\nERROR: COM call %s failed.", quoted.c_str());
  ft.WriteLine(L"- Returned HRESULT = 0x%08lx", static_cast<unsigned long>(hr));
  ft.WriteLine(L"- Error text: %s", name.c_str());
  // Example: hr 0x8007000E gives "... failed (0x8007000e): E_OUTOFMEMORY", with unpadded hex
  // unlike the trace line.
  throw winutil::AgentException("COM call " + winutil::narrow(description) + " failed (0x" +
                                    winutil::narrow(hexText(hr)) + "): " + winutil::narrow(name),
                                funcsig, line);
}

void checkSystemCall(FunctionTracer& ft, int line, const wchar_t* description, bool succeeded,
                     const char* funcsig, const wchar_t* shownAs) {
  if (succeeded) return;
  const std::wstring quoted = shownAs ? std::wstring(shownAs) : L"\"" + std::wstring(description) + L"\"";
  FunctionTracer::Trace(ft.file(), line, ft.function(), L"Executing Win32 call '%s'", quoted.c_str());
  const platform::Code error = platform::lastError();
  if (error == 0) return;
  const std::wstring name = GetHResultName(platform::fromSystemError(error));
  ft.WriteLine(L"\nERROR: Win32 call %s failed.", quoted.c_str());
  ft.WriteLine(L"- GetLastError() == %ld", static_cast<long>(error));
  ft.WriteLine(L"- Error text: %s", name.c_str());
  throw winutil::AgentException("Win32 call " + winutil::narrow(description) + " failed (" +
                                    std::to_string(error) + "): " + winutil::narrow(name),
                                funcsig, line);
}
