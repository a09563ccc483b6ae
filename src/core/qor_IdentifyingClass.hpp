// The names objects give themselves in log lines, and the progress sentences
// built from them ("Load for ObelonClientTokenManager Progressing.").
//
// `class_name()` is the simple name of the most derived class; it has the
// same signature as LoggingClass's, so the one QOR_CLASS_NAME override in a
// class serves both. `identification()` defaults to it and may be
// overridden; `_format_progression` goes through the override,
// `_format_identification` never does. No state, no locks: callable from any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "common/qor_pytext.hpp"

namespace qor {

class IdentifyingClass {
 public:
  virtual ~IdentifyingClass() = default;

  virtual std::string_view class_name() const = 0;
  virtual std::string identification() const { return std::string(class_name()); }

  // The class name, then "[details]" unless the details are null or empty.
  // A JSON object is written "k=v, k=v" in its order, an array of texts is
  // joined by ", ", any other value in its plain text form.
  std::string _format_identification(const Json& details = nullptr) const;
  // "{action} {with A(x) and B(y) }for {identification} {stage}{ with C(z)}."
  // Empty or null mappings count as absent; nothing is escaped.
  std::string _format_progression(std::string_view action_name,
                                  const Json& action_with_dict = nullptr,
                                  std::string_view stage_name = "Progressing",
                                  const Json& stage_with_dict = nullptr) const;
};

// The plain text form values take inside these texts: text unquoted,
// "True"/"False", "None", floats as Python writes them ("15.0").
std::string identifying_text(const Json& value);

}  // namespace qor
