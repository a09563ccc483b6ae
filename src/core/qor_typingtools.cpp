#include "core/qor_typingtools.hpp"
