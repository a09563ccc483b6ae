/*
 * Binds logger objects to the named loggers of get_logger, renders exceptions as Python-style
 * traceback text, and fills in log arguments late. LoggingBase looks its logger up at
 * construction, while LoggingClass waits for the first record and shares the result between
 * threads through two atomics. Reports start from an exception_ptr: append_report walks the nested
 * chain into a list of pieces, and the formatting functions join, quote or print that list. The
 * lazy argument types build their text when it is asked for.
 */
#include "common/qor_logtools.hpp"

#include <cxxabi.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <typeinfo>

#include "common/qor_errors.hpp"

namespace qor {

std::vector<std::string> get_verbose_logging_mask() { return {}; }

// ---------------------------------------------------------------------------
// LoggingBase / LoggingModule / LoggingClass

LoggingBase::LoggingBase(std::string logger_name)
    : _logger_name(std::move(logger_name)), logger_(&get_logger(_logger_name)) {
  // Virtual calls made during this constructor reach LoggingBase's own _logger() and
  // logger_name(), because derived parts do not exist yet. Both members those read are already set
  // here.
  report_verbose_at_construction(_logger_is_verbose_report_template);
}

Logger& LoggingBase::_logger() const {
  if (logger_) return *logger_;
  return get_logger(logger_name());
}

void LoggingBase::report_verbose_at_construction(std::string_view report_template) const {
  if constexpr (_logger_is_verbose) {
    _logger().log(DEBUG, report_template, logger_name());
  } else {
    auto mask = get_verbose_logging_mask();
    if (std::find(mask.begin(), mask.end(), "qor.LoggingBase") != mask.end()) {
      _logger().log(DEBUG, "Verbose Logging Disabled for %s.", logger_name());
    }
  }
}

LoggingModule::LoggingModule(std::string logger_name) : LoggingBase(std::move(logger_name)) {}

Logger& LoggingClass::_logger() const {
  Logger* logger = cached_.load(std::memory_order_acquire);
  if (logger) return *logger;
  if (removed_.load(std::memory_order_acquire)) {
    throw AttributeError("'NoneType' object has no attribute 'log'");
  }
  // Resolved on first use: the most derived class's name is only known
  // once construction is over.
  logger = &get_logger(class_name());
  // Two threads may both get here on first use; get_logger returns the same object for a name, so
  // their stores agree.
  cached_.store(logger, std::memory_order_release);
  return *logger;
}

void LoggingClass::_logger_removal() {
  // The flag goes first: a thread that reads the null stored next also sees the flag, and throws
  // instead of looking the logger up again.
  removed_.store(true, std::memory_order_release);
  cached_.store(nullptr, std::memory_order_release);
}

void LoggingClass::_logger_refresh() {
  cached_.store(&get_logger(class_name()), std::memory_order_release);
  removed_.store(false, std::memory_order_release);
}

DefaultedLogger::DefaultedLogger(const LoggingModule* given, std::string_view module_name)
    : given_(given) {
  // A given logger is borrowed and must outlive this object; own_ is built just for the null case,
  // which operator* relies on.
  if (!given_) own_.emplace(std::string(module_name));
}

// ---------------------------------------------------------------------------
// Failure report

namespace {

constexpr std::string_view kHeader = "Traceback (most recent call last):\n";
constexpr std::string_view kDuringHandling =
    "\nDuring handling of the above exception, another exception occurred:\n\n";
// Deep chains come only from programming faults; the report stays bounded.
constexpr int kMaxChain = 32;

// The name shown for a failure: std::throw_with_nested wraps the thrown
// type in a library template, whose argument is the name that matters.
std::string report_type_name(const std::exception& e) {
  // A ValueError thrown through std::throw_with_nested demangles to a form like
  // "std::_Nested_exception<qor::ValueError>"; the text between the outer brackets is
  // "qor::ValueError" and the result "ValueError". A step that fails falls back to the plain name.
  std::string name = exception_type_name(e);
  if (name != "_Nested_exception") return name;
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !demangled) return name;
  std::string full = demangled.get();
  auto open = full.find('<');
  auto close = full.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close <= open) return name;
  std::string inner = full.substr(open + 1, close - open - 1);
  // Inner template arguments go before the namespace is cut, since they may hold "::" themselves:
  // "ns::Box<a::B>" must give "Box", not "B>".
  if (auto angle = inner.find('<'); angle != std::string::npos) inner.erase(angle);
  if (auto colon = inner.rfind("::"); colon != std::string::npos) inner.erase(0, colon + 2);
  return inner.empty() ? name : inner;
}

// Recurses into the earlier failure before adding its own pieces, so the oldest comes first. B
// thrown while handling A gives five pieces: header, A's line, the "During handling" text, header,
// B's line. Past kMaxChain levels the oldest failures are left out.
void append_report(const std::exception_ptr& error, std::vector<std::string>& pieces, int depth) {
  std::exception_ptr earlier;
  std::string last;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::string type = report_type_name(e);
    const char* what = e.what();
    last = (what && *what) ? type + ": " + what + "\n" : type + "\n";
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
      earlier = nested->nested_ptr();
    }
  } catch (const std::nested_exception& n) {
    last = "nested_exception\n";
    earlier = n.nested_ptr();
  } catch (...) {
    last = "UnknownException\n";
  }
  if (earlier && depth < kMaxChain) {
    append_report(earlier, pieces, depth + 1);
    pieces.emplace_back(kDuringHandling);
  }
  // C++ exceptions carry no stack: the report has its header and no frames.
  pieces.emplace_back(kHeader);
  pieces.push_back(std::move(last));
}

}  // namespace

std::vector<std::string> exception_report_pieces(const std::exception_ptr& error) {
  if (!error) return {"NoneType: None\n"};
  std::vector<std::string> pieces;
  try {
    append_report(error, pieces, 0);
  } catch (...) {
    pieces = {"UnknownException\n"};
  }
  return pieces;
}

std::string pieces_oneline(const std::vector<std::string>& pieces) {
  std::string out = "[";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out.append(", ");
    // The repr() quoting turns a piece's line break into a backslash and an n, which keeps the
    // result on one line.
    out.append(py_str_repr(pieces[i]));
  }
  out.push_back(']');
  return out;
}

std::string exception_text(const std::exception_ptr& error, std::string_view unknown) {
  if (!error) return "None";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return std::string(unknown);
  }
}

std::string exception_formatted(const std::exception_ptr& error, bool oneline) {
  try {
    auto pieces = exception_report_pieces(error);
    if (oneline) return pieces_oneline(pieces);
    std::string text;
    for (const auto& p : pieces) text.append(p);
    return text;
  } catch (...) {
    // The fallback keeps the requested shape; the doubled backslash leaves the list form on one
    // line.
    return oneline ? "['UnknownException\\n']" : "UnknownException\n";
  }
}

std::string current_exception_formatted(bool oneline) {
  return exception_formatted(std::current_exception(), oneline);
}

void print_current_exception_formatted() {
  for (const auto& piece : exception_report_pieces(std::current_exception())) {
    std::fwrite(piece.data(), 1, piece.size(), stdout);
  }
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Lazy arguments

std::string lazy_b64encode::py_str() const {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte: 4 input bytes
  // need 4 * 2 + 1 = 9, the call returns 8, and resize drops the NUL.
  std::string out(4 * ((valu.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(valu.data()),
                          static_cast<int>(valu.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string lazy_str::py_str() const {
  if (format_args.empty()) return format_spec;
  return py_format(format_spec, format_args);
}

lazy_timedelta::lazy_timedelta(std::chrono::microseconds valu, std::optional<std::string> format_spec)
    : valu(valu), spec(format_spec && !format_spec->empty() ? std::move(*format_spec) : "v") {}

std::string lazy_timedelta::format(std::string_view format_spec) const {
  if (format_spec == "v") return "TimeDelta(" + py_timedelta_str(valu) + ")";
  if (format_spec == "r") return py_timedelta_repr(valu);
  // An empty specifier means plain text here, but the constructor replaces an empty one with "v",
  // so operator() gives the "TimeDelta(...)" form by default.
  if (format_spec == "s" || format_spec.empty()) return py_timedelta_str(valu);
  throw ValueError("Invalid format specifier " + py_str_repr(format_spec) +
                   " for object of type 'lazy_timedelta'");
}

}  // namespace qor
