// The logger mix-ins every class and module logs through, the lazy log
// arguments, the one-line failure text and the default-logger helper.
//
// LoggingModule: a module's logger, named after the module.
// LoggingClass: an object's logger, named after its most derived class
//   (its `class_name()`, declared with QOR_CLASS_NAME). The logger is looked
//   up when the object logs, so base-class constructors must not log.
// Every operation writes at DEBUG except warning (WARNING) and critical
// (CRITICAL). Templates and arguments are passed unfilled: a record below
// the root level costs the level test only. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_logging.hpp"
#include "common/qor_pytext.hpp"

namespace qor {

// Declares the class name that loggers, identification and reports use.
#define QOR_CLASS_NAME(Name)                                    \
  static constexpr std::string_view kClassName = #Name;         \
  std::string_view class_name() const override { return kClassName; }

// The verbose-logging mask: always a new, empty list.
std::vector<std::string> get_verbose_logging_mask();

class LoggingBase {
 public:
  static constexpr bool _logger_is_verbose = false;
  static constexpr std::string_view _logger_is_verbose_report_template =
      "Verbose Logging Enabled for %s.";

  explicit LoggingBase(std::string logger_name);
  virtual ~LoggingBase() = default;

  virtual std::string logger_name() const { return _logger_name; }
  // The facility logger records go to.
  virtual Logger& _logger() const;

  template <class... A>
  void _logger_debug(std::string_view tmpl, const A&... a) const { _logger().log(DEBUG, tmpl, a...); }
  template <class... A>
  void _logger_debug(ExcInfo e, std::string_view tmpl, const A&... a) const { _logger().log(e, DEBUG, tmpl, a...); }
  template <class... A>
  void _logger_verbose(std::string_view, const A&...) const {}  // the verbose switch is off
  template <class... A>
  void _logger_exception(std::string_view tmpl, const A&... a) const { _logger().log(DEBUG, tmpl, a...); }
  template <class... A>
  void _logger_exception(ExcInfo e, std::string_view tmpl, const A&... a) const { _logger().log(e, DEBUG, tmpl, a...); }
  template <class... A>
  void _logger_task_result(const A&... a) const { _logger().log(DEBUG, "%s resulted in %s.", a...); }

 protected:
  LoggingBase() = default;  // for LoggingClass, whose name comes from class_name()
  void report_verbose_at_construction(std::string_view report_template) const;
  std::string _logger_name;
  Logger* logger_ = nullptr;
};

class LoggingModule : public LoggingBase {
 public:
  static constexpr std::string_view _logger_is_verbose_report_template =
      "Verbose Logging Enabled for Module(%s).";
  explicit LoggingModule(std::string logger_name);

  template <class... A>
  void debug(std::string_view tmpl, const A&... a) const { _logger().log(DEBUG, tmpl, a...); }
  template <class... A>
  void debug(ExcInfo e, std::string_view tmpl, const A&... a) const { _logger().log(e, DEBUG, tmpl, a...); }
  template <class... A>
  void verbose(std::string_view, const A&...) const {}
  template <class... A>
  void exception(std::string_view tmpl, const A&... a) const { _logger_exception(tmpl, a...); }
  template <class... A>
  void exception(ExcInfo e, std::string_view tmpl, const A&... a) const { _logger_exception(e, tmpl, a...); }
  template <class... A>
  void verbose_exception(std::string_view, const A&...) const {}
  template <class... A>
  void task_result(const A&... a) const { _logger_task_result(a...); }
  template <class... A>
  void critical(std::string_view tmpl, const A&... a) const { _logger().log(CRITICAL, tmpl, a...); }
  template <class... A>
  void warning(std::string_view tmpl, const A&... a) const { _logger().log(WARNING, tmpl, a...); }

 protected:
  LoggingModule() = default;
};

class LoggingClass : public LoggingModule {
 public:
  LoggingClass() = default;
  // The most derived class's declared name, without namespace.
  virtual std::string_view class_name() const = 0;
  std::string logger_name() const override { return std::string(class_name()); }
  Logger& _logger() const override;
  void _logger_removal();
  void _logger_refresh();

 private:
  mutable std::atomic<Logger*> cached_{nullptr};
  std::atomic<bool> removed_{false};
};

// The logger a module-level function logs through: the caller's, or a new
// module logger named after the function's module.
class DefaultedLogger {
 public:
  DefaultedLogger(const LoggingModule* given, std::string_view module_name);
  const LoggingModule& operator*() const { return given_ ? *given_ : *own_; }
  const LoggingModule* operator->() const { return &**this; }

 private:
  const LoggingModule* given_;
  std::optional<LoggingModule> own_;
};
inline DefaultedLogger logger_or_default(const LoggingModule* given, std::string_view module_name) {
  return DefaultedLogger(given, module_name);
}

// The exception being handled on this thread as one line: Python's list
// form of the report's pieces, "['Traceback ...\n', 'ValueError: x\n']".
// Without a failure in hand it returns "['NoneType: None\n']".
std::string current_exception_formatted(bool oneline = true);
// The failure's own message (what() of a std::exception, `unknown` for
// anything else, "None" without a failure), as str(e) gives it.
std::string exception_text(const std::exception_ptr& error, std::string_view unknown = "unknown error");
std::string exception_formatted(const std::exception_ptr& error, bool oneline = true);
// The report's pieces, each ending in a line break: for each failure of
// the chain (earliest first, std::nested_exception links, joined by the
// "During handling of the above exception..." piece) the header
// "Traceback (most recent call last):\n" and "TypeName: message\n". C++
// exceptions carry no stack, so there are no frame pieces. Never throws.
std::vector<std::string> exception_report_pieces(const std::exception_ptr& error);
void print_current_exception_formatted();
// The list form of Python pieces: each quoted as repr() does, ", " between.
std::string pieces_oneline(const std::vector<std::string>& pieces);

// Lazy log arguments: the costly text is made only when a record is formatted.
class lazy_b64encode : public PyObject {
 public:
  explicit lazy_b64encode(std::string_view bytes) : valu(bytes) {}
  std::string py_str() const override;
  std::string py_repr() const override { return py_str(); }
  std::string_view valu;
};

class lazy_len : public PyObject {
 public:
  template <class C>
  explicit lazy_len(const C& value) : size_([&value] { return static_cast<long long>(std::size(value)); }) {}
  std::string py_repr() const override { return std::to_string(size_()); }
  std::optional<long long> py_index() const override { return size_(); }

 private:
  std::function<long long()> size_;
};

class lazy_str : public PyObject {
 public:
  template <class... A>
  explicit lazy_str(std::string format_spec, const A&... args)
      : format_spec(std::move(format_spec)), format_args{PyArg::owning(to_json_arg(args))...} {}
  std::string py_str() const override;
  std::string py_repr() const override { return py_str(); }
  std::string operator()() const { return py_str(); }
  std::string format_spec;
  std::vector<PyArg> format_args;

 private:
  template <class T>
  static Json to_json_arg(const T& v) { return Json(v); }
};

class lazy_timedelta : public PyObject {
 public:
  explicit lazy_timedelta(std::chrono::microseconds valu, std::optional<std::string> format_spec = std::nullopt);
  // "v": "TimeDelta(0:00:05)"; "r": the representation; "s" or "": the
  // duration text; anything else raises ValueError.
  std::string format(std::string_view format_spec) const;
  std::string py_str() const override { return format("s"); }
  std::string py_repr() const override { return format("r"); }
  std::string operator()() const { return format(spec); }
  std::chrono::microseconds valu;
  std::string spec;
};

}  // namespace qor
