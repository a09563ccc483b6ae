#include "common/qor_errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace qor {

std::string exception_type_name(const std::exception& e) {
  if (const auto* py = dynamic_cast<const PyError*>(&e)) return std::string(py->type_name());
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop template arguments and ABI tags ("failure[abi:cxx11]"), then every
  // namespace and enclosing class.
  if (auto cut = name.find_first_of("<["); cut != std::string::npos) name.erase(cut);
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace qor
