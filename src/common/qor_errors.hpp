// Error types that carry the Python type names the agent's messages and
// failure texts use ("ValueError", "TypeError", ...). Thread-safe values.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qor {

// Base of every failure the agent raises on purpose. `type_name()` is the
// name shown in failure texts and in the repr form "ValueError('...')".
class PyError : public std::runtime_error {
 public:
  explicit PyError(const std::string& message) : std::runtime_error(message) {}
  virtual std::string_view type_name() const { return "Exception"; }
};

#define QOR_DEFINE_PY_ERROR(Name, Base)                                   \
  class Name : public Base {                                              \
   public:                                                                \
    using Base::Base;                                                     \
    std::string_view type_name() const override { return #Name; }        \
  }

QOR_DEFINE_PY_ERROR(ValueError, PyError);
QOR_DEFINE_PY_ERROR(TypeError, PyError);
QOR_DEFINE_PY_ERROR(KeyError, PyError);
QOR_DEFINE_PY_ERROR(IndexError, PyError);
QOR_DEFINE_PY_ERROR(AttributeError, PyError);
QOR_DEFINE_PY_ERROR(RuntimeError, PyError);
QOR_DEFINE_PY_ERROR(ArithmeticError, PyError);
QOR_DEFINE_PY_ERROR(OverflowError, ArithmeticError);
QOR_DEFINE_PY_ERROR(ZeroDivisionError, ArithmeticError);
QOR_DEFINE_PY_ERROR(NotImplementedError, RuntimeError);
QOR_DEFINE_PY_ERROR(OSError, PyError);
QOR_DEFINE_PY_ERROR(FileNotFoundError, OSError);
QOR_DEFINE_PY_ERROR(FileExistsError, OSError);
QOR_DEFINE_PY_ERROR(PermissionError, OSError);
QOR_DEFINE_PY_ERROR(TimeoutError, OSError);

// The type name of any exception: `type_name()` for a PyError, the
// unqualified C++ class name otherwise (e.g. "bad_alloc", "out_of_range").
std::string exception_type_name(const std::exception& e);

}  // namespace qor
